/*
 * Turns packets into newline-ended JSON lines and back, cuts a received byte stream into such
 * lines, and reads single members out of what a peer sent. Incoming bytes go through Feed and Next
 * to Parse, whose packet ParseIdentity can turn into an Identity; IdentityPacket and Serialize go
 * the other way. Parse and ParseIdentity refuse what they cannot work with by returning nullopt
 * and writing *error, which must not be null. Lesser defects in a member become a fallback value
 * instead.
 */
#include "kdeconnect/packet.h"

#include <chrono>
#include <cstdint>

namespace kdeconnect {

namespace {

using nlohmann::json;

// Indent -1 keeps the value on one line, which the line framing needs, and the replace handler
// swaps bytes that are not UTF-8 for U+FFFD where dump would otherwise throw.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lenient: a missing or non-array member gives an empty list and elements that are not strings are
// skipped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> Strings(const json& object, const char* name) {
    std::vector<std::string> out;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_array()) {
        return out;
    }
    for (const json& v : *it) {
        if (v.is_string()) {
            out.push_back(v.get<std::string>());
        }
    }
    return out;
}

// A whole number as the peer wrote it, when it fits 64 bits; else fallback.
std::int64_t WholeNumber(const json& value, std::int64_t fallback) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // 2^63 would then turn negative. A fraction such as 1.5 is neither and gives the fallback.
    if (value.is_number_unsigned()) {
        const std::uint64_t u = value.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : fallback;
    }
    return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

// A member that must be a whole number in [low, high]; else fallback.
int BoundedMember(const json& object, const char* name, int low, int high, int missing, int fallback) {
    const auto it = object.find(name);
    if (it == object.end()) {
        return missing;
    }
    // low - 1 lies outside the range, so a value that is no whole number fails the same test as
    // one out of range. It is computed in 64 bits and cannot overflow. An absent member has been
    // answered with missing already.
    const std::int64_t v = WholeNumber(*it, std::int64_t{low} - 1);
    return v >= low && v <= high ? static_cast<int>(v) : fallback;
}

}  // namespace

// A body that is not an object is sent as {}. The port is written only along with a size, which
// matches how Parse reads the two.
std::string Serialize(const Packet& packet) {
    json out = {
        {"id", NowMs()}, {"type", packet.type}, {"body", packet.body.is_object() ? packet.body : json::object()}};
    if (packet.payloadSize) {
        out["payloadSize"] = *packet.payloadSize;
        out["payloadTransferInfo"] = json::object();
        if (packet.payloadPort) {
            out["payloadTransferInfo"]["port"] = *packet.payloadPort;
        }
    }
    return Dump(out) + "\n";
}

std::optional<Packet> Parse(const std::string& line, std::string* error) {
    // With exceptions off, a syntax error gives a discarded value, which is no object either, so
    // one test covers both.
    json value = json::parse(line, nullptr, false);
    if (!value.is_object()) {
        *error = "a line that is not a JSON object";
        return std::nullopt;
    }
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get<std::string>().empty()) {
        *error = "a packet without a type";
        return std::nullopt;
    }
    Packet packet;
    packet.type = type->get<std::string>();
    const auto body = value.find("body");
    if (body != value.end()) {
        if (!body->is_object()) {
            *error = "a " + packet.type + " packet whose body is not an object";
            return std::nullopt;
        }
        packet.body = std::move(*body);  // most of the packet: taken, not copied
    }
    const auto size = value.find("payloadSize");
    if (size != value.end() && !size->is_null()) {
        // -1 marks a size that is present but unusable, as distinct from no payload at all; a null
        // size counts as absent.
        packet.payloadSize = WholeNumber(*size, -1);
        const auto info = value.find("payloadTransferInfo");
        if (info != value.end() && info->is_object()) {
            const auto port = info->find("port");
            if (port != info->end()) {
                packet.payloadPort = WholeNumber(*port, -1);
            }
        }
    }
    return packet;
}

void LineReader::Feed(const char* data, std::size_t size) {
    if (!failed_) {
        buffer_.Append(data, size);
    }
}

// Gives one line per call, so call it until it returns nullopt. That means either that more bytes
// are needed or that the reader has failed, and after a failure Feed drops what it is given.
std::optional<std::string> LineReader::Next() {
    while (!failed_) {
        const std::size_t end = buffer_.View().find('\n');
        if (end == std::string_view::npos) {
            // A line still without its newline may wait until more than maxLine_ is pending; then
            // the reader fails for good, so a peer that sends no newline cannot make it collect
            // without end.
            failed_ = Pending() > maxLine_;
            return std::nullopt;
        }
        if (end > maxLine_) {
            failed_ = true;
            return std::nullopt;
        }
        std::string line = buffer_.Take(end);
        buffer_.Skip(1);
        // Lines ended by "\r\n" are taken as well. A line left empty is skipped and the loop looks
        // for the next one.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            return line;
        }
    }
    return std::nullopt;
}

Packet IdentityPacket(const Identity& identity) {
    Packet packet;
    packet.type = kIdentity;
    packet.body = {{"deviceId", identity.deviceId},
                   {"deviceName", identity.deviceName},
                   {"deviceType", identity.deviceType},
                   {"protocolVersion", identity.protocolVersion},
                   {"tcpPort", identity.tcpPort},
                   {"incomingCapabilities", identity.incoming},
                   {"outgoingCapabilities", identity.outgoing}};
    return packet;
}

std::optional<Identity> ParseIdentity(const Packet& packet, std::string* error) {
    if (packet.type != kIdentity) {
        *error = "a " + packet.type + " packet where an identity was due";
        return std::nullopt;
    }
    Identity identity;
    identity.deviceId = TextMember(packet.body, "deviceId");
    if (!ValidDeviceId(identity.deviceId)) {
        *error = "an identity with an invalid device id";
        return std::nullopt;
    }
    identity.deviceName = TextMember(packet.body, "deviceName");
    identity.deviceType = TextMember(packet.body, "deviceType");
    identity.protocolVersion = BoundedMember(packet.body, "protocolVersion", 0, 1000, 0, 0);
    // An absent port means the default one, but a port that is present and unusable gives 0: 70000
    // is over 65535 and ends as 0.
    identity.tcpPort = BoundedMember(packet.body, "tcpPort", 1, 65535, kDefaultPort, 0);
    identity.incoming = Strings(packet.body, "incomingCapabilities");
    identity.outgoing = Strings(packet.body, "outgoingCapabilities");
    return identity;
}

bool ValidDeviceId(const std::string& id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (const char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// From version 8 the rule is tighter: 32 to 38 characters and no '-'. A UUID written with dashes
// (36 characters) passes for version 7 and fails for 8.
bool ValidDeviceIdFor(const std::string& id, int version) {
    if (version < 8) {
        return ValidDeviceId(id);
    }
    if (id.size() < 32 || id.size() > 38) {
        return false;
    }
    for (const char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string TextMember(const json& object, const char* name, const std::string& fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(name);
    if (it == object.end()) {
        return fallback;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // A number is taken as its JSON text, so 5 reads as "5"; booleans, null, arrays and objects
    // give the fallback.
    if (it->is_number()) {
        return Dump(*it);
    }
    return fallback;
}

bool BoolMember(const json& object, const char* name, bool fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(name);
    // Only a real JSON boolean counts: 1 or "true" gives the fallback.
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace kdeconnect
