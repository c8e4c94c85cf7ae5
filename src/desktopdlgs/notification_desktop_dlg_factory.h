// Makes the pop-up object for a record (by display type) or the combined pop-up for a
// list. The object has no window yet; the caller owns nothing afterwards (it deletes
// itself after its window is destroyed). Any thread; no state.
#pragma once

#include <vector>

#include "velmoramgr/notification.h"

namespace Velmora {

class NotificationDesktopDlgBase;

class NotificationDesktopDlgFactory {
public:
    static NotificationDesktopDlgFactory& GetInstance();

    // Null for a display type outside 0 to 6, or when allocation fails.
    NotificationDesktopDlgBase* CreateNotificationDesktopDlg(Notification notification);
    NotificationDesktopDlgBase* CreateNotificationDesktopDlg(std::vector<Notification> notifications);

    NotificationDesktopDlgFactory(const NotificationDesktopDlgFactory&) = delete;
    NotificationDesktopDlgFactory& operator=(const NotificationDesktopDlgFactory&) = delete;

private:
    NotificationDesktopDlgFactory() = default;
    ~NotificationDesktopDlgFactory() = default;
};

}  // namespace Velmora
