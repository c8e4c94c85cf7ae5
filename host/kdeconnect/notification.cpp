/*
 * Translates between the phone's notification packets and the payload texts exchanged with the
 * plug-in. FromPacket turns a packet into zero or more payload texts and remembers the
 * notification in entries_ (by plug-in key) and keyById_ (the phone's id to that key). ToPackets
 * turns the plug-in's removes and clicks back into packets by looking in entries_, which it leaves
 * unchanged. A notification must therefore have gone through FromPacket before a click or remove
 * on its key finds anything. An entry also holds the digest, delivered flag and code mark that
 * keep repeats quiet.
 */
#include "kdeconnect/notification.h"

#include <algorithm>
#include <chrono>

#include <functional>

#include "kdeconnect/app_kinds.h"
#include "kdeconnect/digest.h"
#include "velmora_wire/wire.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace kdeconnect {

namespace {

using nlohmann::json;

// An empty text is not a number, and a sign or space fails too, so what passes can go to
// std::stoll once its length is bounded.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty fields are kept, so positions hold: "a||b" gives "a", "" and "b", and an empty key gives
// one empty field.
std::vector<std::string> Fields(const std::string& key) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t at = key.find('|'); at != std::string::npos; at = key.find('|', from)) {
        fields.push_back(key.substr(from, at - from));
        from = at + 1;
    }
    fields.push_back(key.substr(from));
    return fields;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string NoBars(std::string text) {
    std::replace(text.begin(), text.end(), '|', '_');
    return text;
}

}  // namespace

// An id that already has the shape of a full key is kept: "0|com.example|7|tag|10001" has five
// fields, digits first and last, and a second field that is not empty. For any other id a key is
// built, with bars turned to '_' first so that the id or the app's name cannot add fields of its
// own.
std::string KeyFor(const std::string& id, const std::string& appName) {
    const std::vector<std::string> f = Fields(id);
    if (f.size() >= 5 && AllDigits(f.front()) && !f[1].empty() && AllDigits(f.back())) {
        return id;
    }
    return velmora::phone::ExpandKey(NoBars(id), appName.empty() ? "app" : NoBars(appName));
}

Packet RequestAllPacket() {
    Packet p;
    p.type = kNotificationRequest;
    p.body = {{"request", true}};
    return p;
}

