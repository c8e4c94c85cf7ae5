// Window timers and multimedia timers on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/clock.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "test_window.h"

namespace {

using hostsim::Clock;
using winapi_test::MessageLog;

// The message log is shared by the whole process and is not cleared between tests, so Ticks()
// picks out the WM_TIMER entries of this fixture's own window by its handle.
class WindowTimers : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare atMs with plain offsets such as 5000, so they count on time standing
        // at 0 after this call and moving only through Advance.
        Clock::Get().SetManual(true);
        hwnd = winapi_test::CreateOnUi();
        ASSERT_NE(hwnd, nullptr);
    }
    // Returns a copy taken at the moment of the call, so ask again after every Advance. The tests
    // count on Advance having delivered the due messages before it returns.
    std::vector<winapi_test::Message> Ticks() const { return MessageLog::Get().Of(hwnd, WM_TIMER); }
    HWND hwnd = nullptr;
};

TEST_F(WindowTimers, DeliversWmTimerAfterExactlyTheDelayNotOneMillisecondBefore) {
    // The answer must be the id passed in, since the same number comes back as wParam of WM_TIMER
    // and is what KillTimer takes.
    hostsim::RunOnUi([&] { EXPECT_EQ(SetTimer(hwnd, 4369, 5000, nullptr), 4369u); });
    Clock::Get().Advance(4999);
    EXPECT_TRUE(Ticks().empty());
    Clock::Get().Advance(1);
    auto ticks = Ticks();
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].wParam, 4369u);
    EXPECT_EQ(ticks[0].atMs, 5000u);
    EXPECT_TRUE(ticks[0].onUi);
}

