// Window timers (SetTimer) and multimedia timers (timeSetEvent), both on the one clock.
//
// Lock order: timerMutex (Timers::mutex), then the clock's own lock (Schedule is called under
// timerMutex). Cancelling a clock task may wait for a running one, so Cancel is always
// called after timerMutex is released; a running tick takes timerMutex only around its
// bookkeeping, never while it calls out.
#include <algorithm>
#include <atomic>
#include <map>

#include "hostsim/clock.h"
#include "winapi_control.h"
#include "internal.h"

namespace hostsim {
namespace {

struct WindowTimer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT periodMs = 0;
    TIMERPROC fn = nullptr;
    Clock::TaskId task = 0;
    std::uint64_t due = 0;
    bool killed = false;
};

struct MediaTimer {
    UINT id = 0;
    UINT delayMs = 0;
    LPTIMECALLBACK fn = nullptr;
    DWORD_PTR user = 0;
    bool periodic = false;
    Clock::TaskId task = 0;
    std::uint64_t due = 0;
    bool killed = false;
};

struct Timers {
    std::mutex mutex;  // guards everything below
    std::map<std::pair<std::uintptr_t, UINT_PTR>, std::shared_ptr<WindowTimer>> window;
    UINT_PTR nextThreadTimerId = 0x7000;
    std::map<UINT, std::shared_ptr<MediaTimer>> media;
    UINT nextMediaId = 1;
    std::atomic<bool> mediaFails{false};
};

Timers& T() {
    static Timers* timers = new Timers();  // lives for the process
    return *timers;
}

constexpr UINT kUserTimerMinimum = 10;  // Win32 raises shorter periods to this
constexpr UINT kUserTimerMaximum = 0x7FFFFFFF;
constexpr UINT kMediaMaxDelay = 1000000;  // timeGetDevCaps' maximum period

// The next due time of a periodic timer, as a delay from now; no drift from late ticks.
std::uint64_t NextDelay(std::uint64_t& due, UINT period) {
    due += period;
    const std::uint64_t now = Clock::Get().NowMs();
    return due > now ? due - now : 0;
}

void FireWindowTimer(const std::shared_ptr<WindowTimer>& timer);

void ScheduleWindowTimerLocked(const std::shared_ptr<WindowTimer>& timer, std::uint64_t delay) {
    std::weak_ptr<WindowTimer> weak = timer;
    timer->task = Clock::Get().Schedule(delay, TaskThread::Ui, [weak] {
        if (auto t = weak.lock()) {
            FireWindowTimer(t);
        }
    });
}

void FireWindowTimer(const std::shared_ptr<WindowTimer>& timer) {
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        if (timer->killed) {
            return;
        }
    }
    if (timer->fn) {
        timer->fn(timer->hwnd, WM_TIMER, timer->id, static_cast<DWORD>(Clock::Get().NowMs()));
    } else if (timer->hwnd) {
        // A window on another thread (a message box's) gets it posted, as Win32 posts
        // WM_TIMER: the UI thread never blocks on that thread.
        if (internal::RunsOnCallingThread(timer->hwnd)) {
            SendMessageW(timer->hwnd, WM_TIMER, timer->id, 0);
        } else {
            PostMessageW(timer->hwnd, WM_TIMER, timer->id, 0);
        }
    }
    const bool windowGone = timer->hwnd && !IsWindow(timer->hwnd);
    std::lock_guard<std::mutex> lock(T().mutex);
    if (timer->killed) {
        return;
    }
    if (windowGone) {
        timer->killed = true;
        T().window.erase({reinterpret_cast<std::uintptr_t>(timer->hwnd), timer->id});
        return;
    }
    ScheduleWindowTimerLocked(timer, NextDelay(timer->due, timer->periodMs));
}

void FireMediaTimer(const std::shared_ptr<MediaTimer>& timer);

void ScheduleMediaTimerLocked(const std::shared_ptr<MediaTimer>& timer, std::uint64_t delay) {
    std::weak_ptr<MediaTimer> weak = timer;
    timer->task = Clock::Get().Schedule(delay, TaskThread::MediaTimer, [weak] {
        if (auto t = weak.lock()) {
            FireMediaTimer(t);
        }
    });
}

