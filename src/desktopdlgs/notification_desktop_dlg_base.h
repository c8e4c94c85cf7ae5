// Base of every desktop pop-up: a small borderless window flush in the bottom-right corner
// of the work area showing one phone notification (icon, "app · 来自phone" header, title,
// body). It grows with its body text, closes itself 5 s after it is shown unless the
// pointer has rested on it, and turns clicks into answers to the phone.
//
// Threads: constructed on the caller's thread by the factory; everything else on the UI
// thread. GetNotification() and GetId() may be called anywhere (both read only what
// construction wrote). After its window is destroyed the object deletes itself through a
// queued step of the presentation manager, looked up by id.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include "hostapi/duilib.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoramgr/notification.h"

namespace Velmora {

class NotificationDesktopDlgBase : public DuiLib::WindowImplBase {
public:
    NotificationDesktopDlgBase();
    ~NotificationDesktopDlgBase() override;

    // Shows the window, fits its height to the body and starts the close timer. Hides the
    // toolkit's non-virtual ShowWindow.
    void ShowWindow(bool show, bool takeFocus);
    // Reports the close to the presentation manager and asks the toolkit to close.
    void CloseWindow();
    // Whether the pop-up shows one phone notification: its close button asks the phone to
    // remove the record's key, and the phone's removal of that key closes it. Any thread.
    virtual bool StandsForOneNotification() const { return true; }
    // A copy of the pop-up's own record.
    Notification GetNotification() const { return notification_; }
    // The pop-up's own record itself, to keep beside it: constant once the variant's
    // constructor set it, so sharing it saves the copy (an icon is most of a record).
    std::shared_ptr<const Notification> SharedNotification() const { return record_; }
    DesktopDlgId GetId() const { return id_; }
    // CloseWindow has run: the window is on its way out. UI thread.
    bool IsClosing() const { return closing_; }
    // Module unload: the owner destroys the window and deletes the object itself, so
    // OnFinalMessage queues nothing. Any thread, before the window is destroyed.
    void SetDeletedByOwner() { deletedByOwner_.store(true); }

    void Notify(DuiLib::TNotifyUI& msg) override;
    void InitWindow() override;
    LRESULT OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
    LRESULT OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    // The close timer's id and delay, and the body's line limit.
    static constexpr UINT_PTR kCloseTimerId = 4369;
    static constexpr UINT kCloseDelayMs = 5000;
    static constexpr int kMaxContentLines = 8;
    // Scale(19), taken once when the module is loaded.
    static int LineHeight();

protected:
    void OnFinalMessage(HWND hwnd) override;

    // A control of the layout and the field that receives it.
    struct ControlSlot {
        const wchar_t* name;
        DuiLib::CControlUI** field;
    };
    // Looks the controls up in order into their fields; false at the first one missing
    // (the ones before it stay set).
    bool FindControls(std::initializer_list<ControlSlot> slots);
    // Looks up the icon and header, sets the header, then the close button, title and
    // body (a rich edit); false at the first one missing.
    bool FindCommonControls(const std::wstring& header);
    void LoadAppIcon();
    void SetWindowCloseTimer();
    void KillWindowCloseTimer();
    void SetWindowHeight(int lineCount);
    void IncreaseWindowHeight(int pixels);
    void SetWindowPosition();
    void ShowCloseButton(bool show);
    LRESULT OnTimer(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnMsgClick(DuiLib::TNotifyUI& msg);
    // Shows the record's icon; InitWindow calls it once the controls are found.
    virtual void ShowAppIcon() { LoadAppIcon(); }
    // The click routing every variant but the SMS pop-up uses.
    void RouteClick(DuiLib::TNotifyUI& msg);

    std::shared_ptr<Notification> record_ = std::make_shared<Notification>();  // holds notification_
    Notification& notification_ = *record_;  // Owned; assigned by the variant's constructor, then constant.
    DuiLib::CControlUI* appIcon_ = nullptr;   // Unowned (paint manager). UI thread.
    DuiLib::CControlUI* appName_ = nullptr;   // Unowned (paint manager). UI thread.
    DuiLib::CControlUI* closeBtn_ = nullptr;  // Unowned (paint manager). UI thread.
    DuiLib::CControlUI* title_ = nullptr;     // Unowned (paint manager). UI thread.
    DuiLib::CRichEditUI* content_ = nullptr;  // Unowned (paint manager). UI thread.

private:
    const DesktopDlgId id_;
    bool closing_ = false;                     // UI thread
    std::atomic<bool> deletedByOwner_{false};  // set by the unloading thread, read on the UI thread
};

// The header line's separator: a blank, U+00B7, a blank, then 来自.
extern const wchar_t* const kHeaderSeparator;
// The header line a pop-up shows for a record: app name, separator, phone name.
std::wstring PopupHeaderText(const Notification& record);

}  // namespace Velmora
