// Windows' Win32 face (user32) over one desktop model, and the desktop model itself.
//
// Every window lives in a handle table; an HWND is only ever a key into it, never
// dereferenced, and a handle value is never reused, so a stale or foreign handle finds
// nothing and gets the Win32 failure answer.
//
// Locks (see internal.h for the library's whole order): Desktop::mutex guards the model
// (windows, classes, z-order, screen); Desktop::listenerMutex guards the listeners. No
// window procedure, painter or listener runs while either is held: the model is read and
// changed under the lock, and what follows (messages, events) happens after it is
// released.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "internal.h"

namespace hostsim {
namespace internal {

namespace {

// The state behind one HWND. Its fields are read and changed under Desktop::mutex, except that
// loop is filled in before the record enters the table and never replaced, so it may be read from
// a Find result without the lock. The style field never carries WS_VISIBLE; visible alone holds
// that fact.
struct WindowRec {
    HWND hwnd = nullptr;
    std::wstring className;
    std::wstring text;
    std::wstring body;  // a message box's text
    RECT rect{0, 0, 0, 0};
    DWORD style = 0;
    DWORD exStyle = 0;
    bool visible = false;
    bool topmost = false;
    // Set once, when DestroyWindow commits. From then on further DestroyWindow, ShowWindow and
    // SetWindowPos calls fail, although the handle still resolves for the closing messages.
    bool destroying = false;
    bool dirty = true;  // needs a WM_PAINT on the next UpdateWindow
    bool inputFocus = false;
    DWORD threadId = 0;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    std::shared_ptr<Loop> loop;  // the thread its messages run on; null: the caller's
    desktop::Painter painter;
};

struct ClassRec {
    ATOM atom = 0;
    WNDPROC proc = nullptr;
};

struct Desktop {
    std::mutex mutex;  // guards everything up to listenerMutex
    // Keyed by the numeric value of the HWND. A handle enters and leaves this map and zorder under
    // one hold of the mutex, so the two list the same windows.
    std::map<std::uintptr_t, std::shared_ptr<WindowRec>> windows;
    std::vector<HWND> zorder;  // bottom first; every topmost window after every other one
    std::map<std::wstring, ClassRec> classes;
    ATOM nextAtom = 0xC000;
    // Goes up by 0x10 for each window and is not wound back when one is destroyed: 0x10010, then
    // 0x10020.
    std::uintptr_t nextHandle = 0x10010;
    int screenWidth = 1920;
    int screenHeight = 1080;
    int taskbarHeight = 40;
    std::optional<RECT> workArea;  // set by SetWorkArea