void FireMediaTimer(const std::shared_ptr<MediaTimer>& timer) {
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        if (timer->killed) {
            return;
        }
    }
    timer->fn(timer->id, 0, timer->user, 0, 0);
    std::lock_guard<std::mutex> lock(T().mutex);
    if (timer->killed) {
        return;
    }
    if (!timer->periodic) {
        // A one-shot timer's id is spent once it has fired.
        timer->killed = true;
        T().media.erase(timer->id);
        return;
    }
    ScheduleMediaTimerLocked(timer, NextDelay(timer->due, timer->delayMs));
}

}  // namespace

void SetTimeSetEventFails(bool fails) { T().mediaFails.store(fails); }

namespace internal {

void KillWindowTimers(HWND hwnd) {
    std::vector<Clock::TaskId> tasks;
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        // Keyed by (window, id): the window's timers are one run of the map.
        const auto key = reinterpret_cast<std::uintptr_t>(hwnd);
        auto it = T().window.lower_bound({key, 0});
        while (it != T().window.end() && it->first.first == key) {
            it->second->killed = true;
            tasks.push_back(it->second->task);
            it = T().window.erase(it);
        }
    }
    for (Clock::TaskId task : tasks) {
        Clock::Get().Cancel(task);
    }
}

}  // namespace internal
}  // namespace hostsim

using hostsim::Clock;
using hostsim::T;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC fn) {
    if (hwnd && !IsWindow(hwnd)) {
        return 0;
    }
    if (!hwnd && !fn) {
        return 0;  // nothing would ever see it
    }
    const UINT period = std::clamp(elapseMs, hostsim::kUserTimerMinimum, hostsim::kUserTimerMaximum);
    Clock::TaskId replaced = 0;
    UINT_PTR result = 0;
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        if (!hwnd) {
            id = T().nextThreadTimerId++;
        }
        const auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(hwnd), id);
        auto existing = T().window.find(key);
        if (existing != T().window.end()) {
            // Setting a window's timer id again restarts it with the new period.
            existing->second->killed = true;
            replaced = existing->second->task;
            T().window.erase(existing);
        }
        auto timer = std::make_shared<hostsim::WindowTimer>();
        timer->hwnd = hwnd;
        timer->id = id;
        timer->periodMs = period;
        timer->fn = fn;
        timer->due = Clock::Get().NowMs() + period;
        T().window.emplace(key, timer);
        hostsim::ScheduleWindowTimerLocked(timer, period);
        result = hwnd ? (id ? id : 1) : id;
    }
    if (replaced) {
        Clock::Get().Cancel(replaced);
    }
    return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    Clock::TaskId task = 0;
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        auto it = T().window.find({reinterpret_cast<std::uintptr_t>(hwnd), id});
        if (it == T().window.end()) {
            return FALSE;
        }
        it->second->killed = true;
        task = it->second->task;
        T().window.erase(it);
    }
    Clock::Get().Cancel(task);
    return TRUE;
}

MMRESULT timeSetEvent(UINT delayMs, UINT, LPTIMECALLBACK fn, DWORD_PTR user, UINT flags) {
    constexpr UINT kKnownFlags = TIME_PERIODIC | TIME_CALLBACK_FUNCTION;
    if (T().mediaFails.load() || !fn || delayMs == 0 || delayMs > hostsim::kMediaMaxDelay ||
        (flags & ~kKnownFlags) != 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    UINT id = T().nextMediaId++;
    if (id == 0) {
        id = T().nextMediaId++;
    }
    auto timer = std::make_shared<hostsim::MediaTimer>();
    timer->id = id;
    timer->delayMs = delayMs;
    timer->fn = fn;
    timer->user = user;
    timer->periodic = (flags & TIME_PERIODIC) != 0;
    timer->due = Clock::Get().NowMs() + delayMs;
    T().media.emplace(id, timer);
    hostsim::ScheduleMediaTimerLocked(timer, delayMs);
    return id;
}

MMRESULT timeKillEvent(UINT timerId) {
    Clock::TaskId task = 0;
    {
        std::lock_guard<std::mutex> lock(T().mutex);
        auto it = T().media.find(timerId);
        if (it == T().media.end()) {
            return MMSYSERR_INVALPARAM;
        }
        it->second->killed = true;
        task = it->second->task;
        T().media.erase(it);
    }
    // Waits for a running callback of this timer, unless called from inside it.
    Clock::Get().Cancel(task);
    return TIMERR_NOERROR;
}
