// The loops of the stand-in: the host's UI thread and the multimedia-timer thread.
#include "hostsim/ui_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "internal.h"

namespace hostsim {
namespace internal {

namespace {
// A function that throws must not take the loop's thread down with it.
void RunGuarded(const char* loop, std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[winapi] %s loop: a posted function threw: %s\n", loop, e.what());
    } catch (...) {
        std::fprintf(stderr, "[winapi] %s loop: a posted function threw\n", loop);
    }
}
}  // namespace

// An empty function is refused with false. Anything else is queued and starts the thread on
// demand, so callers need no earlier Start().
bool Worker::Post(std::function<void()> fn) {
    if (!fn) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
    // While Stop() joins, the thread is restarted by Stop() itself once it is joined.
    if (!threadRunning_ && !stopping_) {
        StartLocked();
    }
    wake_.notify_one();
    return true;
}

bool Worker::IsCurrent() const { return owner_.load() == std::this_thread::get_id(); }

void Worker::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!threadRunning_ && !stopping_) {
        StartLocked();
    }
}

// The caller holds mutex_, so the new thread waits in Main() until it is released. Any earlier
// thread must be joined already: assigning to a joinable std::thread terminates the process.
void Worker::StartLocked() {
    stop_ = false;
    threadRunning_ = true;
    thread_ = std::thread([this] { Main(); });
}

void Worker::Main() {
    pthread_setname_np(pthread_self(), "ui");  // for top -H and the benchmark's per-thread table
    owner_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) {
            break;  // stop requested and everything drained
        }
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        RunGuarded(name_, fn);
        fn = nullptr;  // captured state dies outside the lock too
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) {
            idle_.notify_all();
        }
    }
    threadRunning_ = false;
    owner_.store(std::thread::id());
    idle_.notify_all();
}

// Lets a function running on this thread keep the queue moving until done() holds. done() is
// called with mutex_ held, so it must not post here, and it is tested again only after a queued
// function has run. idle_ is not signalled, since the outer function still counts in running_.
void Worker::RunNestedUntil(const std::function<bool()>& done) {
    if (!IsCurrent()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
        wake_.wait(lock, [this] { return !queue_.empty(); });
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        RunGuarded(name_, fn);
        fn = nullptr;
        lock.lock();
        --running_;
    }
}

// On the worker's own thread the wait could never end, because the calling function itself counts
// in running_.
void Worker::WaitIdle() {
    if (IsCurrent()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void Worker::Stop() {
    if (IsCurrent()) {
        return;
    }
    // Concurrent stoppers queue up here, so thread_ is joined once; the next one finds
    // threadRunning_ false and returns.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!threadRunning_) {
            return;
        }
        stop_ = true;
        stopping_ = true;
        wake_.notify_all();
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    if (!queue_.empty()) {
        StartLocked();  // posted from another thread after the drain finished
    }
}

// Both workers live for the process: their threads may still run during static
// destruction, so they are never destroyed.
Worker& UiWorker() {
    static Worker* worker = new Worker("ui");
    return *worker;
}

Worker& MediaWorker() {
    static Worker* worker = new Worker("multimedia timer");
    return *worker;
}

std::shared_ptr<Loop> UiLoop() {
    // The deleter does nothing because the worker is never destroyed; the pointer only gives it
    // the type that windows keep.
    static std::shared_ptr<Loop>* loop = new std::shared_ptr<Loop>(&UiWorker(), [](Loop*) {});
    return *loop;
}

}  // namespace internal

void StartUiThread() { internal::UiWorker().Start(); }

void PostToUi(std::function<void()> fn) { internal::UiWorker().Post(std::move(fn)); }

bool IsUiThread() { return internal::UiWorker().IsCurrent(); }

// An exception from fn reaches the caller only on the UI thread. From another thread the worker
// logs it and this call returns normally.
void RunOnUi(const std::function<void()>& fn) {
    if (!fn) {
        return;
    }
    if (IsUiThread()) {
        fn();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    internal::UiWorker().Post([&] {
        try {
            fn();
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
            throw;
        }
        // Notified under the lock: m and cv are on the waiting thread's stack and may be gone as
        // soon as it can see done.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

void WaitUiIdle() { internal::UiWorker().WaitIdle(); }

void StopUiThread() { internal::UiWorker().Stop(); }

}  // namespace hostsim
