// The in-memory store of the notifications the PC currently holds. Records are kept by
// value in the order they were added; every query hands out copies. Keys are not unique
// here: the managers keep one record per key, the store itself appends what it is given.
// A count of the records of each key answers whether a key is stored without a walk, and
// lets the walk for a key's only record start from the newest end, where the record a
// pop-up or an update asks for most often is: a burst of new notifications costs each
// the same, however full the store.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmoramgr/notification.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

class VelmoraDatabase {
public:
    // The one store of the process. Any thread.
    static VelmoraDatabase& GetInstance();

    // Appends a copy of the record, whatever its key.
    void AddNotification(Notification notification);
    // Erases the oldest record with this key; an empty or unknown key changes nothing.
    void DeleteNotification(std::string sbnKey);
    // Erases every record with this key in one step and answers how many went. Used by
    // the notifications manager to drop older copies before an update is placed. The
    // empty key is a key like any other here.
    std::size_t DeleteNotificationsByKey(std::string sbnKey);
    // True when a record with this (non-empty) key is stored.
    bool IsNotificationExist(std::string sbnKey);
    // Sets the status of the oldest record with this key.
    void UpdateNotificationStatus(std::string sbnKey, NotificationStatus status);
    // Removes every record.
    void CleanUp();
    // Copies of every record, oldest first.
    std::vector<Notification> GetAllNotifications();

    // Copies of the records whose field named by parameter equals value, oldest first.
    // A parameter that does not fit the value's type matches nothing.
    template <typename T>
    std::vector<Notification> GetNotificationsByParameter(NotificationParameter parameter, T value) {
        VELMORA_LOG(DEBUG,
                    "[VelmoraDatabase] GetNotificationsByParameter(), parameter = " << static_cast<int>(parameter));
        std::vector<Notification> result;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Notification& stored : notifications_) {
            // Compared in place; only matches are copied (records carry whole pictures).
            if (stored.ParameterEquals(parameter, value)) {
                VELMORA_LOG(DEBUG, "[Velmora] found target notification sbnKey: " << LogSafe{stored.sbnKey_});
                result.push_back(stored);
            }
        }
        VELMORA_LOG(DEBUG, "[Velmora] found " << result.size() << " notification.");
        return result;
    }
    std::vector<Notification> GetNotificationsByPkgName(std::string packageName);
    std::vector<Notification> GetNotificationsByStatus(NotificationStatus status);

private:
    VelmoraDatabase() = default;
    ~VelmoraDatabase() = default;
    VelmoraDatabase(const VelmoraDatabase&) = delete;
    VelmoraDatabase& operator=(const VelmoraDatabase&) = delete;

    // With mutex_ held: the oldest record with this key, or end().
    std::vector<Notification>::iterator FindOldest(const std::string& sbnKey);
    // With mutex_ held: `records` records of this key are gone.
    void Uncount(const std::string& sbnKey, std::size_t records);

    std::vector<Notification> notifications_;  // guarded by mutex_; oldest first
    // Guarded by mutex_: how many records of notifications_ have each key (none: absent).
    std::unordered_map<std::string, std::size_t> keyCounts_;
    // A leaf of the lock order (9 in velmoraplugin/lock_order.h): nothing else is locked
    // while it is held, and no store operation calls out of the store under it.
    std::mutex mutex_;
};

}  // namespace Velmora
