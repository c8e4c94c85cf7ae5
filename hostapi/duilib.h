// The host's window toolkit, as the plug-in's pop-ups use it: a window base class with a
// per-window paint manager, controls built from XML layouts, the UI-thread dispatch queue
// and DPI scaling. The stand-in host's host/duilib implements it; its README documents
// the layout format. Everything here runs on the host's UI thread, except
// UIMainQueue::dispatch and isMainThread, CResourceManager::Scale and CWindowWnd::GetHWND.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/win32.h"

#define DUILIB_API __attribute__((visibility("default")))

// The toolkit's text pointer, wide as on the real host; also at global scope, where
// windows derived from the toolkit name it.
using LPCTSTR = const wchar_t*;

namespace DuiLib {

using ::LPCTSTR;

// The toolkit's wide string for names and texts.
class DUILIB_API CDuiString {
public:
    CDuiString() = default;
    CDuiString(const wchar_t* text) : s_(text ? text : L"") {}  // NOLINT: implicit like the toolkit's
    CDuiString(const std::wstring& text) : s_(text) {}          // NOLINT
    const wchar_t* GetData() const { return s_.c_str(); }
    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // 0 when equal, as wcscmp answers.
    int Compare(const wchar_t* text) const { return s_.compare(text ? text : L""); }
    bool operator==(const wchar_t* text) const { return Compare(text) == 0; }
    bool operator!=(const wchar_t* text) const { return Compare(text) != 0; }
    bool operator==(const CDuiString& other) const { return s_ == other.s_; }
    bool operator!=(const CDuiString& other) const { return s_ != other.s_; }
    operator const wchar_t*() const { return s_.c_str(); }  // NOLINT
    const std::wstring& str() const { return s_; }

private:
    std::wstring s_;
};

class CPaintManagerUI;
class CControlUI;

// A notification from a control to its window's INotifyUI (for example type "click").
struct TNotifyUI {
    CDuiString sType;
    CDuiString sVirtualWnd;
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{0, 0};
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class DUILIB_API INotifyUI {
public:
    virtual void Notify(TNotifyUI& msg) = 0;

protected:
    ~INotifyUI() = default;
};

// Base of every control. Controls belong to their paint manager.
class DUILIB_API CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    virtual LPCTSTR GetClass() const;
    virtual CDuiString GetName() const;
    virtual void SetName(LPCTSTR name);
    virtual CDuiString GetText() const;
    // Sizes do not follow the text; a rich edit's line count does.
    virtual void SetText(LPCTSTR text);
    virtual bool IsVisible() const;
    virtual void SetVisible(bool visible = true);
    virtual int GetFixedWidth() const;
    virtual void SetFixedWidth(int cx);
    virtual int GetFixedHeight() const;
    virtual void SetFixedHeight(int cy);
    virtual int GetMaxWidth() const;
    virtual void SetMaxWidth(int cx);
    virtual LPCTSTR GetBkImage() const;
    // Names a registered image of the paint manager; it may be added later.
    virtual void SetBkImage(LPCTSTR imageName);
    // An attribute of the layout file (name="..." text="..." width="..." ...).
    virtual void SetAttribute(LPCTSTR name, LPCTSTR value);
    // Position in the window's client area, as the last layout pass placed it.
    virtual RECT GetPos() const;
    virtual void SetPos(RECT rc);

    CPaintManagerUI* GetManager() const { return manager_; }
    CControlUI* GetParent() const { return parent_; }
    void SetManager(CPaintManagerUI* manager, CControlUI* parent);
    // Looks up self or a descendant by name, or the topmost visible one under a point.
    virtual CControlUI* FindControl(LPCTSTR name);
    virtual CControlUI* FindControlAt(POINT pt);

    // Stand-in internals, shared by layout and rendering.
    struct Style;
    Style& GetStyle() { return *style_; }
    const Style& GetStyle() const { return *style_; }

protected:
    // Lays the window out again after a change that moves things (size, visibility, margins).
    void Invalidate();

    CPaintManagerUI* manager_ = nullptr;  // Unowned.
    CControlUI* parent_ = nullptr;        // Unowned; owns this.
    std::unique_ptr<Style> style_;        // Owned.
};

class DUILIB_API CContainerUI : public CControlUI {
public:
    CContainerUI();
    ~CContainerUI() override;
    LPCTSTR GetClass() const override;
    bool Add(CControlUI* control);  // takes ownership
    int GetCount() const;
    CControlUI* GetItemAt(int index) const;
    CControlUI* FindControl(LPCTSTR name) override;
    CControlUI* FindControlAt(POINT pt) override;
    void SetPos(RECT rc) override;  // lays out the children

protected:
    std::vector<std::unique_ptr<CControlUI>> items_;  // Owned.
};

// Children top to bottom: fixed heights are honoured, the rest of the height is shared
// by the children without one; invisible children take no space.
class DUILIB_API CVerticalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override;
    void SetPos(RECT rc) override;
};

// Children left to right, as the vertical layout does top to bottom.
class DUILIB_API CHorizontalLayoutUI : public CContainerUI {
public:
    LPCTSTR GetClass() const override;
    void SetPos(RECT rc) override;
};

class DUILIB_API CLabelUI : public CControlUI {
public:
    CLabelUI();
    LPCTSTR GetClass() const override;
};

// The plain button. Pop-ups compare against this exact dynamic type.
class DUILIB_API CButtonUI : public CLabelUI {
public:
    CButtonUI();
    LPCTSTR GetClass() const override;
};

