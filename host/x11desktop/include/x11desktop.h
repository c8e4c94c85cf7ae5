// The stand-in desktop shown on a real X server: every visible window of the desktop
// model becomes a borderless, never-decorated X window at the same place, painted by the
// model's own renderer; pointer and keyboard input on it become the window messages the
// model's windows take; the clipboard's text is offered as the X CLIPBOARD selection.
//
// One thread of its own runs every Xlib call on the main connection after Start(), blocked
// in poll() on it and a wake-up descriptor; model changes only wake it. It never blocks the
// UI thread: it waits for the UI thread (input), never the other way round, and asks it
// for a window's pixels without waiting, mapping the window once they are here, with them,
// in one flush. A second connection, used under a lock of its own by whichever thread
// makes a window, reads the monitors (RandR) and the pointer for the next pop-up's place,
// and the work area once the root's properties say it changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/win32.h"
#include "hostsim/desktop_options.h"

namespace x11desktop {

// The display scale, in percent, for an X resource database text (XResourceManagerString):
// 150 when Xft.dpi is 144 or more, else 100. Any thread.
int ScaleForResources(const std::string& resources);

// The work area for a _NET_WORKAREA value (x, y, width, height per virtual desktop) on
// the desktop `current`; false when the value holds none usable on that screen.
bool WorkAreaFromHint(const long* values, unsigned long count, long current, int screenWidth, int screenHeight,
                      RECT* area);

// One RandR monitor (RandR 1.5 "monitors": a real output, or one set with xrandr
// --setmonitor).
struct Monitor {
    std::string name;
    RECT rect{0, 0, 0, 0};  // on the X screen
    int mmWidth = 0;        // its physical size, 0 when unknown
    int mmHeight = 0;
    bool primary = false;
};
// The monitor pop-ups go to: the first holding the pointer when one is given, else the
// primary, else the first; -1 for none. Any thread.
int ChooseMonitor(const std::vector<Monitor>& monitors, const POINT* pointer);
// A monitor's work area: its part of the window manager's work area (hint, when it has
// one there), else the monitor less taskbarHeight at its bottom.
RECT MonitorWorkArea(const Monitor& monitor, const RECT* hint, int taskbarHeight);
// The toolkit's scale on that monitor, in percent: 150 when its own DPI (its width in
// pixels over its physical width) is 144 or more, else resourceScale (Xft.dpi's).
int MonitorScale(const Monitor& monitor, int resourceScale);

// The bounding shape of a window's pixels (ARGB words, row-major, width x height): one bit
// per pixel, set where its alpha is at least 0x80, rows of (width + 7) / 8 bytes with the
// leftmost pixel in a byte's lowest bit (an X bitmap's order). Any thread.
std::vector<char> ShapeBitmap(const std::vector<std::uint32_t>& argb, int width, int height);

// popupsUnderPointer: the monitor under the pointer instead of the primary; log: also on
// the thread that makes a window; lost: the connection to the X server.
struct Options : hostsim::desktop::MirrorOptions {
    std::string display;  // empty: $DISPLAY
    // Taken off the bottom of the screen when the window manager names no work area.
    int taskbarHeight = 40;
};

class Desktop {
public:
    // Opens the display; null with *why on failure. The calling thread may use the
    // result's ApplyToModel and Start, nothing of Xlib runs elsewhere later.
    static std::unique_ptr<Desktop> Connect(const Options& options, std::string* why);
    ~Desktop();  // Stop()
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The X screen becomes the model's screen; the work area and the toolkit's scale are
    // the chosen monitor's (again each time a window is made, so a monitor that came or
    // went, or the pointer's, counts for the next pop-up). Call before the plug-in places
    // or lays out any window.
    void ApplyToModel();
    // The last choice: its scale, work area and monitor's name. Any thread.
    int ScalePercent() const;
    std::string DisplayName() const;
    RECT WorkArea() const;
    std::string MonitorName() const;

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
