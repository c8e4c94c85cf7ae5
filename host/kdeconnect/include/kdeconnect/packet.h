// KDE Connect packets: one JSON object per line, {"id":..., "type":..., "body":{...}}, plus
// "payloadSize" and "payloadTransferInfo" when a file goes with it; and the identity
// packet a device introduces itself with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostcommon/byte_buffer.h"

namespace kdeconnect {

// The newest protocol we speak; with a peer that announces an older one, that one is spoken.
constexpr int kProtocolVersion = 8;
constexpr int kDefaultPort = 1716;
// Payloads are offered on a port of this range; anything else is refused.
constexpr int kPayloadPortLow = 1739;
constexpr int kPayloadPortHigh = 1764;
// Bounds on what a peer may make us hold.
constexpr std::size_t kMaxLineBytes = 1024u * 1024u;
constexpr std::int64_t kMaxPayloadBytes = 8 * 1024 * 1024;

constexpr const char* kIdentity = "kdeconnect.identity";
constexpr const char* kPair = "kdeconnect.pair";
constexpr const char* kNotification = "kdeconnect.notification";
constexpr const char* kNotificationRequest = "kdeconnect.notification.request";
constexpr const char* kNotificationReply = "kdeconnect.notification.reply";
constexpr const char* kNotificationAction = "kdeconnect.notification.action";

struct Packet {
    std::string type;
    nlohmann::json body = nlohmann::json::object();
    // Set when a payload goes with the packet: its size and the port it is offered on, as
    // the peer wrote them (never narrowed: the reader range-checks both).
    std::optional<std::int64_t> payloadSize;
    std::optional<std::int64_t> payloadPort;
};

// The packet as one line, "\n" included; its id is the current time in milliseconds.
std::string Serialize(const Packet& packet);
// One line (without its "\n") to a packet; nullopt with a reason when it is not one.
// A payload size or port that is not a whole number, or is one past the 64-bit range, is
// reported as -1.
std::optional<Packet> Parse(const std::string& line, std::string* error);

// Cuts lines out of a byte stream, holding at most kMaxLineBytes of an unfinished line.
class LineReader {
public:
    explicit LineReader(std::size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}
    void Feed(const char* data, std::size_t size);
    // The next whole line without its "\n"; empty lines are skipped.
    std::optional<std::string> Next();
    // True once a line grew past the bound; nothing more comes out then.
    bool Failed() const { return failed_; }
    std::size_t Pending() const { return buffer_.Size(); }

private:
    std::size_t maxLine_;
    hostcommon::ByteBuffer buffer_;
    bool failed_ = false;
};

struct Identity {
    std::string deviceId;
    std::string deviceName;
    std::string deviceType;  // "desktop", "phone", ...
    int protocolVersion = 7;  // as read: 0 when missing or not a whole number 0-1000
    int tcpPort = kDefaultPort;              // 0 when not a port number 1-65535
    std::vector<std::string> incoming;  // packet types it takes
    std::vector<std::string> outgoing;  // packet types it sends
};

Packet IdentityPacket(const Identity& identity);
// The identity a kdeconnect.identity packet holds; nullopt with a reason when it is not
// one or its device id is not valid. Numbers are range-checked before they are narrowed.
std::optional<Identity> ParseIdentity(const Packet& packet, std::string* error);

// A device id we accept: 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'. It names a
// node, a log line and an entry of the pinned devices, so nothing else may be in it.
bool ValidDeviceId(const std::string& id);
// From protocol 8 a device id is 32 to 38 characters of A-Z, a-z, 0-9 and '_'.
bool ValidDeviceIdFor(const std::string& id, int version);

// A member of an object as text: strings as they are, numbers written out, else fallback.
std::string TextMember(const nlohmann::json& object, const char* name, const std::string& fallback = "");
bool BoolMember(const nlohmann::json& object, const char* name, bool fallback = false);

}  // namespace kdeconnect
