/*
 * Drives a notification pop-up from layout to deletion. InitWindow finds the controls, fills them
 * from the record and places the window in a corner of the work area; ShowWindow then grows it to
 * fit the text and starts the close timer. The timer, the close button and a click on a plain
 * button all end in CloseWindow, which tells the UI manager, hides the window and queues the real
 * close. The object itself goes later: OnFinalMessage asks the manager to delete it by id, unless
 * its owner is already doing so.
 */
#include "desktopdlgs/notification_desktop_dlg_base.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <typeinfo>

#include "hostapi/util.h"
#include "utils/velmora_utils.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

const wchar_t* const kHeaderSeparator = L" \u00B7 \u6765\u81EA";

std::wstring PopupHeaderText(const Notification& record) {
    return DE::UTF8ToUnicode(record.headerAppname_) + kHeaderSeparator + DE::UTF8ToUnicode(record.deviceName_);
}

namespace {
// Atomic, so pop-ups built on different threads still get different ids; the first one gets 1.
std::atomic<DesktopDlgId> g_nextDlgId{1};
// Taken once, when the module is loaded.
const int kLineHeightPx = DuiLib::CResourceManager::GetInstance()->Scale(19);
// The control and the registered bitmap are matched by this name, so LoadAppIcon has to use the
// same one for both.
const wchar_t* const kAppIconImage = L"appIconBitMap";
const wchar_t* const kCloseButton = L"Velmora_close_btn";
}  // namespace

int NotificationDesktopDlgBase::LineHeight() { return kLineHeightPx; }

// Registration happens while only the base part exists; until the derived constructor has run,
// virtual calls through the registered pointer do not reach the derived class.
NotificationDesktopDlgBase::NotificationDesktopDlgBase() : id_(g_nextDlgId.fetch_add(1)) {
    VelmoraUIMgr::GetInstance().RegisterDlg(id_, this);
}

NotificationDesktopDlgBase::~NotificationDesktopDlgBase() { VelmoraUIMgr::GetInstance().UnregisterDlg(id_); }

// Stops at the first missing control. Its field is then null, earlier fields are already set and
// later ones keep their old value, so after a false result each field needs its own null check.
bool NotificationDesktopDlgBase::FindControls(std::initializer_list<ControlSlot> slots) {
    for (const ControlSlot& slot : slots) {
        *slot.field = m_pm.FindControl(slot.name);
        if (*slot.field == nullptr) {
            return false;
        }
    }
    return true;
}

bool NotificationDesktopDlgBase::FindCommonControls(const std::wstring& header) {
    if (!FindControls({{L"Velmora_app_icon", &appIcon_}, {L"Velmora_app_name", &appName_}})) {
        return false;
    }
    // Set before the remaining controls are looked up, so the header appears even when one of
    // those is missing.
    appName_->SetText(header.c_str());
    if (!FindControls({{kCloseButton, &closeBtn_}, {L"Velmora_title", &title_}})) {
        return false;
    }
    // The body must be a rich edit (its line count sizes the window); anything else
    // counts as missing.
    content_ = dynamic_cast<DuiLib::CRichEditUI*>(m_pm.FindControl(L"Velmora_content"));
    return content_ != nullptr;
}

void NotificationDesktopDlgBase::InitWindow() {
    // With an incomplete layout the title, text, icon and position are all left untouched.
    if (!FindCommonControls(PopupHeaderText(notification_))) {
        return;
    }
    title_->SetText(DE::UTF8ToUnicode(notification_.contentTitle_).c_str());
    content_->SetText(DE::UTF8ToUnicode(notification_.contentText_).c_str());
    ShowAppIcon();
    SetWindowPosition();
}

void NotificationDesktopDlgBase::LoadAppIcon() {
    VELMORA_LOG(DEBUG, "[Velmora] enter NotificationDesktopDlgBase::LoadAppIcon()");
    if (appIcon_ == nullptr) {
        return;
    }
    // The control names the image first; it shows the icon once it is registered.
    appIcon_->SetBkImage(kAppIconImage);
    VelmoraUtils::GetBitmapFromString(notification_.smallIcon_, m_pm, kAppIconImage);
}

