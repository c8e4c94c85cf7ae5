// The stand-in desktop shown on a real X server: every visible window of the desktop
// model becomes a borderless, never-decorated X window at the same place, painted by the
// model's own renderer; pointer and keyboard input on it become the window messages the
// model's windows take; the clipboard's text is offered as the X CLIPBOARD selection.
//
// One thread of its own runs every Xlib call after Start(), blocked in poll() on the X
// connection and a wake-up descriptor; model changes only wake it. It never blocks the
// UI thread: it waits for the UI thread (input, painting), never the other way round.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostapi/win32.h"

namespace x11desktop {

// The display scale, in percent, for an X resource database text (XResourceManagerString):
// 150 when Xft.dpi is 144 or more, else 100. Any thread.
int ScaleForResources(const std::string& resources);

// The work area for a _NET_WORKAREA value (x, y, width, height per virtual desktop) on
// the desktop `current`; false when the value holds none usable on that screen.
bool WorkAreaFromHint(const long* values, unsigned long count, long current, int screenWidth, int screenHeight,
                      RECT* area);

struct Options {
    std::string display;  // empty: $DISPLAY
    // Taken off the bottom of the screen when the window manager names no work area.
    int taskbarHeight = 40;
    // Lines for the person watching: level is a log4cplus level (10000 DEBUG .. 40000 ERROR).
    // Called on the desktop's own thread. May be empty.
    std::function<void(int level, const std::string& line)> log;
    // Called once, on the desktop's thread, when the connection to the X server is lost.
    std::function<void(const std::string& why)> lost;
};

class Desktop {
public:
    // Opens the display; null with *why on failure. The calling thread may use the
    // result's ApplyToModel and Start, nothing of Xlib runs elsewhere later.
    static std::unique_ptr<Desktop> Connect(const Options& options, std::string* why);
    ~Desktop();  // Stop()
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The X screen becomes the model's screen (size, work area) and the toolkit's scale
    // follows Xft.dpi. Call before the plug-in places or lays out any window.
    void ApplyToModel();
    int ScalePercent() const;
    std::string DisplayName() const;
    RECT WorkArea() const;

    // Mirrors the model from now on; false when the thread cannot start.
    bool Start();
    // Removes every X window, closes the display and joins the thread. Safe to call twice.
    void Stop();

private:
    Desktop();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

}  // namespace x11desktop
