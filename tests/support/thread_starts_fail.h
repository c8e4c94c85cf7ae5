// Makes thread creation fail for a test, as it does when the process has no room left
// for another thread: every new thread asks for a stack larger than any address space, so
// pthread_create fails and std::thread throws std::system_error ("Resource temporarily
// unavailable"). Header-only: tests that link the plug-in statically use it too.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>

namespace velmora_test {

// While it lives, no new thread of the process can start. Threads already running (the
// UI thread, the SDK's, the IPC delivery thread) are not touched.
class ThreadStartsFail {
public:
    ThreadStartsFail() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadStartsFail() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadStartsFail(const ThreadStartsFail&) = delete;
    ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

    // Whether a thread really cannot start now, so a test tests what it claims.
    static bool Holds() {
        try {
            std::thread([] {}).join();
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    }

private:
    pthread_attr_t saved_;
};

}  // namespace velmora_test
