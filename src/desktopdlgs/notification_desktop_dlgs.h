// The pop-up variants: one window class per display type, and the combined pop-up shown
// once when no-disturb mode ends. Normal, only-title, alarm, missed-call and locked-app
// pop-ups are one class that differs only in the window class name and layout it is made
// with; the picture and combined pop-ups add to its InitWindow. The SMS pop-up is in
// notification_sms_dlg.h.
#pragma once

#include <vector>

#include "desktopdlgs/notification_desktop_dlg_base.h"

namespace Velmora {

// Layout files, relative to the toolkit's resource folder.
extern const wchar_t* const kNormalDlgLayout;
extern const wchar_t* const kWithPictureDlgLayout;
extern const wchar_t* const kSMSDlgLayout;

// A pop-up with the base's behaviour under the window class and layout it is made with.
// Both texts are static constants; the object keeps the pointers.
class NotificationPlainDlg : public NotificationDesktopDlgBase {
public:
    NotificationPlainDlg(Notification notification, const wchar_t* className, const wchar_t* layout);
    DuiLib::LPCTSTR GetWindowClassName() const override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    const wchar_t* const className_;  // Unowned: a static text.
    const wchar_t* const layout_;     // Unowned: a static text.
};

// The plain pop-up in the picture layout, with the record's picture beside the texts.
class NotificationWithPictureDlg : public NotificationPlainDlg {
public:
    explicit NotificationWithPictureDlg(Notification notification);
    void InitWindow() override;

private:
    DuiLib::CControlUI* picture_ = nullptr;  // Unowned (paint manager). UI thread.
};

// Shown once for everything held back during no-disturb mode. Its own record is a
// summary of them (see SummaryRecord) and has no key: the phone's removals never close it,
// and its close button sends nothing to the phone (the records it stands for stay
// there); it still closes.
class NotificationCombinedDlg : public NotificationPlainDlg {
public:
    explicit NotificationCombinedDlg(std::vector<Notification> notifications);
    bool StandsForOneNotification() const override { return false; }

    // The summary of held-back records, oldest first as the store gives them: no key and
    // no node; the title kTitle; the text "<n> 条通知：" and the apps, newest first, each
    // once (the app name, or the package when the record has none); the icon of the
    // newest record; the phone's name when every record came from one phone (one node),
    // else none, so the header reads " · 来自" and that name.
    static Notification SummaryRecord(const std::vector<Notification>& heldBack);

    static const wchar_t* const kTitle;

protected:
    // The newest record's icon, or the icon control hidden when it has none.
    void ShowAppIcon() override;

private:
    std::vector<Notification> notificationList_;  // Owned; the records it was made for.
};

}  // namespace Velmora
