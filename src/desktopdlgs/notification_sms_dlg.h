// The SMS pop-up: the base pop-up plus up to three action buttons, a picture, and a reply
// box. An intent action opens the phone screen, answers the phone and closes; a reply
// action opens the reply box (setting the been-handling flag) and sends the typed text.
#pragma once

#include <cstdint>

#include "desktopdlgs/notification_desktop_dlg_base.h"

namespace Velmora {

class NotificationSMSDlg : public NotificationDesktopDlgBase {
public:
    explicit NotificationSMSDlg(Notification notification);
    // Clears the been-handling flag, whether or not this pop-up set it.
    ~NotificationSMSDlg() override;
    DuiLib::LPCTSTR GetWindowClassName() const override;
    void InitWindow() override;
    DuiLib::CDuiString GetSkinFile() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

    static constexpr int kMaxButtons = 3;
    // Scale(272), taken once when the module is loaded: the texts' width beside a picture.
    static int TextWidthBesidePicture();

private:
    void HandleAction(AndroidNotificationAction action);
    void ShowResponseLayout(bool show);

    DuiLib::CControlUI* picture_ = nullptr;         // Unowned (paint manager). UI thread.
    DuiLib::CControlUI* button1_ = nullptr;         // Unowned.
    DuiLib::CControlUI* button2_ = nullptr;         // Unowned.
    DuiLib::CControlUI* button3_ = nullptr;         // Unowned.
    DuiLib::CControlUI* responseLayout_ = nullptr;  // Unowned.
    DuiLib::CControlUI* response_ = nullptr;        // Unowned.
    DuiLib::CControlUI* sendBtn_ = nullptr;         // Unowned.
    std::int32_t clickId_ = -1;                     // intent of the reply action chosen; UI thread
};

}  // namespace Velmora
