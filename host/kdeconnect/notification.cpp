#include "kdeconnect/notification.h"

#include <algorithm>
#include <chrono>

#include "velmora_wire/wire.h"

namespace kdeconnect {

namespace {

using nlohmann::json;

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

std::optional<std::string> NotificationBook::FromPacket(const Packet& packet, const std::string& icon,
                                                        std::string* error) {
    const json& b = packet.body;
    const std::string id = TextMember(b, "id");
    if (id.empty()) {
        *error = "a notification without an id";
        return std::nullopt;
    }
    const std::string appName = TextMember(b, "appName");
    const auto known = keyById_.find(id);
    if (BoolMember(b, "isCancel")) {
        // A cancel carries only the id: the key is the one its notification got.
        const std::string key = known != keyById_.end() ? known->second : KeyFor(id, appName);
        entries_.erase(key);
        if (known != keyById_.end()) {
            keyById_.erase(known);
        }
        return velmora::phone::Compact(velmora::phone::RemovePayload({key}));
    }
    const std::string key = KeyFor(id, appName);
    // Title and text; each one missing is taken from the ticker, "TITLE: TEXT".
    std::string title = TextMember(b, "title"), text = TextMember(b, "text");
    const bool hasTitle = b.contains("title") && b["title"].is_string();
    const bool hasText = b.contains("text") && b["text"].is_string();
    if (!hasTitle || !hasText) {
        const std::string ticker = TextMember(b, "ticker");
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
    n.title = title;
    n.text = text;
    n.appName = appName.empty() ? Fields(key)[1] : appName;
    const std::string time = TextMember(b, "time");
    n.when = AllDigits(time) && time.size() < 19 ? std::stoll(time) : NowMs();
    if (!icon.empty()) {
        n.icon = velmora::phone::PhoneBase64(icon);
    }
    // The phone's actions: intents count from 1 in order; the reply comes first.
    Entry entry;
    entry.id = id;
    n.actions = json::array();
    auto addAction = [&](const std::string& title, bool reply) {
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
    const std::string payload = velmora::phone::Compact(velmora::phone::AddPayload(n));
    entry.order = nextOrder_++;
    entries_[key] = entry;
    keyById_[id] = key;
    if (entries_.size() > kMaxEntries) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) {
            return x.second.order < y.second.order;
        });
        keyById_.erase(oldest->second.id);
        entries_.erase(oldest);
    }
    return payload;
}

std::vector<Packet> NotificationBook::ToPackets(const std::string& payloadText, std::vector<std::string>* problems) {
    std::vector<Packet> out;
    const json value = json::parse(payloadText, nullptr, false);
    const std::string type = TextMember(value, "bzType");
    if (type == "remove") {
        const auto keys = value.find("sbnKeys");
        if (keys == value.end() || !keys->is_array()) {
            problems->push_back("a remove without keys");
            return out;
        }
        for (const json& k : *keys) {
            const auto it = k.is_string() ? entries_.find(k.get<std::string>()) : entries_.end();
            if (it == entries_.end()) {
                problems->push_back("a remove of an unknown key " + (k.is_string() ? k.get<std::string>() : k.dump()));
                continue;
            }
            Packet p;
            p.type = kNotificationRequest;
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
        const int intent = clickId != value.end() && clickId->is_number_integer() ? clickId->get<int>() : 0;
        const Entry& e = it->second;
        Packet p;
        if (intent != 0 && intent == e.replyIntent) {
            p.type = kNotificationReply;
            p.body = {{"requestReplyId", e.replyId}, {"message", TextMember(value, "input")}};
        } else if (const auto action = e.actions.find(intent); action != e.actions.end()) {
            p.type = kNotificationAction;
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
