#include "kdeconnect/notification.h"

#include <algorithm>

#include "phone_messages.h"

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
        const velmora::phone::Built built = velmora::phone::BuildPayload({"remove", key});
        return built.payload;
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
    const std::vector<std::string> f = Fields(key);
    std::vector<std::string> args = {"notify", "--key", key, "--app", f[1], "--title", title, "--text", text};
    if (!appName.empty()) {
        args.insert(args.end(), {"--app-name", appName});
    }
    const std::string time = TextMember(b, "time");
    if (AllDigits(time) && time.size() < 19) {
        args.insert(args.end(), {"--when", time});
    }
    Entry entry;
    entry.id = id;
    int intent = 0;
    const std::string replyId = TextMember(b, "requestReplyId");
    if (!replyId.empty()) {
        entry.replyId = replyId;
        entry.replyIntent = ++intent;
        entry.actions[intent] = "Reply";
        args.insert(args.end(), {"--action", "Reply", "--reply"});
    }
    if (b.contains("actions") && b["actions"].is_array()) {
        for (const json& a : b["actions"]) {
            if (a.is_string()) {
                entry.actions[++intent] = a.get<std::string>();
                args.insert(args.end(), {"--action", a.get<std::string>(), "--activity"});
            }
        }
    }
    const velmora::phone::Built built = velmora::phone::BuildPayload(args);
    if (!built.ok) {
        *error = built.error;
        return std::nullopt;
    }
    std::string payload = built.payload;
    if (!icon.empty()) {
        json value = json::parse(payload);
        value["smallIcon"] = velmora::phone::PhoneBase64(icon);
        payload = value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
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
