// The UI thread's queue and the clock that drives every timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/clock.h"
#include "hostsim/ui_thread.h"

namespace {

using hostsim::Clock;
using hostsim::TaskThread;

// Pins down in which order, on which thread and at what time deferred work runs. Posted functions
// pass through one queue and run singly on the UI thread. Clock tasks are taken by due time and
// then by scheduling order, and run on the UI thread or off it, as each task asks. With the manual
// clock, time moves only through Advance and RunUntilIdle, which return after the work they set
// off is done; that is why many tests use plain locals. The real clock has no such call, so its
// test waits on a condition variable.
TEST(UiThread, RunsPostedFunctionsInPostingOrderOnTheUiThread) {
    std::vector<int> order;  // touched on the UI thread only, read after WaitUiIdle
    std::atomic<int> offUi{0};
    for (int i = 0; i < 100; ++i) {
        hostsim::PostToUi([&order, &offUi, i] {
            if (!hostsim::IsUiThread()) {
                ++offUi;
            }
            order.push_back(i);
        });
    }
    hostsim::WaitUiIdle();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(offUi.load(), 0);
    EXPECT_FALSE(hostsim::IsUiThread());
}

TEST(UiThread, PostFromTheUiThreadRunsAfterTheCurrentFunctionNotInline) {
    std::vector<std::string> steps;
    hostsim::PostToUi([&] {
        steps.push_back("outer start");
        // Only queued here: the outer function has to finish before the queue gets to it.
        hostsim::PostToUi([&] { steps.push_back("inner"); });
        steps.push_back("outer end");
    });
    hostsim::WaitUiIdle();  // also covers the function the outer one posted
    EXPECT_EQ(steps, (std::vector<std::string>{"outer start", "outer end", "inner"}));
}

TEST(UiThread, WaitUiIdleCoversChainsOfPosts) {
    std::atomic<int> depth{0};
    // The function posts itself again by reference, so it must stay alive until the queue is idle.
    // Runs 1 to 49 post a successor and run 50 does not, which leaves the count at 50.
    std::function<void()> step = [&] {
        if (++depth < 50) {
            hostsim::PostToUi(step);
        }
    };
    hostsim::PostToUi(step);
    hostsim::WaitUiIdle();
    EXPECT_EQ(depth.load(), 50);
}

TEST(UiThread, RunOnUiWaitsAndRunsInlineOnTheUiThread) {
    bool ran = false;
    bool onUi = false;
    // RunOnUi returns only after the function has run, so plain flags can be read right away.
    hostsim::RunOnUi([&] {
        onUi = hostsim::IsUiThread();
        bool inner = false;
        hostsim::RunOnUi([&] { inner = true; });  // inline: would deadlock otherwise
        ran = inner;
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onUi);
}

TEST(UiThread, StopDrainsTheQueueAndALaterPostRestartsTheThread) {
    std::atomic<int> count{0};
    for (int i = 0; i < 10; ++i) {
        hostsim::PostToUi([&] { ++count; });
    }
    // Returns after all ten queued functions have run; none of them is dropped.
    hostsim::StopUiThread();
    EXPECT_EQ(count.load(), 10);
    hostsim::PostToUi([&] { ++count; });
    hostsim::WaitUiIdle();
    EXPECT_EQ(count.load(), 11);
}

TEST(UiThread, AThrowingFunctionDoesNotStopTheQueue) {
    std::atomic<bool> after{false};
    // The exception must be caught by the queue itself: escaping from the thread, it would end the
    // whole program.
    hostsim::PostToUi([] { throw std::runtime_error("boom"); });
    hostsim::PostToUi([&] { after = true; });
    hostsim::WaitUiIdle();
    EXPECT_TRUE(after.load());
}

// The clock is one shared instance, switched to manual before each test. The tests count on it
// then standing at 0 with nothing pending.
class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { Clock::Get().SetManual(true); }
    Clock& clock = Clock::Get();
};

TEST_F(ManualClock, StartsAtZeroAndMovesOnlyWhenAdvanced) {
    EXPECT_TRUE(clock.IsManual());
    EXPECT_EQ(clock.NowMs(), 0u);
    clock.Advance(250);
    EXPECT_EQ(clock.NowMs(), 250u);
    // The largest value means that no task is scheduled.
    EXPECT_EQ(clock.NextDueMs(), UINT64_MAX);
}

TEST_F(ManualClock, FiresDueTasksInTimeOrderEachSeeingItsDueTimeOnItsThread) {
    struct Fired {
        int tag;
        std::uint64_t at;
        bool onUi;
    };
    // The tasks run on different threads, so the shared list is guarded.
    std::mutex m;
    std::vector<Fired> fired;
    auto record = [&](int tag) {
        // The tag is copied because record's parameter is gone by the time the task runs; the
        // test's own locals outlive it and are captured by reference.
        return [&, tag] {
            std::lock_guard<std::mutex> lock(m);
            fired.push_back({tag, clock.NowMs(), hostsim::IsUiThread()});
        };
    };
    clock.Schedule(300, TaskThread::Ui, record(3));
    clock.Schedule(100, TaskThread::MediaTimer, record(1));
    clock.Schedule(200, TaskThread::Ui, record(2));
    clock.Schedule(200, TaskThread::MediaTimer, record(22));  // same time: scheduling order
    clock.Schedule(1000, TaskThread::Ui, record(4));
    EXPECT_EQ(clock.PendingCount(), 5u);
    EXPECT_EQ(clock.NextDueMs(), 100u);

    // Stops one millisecond short of the last task, so four of the five fire.
    clock.Advance(999);
    ASSERT_EQ(fired.size(), 4u);
    const Fired expected[] = {{1, 100, false}, {2, 200, true}, {22, 200, false}, {3, 300, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fired[i].tag, expected[i].tag);
        // While a task runs the clock shows that task's due time, not the 999 that Advance is
        // heading for.
        EXPECT_EQ(fired[i].at, expected[i].at);
        EXPECT_EQ(fired[i].onUi, expected[i].onUi);
    }
    EXPECT_EQ(clock.NowMs(), 999u);
    EXPECT_EQ(clock.PendingCount(), 1u);
    // 999 + 1 = 1000: a task fires when the time reaches its due time, not only once it has
    // passed.
    clock.Advance(1);
    EXPECT_EQ(fired.size(), 5u);
}

TEST_F(ManualClock, TasksScheduledWhileAdvancingFireInTheSameAdvanceWhenDue) {
    std::vector<std::uint64_t> times;  // UI thread only
    std::function<void()> tick = [&] {
        times.push_back(clock.NowMs());
        // The next delay counts from the due time being handled, so the ticks fall at 100, 200 and
        // 300. The one at 400 lies beyond 350 and stays pending.
        clock.Schedule(100, TaskThread::Ui, tick);
    };
    clock.Schedule(100, TaskThread::Ui, tick);
    clock.Advance(350);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(clock.NextDueMs(), 400u);
}

TEST_F(ManualClock, AdvanceWaitsForUiWorkTheTaskQueued) {
    std::atomic<bool> followUp{false};
    // The task runs off the UI thread and only posts the real work, so Advance has to wait for the
    // UI queue as well.
    clock.Schedule(10, TaskThread::MediaTimer, [&] { hostsim::PostToUi([&] { followUp = true; }); });
    clock.Advance(10);
    EXPECT_TRUE(followUp.load());
}

TEST_F(ManualClock, CancelStopsAPendingTaskAndAnswersFalseAfterwards) {
    bool ran = false;
    const auto id = clock.Schedule(50, TaskThread::Ui, [&] { ran = true; });
    EXPECT_TRUE(clock.Cancel(id));
    EXPECT_FALSE(clock.Cancel(id));
    clock.Advance(100);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.PendingCount(), 0u);

