// The stand-in desktop shown natively on a Wayland compositor that has the layer-shell
// protocol (wlroots compositors such as sway, KDE Plasma): every visible window of the
// desktop model becomes a layer surface in the "top" layer, kept to the output's bottom
// right as the model places it, painted with its own window's pixels by the model's
// renderer (clear outside its rounded corners), at the output's scale; pointer and
// keyboard input on it, and text an input method commits (text-input v3), become the
// window messages the model's windows take; the clipboard's text is offered as the
// Wayland selection through the data-control protocol. Pop-ups go to the output the
// compositor chooses for a layer surface naming none, or the one the pointer was last on.
//
// A surface never takes the keyboard on appearing. Once a click puts the focus into a text
// input (the reply box), its surface asks the compositor for the keyboard (layer shell's
// on-demand interactivity), and gives it back when the input or the window goes.
//
// One thread of its own runs every Wayland call after Start(), blocked in poll() on the
// connection and a wake-up descriptor; model changes only wake it. It waits for the UI
// thread (input, painting), never the other way round, as the X11 desktop does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostapi/win32.h"
#include "hostsim/desktop_options.h"

namespace waylanddesktop {

// popupsUnderPointer: the output the pointer was last on (over one of them) instead of the
// compositor's choice for a layer surface that names no output; lost: the connection to
// the compositor.
struct Options : hostsim::desktop::MirrorOptions {
    std::string socket;  // empty: $WAYLAND_DISPLAY (a name in $XDG_RUNTIME_DIR, or a path)
};

class Desktop {
public:
    // Connects and finds the output, the seat and the protocols; null with *why when there
    // is no compositor or it has no layer shell (GNOME: use the X11 desktop through XWayland).
    static std::unique_ptr<Desktop> Connect(const Options& options, std::string* why);
    ~Desktop();  // Stop()
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The chosen output becomes the model's screen (its whole area in pixels: the compositor
    // keeps layer surfaces off panels itself) and its scale the toolkit's; again each time a
    // window is made, so an output that came, went or was rescaled counts for the next
    // pop-up. Call before the plug-in places or lays out any window.
    void ApplyToModel();
    // The last choice: its scale, area and output's name. Any thread.
    int ScalePercent() const;
    std::string DisplayName() const;
    RECT WorkArea() const;
    std::string OutputName() const;
    // Whether the compositor offers the clipboard to a client without the keyboard.
    bool HasClipboard() const;

    // Mirrors the model from now on; false when the thread cannot start.
    bool Start();
    // Removes every surface, disconnects and joins the thread. Safe to call twice.
    void Stop();

private:
    Desktop();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

}  // namespace waylanddesktop