    std::mutex listenerMutex;  // guards listeners and nextListener
    // Replaced whole on every change, so that an event (many a window's creation) takes
    // the listeners with one reference instead of copying each of them.
    std::shared_ptr<const std::map<int, desktop::Listener>> listeners =
        std::make_shared<const std::map<int, desktop::Listener>>();
    int nextListener = 1;
};

// Lives for the process: windows may still be used during static destruction.
Desktop& D() {
    static Desktop* desktop = new Desktop();
    return *desktop;
}

// The loop that CreateWindowExW gives to windows created on this thread, ahead of the UI loop.
// Null outside any CreationLoopScope that sets one.
thread_local std::shared_ptr<Loop> t_creationLoop;

// The caller must hold Desktop::mutex, both for the lookup and for as long as it uses the record's
// changeable fields. The shared_ptr keeps the record alive, not its place in the table.
std::shared_ptr<WindowRec> FindLocked(HWND hwnd) {
    auto it = D().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it == D().windows.end()) {
        return nullptr;
    }
    return it->second;
}

// The lock is gone on return, so callers use the result only to test for existence and to read
// loop. Anything else needs FindLocked inside a longer hold of the mutex.
std::shared_ptr<WindowRec> Find(HWND hwnd) {
    std::lock_guard<std::mutex> lock(D().mutex);
    return FindLocked(hwnd);
}

// Copies by value, so the result can leave the lock and outlive the window.
desktop::WindowInfo InfoOf(const WindowRec& w) {
    desktop::WindowInfo info;
    info.hwnd = w.hwnd;
    info.className = w.className;
    info.text = w.text;
    info.rect = w.rect;
    info.style = w.style;
    info.exStyle = w.exStyle;
    info.visible = w.visible;
    info.topmost = w.topmost;
    info.threadId = w.threadId;
    info.inputFocus = w.inputFocus;
    return info;
}

using Events = std::vector<std::pair<desktop::Event, desktop::WindowInfo>>;

// Called under Desktop::mutex after the change has been made: the event then carries the window as
// it stood at that moment, even if it has changed again or gone by the time Emit runs.
void AddEvent(Events& events, desktop::EventKind kind, const WindowRec& w) {
    events.emplace_back(desktop::Event{kind, w.hwnd, Clock::Get().NowMs()}, InfoOf(w));
}

// Outside every lock.
void Emit(const Events& events) {
    if (events.empty()) {
        return;
    }
    // Taking a reference to the current map lets listeners add or remove listeners while being
    // called. Such a change makes a new map and shows from the next Emit; this batch runs to its
    // end with the old one.
    std::shared_ptr<const std::map<int, desktop::Listener>> listeners;
    {
        std::lock_guard<std::mutex> lock(D().listenerMutex);
        listeners = D().listeners;
    }
    // Events go out in the order they were added, and each reaches the listeners in ascending id
    // before the next event starts. They run on the thread that made the change.
    for (const auto& event : events) {
        for (const auto& entry : *listeners) {
            if (entry.second) {
                entry.second(event.first, event.second);
            }
        }
    }
}

// Z-order helpers, under the lock.
void RemoveFromZ(HWND hwnd) {
    auto& z = D().zorder;
    z.erase(std::remove(z.begin(), z.end(), hwnd), z.end());
}

// Puts the window at the top of its band.
void PlaceTopOfBandLocked(WindowRec& w) {
    // Taken out first, so a window already in the list moves instead of appearing twice.
    RemoveFromZ(w.hwnd);
    auto& z = D().zorder;
    if (w.topmost) {
        z.push_back(w.hwnd);
        return;
    }
    // A window that is not topmost goes just before the first topmost one, or at the end if there
    // is none. With A and B ordinary and T topmost, raising A turns [A, B, T] into [B, A, T].
    auto firstTopmost = std::find_if(z.begin(), z.end(), [](HWND h) {
        auto rec = FindLocked(h);
        return rec && rec->topmost;
    });
    z.insert(firstTopmost, w.hwnd);
}

// Index 0 is the very bottom, below every ordinary window, so the caller must have cleared topmost
// first or the band order of zorder breaks.
void PlaceBottomLocked(WindowRec& w) {
    RemoveFromZ(w.hwnd);
    D().zorder.insert(D().zorder.begin(), w.hwnd);
}

// Directly below `above` (which stays where it is).
void PlaceBelowLocked(WindowRec& w, HWND above) {
    // Must come before the search, because erasing shifts positions. The list is bottom first, so
    // inserting before the anchor means below it: putting C below B turns [A, B, C] into [A, C,
    // B]. An anchor equal to the window itself would vanish here, which is why SetWindowPos
    // refuses it.
    RemoveFromZ(w.hwnd);
    auto& z = D().zorder;
    auto it = std::find(z.begin(), z.end(), above);
    z.insert(it, w.hwnd);
}

// Runs fn on the loop and waits for it; false when the loop no longer runs.
bool RunOn(const std::shared_ptr<Loop>& loop, const std::function<void()>& fn) {
    struct Call {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between both threads: the waiter can see done and return while the task is still
    // leaving notify_all and unlocking the mutex, so neither side alone may own it.
    auto call = std::make_shared<Call>();
    const bool posted = loop->Post([call, fn] {
        // Signals from a destructor, so that the waiter is also released when fn is left by an
        // exception that unwinds this frame.
        struct Done {
            Call& c;
            ~Done() {
                std::lock_guard<std::mutex> lock(c.m);
                c.done = true;
                c.cv.notify_all();
            }
        } done{*call};
        fn();
    });
    if (!posted) {
        return false;
    }
    std::unique_lock<std::mutex> lock(call->m);
    call->cv.wait(lock, [&] { return call->done; });
    return true;
}

// Calls the window procedure on this thread; 0 for a window that no longer exists.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto w = FindLocked(hwnd);
        if (!w) {
            return 0;
        }
        proc = w->proc;
    }
    return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A notification about a change (WM_SIZE, WM_MOVE, WM_SHOWWINDOW): sent when the caller
// runs the window's loop, posted otherwise so that no thread blocks on the UI thread.
void NotifyWindow(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto w = Find(hwnd);
    if (!w) {
        return;
    }
    if (!w->loop || w->loop->IsCurrent()) {
        CallProc(hwnd, msg, wParam, lParam);
    } else {
        w->loop->Post([hwnd, msg, wParam, lParam] { CallProc(hwnd, msg, wParam, lParam); });
    }
}

// Takes the states recorded under the lock and sends only what differs, in the order show, move,
// size. Going from {0, 0, 400, 300} to {10, 20, 410, 320} sends WM_MOVE with (10, 20) and no
// WM_SIZE, as the size is still 400 by 300. Call it after the lock is released, since a procedure
// may run right here.
void NotifyChanges(HWND hwnd, const RECT& before, const RECT& after, bool wasVisible, bool visible) {
    if (wasVisible != visible) {
        NotifyWindow(hwnd, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
    }
    if (before.left != after.left || before.top != after.top) {
        NotifyWindow(hwnd, WM_MOVE, 0, MAKELPARAM(after.left, after.top));
    }
    if (before.right - before.left != after.right - after.left ||
        before.bottom - before.top != after.bottom - after.top) {
        NotifyWindow(hwnd, WM_SIZE, 0, MAKELPARAM(after.right - after.left, after.bottom - after.top));
    }
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

// Keeps the loop that was set before and puts it back in the destructor, so scopes nest. The
// variable is per thread: a scope must end on the thread that began it, innermost first.
CreationLoopScope::CreationLoopScope(std::shared_ptr<Loop> loop) : previous_(std::move(t_creationLoop)) {
    t_creationLoop = std::move(loop);
}

CreationLoopScope::~CreationLoopScope() { t_creationLoop = std::move(previous_); }

void SetWindowBodyText(HWND hwnd, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(D().mutex);
    if (auto w = FindLocked(hwnd)) {
        w->body = text;
    }
}

// The same test SendMessageW uses to choose a direct call. A window without a loop counts as
// running on whichever thread asks; an unknown handle gives false.
bool RunsOnCallingThread(HWND hwnd) {
    auto w = Find(hwnd);
    return w && (!w->loop || w->loop->IsCurrent());
}

// Returned bottom first, so drawing in list order lets higher windows cover lower ones. Painters
// are copied out so that they can run once the lock is released.
std::vector<RenderItem> VisibleWindowsForRender() {
    std::lock_guard<std::mutex> lock(D().mutex);
    std::vector<RenderItem> items;
    for (HWND h : D().zorder) {
        auto w = FindLocked(h);
        if (w && w->visible) {
            items.push_back(RenderItem{InfoOf(*w), w->painter, w->body});
        }
    }
    return items;
}

}  // namespace internal
}  // namespace hostsim

using hostsim::internal::D;
using hostsim::internal::Find;
using hostsim::internal::FindLocked;

DWORD GetCurrentThreadId() {
    // These ids belong to the model and are not the operating system's. A thread draws its id on
    // its first call and keeps it: 1000 for the first thread to ask, 1004 for the next. The
    // counter is atomic because two threads may ask for the first time at once.
    static std::atomic<DWORD> next{1000};
    thread_local DWORD id = next.fetch_add(4);
    return id;
}

ATOM RegisterClassW(const WNDCLASSW* wndClass) {
    if (!wndClass || !wndClass->lpszClassName || !*wndClass->lpszClassName) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(D().mutex);
    // Creates an empty entry for a new name, which the atom of 0 below reveals. Windows that
    // already exist are unaffected by a new procedure, as each took its own copy when created.
    auto& cls = D().classes[wndClass->lpszClassName];
    if (cls.atom == 0) {
        cls.atom = D().nextAtom++;
    }
    // Registering a name again keeps its atom and takes the new procedure, so a toolkit
    // that registers its class before every window keeps working.
    cls.proc = wndClass->lpfnWndProc;
    return cls.atom;
}

// Builds the record and publishes it under the lock, then announces it and runs WM_NCCREATE and
// WM_CREATE on the calling thread, whatever loop the window was given. The window is therefore
// already in the table and the z-order while its procedure sees its first message, and either
// message can still call the creation off.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    using namespace hostsim::internal;
    if (!className) {
        return nullptr;
    }
    auto rec = std::make_shared<WindowRec>();
    Events events;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto cls = D().classes.find(className);
        if (cls == D().classes.end()) {
            return nullptr;
        }
        if (parent && !FindLocked(parent)) {
            return nullptr;
        }
        rec->proc = cls->second.proc;
        rec->hwnd = reinterpret_cast<HWND>(D().nextHandle);
        D().nextHandle += 0x10;
        rec->className = className;
        rec->text = windowName ? windowName : L"";
        // A default x replaces y as well, and a default width replaces height. With x 100, y 50
        // and a default width, the window becomes {100, 50, 500, 350}, whatever height was passed.
        if (x == CW_USEDEFAULT) {
            x = 0;
            y = 0;
        }
        if (width == CW_USEDEFAULT) {
            width = 400;
            height = 300;
        }
        width = std::max(width, 0);
        height = std::max(height, 0);
        rec->rect = RECT{x, y, x + width, y + height};
        // The visible flag is held back until creation has succeeded; the ShowWindow call at the
        // end then applies it and raises the Shown event. The procedure still sees the requested
        // style in CREATESTRUCTW.
        rec->style = style & ~WS_VISIBLE;
        rec->exStyle = exStyle;
        rec->topmost = (exStyle & WS_EX_TOPMOST) != 0;
        rec->threadId = GetCurrentThreadId();
        // An enclosing CreationLoopScope wins over the UI thread. With neither, loop stays null:
        // sent messages run on the sender's thread and posted ones on the UI loop.
        if (t_creationLoop) {
            rec->loop = t_creationLoop;
        } else if (hostsim::IsUiThread()) {
            rec->loop = UiLoop();
        }
        D().windows.emplace(reinterpret_cast<std::uintptr_t>(rec->hwnd), rec);
        PlaceTopOfBandLocked(*rec);
        AddEvent(events, hostsim::desktop::EventKind::Created, *rec);
    }
    Emit(events);
    HWND hwnd = rec->hwnd;
    CREATESTRUCTW cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    // Position and size are the values after defaults and clamping, so the procedure sees the
    // numbers stored in rect.
    cs.cy = height;
    cs.cx = width;
    cs.y = y;
    cs.x = x;
    cs.style = static_cast<LONG>(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    LPARAM csParam = reinterpret_cast<LPARAM>(&cs);
    // DefWindowProcW answers TRUE here, so a procedure that passes the message on lets creation
    // continue. CallProc also gives 0 if the window has already destroyed itself; the lookup below
    // then finds nothing and no second Destroyed event is raised.
    if (CallProc(hwnd, WM_NCCREATE, 0, csParam) == 0) {
        // Refused before it existed: it goes without WM_DESTROY.
        Events gone;
        {
            std::lock_guard<std::mutex> lock(D().mutex);
            if (auto w = FindLocked(hwnd)) {
                AddEvent(gone, hostsim::desktop::EventKind::Destroyed, *w);
                D().windows.erase(reinterpret_cast<std::uintptr_t>(hwnd));
                RemoveFromZ(hwnd);
            }
        }
        Emit(gone);
        return nullptr;
    }
    // At this point the window does exist, so a refusal goes through the full DestroyWindow and
    // the procedure gets WM_DESTROY and WM_NCDESTROY.
    if (CallProc(hwnd, WM_CREATE, 0, csParam) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (!IsWindow(hwnd)) {
        return nullptr;  // destroyed itself while being created
    }
    if (style & WS_VISIBLE) {
        ShowWindow(hwnd, SW_SHOW);
    }
    return hwnd;
}

// Finds the window's thread, marks the window as dying, sends its last messages, and only then
// drops it from the table. The handle thus still works inside WM_DESTROY and WM_NCDESTROY, where a
// procedure may need its user data.
BOOL DestroyWindow(HWND hwnd) {
    using namespace hostsim::internal;
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto w = FindLocked(hwnd);
        if (!w || w->destroying) {
            return FALSE;
        }
        loop = w->loop;
    }
    // Destroyed on its own thread, like its other messages.
    if (loop && !loop->IsCurrent()) {
        BOOL result = FALSE;
        // The nested call finds itself on the loop's thread and takes the path below. FALSE also
        // covers a loop that no longer accepts work; the window then stays in the table.
        if (!RunOn(loop, [&] { result = DestroyWindow(hwnd); })) {
            return FALSE;
        }
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        // Looked up again because the lock was released in between and another call may have begun
        // or finished destroying it. Testing and setting the flag in one hold of the lock lets one
        // call win.
        auto w = FindLocked(hwnd);
        if (!w || w->destroying) {
            return FALSE;
        }
        w->destroying = true;
        // No Hidden event is raised for this; listeners get just the Destroyed event, in which
        // visible is already false.
        w->visible = false;
    }
    KillWindowTimers(hwnd);
    CallProc(hwnd, WM_DESTROY, 0, 0);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    Events events;
    // Holding the record here keeps its painter, and whatever that captured, from being destroyed
    // while the mutex is held.
    std::shared_ptr<WindowRec> dying;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        dying = FindLocked(hwnd);
        if (dying) {
            AddEvent(events, hostsim::desktop::EventKind::Destroyed, *dying);
            D().windows.erase(reinterpret_cast<std::uintptr_t>(hwnd));
            RemoveFromZ(hwnd);
        }
    }
    Emit(events);
    dying.reset();
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

// Also the handler for windows whose class has no procedure. A procedure that handles WM_CLOSE
// without passing it on keeps its window open, since the destruction happens here.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    switch (msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_PAINT: {
            std::lock_guard<std::mutex> lock(D().mutex);
            if (auto w = FindLocked(hwnd)) {
                w->dirty = false;
            }
            return 0;
        }
        default:
            return 0;
    }
}