void NotificationDesktopDlgBase::SetWindowPosition() {
    HWND hwnd = GetHWND();
    RECT work{0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT rc{0, 0, 0, 0};
    GetWindowRect(hwnd, &rc);
    const int width = rc.right - rc.left;
    const int height = rc.bottom - rc.top;
    // Puts the window's lower right corner on that of the work area. For a work area ending at
    // 1920, 1040 and a window of 360 by 150, the upper left corner is at 1560, 890.
    MoveWindow(hwnd, work.right - width, work.bottom - height, width, height, TRUE);
}

// The lines are counted after the window is shown and painted, and the height is set from that
// count. Each call adds the content height again and restarts the timer, which is why CloseWindow
// hides the window through the toolkit's base class and not through this method.
void NotificationDesktopDlgBase::ShowWindow(bool show, bool takeFocus) {
    DuiLib::CWindowWnd::ShowWindow(show, takeFocus);
    UpdateWindow(GetHWND());
    const int lines = content_ != nullptr ? content_->GetLineCount() : 0;
    VELMORA_LOG(DEBUG, "[Velmora] line numbers of the content:" << lines);
    SetWindowHeight(lines);
    SetWindowCloseTimer();
}

void NotificationDesktopDlgBase::SetWindowHeight(int lineCount) {
    // Without lines the window keeps its present height; ShowWindow still starts the timer.
    if (lineCount <= 0 || content_ == nullptr) {
        VELMORA_LOG(WARN, "[Velmora] content text is empty.");
        return;
    }
    // Longer text does not enlarge the pop-up beyond kMaxContentLines. Two lines within that
    // limit, at a line height of 19, give 38 pixels.
    const int lines = std::min(lineCount, kMaxContentLines);
    const int height = lines * LineHeight();
    VELMORA_LOG(WARN, "[Velmora] set content height to " << height);
    content_->SetFixedHeight(height);
    UpdateWindow(GetHWND());
    content_->SetVisible(true);
    IncreaseWindowHeight(height);
}

void NotificationDesktopDlgBase::IncreaseWindowHeight(int pixels) {
    const RECT rc = GetRect();
    // The bottom edge stays where SetWindowPosition put it, so the window grows upwards: 150
    // pixels plus 38 make 188, and the top moves up by 38.
    Resize(rc.right - rc.left, rc.bottom - rc.top + pixels, DuiLib::RESIZE_KEEP_BOTTOM);
}

void NotificationDesktopDlgBase::ShowCloseButton(bool show) {
    if (closeBtn_ != nullptr) {
        closeBtn_->SetVisible(show);
    }
}

void NotificationDesktopDlgBase::SetWindowCloseTimer() {
    VELMORA_LOG(DEBUG, "[Velmora] enter NotificationDesktopDlgBase::SetWindowCloseTimer()");
    ::SetTimer(m_pm.GetPaintWindow(), kCloseTimerId, kCloseDelayMs, nullptr);
}

void NotificationDesktopDlgBase::KillWindowCloseTimer() { ::KillTimer(m_pm.GetPaintWindow(), kCloseTimerId); }

LRESULT NotificationDesktopDlgBase::OnTimer(UINT /*msg*/, WPARAM wParam, LPARAM /*lParam*/) {
    if (wParam != kCloseTimerId) {
        return 0;
    }
    VELMORA_LOG(DEBUG, "[Velmora] it's time to close the window");
    // A Win32 timer repeats until killed; without this it could fire again before the queued close
    // is carried out.
    KillWindowCloseTimer();
    CloseWindow();
    // Still alive: the toolkit's close is only queued.
    VelmoraUIMgr::GetInstance().OnDesktopDlgTimeout(notification_);
    return 0;
}

LRESULT NotificationDesktopDlgBase::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER) {
        // The result is dropped and the message goes on to the toolkit, which may have timers of
        // its own.
        OnTimer(msg, wParam, lParam);
    }
    DuiLib::CControlUI* released = nullptr;
    if (msg == WM_LBUTTONUP) {
        const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Looked up before the toolkit handles the click, because that handling may change what
        // lies under the pointer.
        released = m_pm.FindControl(pt);
    }
    const LRESULT result = DuiLib::WindowImplBase::HandleMessage(msg, wParam, lParam);
    // After the click handling: a plain button (exactly CButtonUI, not a derived class)
    // opens the phone screen. Controls outlive the handling: closing is only queued.
    if (released != nullptr && typeid(*released) == typeid(DuiLib::CButtonUI) &&
        released->GetName() != L"Velmora_response") {
        CloseWindow();
        VelmorasMgr::GetInstance().LaunchMirror();
    }
    return result;
}

