// The pointer over the desktop model: which window it is in, and the rest that makes a
// hover (see hostsim/desktop.h).
//
// Threads: the mirroring desktop's thread calls PointerMoved/PointerLeft; the rest's timer
// runs on the UI thread. State is guarded by Pointer::mutex, a leaf: window messages are
// sent, and clock tasks cancelled, only after it is released. A timer that fires late
// finds its generation stale and does nothing.
#include <cstdlib>
#include <mutex>

#include "hostsim/clock.h"
#include "hostsim/desktop.h"

namespace hostsim {
namespace desktop {
namespace {

struct Pointer {
    std::mutex mutex;  // a leaf: guards everything below
    HoverSettings settings;
    HWND in = nullptr;  // the window the pointer is in
    POINT anchor{0, 0};  // where the current rest began (screen)
    POINT at{0, 0};      // the latest position (screen)
    bool rested = false;
    std::uint64_t generation = 0;  // bumped whenever the rest starts again or ends
    Clock::TaskId task = 0;
};

Pointer& P() {
    static Pointer* pointer = new Pointer();  // lives for the process
    return *pointer;
}

// The visible window highest in the z-order that holds the point; null when none.
HWND WindowAt(int x, int y) {
    const std::vector<WindowInfo> windows = Windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const RECT& r = it->rect;
        if (it->visible && x >= r.left && x < r.right && y >= r.top && y < r.bottom) return it->hwnd;
    }
    return nullptr;
}

LPARAM ClientPoint(HWND hwnd, POINT screen) {
    const std::optional<WindowInfo> info = Info(hwnd);
    if (!info) return 0;
    return MAKELPARAM(screen.x - info->rect.left, screen.y - info->rect.top);
}

void RestEnded(std::uint64_t generation);

// Starts the rest again from `at`; under the lock. Answers the task to cancel.
Clock::TaskId RestartLocked(Pointer& p) {
    const Clock::TaskId old = p.task;
    p.anchor = p.at;
    p.rested = false;
    const std::uint64_t generation = ++p.generation;
    p.task = Clock::Get().Schedule(p.settings.timeMs, TaskThread::Ui, [generation] { RestEnded(generation); });
    return old;
}

// Ends tracking of the window the pointer was in; under the lock.
Clock::TaskId StopLocked(Pointer& p) {
    const Clock::TaskId old = p.task;
    p.task = 0;
    p.in = nullptr;
    p.rested = false;
    ++p.generation;
    return old;
}

void RestEnded(std::uint64_t generation) {
    HWND hwnd = nullptr;
    POINT at{};
    {
        std::lock_guard<std::mutex> lock(P().mutex);
        Pointer& p = P();
        if (p.generation != generation || p.in == nullptr || p.rested) return;
        p.rested = true;
        p.task = 0;
        hwnd = p.in;
        at = p.at;
    }
    const std::optional<WindowInfo> info = Info(hwnd);
    if (!info || !info->visible) return;
    SendMessageW(hwnd, WM_MOUSEHOVER, 0, ClientPoint(hwnd, at));
}

}  // namespace

void SetHoverSettings(const HoverSettings& settings) {
    std::lock_guard<std::mutex> lock(P().mutex);
    P().settings = settings;
}

HoverSettings GetHoverSettings() {
    std::lock_guard<std::mutex> lock(P().mutex);
    return P().settings;
}

void PointerMoved(int x, int y) {
    const HWND under = WindowAt(x, y);
    HWND left = nullptr;
    Clock::TaskId cancel = 0;
    {
        std::lock_guard<std::mutex> lock(P().mutex);
        Pointer& p = P();
        p.at = POINT{x, y};
        if (under != p.in) {
            // Into another window (or onto none): the rest starts there.
            left = p.in;
            cancel = StopLocked(p);
            p.in = under;
            if (under != nullptr) RestartLocked(p);  // nothing left to cancel: StopLocked took it
        } else if (under != nullptr && !p.rested &&
                   (std::abs(x - p.anchor.x) * 2 > p.settings.width || std::abs(y - p.anchor.y) * 2 > p.settings.height)) {
            // Out of the rectangle: the rest begins again where the pointer is now.
            cancel = RestartLocked(p);
        }
    }
    if (cancel != 0) Clock::Get().Cancel(cancel);
    if (left != nullptr && IsWindow(left)) SendMessageW(left, WM_MOUSELEAVE, 0, 0);
    if (under != nullptr) SendMessageW(under, WM_MOUSEMOVE, 0, ClientPoint(under, POINT{x, y}));
}

void PointerLeft() {
    HWND left = nullptr;
    Clock::TaskId cancel = 0;
    {
        std::lock_guard<std::mutex> lock(P().mutex);
        left = P().in;
        cancel = StopLocked(P());
    }
    if (cancel != 0) Clock::Get().Cancel(cancel);
    if (left != nullptr && IsWindow(left)) SendMessageW(left, WM_MOUSELEAVE, 0, 0);
}

HWND PointerWindow(bool* rested) {
    std::lock_guard<std::mutex> lock(P().mutex);
    if (rested != nullptr) *rested = P().rested;
    return P().in;
}

}  // namespace desktop
}  // namespace hostsim