    const auto done = clock.Schedule(10, TaskThread::Ui, [] {});
    clock.Advance(10);
    // A task that has already run can't be cancelled, and an id that was not handed out here gets
    // the same answer.
    EXPECT_FALSE(clock.Cancel(done));
    EXPECT_FALSE(clock.Cancel(987654));
}

TEST_F(ManualClock, CancelFromInsideTheTaskItselfDoesNotWait) {
    Clock::TaskId self = 0;
    bool answer = true;
    // Captured by reference because the id is known only after Schedule returns. That is in time,
    // as nothing runs before Advance.
    self = clock.Schedule(10, TaskThread::MediaTimer, [&] { answer = clock.Cancel(self); });
    clock.Advance(10);  // would hang if Cancel waited for its own task
    EXPECT_FALSE(answer);
}

TEST_F(ManualClock, UiThreadCancelsATaskAlreadyHandedToItWhileAdvanceWaits) {
    // The first UI task cancels the second, which is due at the same time. Advance hands
    // them over one by one, so the second one is cancelled before it starts.
    bool secondRan = false;
    bool cancelled = false;
    Clock::TaskId second = 0;
    clock.Schedule(10, TaskThread::Ui, [&] { cancelled = clock.Cancel(second); });
    // Assigned before Advance starts, so the first task sees the right id when it cancels this
    // one.
    second = clock.Schedule(10, TaskThread::Ui, [&] { secondRan = true; });
    clock.Advance(10);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(secondRan);
}