TEST_F(WindowTimers, IsPeriodicUntilKilled) {
    hostsim::RunOnUi([&] { SetTimer(hwnd, 7, 100, nullptr); });
    // One advance past several due times gives one message for each, stamped with its own due
    // time: 350 ms at a period of 100 gives 100, 200 and 300, and the tick due at 400 stays
    // pending.
    Clock::Get().Advance(350);
    auto ticks = Ticks();
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(ticks[0].atMs, 100u);
    EXPECT_EQ(ticks[1].atMs, 200u);
    EXPECT_EQ(ticks[2].atMs, 300u);
    hostsim::RunOnUi([&] { EXPECT_TRUE(KillTimer(hwnd, 7)); });
    Clock::Get().Advance(1000);
    EXPECT_EQ(Ticks().size(), 3u);
    // A second kill finds no timer under this id and answers FALSE. The pending count shows that
    // the clock holds no leftover task either.
    hostsim::RunOnUi([&] { EXPECT_FALSE(KillTimer(hwnd, 7)); });
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

TEST_F(WindowTimers, KillTimerInsideItsOwnWmTimerStopsIt) {
    // The hook is a plain function pointer, so this lambda cannot capture. It takes the window and
    // the timer id from the message itself, where wParam of WM_TIMER is the id. RecordingProc logs
    // before it calls the hook, so the tick that kills the timer is still counted.
    winapi_test::CurrentHook() = [](HWND h, UINT msg, WPARAM w, LPARAM, bool* handled) -> LRESULT {
        if (msg == WM_TIMER) {
            KillTimer(h, w);
            *handled = true;
        }
        return 0;
    };
    hostsim::RunOnUi([&] { SetTimer(hwnd, 1, 50, nullptr); });
    // Without the kill, 500 ms at a period of 50 would give ten ticks.
    Clock::Get().Advance(500);
    // The hook is global to the process. Left in place, it would go on killing the timers of later
    // tests at their first tick.
    winapi_test::CurrentHook() = nullptr;
    EXPECT_EQ(Ticks().size(), 1u);
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

TEST_F(WindowTimers, SettingTheSameIdAgainRestartsIt) {
    hostsim::RunOnUi([&] { SetTimer(hwnd, 3, 1000, nullptr); });
    Clock::Get().Advance(600);
    // Setting the id again replaces the due time instead of adding a second timer. The first
    // setting was due at 1000 and the new one at 600 + 1000 = 1600, so nothing may have arrived at
    // 1599.
    hostsim::RunOnUi([&] { SetTimer(hwnd, 3, 1000, nullptr); });
    Clock::Get().Advance(999);
    EXPECT_TRUE(Ticks().empty());
    Clock::Get().Advance(1);
    ASSERT_EQ(Ticks().size(), 1u);
    EXPECT_EQ(Ticks()[0].atMs, 1600u);
}

TEST_F(WindowTimers, DieWithTheirWindowAndOnlyTheirs) {
    // Windows made before and after, so the dying one's timers sit between theirs.
    HWND before = winapi_test::CreateOnUi();
    HWND after = winapi_test::CreateOnUi();
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    hostsim::RunOnUi([&] {
        // The neighbours reuse ids 1 and 2, so a cleanup that matched timers by id and not by
        // window as well would take theirs too.
        SetTimer(before, 1, 100, nullptr);
        SetTimer(hwnd, 1, 100, nullptr);
        SetTimer(hwnd, 2, 100, nullptr);
        SetTimer(after, 2, 100, nullptr);
        DestroyWindow(hwnd);
    });
    // Four timers were set and the two of the destroyed window are gone, before the clock has
    // moved at all.
    EXPECT_EQ(Clock::Get().PendingCount(), 2u);
    Clock::Get().Advance(100);
    EXPECT_TRUE(Ticks().empty());
    EXPECT_EQ(MessageLog::Get().Of(before, WM_TIMER).size(), 1u);
    EXPECT_EQ(MessageLog::Get().Of(after, WM_TIMER).size(), 1u);
    hostsim::RunOnUi([&] {
        DestroyWindow(before);
        DestroyWindow(after);
    });
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

TEST_F(WindowTimers, RefuseAStaleOrForeignWindow) {
    hostsim::RunOnUi([&] { DestroyWindow(hwnd); });
    // A handle that was valid once and a number that was never a window get the same answer, 0,
    // and neither may leave a task on the clock.
    EXPECT_EQ(SetTimer(hwnd, 1, 100, nullptr), 0u);
    EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x1234), 1, 100, nullptr), 0u);
    EXPECT_FALSE(KillTimer(reinterpret_cast<HWND>(0x1234), 1));
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

// ---- multimedia timers ------------------------------------------------------------------

struct MediaLog {
    // The callback holds this while it records a tick. The tests read and set the fields without
    // it, before or after an Advance and not during one.
    std::mutex m;
    std::vector<std::uint64_t> at;
    std::vector<UINT> ids;
    // Cleared by a tick that arrives on the UI thread. It does not tell other threads apart.
    bool onMediaThreadOnly = true;
    UINT killInCallback = 0;  // a timer id the callback kills on its first tick
    DWORD_PTR lastUser = 0;
};
// The log of the running test, set by the fixture because the callback is a free function.
// MediaCallback uses it unchecked, so a timer with that callback must not tick after TearDown.
MediaLog* g_media = nullptr;

void CALLBACK MediaCallback(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    // Copied out under the lock and acted on after it is released, so that timeKillEvent is not
    // called with the log's mutex held. The default 0 matches no timer, because 0 is what
    // timeSetEvent answers on failure.
    UINT kill = 0;
    {
        std::lock_guard<std::mutex> lock(g_media->m);
        g_media->at.push_back(Clock::Get().NowMs());
        g_media->ids.push_back(id);
        g_media->lastUser = user;
        if (hostsim::IsUiThread()) {
            g_media->onMediaThreadOnly = false;
        }
        kill = g_media->killInCallback;
    }
    if (kill == id) {
        EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    }
}

class MediaTimers : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::Get().SetManual(true);
        g_media = &log;
    }
    void TearDown() override { g_media = nullptr; }
    MediaLog log;
};

