// The desktop model: screen, work area, every window's rectangle, z-order (with a topmost
// band) and visibility, plus input injected as the window messages Windows would send.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/win32.h"

namespace hostsim {
namespace desktop {

struct WindowInfo {
    HWND hwnd = nullptr;
    std::wstring className;
    std::wstring text;  // window name
    RECT rect{0, 0, 0, 0};
    DWORD style = 0;
    DWORD exStyle = 0;
    bool visible = false;
    bool topmost = false;
    DWORD threadId = 0;  // thread that created it
};

// Default: 1920x1080 with a 40 px taskbar at the bottom (work area 1920x1040).
void SetScreen(int width, int height, int taskbarHeight);
RECT ScreenRect();
RECT WorkArea();

// Existing windows, bottom of the z-order first (the topmost band last).
std::vector<WindowInfo> Windows();
std::optional<WindowInfo> Info(HWND hwnd);
// The visible window highest in the z-order whose class name is one of the given ones
// (any class when empty); null when none.
HWND TopmostVisible(const std::vector<std::wstring>& classNames = {});

// A window's painter: called on the UI thread with a cairo_t* while the desktop renders.
using Painter = std::function<void(void* cairoContext, const WindowInfo& window)>;
void SetPainter(HWND hwnd, Painter painter);
// Renders every visible window in z-order to a PNG; false when the file cannot be written.
// Runs its painting on the UI thread; call from any other thread.
bool RenderToPng(const std::string& path);

// What happened to windows, for the host's report: created, shown, hidden, moved, destroyed.
enum class EventKind { Created, Shown, Hidden, Moved, Destroyed };
struct Event {
    EventKind kind;
    HWND hwnd;
    std::uint64_t atMs;  // clock time
};
using Listener = std::function<void(const Event&, const WindowInfo&)>;
int AddListener(Listener listener);
void RemoveListener(int id);

// Input, delivered on the UI thread as window messages; each call returns once the
// message has been handled. Client coordinates.
void Hover(HWND hwnd);
void Leave(HWND hwnd);
void LeftClick(HWND hwnd, int x, int y);  // WM_LBUTTONDOWN then WM_LBUTTONUP
void TypeText(HWND hwnd, const std::wstring& text);  // WM_CHAR per character

}  // namespace desktop
}  // namespace hostsim
