// The one clock of the stand-in host. Every delay (SetTimer, timeSetEvent, ...) reads it.
// Real in a live host; manual in tests and scripted runs, where Advance() fires what falls
// due, in time order, each on the thread it belongs to, and returns when that work, and
// the UI work it queued, is done. Nothing in a test sleeps to wait for a timer.
#pragma once

#include <cstdint>
#include <functional>

namespace hostsim {

// Where a scheduled task runs.
enum class TaskThread {
    Ui,          // the host's UI thread (window timers)
    MediaTimer,  // the one multimedia-timer thread
};

class Clock {
public:
    using TaskId = std::uint64_t;

    static Clock& Get();

    // Chooses the manual clock; call before anything is scheduled. The real clock is the default.
    void SetManual(bool manual);
    bool IsManual() const;
    // Milliseconds since the clock started (virtual time for the manual clock).
    std::uint64_t NowMs() const;

    // Runs fn on that thread once NowMs() reaches now + delayMs. Never inline.
    TaskId Schedule(std::uint64_t delayMs, TaskThread thread, std::function<void()> fn);
    // False when the task already ran or was cancelled. A task running on another thread
    // when Cancel returns true has not started; one that has started is waited for, unless
    // Cancel is called from inside that very task.
    bool Cancel(TaskId id);

    // Manual clock only: moves time forward by ms, firing due tasks in time order (each
    // sees NowMs() equal to its due time) and waiting for each, then for the UI thread to
    // go idle. Refused (with a line on stderr) on the UI and multimedia-timer threads,
    // which it waits for.
    void Advance(std::uint64_t ms);
    // Manual clock only: advances until nothing is scheduled or maxMs has passed; answers
    // the virtual time that passed.
    std::uint64_t RunUntilIdle(std::uint64_t maxMs);
    // Due time of the earliest pending task, or UINT64_MAX.
    std::uint64_t NextDueMs() const;
    std::size_t PendingCount() const;
    // Returns once no task of that thread is running (one started later is not waited for);
    // a task of the calling thread itself is not waited for.
    void WaitRunning(TaskThread thread);

private:
    Clock();
    ~Clock();
    struct Impl;
    Impl* impl_;  // Owned; lives for the process.
};

}  // namespace hostsim
