// Notification packets and the phone messages the plug-in reads, both ways, for one
// device. Inbound, a kdeconnect.notification becomes exactly the payload our own phone
// would send for it (host/phone's builder makes it), or nothing; outbound, the plug-in's
// "remove" and "click" become cancel, reply and action packets. The book remembers, per
// key, what the answers need (the phone's own id, the reply id and the action titles) and
// what the phone's habits need:
// - no replays: a notification the phone marks silent (it existed before the link came
//   up; the phone re-sends all of them on every reconnect and every request for all) is
//   kept known but not delivered, and the same content again is never delivered again;
//   only a changed one without silent pops up;
// - icons by hash: an icon is kept by its payloadHash (IconCache) and used again for an
//   update or another notification that names the hash without sending the icon; an
//   update that names neither keeps the icon it had;
// - what the user cannot clear on the phone (isClearable false) gets no cancel;
// - hidden contents (no title, text or ticker) show the app's name as the title;
// - a conversation's or group's name is the title, the sender before the text;
// - missed calls and alarms get the plug-in's channel and package (app_kinds.h);
// - a one-time code in the text (FindOneTimeCode, velmoraplugin/velmora_log_mask.h) goes
//   to the plug-in as a verifyCode message, once per notification; the texts stay as they
//   came, for the pop-up, and every log line and answer carrying them hides the code.
// Not thread-safe: its owner holds its own lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kdeconnect/icon_cache.h"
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
    // The icons kept per device: at most this many, of at most this many bytes in all.
    static constexpr std::size_t kMaxIcons = 256;
    static constexpr std::size_t kMaxIconBytes = 16u * 1024u * 1024u;
    // A payloadHash longer than this is not taken as one.
    static constexpr std::size_t kMaxHashBytes = 128;

    // The payloads (each an envelope's "dataContent" text) a notification packet stands
    // for, in order: an "add" (then a "verifyCode" when its text carries a new one-time
    // code), a "remove" for isCancel of one the plug-in got, or none (silent, or the same
    // again). icon holds the payload bytes (empty: none came). nullopt with a reason when
    // the packet has no id.
    std::optional<std::vector<std::string>> FromPacket(const Packet& packet, const std::string& icon,
                                                       std::string* error);
    // The packets a payload of the plug-in stands for; what cannot be answered (an unknown
    // key or action, another bzType) is named in problems.
    std::vector<Packet> ToPackets(const std::string& payloadText, std::vector<std::string>* problems);
    std::size_t Size() const { return entries_.size(); }
    const IconCache& Icons() const { return icons_; }

private:
    struct Entry {
        std::string id;                      // the phone's own id of the notification
        std::string replyId;                 // empty: no inline reply
        int replyIntent = 0;                 // the "Reply" action's intent, 0 without one
        std::map<int, std::string> actions;  // intent -> title
        std::string content;                 // digest of what the plug-in was or would be given
        std::string iconKey;                 // its icon in icons_; empty: none
        std::size_t codeMark = 0;            // hash of the last one-time code seen in it; 0: none
        bool delivered = false;              // the plug-in got it (and holds it until a remove)
        bool clearable = true;
        std::uint64_t order = 0;
    };
    std::map<std::string, Entry> entries_;        // by key
    std::map<std::string, std::string> keyById_;  // the phone's id -> the key it got
    std::uint64_t nextOrder_ = 1;
    IconCache icons_{kMaxIcons, kMaxIconBytes};
};

}  // namespace kdeconnect
