// The desktop model mirrored on an X server: see x11desktop.h.
//
// Threads: Connect, ApplyToModel and Start run on the caller's thread before the desktop's
// own thread exists; from Start to Stop only that thread touches the main connection and
// the window table. The placement's own connection is used by any thread under
// Placement::mutex, a leaf. The model's listener (the UI thread, or any thread that changes a window), the
// clipboard observer (whichever thread closed the clipboard) and Stop only take
// Inbox::mutex, a leaf, and write the wake-up descriptor.
#include "x11desktop.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hostapi/duilib.h"
#include "hostapi/util.h"
#include "hostsim/desktop.h"
#include "hostsim/desktop_mirror.h"
#include "hostsim/ui_thread.h"
#include "winapi_control.h"

// Xlib last: its Bool, Status, None, True and False macros must not reach the host's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace x11desktop {

namespace {

using hostsim::desktop::ClipboardText;
using hostsim::desktop::Latin1;

// The shared editing keys are named by their X keysyms; this library's are the same.
static_assert(hostsim::desktop::keysym::Matches({XK_BackSpace, XK_Return, XK_KP_Enter, XK_Delete, XK_KP_Delete, XK_Left,
                                                 XK_KP_Left, XK_Right, XK_KP_Right, XK_Up, XK_KP_Up, XK_Down,
                                                 XK_KP_Down, XK_Home, XK_KP_Home, XK_End, XK_KP_End}));

// The levels this code passes to Log: kDebug for focus, pointer and clipboard steps, kInfo when a
// window is shown, kWarn when something could not be had or the connection is gone.
constexpr int kDebug = 10000;
constexpr int kInfo = 20000;
constexpr int kWarn = 30000;
// The largest selection text the host takes when pasting; larger ones come in pieces
// (INCR), which a reply box has no use for.
constexpr long kMaxPasteBytes = 256 * 1024;

// Formats X ids for the log: 255 becomes "0xff".
std::string Hex(unsigned long value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// One model window on the X server.
struct Mirror {
    HWND hwnd = nullptr;
    Window window = 0;
    XIC ic = nullptr;
    cairo_surface_t* surface = nullptr;  // Owned; the window's Xlib surface
    std::vector<std::uint32_t> pixels;   // what it shows, from the model's renderer
    RECT rect{0, 0, 0, 0};               // where it stands on the X server
    bool mapped = false;
    bool wanted = false;     // the model shows it: mapped as soon as its pixels are here
    bool rendering = false;  // its pixels are asked of the UI thread and not back yet
    bool dirty = false;      // the model changed it since its pixels were last asked for
    std::uint64_t dirtyAt = 0;  // the change count by which the last such change had come
    bool exposed = false;    // the X server lost what it showed
    unsigned long putSerial = 0;  // the first request of the last put of its pixels
    // Shared memory the server reads the pixels from (MIT-SHM), attached on both sides;
    // shmid -1: none. Busy from a put until the server's completion event says it has read it.
    XShmSegmentInfo shm{0, -1, nullptr, False};
    std::size_t shmBytes = 0;
    bool shmBusy = false;
    // The segment holds what the window shows, at its size (once the server has read it,
    // `pixels` is emptied: they are not kept twice).
    bool shmHolds = false;
    bool focused = false;  // holds the keyboard focus the host gave it
    // How its corners show what is behind: a 32-bit visual for a compositing manager to
    // blend, else the Shape extension cutting the window to its painted pixels.
    bool argb = false;
    std::vector<char> shape;  // the bounding shape's bitmap last set; empty: none yet
    std::wstring className;
};

// What the UI thread painted for the desktop's thread: a window's pixels and the rectangle
// they were painted at. Shared with the renders posted to the UI thread, which may run
// after the desktop stopped.
struct Renders {
    struct Done {
        HWND hwnd = nullptr;
        bool ok = false;
        RECT rect{0, 0, 0, 0};
        std::vector<std::uint32_t> pixels;
        std::uint64_t seen = 0;  // the model's changes counted when the painting began
    };
    std::mutex mutex;  // a leaf: guards done
    std::vector<Done> done;
};

// What a mirror window asks the X server to tell it.
constexpr long kWindowEvents = ExposureMask | EnterWindowMask | LeaveWindowMask | PointerMotionMask | ButtonPressMask |
                               ButtonReleaseMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;

std::wstring FromLatin1(const std::string& bytes) {
    std::wstring out;
    // Looping over unsigned char matters: a plain char of 0xE9 could be negative and would widen
    // to a wrong code point instead of U+00E9.
    for (unsigned char c : bytes) out.push_back(static_cast<wchar_t>(c));
    return out;
}

// Xlib reports a lost connection to this handler and then to the exit handler; the
// default exit handler ends the process. Ours let the Xlib call return, so the desktop's
// thread shuts down through the normal path. Which displays died is kept per display.
std::mutex g_lostMutex;  // guards g_lostDisplays; a leaf
// Entries stay for the life of the process. An entry means that no Xlib or cairo call may touch
// the display any more, which is why the loop, Sync, Paint and Stop ask IsLost first.
std::set<Display*> g_lostDisplays;

int OnIoError(Display* display) {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    g_lostDisplays.insert(display);
    return 0;
}

// Xlib calls this with the display's user lock taken for good (it expects the process to
// end). Released here, the rest of the Xlib or cairo call in progress returns, without
// I/O, instead of waiting for that lock for ever.
void OnIoErrorExit(Display* display, void*) {
    OnIoError(display);
    // The display is marked as lost before the lock is released, so whoever gets the lock next can
    // already see the loss through IsLost.
    XUnlockDisplay(display);
}

bool IsLost(Display* display) {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    return g_lostDisplays.count(display) != 0;
}

// After a loss Xlib keeps its display lock taken: no call on that display (cairo's
// included) may be made again. Its surfaces are kept here, with the display in
// g_lostDisplays, for the rest of the process. Guarded by g_lostMutex.
std::vector<cairo_surface_t*> g_abandonedSurfaces;
// The same for the GCs; never destroyed, so they stay reachable to the very end.
std::vector<GC>* const g_abandonedGcs = new std::vector<GC>();

// The MIT-SHM extension's request code, and whether the server refused a segment (one on
// another machine, or of a user it will not trust): the pixels then go in the requests.
std::atomic<int> g_shmOpcode{-1};
std::atomic<bool> g_shmRefused{false};

// Protocol errors (a window that went away meanwhile, a focus that cannot be set) are
// expected in a live desktop; they are noted, never fatal.
int OnError(Display*, XErrorEvent* error) {
    if (error != nullptr && error->request_code == g_shmOpcode.load()) g_shmRefused = true;
    return 0;
}

}  // namespace

// Walks the database line by line and lets the first line that starts with "Xft.dpi:" decide. For
// "Xft.dpi:" followed by a tab and 192, strtod skips the tab, reads 192 and the result is 150;
// with 120 it is 100. A missing entry also gives 100.
int ScaleForResources(const std::string& resources) {
    std::istringstream lines(resources);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "Xft.dpi:";
        if (line.compare(0, key.size(), key) != 0) continue;
        const std::string value = line.substr(key.size());
        char* end = nullptr;
        const double dpi = std::strtod(value.c_str(), &end);
        // strtod leaves end at the start when it could read no number, so a malformed value means
        // normal scale.
        if (end == value.c_str()) return 100;
        return dpi >= 144 ? 150 : 100;
    }
    return 100;
}