TEST_F(MediaTimers, PeriodicTicksEveryPeriodOffTheUiThreadWithTheUserValue) {
    const MMRESULT id = timeSetEvent(200, 10, MediaCallback, 0xABCD, TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
    ASSERT_NE(id, 0u);
    Clock::Get().Advance(199);
    EXPECT_TRUE(log.at.empty());
    // 199 + 601 = 800, so the fourth tick falls due exactly at the end of the advance and must be
    // included.
    Clock::Get().Advance(601);
    EXPECT_EQ(log.at, (std::vector<std::uint64_t>{200, 400, 600, 800}));
    EXPECT_TRUE(log.onMediaThreadOnly);
    EXPECT_EQ(log.lastUser, 0xABCDu);
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    Clock::Get().Advance(1000);
    EXPECT_EQ(log.at.size(), 4u);
    // The first kill used up the id, so a second one is an error and not a silent success.
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST_F(MediaTimers, OneShotFiresOnceAndItsIdIsSpent) {
    const MMRESULT id = timeSetEvent(50, 10, MediaCallback, 0, TIME_ONESHOT);
    ASSERT_NE(id, 0u);
    Clock::Get().Advance(1000);
    EXPECT_EQ(log.at, (std::vector<std::uint64_t>{50}));
    // A one-shot timer gives up its id by firing, so there is nothing left to kill.
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST_F(MediaTimers, KilledInsideItsOwnCallbackGetsNoFurtherTick) {
    const MMRESULT id = timeSetEvent(200, 10, MediaCallback, 0, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    log.killInCallback = id;
    Clock::Get().Advance(2000);  // would hang if the kill waited for its own callback
    // Without the kill, 2000 ms at a period of 200 would give ten ticks.
    EXPECT_EQ(log.at, (std::vector<std::uint64_t>{200}));
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

TEST_F(MediaTimers, FailureControlMakesTimeSetEventAnswerZero) {
    hostsim::SetTimeSetEventFails(true);
    EXPECT_EQ(timeSetEvent(200, 10, MediaCallback, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
    // The switch stays on until it is turned off, so it is reset here, and the next call shows
    // that timers work again.
    hostsim::SetTimeSetEventFails(false);
    const MMRESULT id = timeSetEvent(200, 10, MediaCallback, 0, TIME_PERIODIC);
    EXPECT_NE(id, 0u);
    // Killed before the fixture takes the log away, as the periodic timer would otherwise stay
    // pending with MediaCallback.
    timeKillEvent(id);
}

TEST_F(MediaTimers, RejectsBadArguments) {
    // Each case spoils one argument and keeps the others valid, so a zero answer can be put down
    // to that argument.
    struct Case {
        const char* what;
        UINT delay;
        LPTIMECALLBACK fn;
        UINT flags;
    } cases[] = {
        {"no callback", 200, nullptr, TIME_PERIODIC},
        {"zero delay", 0, MediaCallback, TIME_PERIODIC},
        {"unknown flag", 200, MediaCallback, 0x0010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(timeSetEvent(c.delay, 10, c.fn, 0, c.flags), 0u);
    }
    EXPECT_EQ(timeKillEvent(12345), MMSYSERR_INVALPARAM);
}

// Another thread's kill waits for a running callback of that timer, so that a module
// may unload right after killing its timer.
std::mutex g_blockMutex;
std::condition_variable g_blockCv;
bool g_inCallback = false;
bool g_releaseCallback = false;
// Atomic because the tests read it without taking g_blockMutex.
std::atomic<bool> g_callbackFinished{false};

void CALLBACK BlockingCallback(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    std::unique_lock<std::mutex> lock(g_blockMutex);
    g_inCallback = true;
    g_blockCv.notify_all();
    // Waiting gives up the mutex, so another thread can take it to set the release flag.
    g_blockCv.wait(lock, [] { return g_releaseCallback; });
    g_callbackFinished = true;
}

// Three threads take part: one advances the clock and runs into the blocked callback, one releases
// the callback a little later, and the main thread kills the timer. A kill that returned without
// waiting would find g_callbackFinished still false.
TEST_F(MediaTimers, KillFromAnotherThreadWaitsForTheRunningCallback) {
    const MMRESULT id = timeSetEvent(200, 10, BlockingCallback, 0, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    // Advance returns only once the callback has, so calling it on the main thread would block the
    // test before it reached the kill.
    std::thread advancer([] { Clock::Get().Advance(200); });
    {
        std::unique_lock<std::mutex> lock(g_blockMutex);
        ASSERT_TRUE(g_blockCv.wait_for(lock, std::chrono::seconds(10), [] { return g_inCallback; }));
    }
    std::thread releaser([] {
        // Not a timer wait: lets the main thread get into timeKillEvent first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(g_blockMutex);
        g_releaseCallback = true;
        g_blockCv.notify_all();
    });
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_TRUE(g_callbackFinished.load());
    releaser.join();
    advancer.join();
    // Checked after the advancer has ended, so an Advance still under way cannot change the count.
    EXPECT_EQ(Clock::Get().PendingCount(), 0u);
}

TEST_F(MediaTimers, WaitRunningReturnsOnceTheRunningCallbackHasFinished) {
    Clock::Get().WaitRunning(hostsim::TaskThread::MediaTimer);  // none runs: at once
    const MMRESULT id = timeSetEvent(200, 10, BlockingCallback, 0, TIME_ONESHOT);
    ASSERT_NE(id, 0u);
    std::thread advancer([] { Clock::Get().Advance(200); });
    {
        std::unique_lock<std::mutex> lock(g_blockMutex);
        ASSERT_TRUE(g_blockCv.wait_for(lock, std::chrono::seconds(10), [] { return g_inCallback; }));
    }
    std::thread releaser([] {
        // Not a timer wait: lets the main thread get into WaitRunning first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(g_blockMutex);
        g_releaseCallback = true;
        g_blockCv.notify_all();
    });
    Clock::Get().WaitRunning(hostsim::TaskThread::MediaTimer);
    EXPECT_TRUE(g_callbackFinished.load());
    releaser.join();
    advancer.join();
}

}  // namespace
