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
    DWORD threadId = 0;      // thread that created it
    bool inputFocus = false;  // a control of it has the keyboard focus (as its toolkit says)
};

// Default: 1920x1080 with a 40 px taskbar at the bottom (work area 1920x1040).
void SetScreen(int width, int height, int taskbarHeight);
RECT ScreenRect();
RECT WorkArea();
// A work area of its own (a real desktop's, which need not touch the screen's edges);
// cleared by SetScreen, which goes back to "the screen less the taskbar".
void SetWorkArea(const RECT& area);

// Existing windows, bottom of the z-order first (the topmost band last).
std::vector<WindowInfo> Windows();
std::optional<WindowInfo> Info(HWND hwnd);
// The visible window highest in the z-order whose class name is one of the given ones
// (any class when empty); null when none.
HWND TopmostVisible(const std::vector<std::wstring>& classNames = {});

// The window toolkit tells whether a control of hwnd has the keyboard focus (the reply
// box after a click), for a desktop that must then give the window the real keyboard.
// Any thread.
void SetInputFocus(HWND hwnd, bool focused);

// A window's painter: called on the UI thread with a cairo_t* while the desktop renders.
using Painter = std::function<void(void* cairoContext, const WindowInfo& window)>;
void SetPainter(HWND hwnd, Painter painter);
// Renders every visible window in z-order to a PNG; false when the file cannot be written.
// Runs its painting on the UI thread; call from any other thread.
bool RenderToPng(const std::string& path);
// The same picture, only the part inside area (screen coordinates), drawn straight into
// argb: premultiplied ARGB words, row-major, (right-left) x (bottom-top) (argb is resized
// to that). False for an empty area. Any thread but the UI thread, as RenderToPng.
bool RenderArea(const RECT& area, std::vector<std::uint32_t>* argb);
// One visible window alone, over nothing: its own pixels at its rectangle's size, clear
// (alpha 0) wherever it paints nothing, such as outside its rounded corners. False for a
// window that is not visible or has an empty rectangle. Any thread (on the UI thread it
// paints at once); *rect, when given, is the rectangle it was painted at.
bool RenderWindow(HWND hwnd, std::vector<std::uint32_t>* argb, RECT* rect = nullptr);

// What happened to windows, for the host's report: created, shown, hidden, moved, destroyed;
// and, for a desktop that mirrors the model, invalidated (its pixels may have changed).
enum class EventKind { Created, Shown, Hidden, Moved, Destroyed, Invalidated };
struct Event {
    EventKind kind;
    HWND hwnd;
    std::uint64_t atMs;  // clock time
};
using Listener = std::function<void(const Event&, const WindowInfo&)>;
int AddListener(Listener listener);
void RemoveListener(int id);

// Messages and keys a text field takes besides WM_CHAR, with their Win32 values.
constexpr UINT WM_CUT = 0x0300;
constexpr UINT WM_COPY = 0x0301;
constexpr UINT WM_PASTE = 0x0302;
constexpr UINT EM_SETSEL = 0x00B1;  // wParam start, lParam end (-1: the end of the text)
constexpr WPARAM VK_END = 0x23;
constexpr WPARAM VK_HOME = 0x24;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_UP = 0x26;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DOWN = 0x28;
constexpr WPARAM VK_DELETE = 0x2E;

// Input, delivered on the UI thread as window messages; each call returns once the
// message has been handled. Client coordinates.
void Hover(HWND hwnd);
void Leave(HWND hwnd);
void LeftClick(HWND hwnd, int x, int y);             // WM_LBUTTONDOWN then WM_LBUTTONUP
void TypeText(HWND hwnd, const std::wstring& text);  // WM_CHAR per character

// The real pointer, as a desktop that mirrors the model reports it (screen coordinates).
// As the system's hover on Windows: WM_MOUSEMOVE as it moves over a window, WM_MOUSEHOVER
// once it has rested inside a small rectangle for the hover time (on the clock, on the UI
// thread), WM_MOUSELEAVE when it leaves a window it was in. Crossing a window on the way
// elsewhere is no hover; neither is a window appearing under a pointer that stays still:
// the rest starts with the pointer's first move inside. Any thread but the UI thread.
struct HoverSettings {
    unsigned timeMs = 400;  // the system's hover time
    int width = 4;          // the rectangle the pointer may wander in while resting
    int height = 4;
};
void SetHoverSettings(const HoverSettings& settings);
HoverSettings GetHoverSettings();
void PointerMoved(int x, int y);
// The pointer left every window of the model (onto another program's, or off the screen).
void PointerLeft();
// The window the pointer is in, and whether it has rested there; null when none.
HWND PointerWindow(bool* rested = nullptr);

}  // namespace desktop
}  // namespace hostsim