// Each desktop has four consecutive values. With count 8 and current 1, (1 + 1) * 4 is not above
// 8, so values 4 to 7 are used; with current 2 the 12 exceeds 8 and desktop 0 is used instead.
// *area is written only on success.
bool WorkAreaFromHint(const long* values, unsigned long count, long current, int screenWidth, int screenHeight,
                      RECT* area) {
    if (values == nullptr || count < 4) return false;
    // A negative desktop number would wrap to a huge index when cast, so it is taken as desktop 0.
    unsigned long desktop = current >= 0 ? static_cast<unsigned long>(current) : 0;
    if ((desktop + 1) * 4 > count) desktop = 0;
    const long x = values[desktop * 4], y = values[desktop * 4 + 1];
    const long w = values[desktop * 4 + 2], h = values[desktop * 4 + 3];
    // An area reaching outside the screen is refused, not clipped. On a 1920x1080 screen, y 32
    // with height 1048 ends at 1080 and is accepted; height 1049 is not.
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > screenWidth || y + h > screenHeight) return false;
    *area = RECT{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x + w), static_cast<LONG>(y + h)};
    return true;
}

int ChooseMonitor(const std::vector<Monitor>& monitors, const POINT* pointer) {
    if (pointer != nullptr) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const RECT& r = monitors[i].rect;
            if (pointer->x >= r.left && pointer->x < r.right && pointer->y >= r.top && pointer->y < r.bottom)
                return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary) return static_cast<int>(i);
    }
    return monitors.empty() ? -1 : 0;
}

RECT MonitorWorkArea(const Monitor& monitor, const RECT* hint, int taskbarHeight) {
    const RECT& m = monitor.rect;
    if (hint != nullptr) {
        const RECT area{std::max(m.left, hint->left), std::max(m.top, hint->top), std::min(m.right, hint->right),
                        std::min(m.bottom, hint->bottom)};
        if (area.right > area.left && area.bottom > area.top) return area;
    }
    return RECT{m.left, m.top, m.right, std::max(m.top + 1, m.bottom - std::max(0, taskbarHeight))};
}

std::vector<char> ShapeBitmap(const std::vector<std::uint32_t>& argb, int width, int height) {
    const std::size_t stride = (static_cast<std::size_t>(std::max(width, 0)) + 7) / 8;
    std::vector<char> bits(stride * static_cast<std::size_t>(std::max(height, 0)), 0);
    if (argb.size() < static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0))) {
        return bits;
    }
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = argb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        char* out = bits.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; x += 8) {
            unsigned byte = 0;
            const int n = std::min(8, width - x);
            for (int i = 0; i < n; ++i) byte |= (row[x + i] >> 31) << i;  // alpha's top bit: at least 0x80
            out[x / 8] = static_cast<char>(byte);
        }
    }
    return bits;
}

int MonitorScale(const Monitor& monitor, int resourceScale) {
    const int width = monitor.rect.right - monitor.rect.left;
    if (monitor.mmWidth > 0 && width > 0 && width * 25.4 / monitor.mmWidth >= 144) return 150;
    return resourceScale;
}

namespace {

// The window manager's work area (_NET_WORKAREA of the current desktop), if it names one.
std::optional<RECT> ReadWorkAreaHint(Display* display, Window root, Atom aWorkArea, Atom aCurrentDesktop, int width,
                                     int height) {
    long current = 0;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, aCurrentDesktop, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && items == 1) current = reinterpret_cast<long*>(data)[0];
        XFree(data);
    }
    data = nullptr;
    std::optional<RECT> hint;
    if (XGetWindowProperty(display, root, aWorkArea, 0, 4 * 64, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        RECT area{};
        if (format == 32 && WorkAreaFromHint(reinterpret_cast<long*>(data), items, current, width, height, &area)) {
            hint = area;
        }
        XFree(data);
    }
    return hint;
}

// Where the next pop-up goes: read when a window is made (so a monitor added or removed
// meanwhile, or the pointer moved to another, counts), through a connection of its own
// that any thread may use under the mutex. Shared with the model's listener, which may
// outlive the desktop. A window being made waits for this on the UI thread, so it asks
// the server only what no event announces: the monitors (RandR sends no event when one
// is set or deleted) and, when asked, the pointer; the work-area hint is read again when
// the root's PropertyNotify says it changed, and monitor names are kept by their atom.
struct Placement {
    std::mutex mutex;  // a leaf: guards everything below
    Display* display = nullptr;  // Owned; only ever used under the mutex
    Window root = 0;
    int screenWidth = 0, screenHeight = 0;
    int taskbarHeight = 40;
    bool underPointer = false;
    bool randr = false;  // the server has RandR 1.5 monitors
    int resourceScale = 100;
    Atom aWorkArea = 0, aCurrentDesktop = 0;
    std::function<void(int, const std::string&)> log;
    // The work-area hint as last read; re-read once the root's properties say so.
    bool hintStale = true;
    std::optional<RECT> hint;
    std::map<Atom, std::string> atomNames;  // an atom's name never changes
    // The last choice.
    RECT area{0, 0, 0, 0};
    int scale = 100;
    std::string monitor;

    ~Placement() {
        if (display != nullptr && !IsLost(display)) XCloseDisplay(display);
    }

    std::vector<Monitor> Monitors() {
        std::vector<Monitor> monitors;
        int count = 0;
        XRRMonitorInfo* list = randr ? XRRGetMonitors(display, root, True, &count) : nullptr;
        for (int i = 0; i < count; ++i) {
            Monitor m;
            auto known = atomNames.find(list[i].name);
            if (known == atomNames.end()) {
                char* name = XGetAtomName(display, list[i].name);
                known = atomNames.emplace(list[i].name, name != nullptr ? name : "").first;
                if (name != nullptr) XFree(name);
            }
            m.name = known->second;
            m.rect = RECT{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
            m.mmWidth = list[i].mwidth;
            m.mmHeight = list[i].mheight;
            m.primary = list[i].primary != 0;
            monitors.push_back(m);
        }
        if (list != nullptr) XRRFreeMonitors(list);
        if (monitors.empty()) monitors.push_back(Monitor{"screen", RECT{0, 0, screenWidth, screenHeight}, 0, 0, true});
        return monitors;
    }

    // With the mutex held: the root's property changes the server has sent (read without
    // waiting) mark the work-area hint for reading again.
    void TakeEvents() {
        while (XPending(display) > 0 && !IsLost(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == PropertyNotify && event.xproperty.window == root &&
                (event.xproperty.atom == aWorkArea || event.xproperty.atom == aCurrentDesktop)) {
                hintStale = true;
            }
        }
    }

    // Reads what the server sent meanwhile (the desktop's thread, when the connection is
    // readable); false when the connection is gone.
    bool Drain() {
        std::lock_guard<std::mutex> lock(mutex);
        if (display == nullptr || IsLost(display)) return false;
        TakeEvents();
        return !IsLost(display);
    }

    // Chooses the monitor and gives the model its work area and the toolkit its scale.
    void Place() {
        RECT chosen{};
        int chosenScale = 100;
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (display == nullptr || IsLost(display)) return;
            const std::vector<Monitor> monitors = Monitors();
            POINT pointer{};
            bool havePointer = false;
            if (underPointer) {
                Window rootReturn = 0, child = 0;
                int x = 0, y = 0, wx = 0, wy = 0;
                unsigned int mask = 0;
                havePointer = XQueryPointer(display, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask) != 0;
                pointer = POINT{x, y};
            }
            const int index = ChooseMonitor(monitors, havePointer ? &pointer : nullptr);
            const Monitor& m = monitors[static_cast<std::size_t>(std::max(index, 0))];
            TakeEvents();
            if (hintStale && !IsLost(display)) {
                hintStale = false;
                hint = ReadWorkAreaHint(display, root, aWorkArea, aCurrentDesktop, screenWidth, screenHeight);
            }
            chosen = MonitorWorkArea(m, hint ? &*hint : nullptr, taskbarHeight);
            chosenScale = MonitorScale(m, resourceScale);
            const bool changed = m.name != monitor || chosen.left != area.left || chosen.top != area.top ||
                                 chosen.right != area.right || chosen.bottom != area.bottom || chosenScale != scale;
            area = chosen;
            scale = chosenScale;
            monitor = m.name;
            if (changed) {
                line = "x11: pop-ups on monitor " + m.name + " (work area " + std::to_string(chosen.left) + "," +
                       std::to_string(chosen.top) + " " + std::to_string(chosen.right - chosen.left) + "x" +
                       std::to_string(chosen.bottom - chosen.top) + ", scale " + std::to_string(chosenScale) + "%)";
            }
        }
        hostsim::desktop::SetWorkArea(chosen);
        DuiLib::CResourceManager::GetInstance()->SetScale(chosenScale);
        if (!line.empty() && log) log(kInfo, line);
    }
};

}  // namespace