std::optional<std::vector<std::string>> NotificationBook::FromPacket(const Packet& packet, const std::string& icon,
                                                                     std::string* error) {
    const json& b = packet.body;
    const std::string id = TextMember(b, "id");
    if (id.empty()) {
        *error = "a notification without an id";
        return std::nullopt;
    }
    const std::string appName = TextMember(b, "appName");
    const auto known = keyById_.find(id);
    std::vector<std::string> out;
    if (BoolMember(b, "isCancel")) {
        // A cancel carries only the id: the key is the one its notification got. One the
        // plug-in never got (silent) has nothing to remove there.
        if (known == keyById_.end()) {
            out.push_back(velmora::phone::Compact(velmora::phone::RemovePayload({KeyFor(id, appName)})));
            return out;
        }
        const std::string key = known->second;
        // The key may be known without the plug-in ever having been given the notification, so a
        // remove goes out only for a delivered entry; both maps forget it either way.
        const auto entry = entries_.find(key);
        if (entry != entries_.end() && entry->second.delivered) {
            out.push_back(velmora::phone::Compact(velmora::phone::RemovePayload({key})));
        }
        if (entry != entries_.end()) {
            entries_.erase(entry);
        }
        keyById_.erase(known);
        return out;
    }
    std::string key = KeyFor(id, appName);
    // Taken before an alarm's key is rewritten below, so the fallback for a missing app name is
    // still the phone's own package.
    const std::string package = Fields(key)[1];
    const AppKind kind = KindOf(id, package);
    if (kind == AppKind::Alarm) {
        // The plug-in shows an alarm only for its clock's package.
        std::vector<std::string> f = Fields(key);
        // Only the second field changes. The lookup and both maps below use the rewritten key, so
        // a later update or cancel of this id meets the same entry.
        f[1] = kAlarmPackage;
        key.clear();
        for (std::size_t i = 0; i < f.size(); ++i) {
            key += (i == 0 ? "" : "|") + f[i];
        }
    }
    const auto held = entries_.find(key);
    // Points into entries_, so nothing may be erased from that map until the new entry has been
    // built from it.
    const Entry* before = held != entries_.end() ? &held->second : nullptr;

    // Title and text; each one missing is taken from the ticker, "TITLE: TEXT".
    std::string title = TextMember(b, "title"), text = TextMember(b, "text");
    const std::string ticker = TextMember(b, "ticker");
    const bool hasTitle = b.contains("title") && b["title"].is_string();
    const bool hasText = b.contains("text") && b["text"].is_string();
    // Only a missing member is filled in; one that is present but empty stays empty. The first ":
    // " splits, so "Anna: Hi: there" gives "Anna" and "Hi: there"; a ticker without one becomes
    // the title alone.
    if (!hasTitle || !hasText) {
        const std::size_t colon = ticker.find(": ");
        if (!hasTitle) {
            title = colon == std::string::npos ? ticker : ticker.substr(0, colon);
        }
        if (!hasText) {
            text = colon == std::string::npos ? std::string() : ticker.substr(colon + 2);
        }
    }
    velmora::phone::Notification n;
    n.sbnKey = key;
    n.appName = appName.empty() ? package : appName;
    // A group chat says which group; the sender goes before the text.
    std::string conversation = TextMember(b, "groupName");
    if (conversation.empty()) {
        conversation = TextMember(b, "conversation");
    }
    // Group "Family", title "Anna" and text "Hi" become title "Family" and text "Anna: Hi". When
    // the group's name is the title already, nothing moves.
    if (!conversation.empty() && conversation != title) {
        if (!title.empty()) {
            text = text.empty() ? title : title + ": " + text;
        }
        title = conversation;
    }
    // Contents blocked on the phone: only the app's name came.
    if (title.empty() && text.empty() && ticker.empty()) {
        title = n.appName;
    }
    // A one-time code in the texts goes to the clipboard; the pop-up shows the texts as
    // they came, and every log line and answer that carries them hides it.
    std::optional<std::string> code = Velmora::FindOneTimeCode(text);
    // The title is only a fallback: a code in the text wins when both hold one.
    if (!code) {
        code = Velmora::FindOneTimeCode(title);
    }
    n.title = title;
    n.text = text;
    n.channel = kind == AppKind::MissedCall ? kMissedCallChannel : kind == AppKind::Alarm ? kAlarmChannel : "default";

    // The icon: the bytes that came, else the one its hash names, else the one it had.
    std::string hash = TextMember(b, "payloadHash");
    // A hash that is too long counts as not sent: bytes that came are then keyed by their own
    // digest, and without bytes the earlier icon is used.
    if (hash.size() > kMaxHashBytes) {
        hash.clear();
    }
    std::string iconKey;
    if (!icon.empty()) {
        iconKey = hash.empty() ? "sha256:" + Sha256Hex(icon) : hash;
        icons_.Put(iconKey, icon);
    } else if (!hash.empty()) {
        iconKey = hash;
    } else if (before != nullptr) {
        iconKey = before->iconKey;
    }
    // Bytes that just came are used directly. A key whose bytes icons_ does not have leaves the
    // notification without an icon, but the entry still keeps the key.
    const std::string* iconBytes = icon.empty() ? (iconKey.empty() ? nullptr : icons_.Get(iconKey)) : &icon;
    if (iconBytes != nullptr && !iconBytes->empty()) {
        n.icon = velmora::phone::PhoneBase64(*iconBytes);
    }

    // The phone's actions: intents count from 1 in order; the reply comes first.
    Entry entry;
    entry.id = id;
    entry.iconKey = iconKey;
    entry.clearable = BoolMember(b, "isClearable", true);
    n.actions = json::array();
    auto addAction = [&](const std::string& title, bool reply) {
        // The number is the place in n.actions plus one, so 0 is never given out and ToPackets can
        // use it for "no action". With a reply and the actions "Open" and "Mute", Reply is 1, Open
        // 2 and Mute 3; an element that is not a string takes no number.
        const int intent = static_cast<int>(n.actions.size()) + 1;
        json action = {{"title", title}, {"intent", intent}, {"isIntentActivity", !reply}};
        if (reply) {
            action["remoteInputs"] = json::array({json{{"label", title}}});
            entry.replyIntent = intent;
        }
        n.actions.push_back(action);
        entry.actions[intent] = title;
    };
    entry.replyId = TextMember(b, "requestReplyId");
    if (!entry.replyId.empty()) {
        addAction("Reply", true);
    }
    if (b.contains("actions") && b["actions"].is_array()) {
        for (const json& a : b["actions"]) {
            if (a.is_string()) {
                addAction(a.get<std::string>(), false);
            }
        }
    }
    // What the plug-in would be given, but for the time: the same again is no news.
    entry.content = Sha256Hex(velmora::phone::AddPayloadText(n));
    const std::string time = TextMember(b, "time");
    // At most 18 digits are accepted, which always fit a long long; a longer or non-numeric time
    // is replaced by the current one.
    n.when = AllDigits(time) && time.size() < 19 ? std::stoll(time) : NowMs();
    const bool silent = BoolMember(b, "silent");
    const bool same = before != nullptr && before->content == entry.content;
    // Carried over, so that a silent update of a notification already shown does not lose the
    // remove its cancel must send.
    entry.delivered = before != nullptr && before->delivered;
    entry.codeMark = before != nullptr ? before->codeMark : 0;
    if (!silent && !same) {
        out.push_back(velmora::phone::AddPayloadText(n));
        entry.delivered = true;
    }
    if (code) {
        // Once per notification: not again for the same code, and never for an old one.
        const std::size_t mark = std::hash<std::string>{}(*code) | 1u;
        // An empty out means this update was silent or unchanged. The mark is stored below even
        // then, so the same code is not sent by a later update either.
        if (!out.empty() && mark != entry.codeMark) {
            out.push_back(velmora::phone::Compact(velmora::phone::VerifyCodePayload(*code)));
        }
        entry.codeMark = mark;
    }
    // Every update takes a new number, so the entry dropped below is the one that went longest
    // without an update, not the one first seen.
    entry.order = nextOrder_++;
    entries_[key] = entry;
    keyById_[id] = key;
    if (entries_.size() > kMaxEntries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) {
            return x.second.order < y.second.order;
        });
        // The id is read from the entry itself, so this must come before the entry is erased. The
        // plug-in is told nothing; a later click on that key is reported as unknown.
        keyById_.erase(oldest->second.id);
        entries_.erase(oldest);
    }
    return out;
}

