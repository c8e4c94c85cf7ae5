// Keeps track of the threads the plug-in starts for work that must not hold up its caller
// (a send to the phone, a message box), so that unloading can wait for them.
//
// Each piece of work runs on a joinable thread registered here under a number. When its
// work is done the thread moves its own std::thread into the finished list; the next start
// (and the teardown) joins those, so the list never grows beyond what ran since the last
// start. Joining, not merely counting, matters: after its work a thread still runs a little
// of the module's code (the end of its function and of the thread wrapper), and only a join
// proves that has ended too. Teardown waits, within a bound, until no thread runs, joins
// every finished one, and lets go of (detaches) any still stuck.
//
// Every thread holds a shared reference to its tracker and nothing of its owner, so the
// tracker stays valid for a thread that outlives the bounded wait. Its one lock guards both
// lists; it is a leaf (only thread creation happens with it held, not even a log line).
// Once teardown has begun, no new thread starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostapi/win32.h"

namespace Velmora {

class ThreadTracker : public std::enable_shared_from_this<ThreadTracker> {
public:
    // Always held through a shared pointer: each thread keeps its tracker alive.
    static std::shared_ptr<ThreadTracker> Make();
    // Whatever is left has been let go by WaitAll; never ends the process over a handle.
    ~ThreadTracker();

    // Runs work on a new thread and returns at once. False, with the work dropped, when the
    // system cannot start a thread (std::system_error) or teardown has begun. Any thread.
    bool Start(std::function<void()> work);

    // Teardown: no thread starts afterwards. Waits up to `bound` until no thread runs; while
    // it waits, calls `nudge` (when given) with the Win32 id of each running thread, again
    // every `poll`, so that the owner can ask it to finish (close its window, say). Joins
    // every finished thread and detaches those still running; answers how many it let go.
    std::size_t WaitAll(std::chrono::milliseconds bound, const std::function<void(DWORD)>& nudge = nullptr,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(20));

    // Threads started and not yet joined: running, or finished and waiting to be joined.
    std::size_t Tracked();

    ThreadTracker(const ThreadTracker&) = delete;
    ThreadTracker& operator=(const ThreadTracker&) = delete;

private:
    ThreadTracker() = default;

    struct Running {
        std::thread thread;
        DWORD threadId = 0;  // the thread's own id once it runs
    };

    // On the tracked thread, first and last.
    void Began(std::uint64_t id);
    void Finish(std::uint64_t id);
    void JoinFinished();

    std::mutex mutex_;                          // one per tracker: 10 and 11 in velmoraplugin/lock_order.h
    std::condition_variable idle_;              // a thread finished
    std::map<std::uint64_t, Running> running_;  // work not yet done
    std::vector<std::thread> finished_;         // work done, not yet joined
    std::uint64_t nextId_ = 1;
    bool closed_ = false;  // teardown has begun; no more threads
};

}  // namespace Velmora
