// Thread starts that report failure instead of throwing, and their test seam.
#include "hostcommon/threads.h"

#include <cerrno>
#include <mutex>
#include <system_error>

namespace hostcommon {
namespace {

// Turns a std::system_error from a thread start into false plus a message, and lets a test force
// that error through a hook shared under one mutex.
std::mutex g_seamMutex;                          // a leaf
std::function<bool(const std::string&)> g_fail;  // guarded by g_seamMutex

}  // namespace

// *thread must not be joinable, because assigning over a running std::thread terminates the
// process.
bool StartThread(std::thread* thread, const std::string& what, std::function<void()> fn, std::string* error) {
    try {
        {
            std::lock_guard<std::mutex> lock(g_seamMutex);
            // The hook runs with the mutex held, so it must not call
            // SetThreadStartFailureForTesting or StartThread itself.
            if (g_fail && g_fail(what)) {
                throw std::system_error(EAGAIN, std::generic_category());
            }
        }
        *thread = std::thread(std::move(fn));
        return true;
    } catch (const std::system_error& e) {
        if (error != nullptr) {
            *error = "cannot start " + what + ": " + e.code().message();
        }
        return false;
    }
}

void SetThreadStartFailureForTesting(std::function<bool(const std::string& what)> fail) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_fail = std::move(fail);
}

}  // namespace hostcommon