void NotificationDesktopDlgBase::Notify(DuiLib::TNotifyUI& /*msg*/) {}

// The base Notify does not call this; a derived class has to pass its notifications here for the
// close button to work.
void NotificationDesktopDlgBase::RouteClick(DuiLib::TNotifyUI& msg) {
    if (msg.pSender != nullptr && msg.sType == L"click") {
        OnMsgClick(msg);
    }
}

void NotificationDesktopDlgBase::OnMsgClick(DuiLib::TNotifyUI& msg) {
    if (msg.pSender == nullptr) {
        return;
    }
    // A click on any control that gets here stops the timer, not just the close button; the pop-up
    // then stays until something else closes it.
    KillWindowCloseTimer();
    const DuiLib::CDuiString name = msg.pSender->GetName();
    VELMORA_LOG(DEBUG, "[Velmora] OnMsgClick, ctrName:" << DE::UnicodeToUTF8(name.str()));
    if (name != kCloseButton) {
        return;
    }
    // Only a pop-up for a single notification has a key to remove on the phone; a combined one is
    // just closed.
    if (StandsForOneNotification()) {
        // An empty key too: the phone matches it as it stands.
        VelmorasMgr::GetInstance().SendDeleteNotificationMsg(notification_.sbnKey_, notification_.nodeId_);
    } else {
        VELMORA_LOG(DEBUG, "[Velmora] combined pop-up: nothing to remove on the phone.");
    }
    CloseWindow();
}

LRESULT NotificationDesktopDlgBase::OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    ShowCloseButton(true);
    // Nothing in this class starts the timer again except ShowWindow.
    KillWindowCloseTimer();
    return DuiLib::WindowImplBase::OnMouseHover(msg, wParam, lParam, handled);
}

LRESULT NotificationDesktopDlgBase::OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    // The close timer stays stopped: once rested on, the pop-up stays until closed.
    ShowCloseButton(false);
    return DuiLib::WindowImplBase::OnMouseLeave(msg, wParam, lParam, handled);
}

void NotificationDesktopDlgBase::CloseWindow() {
    VELMORA_LOG(DEBUG, "[Velmora] enter NotificationDesktopDlgBase::CloseWindow()");
    // Set before the manager is called, so code reached from there already sees the pop-up as
    // closing.
    closing_ = true;
    VelmoraUIMgr::GetInstance().OnDesktopNotificationClosed(id_);
    // The close itself is only queued: off the desktop now, so that a pop-up shown next
    // never stands beside it.
    DuiLib::CWindowWnd::ShowWindow(false, false);
    Close(1);
}

void NotificationDesktopDlgBase::OnFinalMessage(HWND hwnd) {
    DuiLib::WindowImplBase::OnFinalMessage(hwnd);
    VELMORA_LOG(DEBUG, "[Velmora] delete window object.");
    // If the owner is deleting the object, a queued deletion would be a second one. The id is
    // passed instead of the pointer, so the manager can look up whether the pop-up is still
    // registered.
    if (!deletedByOwner_) {
        // Later, outside the toolkit's handling of the window's last message.
        VelmoraUIMgr::GetInstance().QueueDeleteDlg(id_);
    }
}

}  // namespace Velmora
