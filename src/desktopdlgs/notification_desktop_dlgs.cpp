/*
 * Implements the plain, picture and combined pop-ups on top of the shared base. The plain class
 * supplies the window class name, the layout and the click routing; the picture class adds an
 * image once the base has set up the window. The combined class first condenses its list into one
 * summary record, which the base then shows like any other notification.
 */
#include "desktopdlgs/notification_desktop_dlgs.h"

#include <algorithm>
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

NotificationPlainDlg::NotificationPlainDlg(Notification notification, const wchar_t* className, const wchar_t* layout)
    : className_(className), layout_(layout) {
    // The base has no constructor that takes a record, so it is assigned here, before a window
    // exists.
    notification_ = std::move(notification);
}

DuiLib::LPCTSTR NotificationPlainDlg::GetWindowClassName() const { return className_; }

DuiLib::CDuiString NotificationPlainDlg::GetSkinFile() { return layout_; }

void NotificationPlainDlg::Notify(DuiLib::TNotifyUI& msg) { RouteClick(msg); }

// ---- with picture -------------------------------------------------------------------------

NotificationWithPictureDlg::NotificationWithPictureDlg(Notification notification)
    : NotificationPlainDlg(std::move(notification), L"NotificationWithPictureDlg", kWithPictureDlgLayout) {}

void NotificationWithPictureDlg::InitWindow() {
    NotificationDesktopDlgBase::InitWindow();
    picture_ = m_pm.FindControl(L"Velmora_picture");
    // A layout without the picture control still gives a working pop-up, just without the image.
    if (picture_ == nullptr) {
        return;
    }
    picture_->SetBkImage(kPictureImage);
    // The bitmap is made under the same name the control was given as its background, so the two
    // names must stay equal.
    VelmoraUtils::GetBitmapFromString(notification_.largeIcon_, m_pm, kPictureImage);
}

// ---- combined -----------------------------------------------------------------------------

const wchar_t* const NotificationCombinedDlg::kTitle = L"Tandrel\u671F\u95F4\u7684\u91CD\u8981\u901A\u77E5";

namespace {
// "<n> 条通知：" before the apps, which "、" separates.
const char* const kCountSuffix = " \u6761\u901A\u77E5";
const char* const kAppsIntro = "\uFF1A";
const char* const kAppSeparator = "\u3001";
}  // namespace

// The base is initialised before notificationList_, so SummaryRecord reads the full list before it
// is moved away.
NotificationCombinedDlg::NotificationCombinedDlg(std::vector<Notification> notifications)
    : NotificationPlainDlg(SummaryRecord(notifications), L"NotificationCombinedDlg", kNormalDlgLayout),
      notificationList_(std::move(notifications)) {}

Notification NotificationCombinedDlg::SummaryRecord(const std::vector<Notification>& heldBack) {
    Notification summary;
    summary.contentTitle_ = DE::UnicodeToUTF8(kTitle);
    // back() needs at least one record; an empty list gives a summary with the title alone.
    if (heldBack.empty()) {
        return summary;
    }
    const Notification& newest = heldBack.back();
    summary.smallIcon_ = newest.smallIcon_;
    bool onePhone = true;
    std::vector<std::string> apps;
    std::string text = std::to_string(heldBack.size()) + kCountSuffix;
    // Records from A, B and A again give "3 条通知：A、B": the count covers every record, while the
    // names are listed once. If no record has a name, the text ends after the count, without the
    // colon.
    for (auto it = heldBack.rbegin(); it != heldBack.rend(); ++it) {
        onePhone = onePhone && it->nodeId_ == newest.nodeId_;
        const std::string& app = it->headerAppname_.empty() ? it->packageName_ : it->headerAppname_;
        if (app.empty() || std::find(apps.begin(), apps.end(), app) != apps.end()) {
            continue;
        }
        // apps is still empty for the first name, which selects the colon, so the name must be
        // added to apps after this test.
        text += apps.empty() ? kAppsIntro : kAppSeparator;
        text += app;
        apps.push_back(app);
    }
    // With records from two nodes the phone name stays empty, since one name would be wrong for
    // some of them.
    if (onePhone) {
        summary.deviceName_ = newest.deviceName_;
    }
    summary.contentText_ = std::move(text);
    return summary;
}

void NotificationCombinedDlg::ShowAppIcon() {
    if (notification_.smallIcon_.empty()) {
        appIcon_->SetVisible(false);
        return;
    }
    LoadAppIcon();
}

}  // namespace Velmora
