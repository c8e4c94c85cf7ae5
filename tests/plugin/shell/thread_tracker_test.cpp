// The tracker of the plug-in's work threads (sends, message boxes) on its own: the nudge
// that teardown gives each running thread, a thread stuck past the bound, and a thread
// that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "thread_starts_fail.h"
#include "utils/thread_tracker.h"

namespace {

using namespace std::chrono_literals;
using Velmora::ThreadTracker;

// A latch the work waits on; shared, since a thread let go may outlive the test's frame.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    DWORD threadId = 0;  // the waiting thread's own id
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        threadId = GetCurrentThreadId();
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    DWORD WaitStarted() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 10s, [this] { return threadId != 0; });
        return threadId;
    }
};

TEST(ThreadTracker, TeardownNudgesEachRunningThreadByItsIdUntilItEnds) {
    std::shared_ptr<ThreadTracker> tracker = ThreadTracker::Make();
    auto latch = std::make_shared<Latch>();
    ASSERT_TRUE(tracker->Start([latch] { latch->Wait(); }));
    const DWORD id = latch->WaitStarted();
    ASSERT_NE(id, 0u);
    std::atomic<int> nudges{0};
    DWORD nudged = 0;
    const std::size_t stuck = tracker->WaitAll(10s, [&](DWORD threadId) {
        nudged = threadId;
        ++nudges;
        latch->Open();  // as closing a box lets its thread end
    });
    EXPECT_EQ(stuck, 0u);
    EXPECT_EQ(nudged, id);
    EXPECT_GE(nudges.load(), 1);
    EXPECT_EQ(tracker->Tracked(), 0u) << "joined";
    EXPECT_FALSE(tracker->Start([] {})) << "no thread after teardown";
}

TEST(ThreadTracker, AThreadStuckPastTheBoundIsLetGoAndCounted) {
    std::shared_ptr<ThreadTracker> tracker = ThreadTracker::Make();
    auto done = std::make_shared<Latch>();
    auto stuckLatch = std::make_shared<Latch>();
    ASSERT_TRUE(tracker->Start([done] { done->Wait(); }));
    ASSERT_TRUE(tracker->Start([stuckLatch] { stuckLatch->Wait(); }));
    done->WaitStarted();
    stuckLatch->WaitStarted();
    done->Open();
    EXPECT_EQ(tracker->WaitAll(50ms), 1u);
    EXPECT_EQ(tracker->Tracked(), 0u);
    stuckLatch->Open();  // the let-go thread ends on its own, holding the tracker
}

TEST(ThreadTracker, WorkWhoseThreadCannotStartIsRefused) {
    std::shared_ptr<ThreadTracker> tracker = ThreadTracker::Make();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        velmora_test::ThreadStartsFail fail;
        ASSERT_TRUE(velmora_test::ThreadStartsFail::Holds());
        EXPECT_FALSE(tracker->Start([ran] { *ran = true; }));
        EXPECT_EQ(tracker->Tracked(), 0u) << "nothing left behind for the refused work";
    }
    EXPECT_FALSE(ran->load());
    EXPECT_TRUE(tracker->Start([ran] { *ran = true; })) << "threads start again";
    EXPECT_EQ(tracker->WaitAll(10s), 0u);
    EXPECT_TRUE(ran->load());
}

}  // namespace
