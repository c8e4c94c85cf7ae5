// The options the desktops that mirror the model on a display server (X11, Wayland) share.
#pragma once

#include <functional>
#include <string>

namespace hostsim {
namespace desktop {

// The options both desktops take.
struct MirrorOptions {
    // Pop-ups go to the monitor (output) the pointer is on, when it is on one, instead of
    // the default choice.
    bool popupsUnderPointer = false;
    // Lines for the person watching: level is a log4cplus level (10000 DEBUG .. 40000 ERROR).
    // Called on the desktop's own thread (and, on X11, on the thread that makes a window).
    // May be empty.
    std::function<void(int level, const std::string& line)> log;
    // Called once, on the desktop's thread, when the connection to the display server is lost.
    std::function<void(const std::string& why)> lost;
};

}  // namespace desktop
}  // namespace hostsim
