// Notification records as the model tests store them, and their titles to compare.
#pragma once

#include <string>
#include <vector>

#include "database/velmora_database.h"

namespace velmora_test {

// A record as a phone's "add" makes it: the key and title a test names, a text, from
// node-1 (Phone-1); the status, package and node where a test needs others.
inline Velmora::Notification Record(const std::string& key, const std::string& title,
                                    Velmora::NotificationStatus status = Velmora::STATUS_DESKTOP,
                                    const std::string& package = "com.app", const std::string& node = "node-1") {
    Velmora::Notification record(key);
    record.packageName_ = package;
    record.nodeId_ = node;
    record.deviceName_ = "Phone-1";
    record.contentTitle_ = title;
    record.contentText_ = "text";
    record.status_ = status;
    return record;
}

// The titles of records, in their order.
inline std::vector<std::string> Titles(const std::vector<Velmora::Notification>& records) {
    std::vector<std::string> titles;
    for (const Velmora::Notification& record : records) {
        titles.push_back(record.contentTitle_);
    }
    return titles;
}

}  // namespace velmora_test