struct Desktop::Impl {
    Options options;
    Display* display = nullptr;
    int screen = 0;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    Visual* argbVisual = nullptr;  // a 32-bit TrueColor visual, when the server has one
    Colormap argbColormap = 0;     // Owned; for argbVisual
    bool shapeExtension = false;
    bool shm = false;        // the server reads pixels from shared memory (MIT-SHM)
    int shmCompletion = -1;  // the type of its completion event
    // A segment a destroyed window left, attached on both sides and its pages already in
    // memory: the next pop-up takes it. shmid -1: none.
    XShmSegmentInfo spareShm{0, -1, nullptr, False};
    std::size_t spareShmBytes = 0;
    Atom aCompositor = 0;          // _NET_WM_CM_Sn: owned while a compositing manager runs
    int screenWidth = 0;
    int screenHeight = 0;
    std::shared_ptr<Placement> placement = std::make_shared<Placement>();
    XIM im = nullptr;       // opened when a window first takes the keyboard
    bool imOpened = false;  // tried once
    Window owner = 0;  // unmapped: owns CLIPBOARD and receives pasted text

    Atom aClipboard = 0, aTargets = 0, aUtf8 = 0, aPaste = 0, aWorkArea = 0, aCurrentDesktop = 0, aWindowType = 0,
         aTypeNotification = 0, aState = 0, aStateAbove = 0, aSkipTaskbar = 0, aSkipPager = 0, aIncr = 0;

    // Desktop thread only.
    std::map<HWND, Mirror> mirrors;
    std::map<Window, HWND> byWindow;
    std::vector<HWND> stacking;  // the model's z-order last applied, bottom first
    Window focusBefore = 0;      // who had the keyboard before the host took it
    int revertBefore = RevertToPointerRoot;
    bool focusTaken = false;
    HWND pointerIn = nullptr;
    bool pointerMoved = false;  // since the pointer last entered one of ours
    std::wstring served;  // the text offered as CLIPBOARD while the host owns it
    bool owning = false;
    HWND pasteInto = nullptr;
    bool pasteTriedString = false;
    bool lost = false;
    GC gc24 = nullptr, gc32 = nullptr;  // Owned; for XPutImage on windows of the root's depth and of 32

    hostsim::desktop::ModelFeed feed;  // the model's changes, and the thread that mirrors them
    std::shared_ptr<Renders> renders = std::make_shared<Renders>();
    bool restack = false;  // a window was mapped or destroyed since the last restacking
    std::uint64_t changeCount = 0;  // the model's changes counted at the last Sync

    void Log(int level, const std::string& line) const {
        if (options.log) options.log(level, line);
    }

    // With False the atom is created if the server does not know it yet, so the result can be used
    // without checking for None.
    Atom Intern(const char* name) const { return XInternAtom(display, name, False); }

    // ---- windows ---------------------------------------------------------------------

    bool CompositorRuns() const { return aCompositor != 0 && XGetSelectionOwner(display, aCompositor) != 0; }

    // The X window of m (unmapped until its pixels come), at the model's rectangle.
    void CreateWindowFor(Mirror& m, const hostsim::desktop::WindowInfo& info) {
        m.rect = info.rect;
        // Decided per window, so a compositing manager started later serves the next pop-up.
        m.argb = argbVisual != nullptr && CompositorRuns();
        Visual* windowVisual = m.argb ? argbVisual : visual;
        m.className = info.className;
        const int w = std::max<int>(1, info.rect.right - info.rect.left);
        const int h = std::max<int>(1, info.rect.bottom - info.rect.top);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixmap = None;
        attributes.event_mask = kWindowEvents;
        unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWEventMask;
        if (m.argb) {
            // Another depth than the root's needs its own colormap and border.
            attributes.colormap = argbColormap;
            attributes.border_pixel = 0;
            mask |= CWColormap | CWBorderPixel;
        }
        m.window = XCreateWindow(display, root, info.rect.left, info.rect.top, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 0, m.argb ? 32 : depth, InputOutput, windowVisual, mask,
                                 &attributes);
        // Never takes the keyboard on appearing; a click into a text input changes that.
        XWMHints* hints = XAllocWMHints();
        hints->flags = InputHint;
        hints->input = False;
        XSetWMHints(display, m.window, hints);
        XFree(hints);
        const std::string cls = DE::UnicodeToUTF8(info.className);
        const std::string title = info.text.empty() ? cls : DE::UnicodeToUTF8(info.text);
        XClassHint classHint{};
        classHint.res_name = const_cast<char*>(cls.c_str());
        classHint.res_class = const_cast<char*>("Velmora");
        XSetClassHint(display, m.window, &classHint);
        Xutf8SetWMProperties(display, m.window, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
        // For window managers and tools that look: a notification, above, in no task list.
        XChangeProperty(display, m.window, aWindowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&aTypeNotification), 1);
        Atom states[] = {aStateAbove, aSkipTaskbar, aSkipPager};
        XChangeProperty(display, m.window, aState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(states), 3);
        m.surface = cairo_xlib_surface_create(display, m.window, windowVisual, w, h);
        if (AttachShared(m, SharedRoom(w, h))) Prefault(m, w, h);
        byWindow[m.window] = m.hwnd;
        Log(kDebug, "x11: " + cls + " is X window " + Hex(m.window) +
                        (m.argb             ? " (32-bit, blended by the compositing manager)"
                         : shapeExtension ? " (shaped)"
                                          : " (no Shape extension: square corners)"));
    }

    void DestroyMirror(HWND hwnd) {
        auto it = mirrors.find(hwnd);
        if (it == mirrors.end()) return;
        Mirror& m = it->second;
        const bool hadFocus = m.focused;
        if (m.surface != nullptr) cairo_surface_destroy(m.surface);
        if (m.ic != nullptr) XDestroyIC(m.ic);
        // Kept for the next pop-up only when this was the last window: one shown meanwhile
        // has its own, and two would hold their pages for nothing.
        DetachShared(m, mirrors.size() == 1);
        byWindow.erase(m.window);
        XDestroyWindow(display, m.window);
        mirrors.erase(it);
        if (pointerIn == hwnd) pointerIn = nullptr;
        if (pasteInto == hwnd) pasteInto = nullptr;
        if (hadFocus) GiveFocusBack();
    }

