/*
 * Keeps the notifications in one vector, oldest first, beside a table that counts the records of
 * each key. Adding and deleting change both under the same mutex, so a key is in the table exactly
 * when a record with it is in the vector. Lookups by key ask the table first and walk the vector
 * only when it has an entry. Results leave as copies, since references into the vector would not
 * survive a later change.
 */
#include "database/velmora_database.h"

#include <algorithm>
#include <iterator>

namespace Velmora {

// Built on the first call; the language makes that safe when several threads arrive at once.
VelmoraDatabase& VelmoraDatabase::GetInstance() {
    static VelmoraDatabase instance;
    return instance;
}

void VelmoraDatabase::AddNotification(Notification notification) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] AddNotification(), sbnKey = " << LogSafe{notification.sbnKey_});
    std::lock_guard<std::mutex> lock(mutex_);
    // A new key starts from zero and becomes 1. The key is read here, before the move below
    // empties the record.
    ++keyCounts_[notification.sbnKey_];
    notifications_.push_back(std::move(notification));
}

std::vector<Notification>::iterator VelmoraDatabase::FindOldest(const std::string& sbnKey) {
    const auto counted = keyCounts_.find(sbnKey);
    if (counted == keyCounts_.end()) {
        return notifications_.end();
    }
    const auto matches = [&sbnKey](const Notification& stored) { return stored.sbnKey_ == sbnKey; };
    if (counted->second == 1) {
        // The only one is the oldest, and the record asked for is most often a recent one.
        const auto found = std::find_if(notifications_.rbegin(), notifications_.rend(), matches);
        // The base of a reverse iterator points one past its record: with A, B, C stored and B
        // found, base() is at C and std::prev steps back to B.
        return found == notifications_.rend() ? notifications_.end() : std::prev(found.base());
    }
    // With several records of the key, only a walk from the front meets the oldest first.
    return std::find_if(notifications_.begin(), notifications_.end(), matches);
}

void VelmoraDatabase::Uncount(const std::string& sbnKey, std::size_t records) {
    const auto counted = keyCounts_.find(sbnKey);
    if (counted == keyCounts_.end()) {
        return;
    }
    // The entry goes away instead of staying at zero, because the lookups take its mere presence
    // as proof of a record. Removing 1 from a count of 3 leaves 2; removing 1 from 1 erases it.
    if (counted->second <= records) {
        keyCounts_.erase(counted);
    } else {
        counted->second -= records;
    }
}

void VelmoraDatabase::DeleteNotification(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] DeleteNotification(), sbnKey = " << LogSafe{sbnKey});
    if (sbnKey.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = FindOldest(sbnKey);
    if (found != notifications_.end()) {
        // Erasing invalidates the iterator, so the count is then corrected through the key.
        notifications_.erase(found);
        Uncount(sbnKey, 1);
    }
}

std::size_t VelmoraDatabase::DeleteNotificationsByKey(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] DeleteNotificationsByKey(), sbnKey = " << LogSafe{sbnKey});
    std::lock_guard<std::mutex> lock(mutex_);
    if (keyCounts_.count(sbnKey) == 0) {
        return 0;  // a new key: no walk
    }
    // Moves the kept records forward in their order. For keys A, B, A, C and a removal of A, the
    // front becomes B, C, firstRemoved is at index 2 and removed is 4 - 2 = 2.
    const auto firstRemoved =
        std::remove_if(notifications_.begin(), notifications_.end(),
                       [&sbnKey](const Notification& stored) { return stored.sbnKey_ == sbnKey; });
    const std::size_t removed = static_cast<std::size_t>(notifications_.end() - firstRemoved);
    notifications_.erase(firstRemoved, notifications_.end());
    Uncount(sbnKey, removed);
    return removed;
}

bool VelmoraDatabase::IsNotificationExist(std::string sbnKey) {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] IsNotificationExist(), sbnKey = " << LogSafe{sbnKey});
    if (sbnKey.empty()) {
        VELMORA_LOG(ERROR, "[VelmoraDatabase] the input sbnKey is empty.");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const bool found = keyCounts_.count(sbnKey) != 0;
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
    const auto found = FindOldest(sbnKey);
    if (found != notifications_.end()) {
        VELMORA_LOG(DEBUG, "[VelmoraDatabase] found the notification and start to update it's status.");
        // Written under the lock, as the iterator is valid only until the vector next changes.
        found->status_ = status;
    }
}

void VelmoraDatabase::CleanUp() {
    VELMORA_LOG(DEBUG, "[VelmoraDatabase] CleanUp()");
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.clear();
    keyCounts_.clear();
}

std::vector<Notification> VelmoraDatabase::GetAllNotifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is complete before the lock is released, since locals are destroyed after the
    // return value is built.
    return notifications_;
}

std::vector<Notification> VelmoraDatabase::GetNotificationsByPkgName(std::string packageName) {
    return GetNotificationsByParameter<std::string>(PARAM_PACKAGE_NAME, std::move(packageName));
}

std::vector<Notification> VelmoraDatabase::GetNotificationsByStatus(NotificationStatus status) {
    return GetNotificationsByParameter<NotificationStatus>(PARAM_STATUS, status);
}

}  // namespace Velmora
