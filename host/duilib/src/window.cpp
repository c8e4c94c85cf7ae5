// The native window wrapper and the pop-ups' base: class registration, message routing,
// layout loading during WM_CREATE, clicks, hover, typing, resizing and painting.
#include <cairo.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "duilib_control.h"
#include "hostsim/desktop.h"
#include "internal.h"

namespace DuiLib {
namespace {

// Layouts that could not be loaded, for the host to report; guarded by its mutex (a leaf lock).
std::mutex& LayoutErrorMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& LayoutErrorList() {
    // Allocated and not deleted, so no static destructor takes the list away while another thread
    // is still running at exit.
    static auto* errors = new std::vector<std::string>();  // lives for the process
    return *errors;
}

// Classes this toolkit has registered; guarded by its mutex (a leaf lock).
std::mutex& ClassMutex() {
    static std::mutex m;
    return m;
}
std::set<std::wstring>& RegisteredClasses() {
    static auto* classes = new std::set<std::wstring>();  // lives for the process
    return *classes;
}

// The acquire here pairs with the release in StoreHwnd: a thread that reads the handle through
// GetHWND also sees what was written before the handle was stored.
HWND LoadHwnd(const HWND* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
void StoreHwnd(HWND* slot, HWND value) { __atomic_store_n(slot, value, __ATOMIC_RELEASE); }

// Buttons (options included) and text inputs take clicks; labels and layouts do not.
// The manager whose tree the last WM_SIZE on this thread laid out, and how many such
// layouts there were: a move that sized the window on its own thread has laid it out
// already, so the mover need not do it again (any later WM_SIZE, for any window, makes it
// lay out once more all the same).
thread_local const CPaintManagerUI* t_lastSized = nullptr;
thread_local unsigned long t_sizeLayouts = 0;

struct SizeLayouts {
    explicit SizeLayouts(const CPaintManagerUI& manager) : manager_(manager), before_(t_sizeLayouts) {}
    // True when the tree still needs laying out: no WM_SIZE laid it out since, or one for
    // another window came after it.
    bool Needed() const { return t_sizeLayouts == before_ || t_lastSized != &manager_; }

private:
    const CPaintManagerUI& manager_;
    unsigned long before_;
};

bool IsClickable(CControlUI* control) { return dynamic_cast<CButtonUI*>(control) != nullptr || TakesTyping(control); }

// The control a click at pt is for: the topmost visible control under it, when that one
// takes clicks.
CControlUI* ClickTarget(CPaintManagerUI& pm, POINT pt) {
    // A hit that takes no clicks ends the search: neither its parent nor a control beneath it is
    // tried.
    CControlUI* hit = pm.FindControl(pt);
    return IsClickable(hit) ? hit : nullptr;
}

}  // namespace

// ---- CWindowWnd -------------------------------------------------------------------------

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
    // An object dying before its window must not be reached through the window again.
    HWND hwnd = LoadHwnd(&m_hWnd);
    // The stored pointer is compared too, because a handle can be reused for a window that belongs
    // to another object. Once it is zero, WndProc gives the window's messages to DefWindowProcW;
    // the window itself stays.
    if (hwnd != nullptr && IsWindow(hwnd) &&
        GetWindowLongPtrW(hwnd, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    }
}

HWND CWindowWnd::GetHWND() const { return LoadHwnd(&m_hWnd); }

HWND CWindowWnd::Create(HWND parent, LPCTSTR name, DWORD style, DWORD exStyle, int x, int y, int cx, int cy,
                        HMENU menu) {
    // The handle is cleared at WM_NCDESTROY, so the same object may create a window again after
    // its first one is gone.
    if (GetHWND() != nullptr) return nullptr;  // one window per object
    LPCTSTR className = GetWindowClassName();
    if (className == nullptr || *className == L'\0') return nullptr;
    {
        std::lock_guard<std::mutex> lock(ClassMutex());
        // insert reports true only for a name not seen before, so each class name is registered
        // here once.
        if (RegisteredClasses().insert(className).second) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &CWindowWnd::WndProc;
            wc.lpszClassName = className;
            // A class some other code registered already is used as it is.
            RegisterClassW(&wc);
        }
    }
    // Runs after the class lock is released: WM_NCCREATE and WM_CREATE are handled inside this
    // call, and a handler that creates another window would otherwise block on that lock. Passing
    // this lets WndProc find the object.
    return CreateWindowExW(exStyle, className, name ? name : L"", style, x, y, cx, cy, parent, menu, nullptr, this);
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
    HWND hwnd = GetHWND();
    if (hwnd == nullptr) return;
    ::ShowWindow(hwnd, show ? (takeFocus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

// Posting returns at once, so a handler can ask for the close and still use its object afterwards.
// ret travels as wParam, which the WM_CLOSE case below does not read.
void CWindowWnd::Close(UINT ret) {
    HWND hwnd = GetHWND();
    if (hwnd == nullptr) return;
    PostMessageW(hwnd, WM_CLOSE, static_cast<WPARAM>(ret), 0);
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND hwnd = GetHWND();
    switch (msg) {
        case WM_NCCREATE:
            // FALSE here would make CreateWindowExW fail.
            return TRUE;
        case WM_CREATE:
            return 0;
        case WM_CLOSE:
            // The default handling of a close: the window goes.
            DestroyWindow(hwnd);
            // DestroyWindow has already sent WM_NCDESTROY, and OnFinalMessage may have deleted
            // this object, so no member may be touched from here on.
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

void CWindowWnd::OnFinalMessage(HWND hwnd) { (void)hwnd; }

LRESULT CALLBACK CWindowWnd::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CWindowWnd* self = nullptr;
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        self = cs != nullptr ? static_cast<CWindowWnd*>(cs->lpCreateParams) : nullptr;
        if (self != nullptr) {
            // Stored before the message is handed on, so GetHWND already works in the handlers
            // that run during creation.
            StoreHwnd(&self->m_hWnd, hwnd);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    } else {
        self = reinterpret_cast<CWindowWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    // Covers messages that arrive before WM_NCCREATE has bound an object, and those after the
    // binding was cleared.
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        // The handler runs first, while GetHWND still answers; the result is kept in a local
        // because self may be gone by the return.
        const LRESULT result = self->HandleMessage(msg, wParam, lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        StoreHwnd(&self->m_hWnd, nullptr);
        self->OnFinalMessage(hwnd);  // may delete self: nothing touches it afterwards
        return result;
    }
    return self->HandleMessage(msg, wParam, lParam);
}

// ---- WindowImplBase ---------------------------------------------------------------------

WindowImplBase::WindowImplBase() = default;
WindowImplBase::~WindowImplBase() = default;

void WindowImplBase::InitWindow() {}

LRESULT WindowImplBase::OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    (void)msg;
    (void)wParam;
    (void)lParam;
    handled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    (void)msg;
    (void)wParam;
    (void)lParam;
    handled = FALSE;
    return 0;
}

void WindowImplBase::Notify(TNotifyUI& msg) { (void)msg; }

RECT WindowImplBase::GetRect() const {
    RECT rc{0, 0, 0, 0};
    HWND hwnd = GetHWND();
    if (hwnd == nullptr || !GetWindowRect(hwnd, &rc)) return RECT{0, 0, 0, 0};
    return rc;
}

void WindowImplBase::Resize(int width, int height, int policy) {
    HWND hwnd = GetHWND();
    RECT rc{0, 0, 0, 0};
    if (hwnd == nullptr || !GetWindowRect(hwnd, &rc)) return;
    width = std::max(0, width);
    height = std::max(0, height);
    const int oldW = rc.right - rc.left;
    const int oldH = rc.bottom - rc.top;
    int x = rc.left;
    int y = rc.top;
    switch (policy) {
        case RESIZE_KEEP_CENTER:
            x = rc.left + (oldW - width) / 2;
            y = rc.top + (oldH - height) / 2;
            break;
        case RESIZE_KEEP_RIGHT:
            x = rc.right - width;
            break;
        case RESIZE_KEEP_BOTTOM:
            y = rc.bottom - height;
            break;
        default:  // RESIZE_KEEP_TOP_LEFT and anything unknown
            break;
    }
    const SizeLayouts sized(m_pm);
    MoveWindow(hwnd, x, y, width, height, TRUE);
    if (sized.Needed()) m_pm.UpdateLayout();
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND hwnd = GetHWND();
    switch (msg) {
        case WM_CREATE: {
            m_pm.Init(hwnd);
            int width = 0, height = 0;
            std::string error;
            const std::wstring path = ResolveSkinPath(GetSkinFile().str());
            CControlUI* root = LoadLayout(path, &width, &height, &error);
            if (!error.empty()) {
                std::fprintf(stderr, "DuiLib: %s\n", error.c_str());
                std::lock_guard<std::mutex> lock(LayoutErrorMutex());
                LayoutErrorList().push_back(error);
            }
            m_pm.AttachDialog(root);
            m_pm.AddNotifier(this);
            const SizeLayouts sized(m_pm);
            if (width > 0 && height > 0) {
                RECT rc{0, 0, 0, 0};
                GetWindowRect(hwnd, &rc);
                MoveWindow(hwnd, rc.left, rc.top, width, height, FALSE);
            }
            if (sized.Needed()) m_pm.UpdateLayout();
            hostsim::desktop::SetPainter(hwnd, [hwnd](void* cairoContext, const hostsim::desktop::WindowInfo& info) {
                // Looked up per paint: the painter may outlive the window object.
                if (CPaintManagerUI* pm = LookupManager(hwnd)) {
                    PaintTree(static_cast<cairo_t*>(cairoContext), *pm, info.rect.right - info.rect.left,
                              info.rect.bottom - info.rect.top);
                }
            });
            InitWindow();
            return 0;
        }
        case WM_SIZE:
            m_pm.UpdateLayout();
            t_lastSized = &m_pm;
            ++t_sizeLayouts;
            return 0;
        case WM_LBUTTONDOWN: {
            const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            CControlUI* target = ClickTarget(m_pm, pt);
            if (m_pm.GetFocus() != (TakesTyping(target) ? target : nullptr)) InvalidateWindow(&m_pm);
            m_pm.SetFocus(TakesTyping(target) ? target : nullptr);
            return 0;
        }
        case WM_LBUTTONUP: {
            const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            CControlUI* target = ClickTarget(m_pm, pt);
            if (target == nullptr) return 0;
            if (TakesTyping(target) && m_pm.GetFocus() != target) {
                m_pm.SetFocus(target);
                InvalidateWindow(&m_pm);
            }
            m_pm.SendNotify(target, L"click", wParam, lParam);
            return 0;
        }
        case WM_MOUSEHOVER: {
            BOOL handled = TRUE;
            return OnMouseHover(msg, wParam, lParam, handled);
        }
        case WM_MOUSELEAVE: {
            BOOL handled = TRUE;
            return OnMouseLeave(msg, wParam, lParam, handled);
        }
        case WM_CHAR:
        case WM_KEYDOWN:
        case hostsim::desktop::EM_SETSEL:
        case hostsim::desktop::WM_CUT:
        case hostsim::desktop::WM_COPY:
        case hostsim::desktop::WM_PASTE:
            EditMessage(m_pm, msg, wParam, lParam);
            return 0;
        case WM_DESTROY:
            hostsim::desktop::SetPainter(hwnd, nullptr);
            return 0;
        case WM_NCDESTROY:
            m_pm.Init(nullptr);
            return 0;
        default:
            return CWindowWnd::HandleMessage(msg, wParam, lParam);
    }
}

// Does not delete the object, so it may live on the stack, like the sample's window; a class that
// owns itself overrides this.
void WindowImplBase::OnFinalMessage(HWND hwnd) { (void)hwnd; }

}  // namespace DuiLib

std::vector<std::string> duilib_testing::LayoutErrors() {
    // Held until the returned copy is made. The list is not emptied, so a later call reports the
    // same errors again.
    std::lock_guard<std::mutex> lock(DuiLib::LayoutErrorMutex());
    return DuiLib::LayoutErrorList();
}
