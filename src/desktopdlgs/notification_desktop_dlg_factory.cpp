/*
 * Turns a record's display type into a pop-up object. The picture and SMS types have their own
 * classes and are tested first; the five other known types are looked up in a table and share the
 * plain class. The list overload looks at no type and builds the combined pop-up. Allocation does
 * not throw, so both overloads can return null.
 */
#include "desktopdlgs/notification_desktop_dlg_factory.h"

#include <new>
#include <utility>

#include "desktopdlgs/notification_desktop_dlgs.h"
#include "desktopdlgs/notification_sms_dlg.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

NotificationDesktopDlgFactory& NotificationDesktopDlgFactory::GetInstance() {
    static NotificationDesktopDlgFactory instance;
    return instance;
}

namespace {

// The display types shown by the plain pop-up in the normal layout, each under its own
// window class.
struct PlainKind {
    NotificationType type;
    const wchar_t* className;
};
// Picture and SMS are absent because CreateNotificationDesktopDlg handles them before it searches
// here. A type added here gets the normal layout.
constexpr PlainKind kPlainKinds[] = {
    {TYPE_NORMAL, L"NotificationNormalDlg"},        {TYPE_ONLY_TITLE, L"NotificationOnlyTitleDlg"},
    {TYPE_ALARM, L"NotificationAlarmDlg"},          {TYPE_MISSED_CALL, L"NotificationMissedCallDlg"},
    {TYPE_LOCKED_APP, L"NotificationLockedAppDlg"},
};

}  // namespace

NotificationDesktopDlgBase* NotificationDesktopDlgFactory::CreateNotificationDesktopDlg(Notification notification) {
    VELMORA_LOG(DEBUG, "[Velmora] CreateNotificationDesktopDlg enter type:" << static_cast<int>(notification.type_));
    if (notification.type_ == TYPE_WITH_PICTURE) {
        return new (std::nothrow) NotificationWithPictureDlg(std::move(notification));
    }
    if (notification.type_ == TYPE_SMS) {
        return new (std::nothrow) NotificationSMSDlg(std::move(notification));
    }
    for (const PlainKind& kind : kPlainKinds) {
        if (kind.type == notification.type_) {
            // The type is compared before the record is moved, and the loop ends here, so a
            // moved-from record is not read again. The class name may be passed as a bare pointer
            // because the table is static.
            return new (std::nothrow) NotificationPlainDlg(std::move(notification), kind.className, kNormalDlgLayout);
        }
    }
    return nullptr;
}

NotificationDesktopDlgBase* NotificationDesktopDlgFactory::CreateNotificationDesktopDlg(
    std::vector<Notification> notifications) {
    VELMORA_LOG(DEBUG, "[Velmora] CreateNotificationDesktopDlg: combined dlg.");
    return new (std::nothrow) NotificationCombinedDlg(std::move(notifications));
}

}  // namespace Velmora
