/*
 * Turns notifications and other phone events into message text, and takes a received envelope
 * apart again. The payload builders give a JSON value, or finished text from AddPayloadText, and
 * Envelope quotes that text into dataContent, so a payload travels as JSON inside a JSON string.
 * ReadOutbound undoes only the outer layer: its body is still text to parse. AddPayload and
 * AddPayloadText describe the same message, so a member changed in one must change in the other.
 */
#include "velmora_wire/wire.h"

#include <string_view>

namespace velmora {
namespace phone {

using nlohmann::json;

// The false leaves characters beyond ASCII unescaped. WriteJsonString copies them raw too and
// falls back on this for text that is not UTF-8, so other arguments here would make the two
// disagree.
std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string PayloadText(const json& payload) {
    return payload.is_string() ? payload.get<std::string>() : Compact(payload);
}

std::string ExpandKey(const std::string& key, const std::string& package) {
    // With com.example.app, "7" becomes 0|com.example.app|7|null|10086. The result holds a '|', so
    // expanding it again changes nothing.
    if (key.find('|') != std::string::npos) {
        return key;
    }
    return "0|" + package + "|" + key + "|null|10086";
}

std::string Key(const std::string& package, long long id) { return ExpandKey(std::to_string(id), package); }

// Written directly, members in the order the JSON writer sorts them: the payload text is
// most of the envelope, and a JSON value of it would be a copy and a second pass for nothing.
std::string Envelope(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName) {
    std::string out;
    // The fixed text and the three pairs of quotes take 106 of the 112 bytes; the eighth is a
    // guess at the escapes, and a low guess costs only a reallocation.
    out.reserve(payloadText.size() + payloadText.size() / 8 + nodeId.size() + deviceName.size() + 112);
    out += "{\"dataContent\":";
    AppendJsonString(&out, payloadText);
    out += ",\"deviceName\":";
    AppendJsonString(&out, deviceName);
    out += ",\"msgType\":\"NORMAL_MSG\",\"nodeId\":";
    AppendJsonString(&out, nodeId);
    out += ",\"packageName\":\"com.android.systemui\"}";
    return out;
}

Outbound ReadOutbound(const std::string& text, json* envelope) {
    // With exceptions off, bad text gives a discarded value, which is not an object, so both
    // members stay empty.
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
    // This comes after the members are copied out, because the move empties parsed.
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
        // Through unsigned char, since a signed 0xFF would widen to all ones and spill over the
        // other bytes' bits.
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        if (n > 2) {
            v |= static_cast<unsigned char>(bytes[i + 2]);
        }
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        // Missing bytes become '='. The single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, so
        // "/w==", which leaves here as "\/w==".
        plain += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        plain += n > 2 ? kAlphabet[v & 63] : '=';
    }
    std::string out;
    out.reserve(plain.size() + plain.size() / 76 + plain.size() / 8);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Counts base64 characters, not the added backslashes: 76 characters get no line feed, 77
        // get one before the last.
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
    // A locked app's payload ends here, with just bzType, sbnKey and applock.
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
    // A style other than 1, 2 or 3 falls back to the plain names; style 2 changes only the
    // title's.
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

std::string AddPayloadText(const Notification& n) {
    // The members in the order the JSON writer puts them (sorted by name), each only where
    // AddPayload sets it; the writer's own test holds the two to the same text.
    const bool big = n.style == 1 || n.style == 2 || n.style == 3;
    const bool hasActions = !n.applock && n.actions.is_array() && !n.actions.empty();
    std::string out;
    out.reserve(n.sbnKey.size() + n.title.size() + n.text.size() + n.appName.size() + n.channel.size() + n.icon.size() +
                n.picture.size() + 200);
    const auto name = [&out](const char* member) {
        // A size of 1 means only '{' is written, so the first member, actions or else applock,
        // gets no comma.
        out += out.size() == 1 ? "\"" : ",\"";
        out += member;
        out += "\":";
    };
    const auto text = [&](const char* member, const std::string& value) {
        name(member);
        AppendJsonString(&out, value);
    };
    out += '{';
    if (hasActions) {
        name("actions");
        out += Compact(n.actions);
    }
    name("applock");
    out += n.applock ? "true" : "false";
    if (!n.applock && big) {
        text("bigContentTitle", n.title);
    }
    if (!n.applock && n.style == 1) {
        text("bigText", n.text);
    }
    text("bzType", "add");
    if (!n.applock) {
        text("channelId", n.channel);
        // Style 3 is left out here because its text goes under "texts", which sorts after "style".
        if (n.style != 1 && n.style != 3) {
            text("contentText", n.text);
        }
        if (!big) {
            text("contentTitle", n.title);
        }
        text("headerAppname", n.appName);
        if (n.clone) {
            name("isClonedProfice");
            out += "true";
        }
        if (!n.picture.empty()) {
            text("largeIcon", n.picture);
        }
    }
    text("sbnKey", n.sbnKey);
    if (!n.applock) {
        if (!n.icon.empty()) {
            text("smallIcon", n.icon);
        }
        name("style");
        out += std::to_string(n.style);
        if (n.style == 3) {
            text("texts", n.text);
        }
        name("when");
        out += std::to_string(n.when);
    }
    out += '}';
    return out;
}

// Keys go in as given, without ExpandKey; an empty list gives an empty array.
json RemovePayload(const std::vector<std::string>& keys) { return json{{"bzType", "remove"}, {"sbnKeys", keys}}; }

json RemoveAppPayload(const std::string& package, bool clone) {
    // isClone is written even when false, unlike isClonedProfice in an add.
    return json{{"bzType", "removePkg"}, {"pkgName", package}, {"isClone", clone}};
}

json VerifyCodePayload(const std::string& code) { return json{{"bzType", "verifyCode"}, {"verifyCode", code}}; }

json SwitchOffPayload() { return json{{"bzType", "switchOff"}}; }

}  // namespace phone
}  // namespace velmora