// Runs the procedure directly when the window has no loop or this is its thread; otherwise it
// blocks until that thread has answered. The caller must not hold Desktop::mutex, which CallProc
// takes on either path. A result of 0 may also mean that the window or its loop is gone.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    using namespace hostsim::internal;
    auto w = Find(hwnd);
    if (!w) {
        return 0;
    }
    if (!w->loop || w->loop->IsCurrent()) {
        return CallProc(hwnd, msg, wParam, lParam);
    }
    LRESULT result = 0;
    if (!RunOn(w->loop, [&] { result = CallProc(hwnd, msg, wParam, lParam); })) {
        return 0;
    }
    return result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    using namespace hostsim::internal;
    auto w = Find(hwnd);
    if (!w) {
        return FALSE;
    }
    // A window without a loop is served by the UI loop here, while SendMessageW would run it on
    // the caller's thread.
    std::shared_ptr<Loop> loop = w->loop ? w->loop : UiLoop();
    // Checked again on delivery: a window destroyed meanwhile gets nothing.
    return loop->Post([hwnd, msg, wParam, lParam] { CallProc(hwnd, msg, wParam, lParam); }) ? TRUE : FALSE;
}

namespace {
constexpr int kGwlStyle = -16;
constexpr int kGwlExStyle = -20;
}  // namespace

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
        case GWLP_USERDATA:
            previous = w->userData;
            w->userData = value;
            break;
        case kGwlStyle:
            previous = static_cast<LONG_PTR>(w->style);
            // WS_VISIBLE is dropped because writing style bits does not show or hide a window;
            // ShowWindow and SetWindowPos do that.
            w->style = static_cast<DWORD>(value) & ~WS_VISIBLE;
            break;
        case kGwlExStyle:
            previous = static_cast<LONG_PTR>(w->exStyle);
            // Setting WS_EX_TOPMOST here does not move the window to the topmost band. The topmost
            // flag, which decides the band, is set at creation and by SetWindowPos.
            w->exStyle = static_cast<DWORD>(value);
            break;
        default:
            return 0;
    }
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return 0;
    }
    switch (index) {
        case GWLP_USERDATA:
            return w->userData;
        case kGwlStyle:
            // Puts WS_VISIBLE back from the visible flag, since the stored style never has it.
            return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0));
        case kGwlExStyle:
            return static_cast<LONG_PTR>(w->exStyle);
        default:
            return 0;
    }
}

