// The pop-up variants: one window class per display type, and the combined pop-up shown
// once when no-disturb mode ends. They differ in class name, layout and, for the picture
// and combined pop-ups, in InitWindow. The SMS pop-up is in notification_sms_dlg.h.
#pragma once

#include <vector>

#include "desktopdlgs/notification_desktop_dlg_base.h"

namespace Velmora {

// Layout files, relative to the toolkit's resource folder.
extern const wchar_t* const kNormalDlgLayout;
extern const wchar_t* const kWithPictureDlgLayout;
extern const wchar_t* const kSMSDlgLayout;

class NotificationNormalDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationNormalDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
};

class NotificationWithPictureDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationWithPictureDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    void InitWindow() override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    DuiLib::CControlUI* picture_ = nullptr;  // Unowned (paint manager). UI thread.
};

class NotificationOnlyTitleDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationOnlyTitleDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
};

class NotificationAlarmDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationAlarmDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
};

class NotificationMissedCallDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationMissedCallDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
};

class NotificationLockedAppDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationLockedAppDlg(Notification notification);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
};

// Shown once for everything held back during no-disturb mode. Its own record is empty:
// its close button sends nothing to the phone (an empty key to an empty node means
// nothing there); it still closes.
class NotificationCombinedDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationCombinedDlg(std::vector<Notification> notifications);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    void InitWindow() override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

    static const wchar_t* const kTitle;
    static const wchar_t* const kContent;

private:
    std::vector<Notification> notificationList_;  // Owned; the records it was made for.
};

}  // namespace Velmora
