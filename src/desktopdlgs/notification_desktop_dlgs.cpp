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

// ---- the record variants that share the normal layout and behaviour --------------------------

#define VELMORA_PLAIN_DLG(ClassName, Layout)                                                      \
    ClassName::ClassName(Notification notification) { notification_ = std::move(notification); } \
    DuiLib::LPCTSTR ClassName::GetWindowClassName() const { return L## #ClassName; }                      \
    DuiLib::CDuiString ClassName::GetSkinFile() { return Layout; }                                \
    void ClassName::Notify(DuiLib::TNotifyUI& msg) { RouteClick(msg); }

VELMORA_PLAIN_DLG(NotificationNormalDlg, kNormalDlgLayout)
VELMORA_PLAIN_DLG(NotificationOnlyTitleDlg, kNormalDlgLayout)
VELMORA_PLAIN_DLG(NotificationAlarmDlg, kNormalDlgLayout)
VELMORA_PLAIN_DLG(NotificationMissedCallDlg, kNormalDlgLayout)
VELMORA_PLAIN_DLG(NotificationLockedAppDlg, kNormalDlgLayout)

#undef VELMORA_PLAIN_DLG

// ---- with picture -------------------------------------------------------------------------

NotificationWithPictureDlg::NotificationWithPictureDlg(Notification notification) {
    notification_ = std::move(notification);
}

DuiLib::LPCTSTR NotificationWithPictureDlg::GetWindowClassName() const {
    return L"NotificationWithPictureDlg";
}

DuiLib::CDuiString NotificationWithPictureDlg::GetSkinFile() {
    return kWithPictureDlgLayout;
}

void NotificationWithPictureDlg::Notify(DuiLib::TNotifyUI& msg) {
    RouteClick(msg);
}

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
    : notificationList_(std::move(notifications)) {}

DuiLib::LPCTSTR NotificationCombinedDlg::GetWindowClassName() const {
    return L"NotificationCombinedDlg";
}

DuiLib::CDuiString NotificationCombinedDlg::GetSkinFile() {
    return kNormalDlgLayout;
}

void NotificationCombinedDlg::Notify(DuiLib::TNotifyUI& msg) {
    RouteClick(msg);
}

void NotificationCombinedDlg::InitWindow() {
    // Not the base's: fixed texts, no icon.
    appIcon_ = m_pm.FindControl(L"Velmora_app_icon");
    if (appIcon_ == nullptr) {
        return;
    }
    appName_ = m_pm.FindControl(L"Velmora_app_name");
    if (appName_ == nullptr) {
        return;
    }
    const std::wstring header = kHeaderSeparator + DE::UTF8ToUnicode(notification_.deviceName_);
    appName_->SetText(header.c_str());
    closeBtn_ = m_pm.FindControl(L"Velmora_close_btn");
    if (closeBtn_ == nullptr) {
        return;
    }
    title_ = m_pm.FindControl(L"Velmora_title");
    if (title_ == nullptr) {
        return;
    }
    content_ = dynamic_cast<DuiLib::CRichEditUI*>(m_pm.FindControl(L"Velmora_content"));
    if (content_ == nullptr) {
        return;
    }
    title_->SetText(kTitle);
    content_->SetText(kContent);
    SetWindowPosition();
}

}  // namespace Velmora
