/*
 * Start files each new thread in running_ under a number; the thread records its Win32 id, does
 * the work, then moves its own handle to finished_, since a thread cannot join itself. A later
 * Start or WaitAll joins what lies there. mutex_ guards the lists, the closed flag and the
 * counter, while joins and nudges happen outside it. WaitAll closes the tracker before it waits,
 * so the set of threads can only shrink.
 */
#include "utils/thread_tracker.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Velmora {

// std::make_shared could not reach the private constructor.
std::shared_ptr<ThreadTracker> ThreadTracker::Make() { return std::shared_ptr<ThreadTracker>(new ThreadTracker()); }

ThreadTracker::~ThreadTracker() {
    // Destroying a std::thread that is still joinable calls std::terminate, so each handle left is
    // detached first.
    for (auto& entry : running_) {
        entry.second.thread.detach();
    }
    for (std::thread& thread : finished_) {
        thread.detach();
    }
}

bool ThreadTracker::Start(std::function<void()> work) {
    JoinFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return false;
    }
    const std::uint64_t id = nextId_;
    try {
        // The entry first, so a thread is never left without one; the thread waits for
        // mutex_ in Began, so its entry holds its handle before it runs.
        auto entry = running_.try_emplace(id).first;
        try {
            entry->second.thread = std::thread([self = shared_from_this(), id, work = std::move(work)] {
                self->Began(id);
                work();
                self->Finish(id);
            });
        } catch (...) {
            running_.erase(entry);
            throw;
        }
    } catch (const std::exception&) {
        // std::system_error when no thread can be made; bad_alloc for the bookkeeping.
        return false;
    }
    // Advances only on success: if number 7 fails to start, its entry is erased and the next call
    // uses 7 again.
    ++nextId_;
    return true;
}

void ThreadTracker::Began(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end()) {
        it->second.threadId = GetCurrentThreadId();
    }
}

void ThreadTracker::Finish(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end()) {  // absent when teardown already let it go
        finished_.push_back(std::move(it->second.thread));
        running_.erase(it);
    }
    idle_.notify_all();
}

void ThreadTracker::JoinFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap gives each handle to one caller only, so concurrent calls never join the same
        // thread twice.
        finished.swap(finished_);
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
}

std::size_t ThreadTracker::WaitAll(std::chrono::milliseconds bound, const std::function<void(DWORD)>& nudge,
                                   std::chrono::milliseconds poll) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    std::vector<std::thread> finished;
    std::vector<std::thread> stuck;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        while (!running_.empty() && std::chrono::steady_clock::now() < giveUp) {
            if (!nudge) {
                idle_.wait_until(lock, giveUp, [this] { return running_.empty(); });
                continue;
            }
            std::vector<DWORD> ids;
            for (const auto& entry : running_) {
                // Zero means Began has not run yet; a later round picks that thread up.
                if (entry.second.threadId != 0) {
                    ids.push_back(entry.second.threadId);
                }
            }
            // Outside the lock: the nudge may wait for the thread's own window.
            lock.unlock();
            for (DWORD threadId : ids) {
                nudge(threadId);
            }
            lock.lock();
            // With 10 ms left and a poll of 20, this waits only 10.
            const auto next = std::min(giveUp, std::chrono::steady_clock::now() + poll);
            idle_.wait_until(lock, next, [this] { return running_.empty(); });
        }
        finished.swap(finished_);
        // Taken under the lock, so a thread that finishes late finds no entry and leaves its
        // handle alone.
        for (auto& entry : running_) {
            stuck.push_back(std::move(entry.second.thread));
        }
        running_.clear();
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
    for (std::thread& thread : stuck) {
        thread.detach();
    }
    // Detached handles stay in the vector, so its size still counts them.
    return stuck.size();
}

std::size_t ThreadTracker::Tracked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.size() + finished_.size();
}

}  // namespace Velmora