// The result is the earlier visibility, as in Win32, so FALSE is also the normal answer when a
// hidden window is shown.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
    using namespace hostsim::internal;
    bool wasVisible = false;
    bool visible = false;
    RECT rect{};
    Events events;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto w = FindLocked(hwnd);
        if (!w || w->destroying) {
            return FALSE;
        }
        wasVisible = w->visible;
        visible = cmdShow != SW_HIDE;
        w->visible = visible;
        rect = w->rect;
        // Showing with activation brings the window to the top of its band.
        if (cmdShow == SW_SHOW || cmdShow == SW_SHOWNORMAL) {
            PlaceTopOfBandLocked(*w);
        }
        if (visible != wasVisible) {
            w->dirty = true;
            AddEvent(events, visible ? hostsim::desktop::EventKind::Shown : hostsim::desktop::EventKind::Hidden, *w);
        }
    }
    Emit(events);
    // The same rectangle is passed twice, so WM_SHOWWINDOW is the one message that can result, and
    // just when visibility changed.
    NotifyChanges(hwnd, rect, rect, wasVisible, visible);
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    return w && w->visible ? TRUE : FALSE;
}

// Applies position, size, z-order and visibility in one hold of the lock, so no other thread sees
// half of the change. Events and messages follow afterwards, from the before and after values. A
// change of z-order alone raises no event and sends no message.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    using namespace hostsim::internal;
    RECT before{};
    RECT after{};
    bool wasVisible = false;
    bool visible = false;
    Events events;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto w = FindLocked(hwnd);
        if (!w || w->destroying) {
            return FALSE;
        }
        std::shared_ptr<WindowRec> anchor;
        // These values are commands and not windows, so they must be told apart before the table
        // is searched. HWND_TOP is null, which makes a null insertAfter mean the top of the band.
        const bool special = insertAfter == HWND_TOP || insertAfter == HWND_BOTTOM || insertAfter == HWND_TOPMOST ||
                             insertAfter == HWND_NOTOPMOST;
        // Checked before anything is modified, so a call with a bad anchor leaves the window as it
        // was.
        if (!(flags & SWP_NOZORDER) && !special) {
            anchor = FindLocked(insertAfter);
            if (!anchor || anchor == w) {
                return FALSE;
            }
        }
        before = w->rect;
        wasVisible = w->visible;
        RECT r = w->rect;
        // The move keeps the size, and the resize then works from the moved corner. From {0, 0,
        // 400, 300} with position (10, 20) and size 200 by 100, r becomes {10, 20, 410, 320} and
        // then {10, 20, 210, 120}. A negative size counts as 0.
        if (!(flags & SWP_NOMOVE)) {
            const LONG width = r.right - r.left;
            const LONG height = r.bottom - r.top;
            r = RECT{x, y, x + width, y + height};
        }
        if (!(flags & SWP_NOSIZE)) {
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
        }
        w->rect = r;
        if (!(flags & SWP_NOZORDER)) {
            if (insertAfter == HWND_TOPMOST) {
                w->topmost = true;
                PlaceTopOfBandLocked(*w);
            } else if (insertAfter == HWND_NOTOPMOST) {
                // No effect on a window that is not topmost.
                if (w->topmost) {
                    w->topmost = false;
                    PlaceTopOfBandLocked(*w);
                }
            } else if (insertAfter == HWND_TOP) {
                PlaceTopOfBandLocked(*w);
            } else if (insertAfter == HWND_BOTTOM) {
                // The bottom lies in the ordinary band, so a topmost window loses its flag;
                // otherwise it would sit below ordinary windows while still marked topmost.
                w->topmost = false;
                PlaceBottomLocked(*w);
            } else {
                // Directly below the anchor, in the anchor's band.
                w->topmost = anchor->topmost;
                PlaceBelowLocked(*w, anchor->hwnd);
            }
        }
        // If both flags are given, showing wins.
        if (flags & SWP_SHOWWINDOW) {
            w->visible = true;
        } else if (flags & SWP_HIDEWINDOW) {
            w->visible = false;
        }
        visible = w->visible;
        after = w->rect;
        if (!SameRect(before, after)) {
            w->dirty = true;
            // Raised for a change of size as well as of position.
            AddEvent(events, hostsim::desktop::EventKind::Moved, *w);
        }
        if (visible != wasVisible) {
            w->dirty = true;
            AddEvent(events, visible ? hostsim::desktop::EventKind::Shown : hostsim::desktop::EventKind::Hidden, *w);
        }
    }
    Emit(events);
    NotifyChanges(hwnd, before, after, wasVisible, visible);
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    if (!rect) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return FALSE;
    }
    *rect = w->rect;
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    if (!rect) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return FALSE;
    }
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    // The null is not read as HWND_TOP here, because SWP_NOZORDER leaves the z-order alone.
    if (!SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) {
        return FALSE;
    }
    if (repaint) {
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    bool paint = false;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        auto w = FindLocked(hwnd);
        if (!w) {
            return FALSE;
        }
        paint = w->dirty && w->visible;
        // Cleared before WM_PAINT goes out, so that an InvalidateRect during painting can mark the
        // window again. A hidden window loses its mark without being painted, but becoming visible
        // sets it anew.
        w->dirty = false;
    }
    // Win32 sends WM_PAINT only when something was invalidated.
    if (paint) {
        SendMessageW(hwnd, WM_PAINT, 0, 0);
    }
    return TRUE;
}