std::vector<Packet> NotificationBook::ToPackets(const std::string& payloadText, std::vector<std::string>* problems) {
    std::vector<Packet> out;
    // With exceptions turned off, broken JSON gives a discarded value instead of throwing.
    const json value = json::parse(payloadText, nullptr, false);
    const std::string type = TextMember(value, "bzType");
    if (type == "remove") {
        const auto keys = value.find("sbnKeys");
        if (keys == value.end() || !keys->is_array()) {
            problems->push_back("a remove without keys");
            return out;
        }
        for (const json& k : *keys) {
            // A bad or unknown key is reported and skipped, and the other keys are still handled.
            const auto it = k.is_string() ? entries_.find(k.get<std::string>()) : entries_.end();
            if (it == entries_.end()) {
                problems->push_back("a remove of an unknown key " + (k.is_string() ? k.get<std::string>() : k.dump()));
                continue;
            }
            if (!it->second.clearable) {
                continue;  // the phone keeps it until it removes it itself
            }
            Packet p;
            p.type = kNotificationRequest;
            // The phone is asked by its own id, not the plug-in's key. The entry stays until the
            // phone's cancel arrives through FromPacket.
            p.body = {{"cancel", it->second.id}};
            out.push_back(p);
        }
        return out;
    }
    if (type == "click") {
        const std::string key = TextMember(value, "sbnKey");
        const auto it = entries_.find(key);
        const auto clickId = value.find("clickId");
        if (it == entries_.end()) {
            problems->push_back("a click on an unknown key " + key);
            return out;
        }
        // A clickId that is missing or not an integer becomes 0, which matches no action and ends
        // in the problem below.
        const int intent = clickId != value.end() && clickId->is_number_integer() ? clickId->get<int>() : 0;
        const Entry& e = it->second;
        Packet p;
        // Tested before the actions, because the reply is in e.actions too and would otherwise go
        // out as a plain action without the typed text.
        if (intent != 0 && intent == e.replyIntent) {
            p.type = kNotificationReply;
            p.body = {{"requestReplyId", e.replyId}, {"message", TextMember(value, "input")}};
        } else if (const auto action = e.actions.find(intent); action != e.actions.end()) {
            p.type = kNotificationAction;
            // The phone gets the action's title, as it sent it, not the number given to it here.
            p.body = {{"key", e.id}, {"action", action->second}};
        } else {
            problems->push_back("a click on action " + std::to_string(intent) + ", which " + key + " does not have");
            return out;
        }
        out.push_back(p);
        return out;
    }
    problems->push_back("a \"" + type + "\" message, which a KDE Connect device does not take");
    return out;
}

}  // namespace kdeconnect