    // Hides the window but keeps the mirror, so a model window shown again reuses its X window,
    // input context and surface.
    void Unmap(Mirror& m) {
        if (!m.mapped) return;
        XUnmapWindow(display, m.window);
        m.mapped = false;
        if (m.focused) {
            m.focused = false;
            GiveFocusBack();
        }
    }

    // The focus goes back to whoever had it before a text input of ours took it.
    void GiveFocusBack() {
        if (!focusTaken) return;
        // Cleared first, so a second call, for example an unmap followed by a destroy, does not
        // move the focus again.
        focusTaken = false;
        for (auto& entry : mirrors) entry.second.focused = false;
        // The earlier holder may have closed meanwhile. The resulting protocol error goes to
        // OnError and is ignored.
        XSetInputFocus(display, focusBefore != 0 ? focusBefore : PointerRoot,
                       focusBefore != 0 ? revertBefore : RevertToPointerRoot, CurrentTime);
        Log(kDebug, "x11: keyboard focus given back to " + Hex(focusBefore));
    }

    // The input method, opened when a window first takes the keyboard: opening it reads the
    // locale's whole Compose table (over half a megabyte kept), which a host whose reply
    // box is never typed in does not need.
    XIM InputMethod() {
        if (!imOpened) {
            imOpened = true;
            im = XOpenIM(display, nullptr, nullptr, nullptr);
            if (im == nullptr) Log(kWarn, "x11: no input method; keys type what their symbols say");
        }
        return im;
    }