// The rectangle is ignored: a window is dirty as a whole or not at all. No WM_PAINT is sent from
// here; that waits for UpdateWindow. A null handle marks every window in the table, hidden ones
// included.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
    using namespace hostsim::internal;
    Events events;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        if (!hwnd) {
            for (auto& entry : D().windows) {
                entry.second->dirty = true;
                AddEvent(events, hostsim::desktop::EventKind::Invalidated, *entry.second);
            }
        } else {
            auto w = FindLocked(hwnd);
            if (!w) {
                return FALSE;
            }
            w->dirty = true;
            AddEvent(events, hostsim::desktop::EventKind::Invalidated, *w);
        }
    }
    Emit(events);
    return TRUE;
}

// Changes the stored text only; no message is sent and no event raised.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return FALSE;
    }
    w->text = text ? text : L"";
    return TRUE;
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount) {
    if (!text || maxCount <= 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        text[0] = L'\0';
        return 0;
    }
    // One place is kept for the terminator: "Hello" with maxCount 4 gives "Hel" and returns 3.
    // With maxCount 1, just the terminator is written.
    const std::size_t n = std::min<std::size_t>(w->text.size(), static_cast<std::size_t>(maxCount - 1));
    std::copy(w->text.begin(), w->text.begin() + static_cast<std::ptrdiff_t>(n), text);
    text[n] = L'\0';
    return static_cast<int>(n);
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC fn, LPARAM lParam) {
    if (!fn) {
        return FALSE;
    }
    // The handles are collected first because fn may call functions that take the lock, or create
    // and destroy windows. Those created meanwhile are not visited, and those destroyed are
    // skipped by the IsWindow test below.
    std::vector<HWND> found;
    {
        std::lock_guard<std::mutex> lock(D().mutex);
        // Backwards through a bottom-first list, so fn sees the highest window first.
        for (auto it = D().zorder.rbegin(); it != D().zorder.rend(); ++it) {
            auto w = FindLocked(*it);
            if (w && w->threadId == threadId) {
                found.push_back(*it);
            }
        }
    }
    if (found.empty()) {
        return FALSE;
    }
    for (HWND h : found) {
        if (IsWindow(h) && !fn(h, lParam)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID pvParam, UINT) {
    if (action != SPI_GETWORKAREA || !pvParam) {
        return FALSE;
    }
    *static_cast<RECT*>(pvParam) = hostsim::desktop::WorkArea();
    return TRUE;
}

// ---- the desktop model's own interface -------------------------------------------------

namespace hostsim {
namespace desktop {

void SetScreen(int width, int height, int taskbarHeight) {
    std::lock_guard<std::mutex> lock(D().mutex);
    D().screenWidth = std::max(width, 1);
    D().screenHeight = std::max(height, 1);
    // Uses the height stored just above, which is at least 1, so the upper limit is never below
    // the lower one.
    D().taskbarHeight = std::clamp(taskbarHeight, 0, D().screenHeight);
    // An area set by hand does not survive a new screen; SetWorkArea has to be called after
    // SetScreen to take effect.
    D().workArea.reset();
}

void SetWorkArea(const RECT& area) {
    std::lock_guard<std::mutex> lock(D().mutex);
    D().workArea = area;
}

RECT ScreenRect() {
    std::lock_guard<std::mutex> lock(D().mutex);
    return RECT{0, 0, D().screenWidth, D().screenHeight};
}

RECT WorkArea() {
    std::lock_guard<std::mutex> lock(D().mutex);
    if (D().workArea) {
        return *D().workArea;
    }
    // Without an area set by hand, the taskbar is taken off the bottom: 1920 by 1080 with a
    // taskbar of 40 gives {0, 0, 1920, 1040}.
    return RECT{0, 0, D().screenWidth, D().screenHeight - D().taskbarHeight};
}

// Bottom first, with hidden windows included.
std::vector<WindowInfo> Windows() {
    std::lock_guard<std::mutex> lock(D().mutex);
    std::vector<WindowInfo> result;
    for (HWND h : D().zorder) {
        if (auto w = FindLocked(h)) {
            result.push_back(internal::InfoOf(*w));
        }
    }
    return result;
}

void SetInputFocus(HWND hwnd, bool focused) {
    std::lock_guard<std::mutex> lock(D().mutex);
    if (auto w = FindLocked(hwnd)) {
        w->inputFocus = focused;
    }
}

std::optional<WindowInfo> Info(HWND hwnd) {
    std::lock_guard<std::mutex> lock(D().mutex);
    auto w = FindLocked(hwnd);
    if (!w) {
        return std::nullopt;
    }
    return internal::InfoOf(*w);
}

// Finds the highest visible window in the z-order, whether or not it has the topmost flag. An
// empty list of names accepts any class; null means that nothing matched.
HWND TopmostVisible(const std::vector<std::wstring>& classNames) {
    std::lock_guard<std::mutex> lock(D().mutex);
    for (auto it = D().zorder.rbegin(); it != D().zorder.rend(); ++it) {
        auto w = FindLocked(*it);
        if (!w || !w->visible) {
            continue;
        }
        if (classNames.empty() || std::find(classNames.begin(), classNames.end(), w->className) != classNames.end()) {
            return w->hwnd;
        }
    }
    return nullptr;
}

void SetPainter(HWND hwnd, Painter painter) {
    // Declared before the lock guard, because locals are destroyed in reverse order: the mutex is
    // released first, and the old painter's captures may then run their destructors freely.
    Painter old;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(D().mutex);
    if (auto w = FindLocked(hwnd)) {
        old = std::move(w->painter);
        w->painter = std::move(painter);
    }
}

int AddListener(Listener listener) {
    std::lock_guard<std::mutex> lock(D().listenerMutex);
    const int id = D().nextListener++;
    // Changes a copy and then swaps it in, since an Emit in progress may still be walking the
    // current map without the lock.
    auto listeners = std::make_shared<std::map<int, Listener>>(*D().listeners);
    listeners->emplace(id, std::move(listener));
    D().listeners = std::move(listeners);
    return id;
}

// An Emit that took its map before this call can still reach the listener, so what the listener
// uses may be needed a little longer. An unknown id changes nothing.
void RemoveListener(int id) {
    std::lock_guard<std::mutex> lock(D().listenerMutex);
    auto listeners = std::make_shared<std::map<int, Listener>>(*D().listeners);
    listeners->erase(id);
    D().listeners = std::move(listeners);
}

namespace {
// Input arrives as sent messages; from another thread the call also waits for the UI
// work those messages queued, so that what they set off has happened on return.
void Input(HWND hwnd, const std::vector<std::pair<UINT, std::pair<WPARAM, LPARAM>>>& messages) {
    for (const auto& m : messages) {
        // Tested before each message, since the one before may have destroyed the window: a click
        // whose button-down closes it sends no button-up.
        if (!IsWindow(hwnd)) {
            break;
        }
        SendMessageW(hwnd, m.first, m.second.first, m.second.second);
    }
    if (!IsUiThread()) {
        WaitUiIdle();
    }
}

// In client coordinates, so a window of 400 by 300 gives (200, 150) wherever it stands. For an
// unknown handle r stays zero and the result is (0, 0), which Input then never sends.
LPARAM CenterOf(HWND hwnd) {
    RECT r{};
    GetClientRect(hwnd, &r);
    return MAKELPARAM(r.right / 2, r.bottom / 2);
}
}  // namespace

void Hover(HWND hwnd) { Input(hwnd, {{WM_MOUSEHOVER, {0, CenterOf(hwnd)}}}); }

void Leave(HWND hwnd) { Input(hwnd, {{WM_MOUSELEAVE, {0, 0}}}); }

void LeftClick(HWND hwnd, int x, int y) {
    constexpr WPARAM kLeftButtonDown = 0x0001;  // MK_LBUTTON
    Input(hwnd, {{WM_LBUTTONDOWN, {kLeftButtonDown, MAKELPARAM(x, y)}}, {WM_LBUTTONUP, {0, MAKELPARAM(x, y)}}});
}

void TypeText(HWND hwnd, const std::wstring& text) {
    std::vector<std::pair<UINT, std::pair<WPARAM, LPARAM>>> messages;
    for (wchar_t c : text) {
        // One WM_CHAR for each wchar_t, with a repeat count of 1 in lParam.
        messages.push_back({WM_CHAR, {static_cast<WPARAM>(c), 1}});
    }
    Input(hwnd, messages);
}

}  // namespace desktop
}  // namespace hostsim
