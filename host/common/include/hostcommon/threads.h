// Starting a thread in the stand-in host without ending the host when the system has no
// thread left to give (std::system_error, e.g. with the address space or the process count
// capped): the caller refuses that piece of work with an error line and goes on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace hostcommon {

// Starts fn on *thread. False, with a reason naming what ("the SDK thread"), when the
// system refuses; *thread is then left as it was and fn never runs. Any thread.
bool StartThread(std::thread* thread, const std::string& what, std::function<void()> fn, std::string* error);

// Test seam: while set, a start for which fail(what) answers true fails as the system
// would ("Resource temporarily unavailable"). Empty to remove.
void SetThreadStartFailureForTesting(std::function<bool(const std::string& what)> fail);

}  // namespace hostcommon