    // The window's input context, made when it first takes the keyboard: most pop-ups never
    // do, and making one costs the input method's round trips.
    void CreateInputContext(Mirror& m) {
        if (m.ic != nullptr || InputMethod() == nullptr) return;
        m.ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, m.window,
                         XNFocusWindow, m.window, nullptr);
        if (m.ic == nullptr) return;
        long filter = 0;
        XGetICValues(m.ic, XNFilterEvents, &filter, nullptr);
        XSelectInput(display, m.window, kWindowEvents | filter);
    }

    void TakeFocus(HWND hwnd, Time time) {
        auto it = mirrors.find(hwnd);
        if (it == mirrors.end() || !it->second.mapped || it->second.focused) return;
        CreateInputContext(it->second);
        if (!focusTaken) {
            Window before = 0;
            int revert = RevertToPointerRoot;
            XGetInputFocus(display, &before, &revert);
            const bool ours = byWindow.count(before) != 0;
            focusBefore = ours ? focusBefore : before;
            revertBefore = ours ? revertBefore : revert;
        }
        for (auto& entry : mirrors) entry.second.focused = false;
        XWMHints* hints = XAllocWMHints();
        hints->flags = InputHint;
        hints->input = True;
        XSetWMHints(display, it->second.window, hints);
        XFree(hints);
        XSetInputFocus(display, it->second.window, RevertToParent, time);
        it->second.focused = true;
        focusTaken = true;
        Log(kDebug, "x11: keyboard focus to " + DE::UnicodeToUTF8(it->second.className));
    }

    // Brings the X windows to the model's state for the windows that changed. A window the
    // model shows is mapped once the UI thread has painted it, with its pixels in the same
    // flush; until then the X thread makes its X window.
    void Sync(const std::set<HWND>& changed) {
        // Every change taken here is counted by now: pixels painted from this count on show them.
        changeCount = feed.inbox->ChangeCount();
        for (HWND hwnd : changed) {
            if (IsLost(display)) return;
            const std::optional<hostsim::desktop::WindowInfo> info = hostsim::desktop::Info(hwnd);
            const bool showable =
                info && info->visible && info->rect.right > info->rect.left && info->rect.bottom > info->rect.top;
            auto it = mirrors.find(hwnd);
            if (!info) {
                DestroyMirror(hwnd);
                restack = true;
                continue;
            }
            if (!showable) {
                if (it != mirrors.end()) {
                    it->second.wanted = false;
                    Unmap(it->second);
                }
                continue;
            }
            if (it == mirrors.end()) {
                Mirror& m = mirrors[hwnd];
                m.hwnd = hwnd;
                m.wanted = true;
                RequestPixels(m);  // painted on the UI thread while the X window is made here
                CreateWindowFor(m, *info);
                continue;
            }
            Mirror& m = it->second;
            m.wanted = true;
            const RECT& r = info->rect;
            if (m.mapped && r.right - r.left == m.rect.right - m.rect.left && r.bottom - r.top == m.rect.bottom - m.rect.top &&
                (r.left != m.rect.left || r.top != m.rect.top)) {
                // Moved only: its pixels stay right, so it moves now; new ones follow if it changed.
                m.rect = r;
                XMoveWindow(display, m.window, r.left, r.top);
            }
            RequestPixels(m);
        }
    }

    // Asks the UI thread to paint the window, once at a time: a change meanwhile asks again
    // when these pixels are back.
    void RequestPixels(Mirror& m) {
        if (m.rendering) {
            m.dirty = true;
            m.dirtyAt = changeCount;
            return;
        }
        m.rendering = true;
        m.dirty = false;
        hostsim::PostToUi([hwnd = m.hwnd, renders = renders, inbox = feed.inbox] {
            Renders::Done done;
            done.hwnd = hwnd;
            done.seen = inbox->ChangeCount();  // on the UI thread, which makes most changes: all of its are in
            done.ok = hostsim::desktop::RenderWindow(hwnd, &done.pixels, &done.rect);
            {
                std::lock_guard<std::mutex> lock(renders->mutex);
                renders->done.push_back(std::move(done));
            }
            inbox->Wake();
        });
    }

    // The pixels the UI thread painted: each window takes their rectangle, is mapped if the
    // model still shows it, and shows them. They go to the server before the windows changed
    // meanwhile are asked for again.
    void ApplyPixels() {
        std::vector<Renders::Done> done;
        {
            std::lock_guard<std::mutex> lock(renders->mutex);
            done.swap(renders->done);
        }
        std::vector<HWND> again;
        for (Renders::Done& d : done) {
            if (IsLost(display)) return;
            auto it = mirrors.find(d.hwnd);
            if (it == mirrors.end()) continue;  // destroyed meanwhile
            Mirror& m = it->second;
            m.rendering = false;
            const int w = d.rect.right - d.rect.left;
            const int h = d.rect.bottom - d.rect.top;
            if (d.ok && m.wanted && w > 0 && h > 0 &&
                d.pixels.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
                Show(m, d);
            }
            // Changes that came before this painting began are in it already.
            if (m.dirty && m.dirtyAt <= d.seen) m.dirty = false;
            if (m.dirty && m.wanted) again.push_back(d.hwnd);
        }
        if (done.empty() || IsLost(display)) return;
        Restack();
        XFlush(display);
        for (HWND hwnd : again) {
            auto it = mirrors.find(hwnd);
            if (it != mirrors.end()) RequestPixels(it->second);
        }
    }

    void Show(Mirror& m, Renders::Done& d) {
        const RECT& r = d.rect;
        if (r.left != m.rect.left || r.top != m.rect.top || r.right != m.rect.right || r.bottom != m.rect.bottom) {
            m.rect = r;
            XMoveResizeWindow(display, m.window, r.left, r.top, static_cast<unsigned>(r.right - r.left),
                              static_cast<unsigned>(r.bottom - r.top));
            cairo_xlib_surface_set_size(m.surface, r.right - r.left, r.bottom - r.top);
        }
        m.pixels.swap(d.pixels);
        // Cut to shape before it shows, so it never appears square.
        if (!m.argb && shapeExtension) Shape(m, r.right - r.left, r.bottom - r.top);
        if (!m.mapped) {
            XMapWindow(display, m.window);
            m.mapped = true;
            restack = true;
            Log(kInfo, "x11: showing " + DE::UnicodeToUTF8(m.className) + " at " + std::to_string(r.left) + "," +
                           std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
                           std::to_string(r.bottom - r.top));
        }
        Put(m);
    }

    // The model's z-order for the mapped windows, when it changed or a window came or went.
    void Restack() {
        std::vector<HWND> order;
        for (const hostsim::desktop::WindowInfo& w : hostsim::desktop::Windows()) {
            auto it = mirrors.find(w.hwnd);
            if (it != mirrors.end() && it->second.mapped) order.push_back(w.hwnd);
        }
        if (IsLost(display)) return;
        if (restack || order != stacking) {
            // Bottom first, each raised above the one before: the model's order, above every
            // other program's window.
            for (HWND hwnd : order) XRaiseWindow(display, mirrors[hwnd].window);
            stacking = order;
        }
        restack = false;
    }

    // Each window shows its own pixels only; the X server stacks them as the model does.
    // From the put on, what the server reports lost by an earlier request is painted over.
    void Put(Mirror& m) {
        if (!m.mapped || IsLost(display)) return;
        const int w = m.rect.right - m.rect.left;
        const int h = m.rect.bottom - m.rect.top;
        if (m.pixels.empty() && m.shmHolds) {
            if (m.shmBusy) return;  // still exposed: put again once the server has read the last
            m.exposed = false;
            m.putSerial = NextRequest(display);
            PutSegment(m, w, h);
            return;
        }
        m.exposed = false;
        if (m.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return;
        m.putSerial = NextRequest(display);
        m.shmHolds = false;
        if (CopyToSegment(m, w, h) && PutSegment(m, w, h)) {
            m.shmHolds = true;  // the pixels go once the server says it has read them
            return;
        }
        if (PutPixels(m, w, h)) return;
        // A window without an alpha channel takes the pixels as they are (what the shape cuts
        // away is never seen).
        cairo_surface_t* image = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(m.pixels.data()),
                                                                     m.argb ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                                     w, h, w * 4);
        cairo_t* cr = cairo_create(m.surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(image);
        cairo_surface_flush(m.surface);
    }

    // The server's segment of m, at least bytes large (made anew when it is smaller); false
    // when the server takes no shared memory. Attached before the UI thread's pixels are
    // needed, so the one round trip here is off the way to the map.
    bool AttachShared(Mirror& m, std::size_t bytes) {
        if (!shm || g_shmRefused || IsLost(display)) return false;
        if (m.shm.shmid >= 0 && m.shmBytes >= bytes) return true;
        if (m.shmBusy) return false;  // the server may still read the smaller one
        DetachShared(m, false);
        if (spareShm.shmid >= 0 && spareShmBytes >= bytes) {
            m.shm = spareShm;
            m.shmBytes = spareShmBytes;
            spareShm = XShmSegmentInfo{0, -1, nullptr, False};
            spareShmBytes = 0;
            return true;
        }
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* address = ::shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        m.shm.shmid = id;
        m.shm.shmaddr = static_cast<char*>(address);
        m.shm.readOnly = True;
        XShmAttach(display, &m.shm);
        // Once the server has it, the segment goes from the system's list: it ends with the
        // last detach, even if this process ends first.
        XSync(display, False);
        ::shmctl(id, IPC_RMID, nullptr);
        if (g_shmRefused || IsLost(display)) {
            ::shmdt(address);
            m.shm = XShmSegmentInfo{0, -1, nullptr, False};
            return false;
        }
        m.shmBytes = bytes;
        return true;
    }

    // Brings in the pages a window of that size writes, ahead of its first pixels (a
    // segment's page is otherwise made on the first write, in the way of the map).
    static void Prefault(const Mirror& m, int w, int h) {
        if (m.shm.shmid < 0) return;
        const std::size_t bytes = std::min(m.shmBytes, static_cast<std::size_t>(std::max(w, 1)) *
                                                           static_cast<std::size_t>(std::max(h, 1)) * 4);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        ::madvise(m.shm.shmaddr, (bytes + page - 1) / page * page, MADV_POPULATE_WRITE);  // older kernels: faults later
    }

    // The window's segment goes to the spare (the next pop-up's) when asked and that is
    // free, else away.
    void DetachShared(Mirror& m, bool keep) {
        if (m.shm.shmid < 0) return;
        if (keep && spareShm.shmid < 0 && !IsLost(display) && !g_shmRefused) {
            spareShm = m.shm;
            spareShmBytes = m.shmBytes;
        } else {
            DropShared(m.shm);
        }
        m.shm = XShmSegmentInfo{0, -1, nullptr, False};
        m.shmBytes = 0;
        m.shmBusy = false;
        m.shmHolds = false;
    }

    void DropShared(XShmSegmentInfo& segment) {
        if (segment.shmid < 0) return;
        if (!IsLost(display) && !g_shmRefused) XShmDetach(display, &segment);  // after any put still queued
        ::shmdt(segment.shmaddr);
        segment = XShmSegmentInfo{0, -1, nullptr, False};
    }

    // The segment's room for a window of that size: a pop-up grows (a reply box opens) and
    // shrinks; room for a large one spares a new segment and its round trip each time.
    static std::size_t SharedRoom(int w, int h) {
        const std::size_t bytes = static_cast<std::size_t>(std::max(w, 1)) * static_cast<std::size_t>(std::max(h, 1)) * 4;
        return std::max<std::size_t>(bytes, 1024 * 1024);
    }

    // The pixels into the shared segment, to be put from there: a short request, where
    // XPutImage would copy them through the socket ahead of everything queued after them.
    // False when it cannot (no segment, the last put not yet read, a visual that keeps
    // pixels otherwise).
    bool CopyToSegment(Mirror& m, int w, int h) {
        const Visual* v = m.argb ? argbVisual : visual;
        if (v == nullptr || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF) return false;
        const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (m.shmBusy || !AttachShared(m, std::max(bytes, SharedRoom(w, h)))) return false;
        std::memcpy(m.shm.shmaddr, m.pixels.data(), bytes);
        return true;
    }

    // Puts the segment's w x h pixels; the server tells when it has read them.
    bool PutSegment(Mirror& m, int w, int h) {
        const Visual* v = m.argb ? argbVisual : visual;
        if (m.shm.shmid < 0 || v == nullptr) return false;
        XImage* image = XShmCreateImage(display, const_cast<Visual*>(v), static_cast<unsigned>(m.argb ? 32 : depth),
                                        ZPixmap, m.shm.shmaddr, &m.shm, static_cast<unsigned>(w),
                                        static_cast<unsigned>(h));
        if (image == nullptr) return false;
        const std::uint32_t probe = 1;
        const int order = *reinterpret_cast<const unsigned char*>(&probe) == 1 ? LSBFirst : MSBFirst;
        const bool fits = image->bits_per_pixel == 32 && image->bytes_per_line == w * 4 && image->byte_order == order;
        if (fits) {
            XShmPutImage(display, m.window, GcFor(m.argb), image, 0, 0, 0, 0, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), True);
            m.shmBusy = true;
        }
        image->data = nullptr;  // the segment's
        XDestroyImage(image);
        return fits;
    }

    // A GC serves the drawables of its depth: made once, on the root or a pixmap of 32.
    GC GcFor(bool argb) {
        GC& gc = argb ? gc32 : gc24;
        if (gc == nullptr) {
            if (argb) {
                const Pixmap probe = XCreatePixmap(display, root, 1, 1, 32);
                gc = XCreateGC(display, probe, 0, nullptr);
                XFreePixmap(display, probe);
            } else {
                gc = XCreateGC(display, root, 0, nullptr);
            }
            // Shared-memory puts are told complete, so the segment is not written while read.
            XSetGraphicsExposures(display, gc, False);
        }
        return gc;
    }

    // The pixels straight to the window with XPutImage, where the window's visual keeps a
    // pixel as the renderer's words do (8 bits each of red, green, blue, and alpha for a
    // 32-bit window): Xlib's own request, which returns when the server has gone, where
    // cairo's shared-memory upload would wait for it for ever. False otherwise.
    bool PutPixels(Mirror& m, int w, int h) {
        const Visual* v = m.argb ? argbVisual : visual;
        if (v == nullptr || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF) return false;
        GC gc = GcFor(m.argb);
        XImage* image = XCreateImage(display, const_cast<Visual*>(v), static_cast<unsigned>(m.argb ? 32 : depth),
                                     ZPixmap, 0, reinterpret_cast<char*>(m.pixels.data()), static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 32, w * 4);
        if (image == nullptr) return false;
        if (image->bits_per_pixel != 32) {
            image->data = nullptr;  // ours
            XDestroyImage(image);
            return false;
        }
        // The words are in this machine's byte order; Xlib swaps them for the server if needed.
        const std::uint32_t probe = 1;
        image->byte_order = *reinterpret_cast<const unsigned char*>(&probe) == 1 ? LSBFirst : MSBFirst;
        XInitImage(image);
        XPutImage(display, m.window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        image->data = nullptr;  // ours
        XDestroyImage(image);
        return true;
    }

    // Cuts the window to its painted pixels (the rounded corners show what is behind),
    // when they changed since the last cut.
    void Shape(Mirror& m, int w, int h) {
        std::vector<char> bits = ShapeBitmap(m.pixels, w, h);
        if (bits == m.shape) return;
        Pixmap mask = XCreateBitmapFromData(display, m.window, bits.data(), static_cast<unsigned>(w),
                                            static_cast<unsigned>(h));
        XShapeCombineMask(display, m.window, ShapeBounding, 0, 0, mask, ShapeSet);
        XFreePixmap(display, mask);
        m.shape = std::move(bits);
    }

    // ---- input -----------------------------------------------------------------------

    HWND Target(Window window) const {
        auto it = byWindow.find(window);
        return it == byWindow.end() ? nullptr : it->second;
    }

    static LPARAM Point(int x, int y) { return MAKELPARAM(x, y); }

    // True when the window's focused control takes typing (the reply box after a click),
    // as the toolkit publishes it in the window's information.
    static bool InputFocused(HWND hwnd) {
        const std::optional<hostsim::desktop::WindowInfo> info = hostsim::desktop::Info(hwnd);
        return info && info->inputFocus;
    }

    void Type(HWND hwnd, const std::wstring& text) {
        // One WM_CHAR for each character, in order, with a repeat count of 1. Typed and pasted
        // text both go this way.
        for (wchar_t c : text) SendMessageW(hwnd, WM_CHAR, static_cast<WPARAM>(c), 1);
    }

    void OnKey(HWND hwnd, XKeyEvent& key) {
        auto it = mirrors.find(hwnd);
        if (it == mirrors.end() || !it->second.focused) return;
        KeySym keysym = NoSymbol;
        std::string text(64, '\0');
        int length = 0;
        if (it->second.ic != nullptr) {
            Status status = 0;
            length =
                Xutf8LookupString(it->second.ic, &key, text.data(), static_cast<int>(text.size()), &keysym, &status);
            if (status == XBufferOverflow) {
                text.assign(static_cast<std::size_t>(length) + 1, '\0');
                length = Xutf8LookupString(it->second.ic, &key, text.data(), static_cast<int>(text.size()), &keysym,
                                           &status);
            }
            if (status != XLookupChars && status != XLookupBoth) length = 0;
            if (status != XLookupKeySym && status != XLookupBoth) keysym = NoSymbol;
        } else {
            length = XLookupString(&key, text.data(), static_cast<int>(text.size()), &keysym, nullptr);
        }
        text.resize(static_cast<std::size_t>(std::max(length, 0)));
        namespace dt = hostsim::desktop;
        if (key.state & ControlMask) {
            switch (keysym) {
                case XK_a:
                case XK_A:
                    SendMessageW(hwnd, dt::EM_SETSEL, 0, -1);
                    return;
                case XK_c:
                case XK_C:
                    SendMessageW(hwnd, dt::WM_COPY, 0, 0);
                    return;
                case XK_x:
                case XK_X:
                    SendMessageW(hwnd, dt::WM_CUT, 0, 0);
                    return;
                case XK_v:
                case XK_V:
                    RequestPaste(hwnd, key.time);
                    return;
                default:
                    break;
            }
        }
        if (dt::SendEditingKey(hwnd, static_cast<std::uint32_t>(keysym))) return;
        if (key.state & ControlMask) return;  // no other shortcut types anything
        if (!text.empty()) Type(hwnd, DE::UTF8ToUnicode(text));
    }

    void OnButton(const XButtonEvent& button, bool press) {
        HWND hwnd = Target(button.window);
        if (hwnd == nullptr || button.button != Button1) return;
        if (press) {
            SendMessageW(hwnd, WM_LBUTTONDOWN, 0x0001 /* MK_LBUTTON */, Point(button.x, button.y));
            return;
        }
        SendMessageW(hwnd, WM_LBUTTONUP, 0, Point(button.x, button.y));
        Log(kDebug, "x11: click at " + std::to_string(button.x) + "," + std::to_string(button.y));
        // The click may have closed the window, hence IsWindow. The focus is asked for after the
        // release because it is the model's handling of the click that decides which control has
        // it.
        if (IsWindow(hwnd) && InputFocused(hwnd)) TakeFocus(hwnd, button.time);
    }

    // ---- the clipboard -----------------------------------------------------------------

    void ClipboardChanged() {
        const std::wstring text = ClipboardText();
        if (text.empty()) {
            if (owning && XGetSelectionOwner(display, aClipboard) == owner) {
                XSetSelectionOwner(display, aClipboard, None, CurrentTime);
            }
            owning = false;
            served.clear();
            return;
        }
        served = text;
        XSetSelectionOwner(display, aClipboard, owner, CurrentTime);
        // Taking a selection reports no result, so the owner is read back to learn whether it
        // worked.
        owning = XGetSelectionOwner(display, aClipboard) == owner;
        Log(owning ? kDebug : kWarn, owning ? "x11: the clipboard's text is offered as CLIPBOARD"
                                            : "x11: could not take the CLIPBOARD selection");
    }

    // Answers another program that asks for our text: the data is stored in a property on its
    // window, then a SelectionNotify tells it so. The order matters, since the requestor reads the
    // property as soon as the event arrives.
    void OnSelectionRequest(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None stands for a refusal. It stays that way when we do not own the selection or the
        // target is not one of the three on offer.
        reply.property = None;
        // Obsolete clients name no property: the target's name is used.
        const Atom property = request.property != None ? request.property : request.target;
        if (owning && request.selection == aClipboard) {
            if (request.target == aTargets) {
                Atom targets[] = {aTargets, aUtf8, XA_STRING};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(targets), 3);
                reply.property = property;
            } else if (request.target == aUtf8 || request.target == XA_STRING) {
                const std::string bytes = request.target == aUtf8 ? DE::UnicodeToUTF8(served) : Latin1(served);
                XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    // Asks the selection's owner to store its text in aPaste on our own window and returns at
    // once. When the host itself is the owner, the request comes back through the same loop to
    // OnSelectionRequest, so waiting for the answer here would hang. A newer request replaces the
    // window of an older one.
    void RequestPaste(HWND hwnd, Time time) {
        pasteInto = hwnd;
        pasteTriedString = false;
        XConvertSelection(display, aClipboard, aUtf8, aPaste, owner, time);
    }

    void OnSelectionNotify(const XSelectionEvent& event) {
        if (event.selection != aClipboard || pasteInto == nullptr) return;
        if (event.property == None) {
            // No UTF-8 on offer: try Latin-1 once, else there is nothing to paste.
            if (!pasteTriedString) {
                pasteTriedString = true;
                XConvertSelection(display, aClipboard, XA_STRING, aPaste, owner, event.time);
            } else {
                pasteInto = nullptr;
            }
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int got = XGetWindowProperty(display, owner, aPaste, 0, kMaxPasteBytes / 4, True, AnyPropertyType, &type,
                                           &format, &items, &after, &data);
        HWND into = pasteInto;
        pasteInto = nullptr;
        if (got != Success || data == nullptr) return;
        const std::string bytes(reinterpret_cast<char*>(data), format == 8 ? items : 0);
        XFree(data);
        if (type == aIncr || after > 0) {
            Log(kWarn,
                "x11: the clipboard's text is larger than " + std::to_string(kMaxPasteBytes) + " bytes; not pasted");
            return;
        }
        std::wstring text = type == XA_STRING ? FromLatin1(bytes) : DE::UTF8ToUnicode(bytes);
        if (IsWindow(into)) Type(into, text);
    }

    // ---- the loop --------------------------------------------------------------------

    void Handle(XEvent& event) {
        HWND hwnd = nullptr;
        switch (event.type) {
            case Expose:
                // What the server lost before the last put's first request is painted already.
                if ((hwnd = Target(event.xexpose.window)) != nullptr && event.xexpose.serial >= mirrors[hwnd].putSerial) {
                    mirrors[hwnd].exposed = true;
                }
                break;
            case EnterNotify:
                if ((hwnd = Target(event.xcrossing.window)) != nullptr && event.xcrossing.mode == NotifyNormal &&
                    event.xcrossing.detail != NotifyInferior) {
                    // Entering is no hover: the model's pointer counts the rest from the
                    // moves inside (a window mapped under a still pointer gets none).
                    pointerIn = hwnd;
                    pointerMoved = false;
                    Log(kDebug, "x11: pointer on " + DE::UnicodeToUTF8(mirrors[hwnd].className));
                }
                break;
            case LeaveNotify:
                if ((hwnd = Target(event.xcrossing.window)) != nullptr && event.xcrossing.mode == NotifyNormal &&
                    event.xcrossing.detail != NotifyInferior) {
                    if (pointerIn == hwnd) pointerIn = nullptr;
                    hostsim::desktop::PointerLeft();
                    Log(kDebug, "x11: pointer left " + DE::UnicodeToUTF8(mirrors[hwnd].className));
                }
                break;
            case MotionNotify: {
                // Only the last of a run of motions matters.
                while (XCheckTypedWindowEvent(display, event.xmotion.window, MotionNotify, &event)) {
                }
                if ((hwnd = Target(event.xmotion.window)) != nullptr) {
                    hostsim::desktop::PointerMoved(event.xmotion.x_root, event.xmotion.y_root);
                    if (!pointerMoved) {
                        pointerMoved = true;
                        Log(kDebug, "x11: pointer moves on " + DE::UnicodeToUTF8(mirrors[hwnd].className));
                    }
                }
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                OnButton(event.xbutton, event.type == ButtonPress);
                break;
            case KeyPress:
                if ((hwnd = Target(event.xkey.window)) != nullptr) OnKey(hwnd, event.xkey);
                break;
            case FocusIn:
                if ((hwnd = Target(event.xfocus.window)) != nullptr && mirrors[hwnd].ic != nullptr) {
                    XSetICFocus(mirrors[hwnd].ic);
                }
                break;
            case FocusOut:
                if ((hwnd = Target(event.xfocus.window)) != nullptr && mirrors[hwnd].ic != nullptr) {
                    XUnsetICFocus(mirrors[hwnd].ic);
                }
                break;
            case SelectionRequest:
                OnSelectionRequest(event.xselectionrequest);
                break;
            case SelectionClear:
                if (event.xselectionclear.selection == aClipboard) {
                    owning = false;
                    served.clear();
                    Log(kDebug, "x11: another program took the CLIPBOARD selection");
                }
                break;
            case SelectionNotify:
                OnSelectionNotify(event.xselection);
                break;
            case PropertyNotify:
                if (event.xproperty.window == root && event.xproperty.atom == aWorkArea) placement->Place();
                break;
            default:
                if (shm && event.type == shmCompletion) {
                    const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
                    if ((hwnd = Target(done.drawable)) != nullptr) {
                        Mirror& m = mirrors[hwnd];
                        m.shmBusy = false;
                        // Read: the segment holds what it shows, the pixels need not be kept twice.
                        if (m.shmHolds) std::vector<std::uint32_t>().swap(m.pixels);
                    }
                }
                break;
        }
    }

    // True when the server closed the connection (the descriptor reads its end).
    bool ConnectionClosed(short revents) const {
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
        if (!(revents & POLLIN)) return false;
        char byte = 0;
        // Peeking leaves the byte for Xlib to read. A result of 0 means that the server closed its
        // end; an error that just says "nothing now" or "interrupted" does not count as closed.
        const ssize_t n = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void Run() {
        const int fd = ConnectionNumber(display);
        int placementFd = -1;
        {
            std::lock_guard<std::mutex> lock(placement->mutex);
            if (placement->display != nullptr && !IsLost(placement->display)) {
                placementFd = ConnectionNumber(placement->display);
            }
        }
        for (;;) {
            std::set<HWND> changed;
            bool clipboard = false;
            if (!feed.inbox->Take(&changed, &clipboard)) break;
            if (IsLost(display)) {
                lost = true;
                break;
            }
            if (!changed.empty()) Sync(changed);
            ApplyPixels();
            if (!changed.empty() || restack) Restack();
            if (clipboard && !IsLost(display)) ClipboardChanged();
            for (auto& entry : mirrors) {
                if (entry.second.exposed) Put(entry.second);
            }
            XFlush(display);
            if (IsLost(display)) {
                lost = true;
                break;
            }
            if (XPending(display) > 0) {
                while (XPending(display) > 0 && !IsLost(display)) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (XFilterEvent(&event, None)) continue;
                    Handle(event);
                }
                continue;  // what the events changed is synced before sleeping
            }
            if (IsLost(display)) {
                lost = true;
                break;
            }
            // The placement's connection is read here too, so the root's property changes it
            // is told of do not pile up between pop-ups.
            pollfd fds[3] = {{fd, POLLIN, 0}, {feed.inbox->wake, POLLIN, 0}, {placementFd, POLLIN, 0}};
            if (::poll(fds, placementFd >= 0 ? 3 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                feed.inbox->Drain();
            }
            if (placementFd >= 0 && fds[2].revents != 0) {
                // A connection that is gone is not polled again: the main one says so next.
                if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) || !placement->Drain()) placementFd = -1;
            }
            if (ConnectionClosed(fds[0].revents)) {
                lost = true;
                break;
            }
        }
        if (!lost) {
            for (auto it = mirrors.begin(); it != mirrors.end(); it = mirrors.begin()) DestroyMirror(it->first);
            DropShared(spareShm);
            for (GC gc : {gc24, gc32}) {
                if (gc != nullptr) XFreeGC(display, gc);
            }
        } else {
            std::lock_guard<std::mutex> lock(g_lostMutex);
            g_lostDisplays.insert(display);
            for (auto& entry : mirrors) {
                g_abandonedSurfaces.push_back(entry.second.surface);
                if (entry.second.shm.shmid >= 0) ::shmdt(entry.second.shm.shmaddr);  // no request: the server is gone
            }
            if (spareShm.shmid >= 0) ::shmdt(spareShm.shmaddr);
            for (GC gc : {gc24, gc32}) {
                if (gc != nullptr) g_abandonedGcs->push_back(gc);
            }
            mirrors.clear();
            byWindow.clear();
        }
        if (lost) {
            Log(kWarn, "x11: the connection to the X server " + DisplayName() + " was lost");
            if (options.lost) options.lost("the X server " + DisplayName() + " closed the connection");
        }
    }

    std::string DisplayName() const { return display != nullptr ? DisplayString(display) : options.display; }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}

Desktop::~Desktop() { Stop(); }

std::unique_ptr<Desktop> Desktop::Connect(const Options& options, std::string* why) {
    // Text from the input method comes as UTF-8 whatever the locale says.
    if (std::setlocale(LC_CTYPE, "") == nullptr || !XSupportsLocale()) std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("");
    const std::string name =
        options.display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : options.display;
    if (name.empty()) {
        if (why) *why = "no X display: DISPLAY is not set and --display names none";
        return nullptr;
    }
    XSetErrorHandler(OnError);
    XSetIOErrorHandler(OnIoError);
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        if (why) *why = "cannot open the X display \"" + name + "\"";
        return nullptr;
    }
    XSetIOErrorExitHandler(display, OnIoErrorExit, nullptr);
    std::unique_ptr<Desktop> desktop(new Desktop());
    Impl& d = *desktop->impl_;
    d.options = options;
    d.display = display;
    d.screen = DefaultScreen(display);
    d.root = RootWindow(display, d.screen);
    d.visual = DefaultVisual(display, d.screen);
    d.depth = DefaultDepth(display, d.screen);
    XVisualInfo argb{};
    if (XMatchVisualInfo(display, d.screen, 32, TrueColor, &argb) != 0) {
        d.argbVisual = argb.visual;
        d.argbColormap = XCreateColormap(display, d.root, argb.visual, AllocNone);
    }
    int shapeEvent = 0, shapeError = 0;
    d.shapeExtension = XShapeQueryExtension(display, &shapeEvent, &shapeError) != 0;
    int shmOpcode = 0, shmEvent = 0, shmError = 0;
    if (XShmQueryExtension(display) && XQueryExtension(display, "MIT-SHM", &shmOpcode, &shmEvent, &shmError)) {
        d.shm = true;
        d.shmCompletion = XShmGetEventBase(display) + ShmCompletion;
        g_shmOpcode = shmOpcode;
    }
    d.aCompositor = d.Intern(("_NET_WM_CM_S" + std::to_string(d.screen)).c_str());
    d.screenWidth = DisplayWidth(display, d.screen);
    d.screenHeight = DisplayHeight(display, d.screen);
    d.aClipboard = d.Intern("CLIPBOARD");
    d.aTargets = d.Intern("TARGETS");
    d.aUtf8 = d.Intern("UTF8_STRING");
    d.aPaste = d.Intern("VELMORA_PASTE");
    d.aWorkArea = d.Intern("_NET_WORKAREA");
    d.aCurrentDesktop = d.Intern("_NET_CURRENT_DESKTOP");
    d.aWindowType = d.Intern("_NET_WM_WINDOW_TYPE");
    d.aTypeNotification = d.Intern("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    d.aState = d.Intern("_NET_WM_STATE");
    d.aStateAbove = d.Intern("_NET_WM_STATE_ABOVE");
    d.aSkipTaskbar = d.Intern("_NET_WM_STATE_SKIP_TASKBAR");
    d.aSkipPager = d.Intern("_NET_WM_STATE_SKIP_PAGER");
    d.aIncr = d.Intern("INCR");
    const char* resources = XResourceManagerString(display);
    Placement& place = *d.placement;
    place.resourceScale = ScaleForResources(resources != nullptr ? resources : "");
    place.screenWidth = d.screenWidth;
    place.screenHeight = d.screenHeight;
    place.taskbarHeight = options.taskbarHeight;
    place.underPointer = options.popupsUnderPointer;
    place.aWorkArea = d.aWorkArea;
    place.aCurrentDesktop = d.aCurrentDesktop;
    place.log = options.log;
    place.display = XOpenDisplay(name.c_str());
    if (place.display == nullptr) {
        if (why) *why = "cannot open a second connection to the X display \"" + name + "\"";
        return nullptr;
    }
    XSetIOErrorExitHandler(place.display, OnIoErrorExit, nullptr);
    place.root = RootWindow(place.display, d.screen);
    // Selected before the hint is first read, so no change after that read goes unseen.
    XSelectInput(place.display, place.root, PropertyChangeMask);
    int rrEvent = 0, rrError = 0, rrMajor = 0, rrMinor = 0;
    place.randr = XRRQueryExtension(place.display, &rrEvent, &rrError) != 0 &&
                  XRRQueryVersion(place.display, &rrMajor, &rrMinor) != 0 && (rrMajor > 1 || rrMinor >= 5);
    XSelectInput(display, d.root, PropertyChangeMask);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    d.owner = XCreateWindow(display, d.root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                            &attributes);
    if (!d.feed.inbox->OpenWake(why)) return nullptr;
    return desktop;
}

void Desktop::ApplyToModel() {
    Impl& d = *impl_;
    hostsim::desktop::SetScreen(d.screenWidth, d.screenHeight, d.options.taskbarHeight);
    d.placement->Place();
}

int Desktop::ScalePercent() const {
    std::lock_guard<std::mutex> lock(impl_->placement->mutex);
    return impl_->placement->scale;
}
std::string Desktop::DisplayName() const { return impl_->DisplayName(); }
RECT Desktop::WorkArea() const {
    std::lock_guard<std::mutex> lock(impl_->placement->mutex);
    return impl_->placement->area;
}
std::string Desktop::MonitorName() const {
    std::lock_guard<std::mutex> lock(impl_->placement->mutex);
    return impl_->placement->monitor;
}

bool Desktop::Start() {
    Impl& d = *impl_;
    return d.feed.Start(d.placement, [impl = impl_.get()] { impl->Run(); });
}

void Desktop::Stop() {
    Impl& d = *impl_;
    d.feed.Stop();
    if (d.display != nullptr && !IsLost(d.display)) {
        if (d.im != nullptr) XCloseIM(d.im);
        XCloseDisplay(d.display);
    }
    d.im = nullptr;
    d.imOpened = false;
    d.display = nullptr;
}

}  // namespace x11desktop