// A button of a class derived from CButtonUI ("Option" in layouts): it looks and clicks
// like a button but is not a plain CButtonUI.
class DUILIB_API COptionUI : public CButtonUI {
public:
    LPCTSTR GetClass() const override;
};

// Multi-line text whose line count is that of the text laid out at the control's width
// and font. Lines are drawn at the toolkit's line height (4/3 of the design font size, or
// the layout's "lineheight"); only whole lines show, and a text cut short ends in "…".
class DUILIB_API CRichEditUI : public CControlUI {
public:
    CRichEditUI();
    LPCTSTR GetClass() const override;
    // Exact up to 100 lines; a longer text answers 101, laid out only that far.
    int GetLineCount() const;
};

// Single-line input for typed text: a click focuses it, WM_CHAR appends to it.
class DUILIB_API CEditUI : public CLabelUI {
public:
    CEditUI();
    LPCTSTR GetClass() const override;
};

// One per window: the control tree built from the layout, its images and its window.
class DUILIB_API CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    void Init(HWND hwnd);
    HWND GetPaintWindow() const { return hwnd_; }
    // Takes ownership of the tree.
    void AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return root_.get(); }
    // Null when no control has that name / lies under that client point.
    CControlUI* FindControl(LPCTSTR name) const;
    CControlUI* FindControl(POINT pt) const;
    void AddNotifier(INotifyUI* notifier);
    void SendNotify(CControlUI* sender, LPCTSTR type, WPARAM wParam = 0, LPARAM lParam = 0);

    // Registers a picture under a name and takes over the handle. A control that names
    // the image (SetBkImage) shows it from then on.
    bool AddImage(LPCTSTR name, HBITMAP bitmap, int width, int height, bool alpha, bool shared = false);
    bool RemoveImage(LPCTSTR name, bool shared = false);
    struct ImageInfo {
        HBITMAP bitmap = nullptr;
        int width = 0;
        int height = 0;
    };
    const ImageInfo* GetImage(LPCTSTR name) const;

    // Lays the tree out in the window's client rectangle. Controls call it when a
    // property that moves things changes, so positions are always current.
    void UpdateLayout();
    CControlUI* GetFocus() const { return focus_; }
    // Also tells the desktop whether the window now has a focused control.
    void SetFocus(CControlUI* control);

private:
    HWND hwnd_ = nullptr;                       // Unowned; the window owns this manager.
    std::unique_ptr<CControlUI> root_;          // Owned.
    std::vector<INotifyUI*> notifiers_;         // Unowned.
    std::map<std::wstring, ImageInfo> images_;  // Owns each bitmap handle.
    CControlUI* focus_ = nullptr;               // Unowned.
    bool inLayout_ = false;                     // guards UpdateLayout against re-entry
};

// The native window wrapper.
class DUILIB_API CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const;                        // any thread
    operator HWND() const { return GetHWND(); }  // NOLINT
    HWND Create(HWND parent, LPCTSTR name, DWORD style, DWORD exStyle, int x = CW_USEDEFAULT, int y = CW_USEDEFAULT,
                int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT, HMENU menu = nullptr);
    void ShowWindow(bool show = true, bool takeFocus = true);
    // Only queues the close; the window is destroyed when the UI thread handles it.
    void Close(UINT ret = IDOK);

protected:
    virtual LPCTSTR GetWindowClassName() const = 0;
    virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // After the window has been destroyed.
    virtual void OnFinalMessage(HWND hwnd);

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    // Written on the UI thread only (with atomic stores); GetHWND loads it atomically so
    // other threads may ask.
    HWND m_hWnd = nullptr;
};

enum AnimateResizePolicy {
    RESIZE_KEEP_TOP_LEFT = 0,
    RESIZE_KEEP_CENTER = 1,
    RESIZE_KEEP_RIGHT = 2,
    // Grows or shrinks from the bottom edge upward: the bottom edge stays put.
    RESIZE_KEEP_BOTTOM = 3,
};

// Base of the pop-ups: builds the layout of GetSkinFile() while the window is created,
// then calls InitWindow(); turns a left-button release over a control into a "click"
// notification delivered to Notify() before HandleMessage returns.
class DUILIB_API WindowImplBase : public CWindowWnd, public INotifyUI {
public:
    WindowImplBase();
    ~WindowImplBase() override;

    virtual void InitWindow();
    virtual CDuiString GetSkinFile() = 0;
    virtual LRESULT OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled);
    virtual LRESULT OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled);
    void Notify(TNotifyUI& msg) override;

    // The window's rectangle on the desktop.
    RECT GetRect() const;
    // New size; policy says which edge stays put (RESIZE_KEEP_BOTTOM grows upward).
    void Resize(int width, int height, int policy);

protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hwnd) override;

    CPaintManagerUI m_pm;
};

// Runs functions on the host's UI thread, in order. dispatch never runs its function
// inline, not even when called on the UI thread.
class DUILIB_API UIMainQueue {
public:
    static UIMainQueue& getInstance();
    bool dispatch(std::function<void()> fn);
    // Whether the caller is the UI thread. Any thread.
    bool isMainThread() const;
};

// DPI scaling of design sizes.
class DUILIB_API CResourceManager {
public:
    static CResourceManager* GetInstance();
    // A design size in pixels at 100% scaled to the current DPI.
    int Scale(int value) const;
    // Stand-in setting: the display scale in percent (100 by default).
    void SetScale(int percent);
    int GetScalePercent() const;
    // Stand-in setting: the folder layout paths are resolved from.
    void SetResourcePath(const std::wstring& folder);
    std::wstring GetResourcePath() const;

private:
    CResourceManager() = default;
};

}  // namespace DuiLib
