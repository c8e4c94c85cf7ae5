// The one clock of the stand-in host, real or manual.
//
// Lock order: Advance's advanceMutex, then Impl::mutex. No other lock is taken while
// Impl::mutex is held, and no task runs while it is held: tasks run on their own threads
// (the UI worker, the multimedia-timer worker), and those threads take Impl::mutex only
// briefly to mark a task started or done.
#include "hostsim/clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>

#include "hostsim/ui_thread.h"
#include "internal.h"

namespace hostsim {

namespace {
enum class TaskState {
    Pending,     // waiting for its due time
    Dispatched,  // handed to its thread, not started yet
    Running,
    Cancelled,  // cancelled after being dispatched; its thread drops it
};

struct Task {
    std::uint64_t due = 0;
    TaskThread thread = TaskThread::Ui;
    std::function<void()> fn;
    TaskState state = TaskState::Pending;
    std::thread::id runner;
};
}  // namespace

struct Clock::Impl {
    using Steady = std::chrono::steady_clock;

    std::mutex advanceMutex;  // one Advance at a time

    mutable std::mutex mutex;         // guards everything below
    std::condition_variable changed;  // a task finished or was dropped
    std::condition_variable schedulerWake;
    bool manual = false;
    std::uint64_t manualNow = 0;
    Steady::time_point realStart = Steady::now();
    // Real time is offset so that switching modes never moves time backwards.
    std::uint64_t realOffset = 0;
    TaskId nextId = 1;
    std::map<TaskId, Task> tasks;                                // every task not finished yet
    std::map<std::pair<std::uint64_t, TaskId>, TaskId> pending;  // (due, id) of Pending tasks
    bool schedulerStarted = false;
    // The due time the scheduler sleeps until while it waits (the maximum: no task); 0
    // while it is awake, when it looks at the pending tasks again before it sleeps. A task
    // due later than that needs no wake-up: a pop-up's timeout set per message would
    // otherwise wake the scheduler for each message only to sleep again.
    std::uint64_t sleepingUntil = 0;

    std::uint64_t NowLocked() const {
        if (manual) {
            return manualNow;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - realStart).count();
        return realOffset + static_cast<std::uint64_t>(elapsed);
    }

    // Hands a task to its thread. Called without the lock.
    void Dispatch(TaskId id, TaskThread thread) {
        auto run = [this, id] { RunTask(id); };
        if (thread == TaskThread::Ui) {
            internal::UiWorker().Post(run);
        } else {
            internal::MediaWorker().Post(run);
        }
    }

    void RunTask(TaskId id) {
        std::function<void()> fn;
        bool run = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = tasks.find(id);
            if (it == tasks.end()) {
                return;
            }
            if (it->second.state == TaskState::Cancelled) {
                tasks.erase(it);
                changed.notify_all();
            } else {
                it->second.state = TaskState::Running;
                it->second.runner = std::this_thread::get_id();
                fn = std::move(it->second.fn);
                it->second.fn = nullptr;
                run = true;
            }
        }
        if (!run) {
            return;
        }
        if (fn) {
            try {
                fn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[winapi] clock task threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[winapi] clock task threw\n");
            }
        }
        fn = nullptr;  // captured state dies outside the lock
        std::lock_guard<std::mutex> lock(mutex);
        tasks.erase(id);
        changed.notify_all();
    }

    // Real clock: posts each task to its thread when it falls due.
    void SchedulerMain() {
        pthread_setname_np(pthread_self(), "clock");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (manual || pending.empty()) {
                sleepingUntil = std::numeric_limits<std::uint64_t>::max();
                schedulerWake.wait(lock);
                sleepingUntil = 0;
                continue;
            }
            auto first = pending.begin();
            const std::uint64_t now = NowLocked();
            if (first->first.first <= now) {
                const TaskId id = first->second;
                pending.erase(first);
                Task& task = tasks[id];
                task.state = TaskState::Dispatched;
                const TaskThread thread = task.thread;
                lock.unlock();
                Dispatch(id, thread);
                lock.lock();
                continue;
            }
            // Until the due millisecond itself begins, not a whole millisecond after a
            // truncated now; bounded so that a far-off due time cannot overflow the arithmetic.
            const std::uint64_t wait = std::min<std::uint64_t>(first->first.first - now, 3600000);
            sleepingUntil = now + wait;
            schedulerWake.wait_until(lock, realStart + std::chrono::milliseconds(now + wait - realOffset));
            sleepingUntil = 0;
        }
    }

    void EnsureSchedulerLocked() {
        if (!schedulerStarted) {
            schedulerStarted = true;
            std::thread([this] { SchedulerMain(); }).detach();
        }
    }
};

Clock& Clock::Get() {
    // Lives for the process: tasks may still run during static destruction.
    static Clock* clock = new Clock();
    return *clock;
}

Clock::Clock() : impl_(new Impl()) {}

Clock::~Clock() { delete impl_; }

