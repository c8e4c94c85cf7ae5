// Notification packets and the phone messages the plug-in reads, both ways, for one
// device. Inbound, a kdeconnect.notification becomes exactly the payload our own phone
// would send for it (host/phone's builder makes it); outbound, the plug-in's "remove" and
// "click" become cancel, reply and action packets. The book remembers, per key, what the
// answers need: the phone's own id, the reply id and the action titles.
// Not thread-safe: its owner holds its own lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kdeconnect/packet.h"

namespace kdeconnect {

// The key a notification id stands for: the id itself when it has the Android form
// "0|package|id|tag|uid" (a user number, a package, at least five fields, a numeric uid),
// else "0|APP|ID|null|10086" with APP the app name ("app" when empty) and every '|' of
// the app name and the id written '_'.
std::string KeyFor(const std::string& id, const std::string& appName);

// {"request": true}: asks a phone for all its current notifications.
Packet RequestAllPacket();

class NotificationBook {
public:
    // At most this many notifications are remembered; the oldest goes first.
    static constexpr std::size_t kMaxEntries = 1000;

    // The payload (the envelope's "dataContent" text) a notification packet stands for:
    // an "add", or a "remove" for isCancel. icon holds the payload bytes (empty: none).
    // nullopt with a reason when the packet has no id.
    std::optional<std::string> FromPacket(const Packet& packet, const std::string& icon, std::string* error);
    // The packets a payload of the plug-in stands for; what cannot be answered (an unknown
    // key or action, another bzType) is named in problems.
    std::vector<Packet> ToPackets(const std::string& payloadText, std::vector<std::string>* problems);
    std::size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        std::string id;       // the phone's own id of the notification
        std::string replyId;  // empty: no inline reply
        int replyIntent = 0;  // the "Reply" action's intent, 0 without one
        std::map<int, std::string> actions;  // intent -> title
        std::uint64_t order = 0;
    };
    std::map<std::string, Entry> entries_;  // by key
    std::map<std::string, std::string> keyById_;  // the phone's id -> the key it got
    std::uint64_t nextOrder_ = 1;
};

}  // namespace kdeconnect
