#include "velmora_wire/wire.h"

namespace velmora {
namespace phone {

using nlohmann::json;

std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string PayloadText(const json& payload) {
    return payload.is_string() ? payload.get<std::string>() : Compact(payload);
}

std::string ExpandKey(const std::string& key, const std::string& package) {
    if (key.find('|') != std::string::npos) {
        return key;
    }
    return "0|" + package + "|" + key + "|null|10086";
}

std::string Key(const std::string& package, long long id) { return ExpandKey(std::to_string(id), package); }

std::string Envelope(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName) {
    return Compact(json{{"packageName", "com.android.systemui"},
                        {"nodeId", nodeId},
                        {"deviceName", deviceName},
                        {"msgType", "NORMAL_MSG"},
                        {"dataContent", payloadText}});
}

Outbound ReadOutbound(const std::string& text, json* envelope) {
    json parsed = json::parse(text, nullptr, false);
    Outbound out;
    if (parsed.is_object()) {
        const auto member = [&parsed](const char* name) {
            const auto it = parsed.find(name);
            return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        out.nodeId = member("nodeId");
        out.body = member("dataContent");
    }
    if (envelope != nullptr) {
        *envelope = parsed.is_discarded() ? json(nullptr) : std::move(parsed);
    }
    return out;
}

std::string Hello(const std::string& nodeId, const std::string& deviceName) {
    return Compact(json{{"hello", {{"nodeId", nodeId}, {"deviceName", deviceName}}}});
}

std::string PhoneBase64(const std::string& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (n > 2) {
            v |= static_cast<unsigned char>(bytes[i + 2]);
        }
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        plain += n > 2 ? kAlphabet[v & 63] : '=';
    }
    std::string out;
    out.reserve(plain.size() + plain.size() / 76 + plain.size() / 8);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && i % 76 == 0) {
            out += '\n';
        }
        if (plain[i] == '/') {
            out += '\\';
        }
        out += plain[i];
    }
    return out;
}

json AddPayload(const Notification& n) {
    json payload = {{"bzType", "add"}, {"sbnKey", n.sbnKey}, {"applock", n.applock}};
    if (n.applock) {
        return payload;
    }
    payload["channelId"] = n.channel;
    if (!n.icon.empty()) {
        payload["smallIcon"] = n.icon;
    }
    payload["headerAppname"] = n.appName;
    payload["style"] = n.style;
    payload["when"] = n.when;
    if (n.clone) {
        payload["isClonedProfice"] = true;
    }
    const bool big = n.style == 1 || n.style == 2 || n.style == 3;
    payload[big ? "bigContentTitle" : "contentTitle"] = n.title;
    payload[n.style == 1 ? "bigText" : n.style == 3 ? "texts" : "contentText"] = n.text;
    if (!n.picture.empty()) {
        payload["largeIcon"] = n.picture;
    }
    if (n.actions.is_array() && !n.actions.empty()) {
        payload["actions"] = n.actions;
    }
    return payload;
}

json RemovePayload(const std::vector<std::string>& keys) { return json{{"bzType", "remove"}, {"sbnKeys", keys}}; }

json RemoveAppPayload(const std::string& package, bool clone) {
    return json{{"bzType", "removePkg"}, {"pkgName", package}, {"isClone", clone}};
}

json VerifyCodePayload(const std::string& code) { return json{{"bzType", "verifyCode"}, {"verifyCode", code}}; }

json SwitchOffPayload() { return json{{"bzType", "switchOff"}}; }

}  // namespace phone
}  // namespace velmora
