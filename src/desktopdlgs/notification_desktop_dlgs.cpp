#include "desktopdlgs/notification_desktop_dlgs.h"

#include <string>
#include <utility>

#include "hostapi/util.h"
#include "utils/velmora_utils.h"

namespace Velmora {

const wchar_t* const kNormalDlgLayout = L"../../res/layout/Velmora/VelmoraNormalDlg.xml";
const wchar_t* const kWithPictureDlgLayout = L"../../res/layout/Velmora/VelmoraWithPictureDlg.xml";
const wchar_t* const kSMSDlgLayout = L"../../res/layout/Velmora/VelmoraSMSDlg.xml";

namespace {
const wchar_t* const kPictureImage = L"notificationPicBitMap";
}  // namespace

// ---- plain ----------------------------------------------------------------------------------

NotificationPlainDlg::NotificationPlainDlg(Notification notification, const wchar_t* className,
                                           const wchar_t* layout)
    : className_(className), layout_(layout) {
    notification_ = std::move(notification);
}

DuiLib::LPCTSTR NotificationPlainDlg::GetWindowClassName() const {
    return className_;
}

DuiLib::CDuiString NotificationPlainDlg::GetSkinFile() {
    return layout_;
}

void NotificationPlainDlg::Notify(DuiLib::TNotifyUI& msg) {
    RouteClick(msg);
}

// ---- with picture -------------------------------------------------------------------------

NotificationWithPictureDlg::NotificationWithPictureDlg(Notification notification)
    : NotificationPlainDlg(std::move(notification), L"NotificationWithPictureDlg", kWithPictureDlgLayout) {}

void NotificationWithPictureDlg::InitWindow() {
    NotificationDesktopDlgBase::InitWindow();
    picture_ = m_pm.FindControl(L"Velmora_picture");
    if (picture_ == nullptr) {
        return;
    }
    picture_->SetBkImage(kPictureImage);
    VelmoraUtils::GetBitmapFromString(notification_.largeIcon_, m_pm, kPictureImage);
}

// ---- combined -----------------------------------------------------------------------------

const wchar_t* const NotificationCombinedDlg::kTitle = L"Tandrel\u671F\u95F4\u7684\u91CD\u8981\u901A\u77E5";
const wchar_t* const NotificationCombinedDlg::kContent = L"\u6765\u81EA\u6D4B\u8BD5\u5E94\u7528\u901A\u77E5";

NotificationCombinedDlg::NotificationCombinedDlg(std::vector<Notification> notifications)
    : NotificationPlainDlg(Notification(), L"NotificationCombinedDlg", kNormalDlgLayout),
      notificationList_(std::move(notifications)) {}

void NotificationCombinedDlg::InitWindow() {
    // Not the base's: fixed texts, no icon.
    if (!FindCommonControls(kHeaderSeparator + DE::UTF8ToUnicode(notification_.deviceName_))) {
        return;
    }
    title_->SetText(kTitle);
    content_->SetText(kContent);
    SetWindowPosition();
}

}  // namespace Velmora