TEST_F(ManualClock, UiTaskCancelsAMediaTimerTaskWhileAdvanceWaitsOnTheUiThread) {
    // Advance waits for the UI task, which cancels a multimedia-timer task due at the
    // same time: the cancel must neither wait for Advance nor let the task run.
    std::atomic<bool> ran{false};
    bool cancelled = false;
    Clock::TaskId media = 0;
    clock.Schedule(20, TaskThread::Ui, [&] { cancelled = clock.Cancel(media); });
    media = clock.Schedule(20, TaskThread::MediaTimer, [&] { ran = true; });
    clock.Advance(20);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST_F(ManualClock, CancelFromAnotherThreadWaitsForTheRunningTask) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
    std::atomic<bool> finished{false};
    // The task holds itself open until release is set, so that Cancel can meet it while it is
    // running.
    const auto id = clock.Schedule(5, TaskThread::MediaTimer, [&] {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    // Advance waits for the blocked task and therefore needs a thread of its own.
    std::thread advancer([&] { clock.Advance(5); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Cancel must not come before the task has started, or it would simply remove it and
        // return true.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
    }
    std::thread releaser([&] {
        // Not a timer wait: gives the main thread time to be inside Cancel, so that the
        // check below sees Cancel wait. Either order passes when Cancel is right.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    });
    EXPECT_FALSE(clock.Cancel(id));  // it had started: waited for, not cancelled
    // Already true when Cancel returns, so the caller may then destroy whatever the task was
    // using.
    EXPECT_TRUE(finished.load());
    releaser.join();
    advancer.join();
}

TEST_F(ManualClock, RunUntilIdleStopsWhenNothingIsLeftOrAtTheLimit) {
    int count = 0;  // UI thread only
    clock.Schedule(100, TaskThread::Ui, [&] { ++count; });
    clock.Schedule(700, TaskThread::Ui, [&] { ++count; });
    // The result is the time that passed: the last task ran at 700, and the rest of the limit is
    // not used up.
    EXPECT_EQ(clock.RunUntilIdle(60000), 700u);
    EXPECT_EQ(count, 2);

    std::function<void()> forever = [&] { clock.Schedule(200, TaskThread::Ui, forever); };
    clock.Schedule(200, TaskThread::Ui, forever);
    // The task reschedules itself every 200 ms, so only the limit ends the run. The clock was at
    // 700 and ends at 700 + 1000 = 1700.
    EXPECT_EQ(clock.RunUntilIdle(1000), 1000u);
    EXPECT_EQ(clock.NowMs(), 1700u);
}

TEST_F(ManualClock, AdvanceOnTheUiThreadIsRefusedInsteadOfDeadlocking) {
    bool ran = false;
    clock.Schedule(10, TaskThread::Ui, [&] { ran = true; });
    hostsim::RunOnUi([&] {
        clock.Advance(100);  // would wait for the UI thread it runs on
        // Refused calls move no time and run nothing; the task stays pending and fires in the
        // later Advance from the test's thread.
        EXPECT_EQ(clock.RunUntilIdle(100), 0u);
    });
    EXPECT_EQ(clock.NowMs(), 0u);
    EXPECT_FALSE(ran);
    clock.Advance(10);
    EXPECT_TRUE(ran);
}

TEST(RealClock, RunsAScheduledTaskOnItsThread) {
    Clock& clock = Clock::Get();
    ASSERT_FALSE(clock.IsManual());
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    bool onUi = false;
    // Taken before scheduling, so the clock must have moved by at least the 5 ms delay once the
    // task has run.
    const std::uint64_t before = clock.NowMs();
    clock.Schedule(5, TaskThread::Ui, [&] {
        std::lock_guard<std::mutex> lock(m);
        onUi = hostsim::IsUiThread();
        ran = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The condition is checked before waiting, so a task that ran before this point is not missed.
    // The ten seconds only bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
    EXPECT_TRUE(onUi);
    EXPECT_GE(clock.NowMs(), before + 5);
}

// The real clock's scheduler sleeps until its first task: a task due sooner wakes it, one
// due later waits for its turn, also when the first is cancelled before it is due.
TEST(RealClock, ASoonerTaskWakesTheSchedulerAndALaterOneStillRunsOnceTheFirstIsCancelled) {
    Clock& clock = Clock::Get();
    ASSERT_FALSE(clock.IsManual());
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ran;
    std::uint64_t lastAt = 0;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(m);
            ran.push_back(n);
            lastAt = clock.NowMs();
            cv.notify_all();
        };
    };
    const std::uint64_t before = clock.NowMs();
    const Clock::TaskId far = clock.Schedule(3600000, TaskThread::Ui, note(0));  // the scheduler sleeps an hour
    const Clock::TaskId first = clock.Schedule(300, TaskThread::Ui, note(1));    // sooner: it must wake
    clock.Schedule(400, TaskThread::Ui, note(2));                                 // later than the first
    const bool cancelled = clock.Cancel(first);  // false only if a stalled test let it run already
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ran.empty() && ran.back() == 2; }));
    const std::vector<int> expected = cancelled ? std::vector<int>{2} : std::vector<int>{1, 2};
    EXPECT_EQ(ran, expected);
    EXPECT_GE(lastAt, before + 400);
    lock.unlock();
    EXPECT_TRUE(clock.Cancel(far));
}

}  // namespace
