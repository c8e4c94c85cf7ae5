#include "database/velmora_database.h"

#include <algorithm>

namespace Velmora {

VelmoraDatabase& VelmoraDatabase::GetInstance() {
    static VelmoraDatabase instance;
    return instance;
}

void VelmoraDatabase::AddNotification(Notification notification) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] AddNotification(), sbnKey = " << LogSafe{notification.sbnKey_});
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.push_back(std::move(notification));
}

void VelmoraDatabase::DeleteNotification(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] DeleteNotification(), sbnKey = " << LogSafe{sbnKey});
    if (sbnKey.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(notifications_.begin(), notifications_.end(),
                                    [&sbnKey](const Notification& stored) { return stored.sbnKey_ == sbnKey; });
    if (found != notifications_.end()) {
        notifications_.erase(found);
    }
}

std::size_t VelmoraDatabase::DeleteNotificationsByKey(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] DeleteNotificationsByKey(), sbnKey = " << LogSafe{sbnKey});
    std::lock_guard<std::mutex> lock(mutex_);
    const auto firstRemoved =
        std::remove_if(notifications_.begin(), notifications_.end(),
                       [&sbnKey](const Notification& stored) { return stored.sbnKey_ == sbnKey; });
    const std::size_t removed = static_cast<std::size_t>(notifications_.end() - firstRemoved);
    notifications_.erase(firstRemoved, notifications_.end());
    return removed;
}

bool VelmoraDatabase::IsNotificationExist(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] IsNotificationExist(), sbnKey = " << LogSafe{sbnKey});
    if (sbnKey.empty()) {
        VELMORA_LOG(ERROR, "[VelmoraDatabase] the input sbnKey is empty.");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The walk first, the line after (still under the lock): a log statement inside the
    // loop would cost the loop its tight form.
    const bool found = std::any_of(notifications_.begin(), notifications_.end(),
                                   [&sbnKey](const Notification& stored) { return stored.sbnKey_ == sbnKey; });
    if (found) {
        VELMORA_LOG(DEBUG, "[Velmora] notification sbnKey: " << LogSafe{sbnKey} << " exists in database.");
    } else {
        VELMORA_LOG(DEBUG, "[Velmora] notification sbnKey: " << LogSafe{sbnKey} << " does not exist in database.");
    }
    return found;
}

void VelmoraDatabase::UpdateNotificationStatus(std::string sbnKey, NotificationStatus status) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] UpdateNotificationStatus(), sbnKey = "
                           << LogSafe{sbnKey} << ", target status = " << static_cast<int>(status));
    if (sbnKey.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Notification& stored : notifications_) {
        if (stored.sbnKey_ == sbnKey) {
            VELMORA_LOG(DEBUG, "[VelmoraDatabase] found the notification and start to update it's status.");
            stored.status_ = status;
            return;
        }
    }
}

void VelmoraDatabase::CleanUp() {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] CleanUp()");
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.clear();
}

std::vector<Notification> VelmoraDatabase::GetAllNotifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

std::vector<Notification> VelmoraDatabase::GetNotificationsByPkgName(std::string packageName) {
    return GetNotificationsByParameter<std::string>(PARAM_PACKAGE_NAME, std::move(packageName));
}

std::vector<Notification> VelmoraDatabase::GetNotificationsByStatus(NotificationStatus status) {
    return GetNotificationsByParameter<NotificationStatus>(PARAM_STATUS, status);
}

}  // namespace Velmora
