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

NotificationDesktopDlgBase* NotificationDesktopDlgFactory::CreateNotificationDesktopDlg(Notification notification) {
    VELMORA_LOG(DEBUG, "[Velmora] CreateNotificationDesktopDlg enter type:" << static_cast<int>(notification.type_));
    switch (notification.type_) {
        case TYPE_NORMAL:
            return new (std::nothrow) NotificationNormalDlg(std::move(notification));
        case TYPE_WITH_PICTURE:
            return new (std::nothrow) NotificationWithPictureDlg(std::move(notification));
        case TYPE_ONLY_TITLE:
            return new (std::nothrow) NotificationOnlyTitleDlg(std::move(notification));
        case TYPE_SMS:
            return new (std::nothrow) NotificationSMSDlg(std::move(notification));
        case TYPE_ALARM:
            return new (std::nothrow) NotificationAlarmDlg(std::move(notification));
        case TYPE_MISSED_CALL:
            return new (std::nothrow) NotificationMissedCallDlg(std::move(notification));
        case TYPE_LOCKED_APP:
            return new (std::nothrow) NotificationLockedAppDlg(std::move(notification));
    }
    return nullptr;
}

NotificationDesktopDlgBase* NotificationDesktopDlgFactory::CreateNotificationDesktopDlg(
    std::vector<Notification> notifications) {
    VELMORA_LOG(DEBUG, "[Velmora] CreateNotificationDesktopDlg: combined dlg.");
    return new (std::nothrow) NotificationCombinedDlg(std::move(notifications));
}

}  // namespace Velmora