void Clock::SetManual(bool manual) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->manual == manual) {
        return;
    }
    const std::uint64_t now = impl_->NowLocked();
    if (manual) {
        // Virtual time starts at zero; pending tasks keep their remaining delays.
        std::map<std::pair<std::uint64_t, TaskId>, TaskId> rebased;
        for (const auto& entry : impl_->pending) {
            const std::uint64_t due = entry.first.first > now ? entry.first.first - now : 0;
            impl_->tasks[entry.second].due = due;
            rebased.emplace(std::make_pair(due, entry.second), entry.second);
        }
        impl_->pending.swap(rebased);
        impl_->manualNow = 0;
        impl_->manual = true;
    } else {
        impl_->realStart = Impl::Steady::now();
        impl_->realOffset = now;
        impl_->manual = false;
        if (!impl_->pending.empty()) {
            impl_->EnsureSchedulerLocked();
        }
    }
    impl_->schedulerWake.notify_all();
}

bool Clock::IsManual() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->manual;
}

std::uint64_t Clock::NowMs() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->NowLocked();
}

Clock::TaskId Clock::Schedule(std::uint64_t delayMs, TaskThread thread, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const TaskId id = impl_->nextId++;
    const std::uint64_t now = impl_->NowLocked();
    const std::uint64_t due = delayMs > std::numeric_limits<std::uint64_t>::max() - now
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + delayMs;
    Task task;
    task.due = due;
    task.thread = thread;
    task.fn = std::move(fn);
    impl_->tasks.emplace(id, std::move(task));
    impl_->pending.emplace(std::make_pair(due, id), id);
    if (!impl_->manual) {
        impl_->EnsureSchedulerLocked();
        if (due < impl_->sleepingUntil) {
            impl_->schedulerWake.notify_all();
        }
    }
    return id;
}

bool Clock::Cancel(TaskId id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto it = impl_->tasks.find(id);
    if (it == impl_->tasks.end()) {
        return false;
    }
    Task& task = it->second;
    switch (task.state) {
        case TaskState::Pending:
            impl_->pending.erase(std::make_pair(task.due, id));
            dropped = std::move(task.fn);
            impl_->tasks.erase(it);
            impl_->changed.notify_all();
            lock.unlock();
            return true;
        case TaskState::Dispatched:
            // Its thread will find it cancelled and drop it.
            task.state = TaskState::Cancelled;
            dropped = std::move(task.fn);
            task.fn = nullptr;
            lock.unlock();
            return true;
        case TaskState::Cancelled:
            return false;
        case TaskState::Running:
            if (task.runner != std::this_thread::get_id()) {
                impl_->changed.wait(lock, [&] { return impl_->tasks.find(id) == impl_->tasks.end(); });
            }
            return false;
    }
    return false;
}

void Clock::Advance(std::uint64_t ms) {
    // Advance waits for the UI and multimedia-timer threads, so it cannot run on them.
    if (IsUiThread() || internal::MediaWorker().IsCurrent()) {
        std::fprintf(stderr, "[winapi] Clock::Advance called on the UI or multimedia-timer thread; ignored\n");
        return;
    }
    std::lock_guard<std::mutex> advanceLock(impl_->advanceMutex);
    std::uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->manual) {
            return;
        }
        const std::uint64_t now = impl_->manualNow;
        target =
            ms > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max() : now + ms;
    }
    for (;;) {
        TaskId id = 0;
        TaskThread thread = TaskThread::Ui;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->pending.empty() || impl_->pending.begin()->first.first > target) {
                break;
            }
            auto first = impl_->pending.begin();
            id = first->second;
            impl_->pending.erase(first);
            Task& task = impl_->tasks[id];
            if (task.due > impl_->manualNow) {
                impl_->manualNow = task.due;
            }
            task.state = TaskState::Dispatched;
            thread = task.thread;
        }
        impl_->Dispatch(id, thread);
        {
            std::unique_lock<std::mutex> lock(impl_->mutex);
            impl_->changed.wait(lock, [&] { return impl_->tasks.find(id) == impl_->tasks.end(); });
        }
        WaitUiIdle();
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (target > impl_->manualNow) {
            impl_->manualNow = target;
        }
    }
    WaitUiIdle();
}

std::uint64_t Clock::RunUntilIdle(std::uint64_t maxMs) {
    if (IsUiThread() || internal::MediaWorker().IsCurrent()) {
        std::fprintf(stderr, "[winapi] Clock::RunUntilIdle called on the UI or multimedia-timer thread; ignored\n");
        return 0;
    }
    std::uint64_t start = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->manual) {
            return 0;
        }
        start = impl_->manualNow;
    }
    const std::uint64_t deadline = maxMs > std::numeric_limits<std::uint64_t>::max() - start
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : start + maxMs;
    for (;;) {
        const std::uint64_t now = NowMs();
        const std::uint64_t next = NextDueMs();
        if (next == std::numeric_limits<std::uint64_t>::max()) {
            WaitUiIdle();
            break;
        }
        if (next > deadline) {
            Advance(deadline - now);
            break;
        }
        Advance(next > now ? next - now : 0);
    }
    return NowMs() - start;
}

std::uint64_t Clock::NextDueMs() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->pending.empty()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return impl_->pending.begin()->first.first;
}

std::size_t Clock::PendingCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pending.size();
}

void Clock::WaitRunning(TaskThread thread) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const std::thread::id self = std::this_thread::get_id();
    impl_->changed.wait(lock, [&] {
        for (const auto& entry : impl_->tasks) {
            const Task& task = entry.second;
            if (task.thread == thread && task.state == TaskState::Running && task.runner != self) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace hostsim
