// The phone's wire messages, built and read in one place: the compact JSON text every
// message is written in, the envelope around a payload, notification keys, the payloads of
// each "bzType", the hello frame of a phone connection, and the reader of the envelope the
// plug-in sends. The SDK stand-in, the KDE Connect mapping, the phone simulator, the host
// program, the tests and the benchmarks all use it, so a change to what goes over the wire
// is made once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {
namespace phone {

// The node and device a message comes from when none is named.
constexpr const char* kDefaultNode = "node-1";
constexpr const char* kDefaultDevice = "Phone-1";
// The package a notification belongs to when none is given.
constexpr const char* kDefaultPackage = "com.example.app";

// One line, no spaces; bytes that are not UTF-8 become U+FFFD instead of throwing (a
// phone's raw text may carry any bytes).
std::string Compact(const nlohmann::json& value);
// Appends text as a JSON string, quotes included, exactly as Compact writes it: '"', '\\'
// and the C0 controls escaped (\b \f \n \r \t, else \u00xx), everything else as it is,
// bytes that are not UTF-8 replaced as Compact replaces them.
void AppendJsonString(std::string* out, std::string_view text);
// A payload as it goes into "dataContent": a string is taken as it is, anything else
// is written compact.
std::string PayloadText(const nlohmann::json& payload);

// A key without '|' stands for a notification of the package: 0|PACKAGE|KEY|null|10086.
// A key with '|' is taken as it is.
std::string ExpandKey(const std::string& key, const std::string& package = kDefaultPackage);
// The key of notification `id` of `package`: 0|PACKAGE|ID|null|10086.
std::string Key(const std::string& package, long long id);

// The envelope a phone sends around a payload text.
std::string Envelope(const std::string& payloadText, const std::string& nodeId = kDefaultNode,
                     const std::string& deviceName = kDefaultDevice);
// An envelope as read: the node it is for and the payload it carries.
struct Outbound {
    std::string nodeId;  // "nodeId" when it is a string, else empty
    std::string body;    // "dataContent" when it is a string, else empty
};
// Reads the envelope of a message the plug-in hands to the SDK, once, for every place that
// routes or shows it. Text that is not a JSON object (or lacks the members) gives empty
// members; never throws. With `envelope`, the parsed text is kept there too (null when it
// is not JSON), for a reader that shows all of it.
Outbound ReadOutbound(const std::string& text, nlohmann::json* envelope = nullptr);

// The first frame of a phone connection: {"hello":{"nodeId":N,"deviceName":D}}.
std::string Hello(const std::string& nodeId, const std::string& deviceName);

// Base64 as a phone writes icons: a line feed after every 76 characters, and every "/"
// escaped as "\/" in the text itself.
std::string PhoneBase64(const std::string& bytes);

// An "add". The style decides which members carry the title and the text (1: bigText,
// 2: contentText, 3: texts, each under bigContentTitle; else contentTitle/contentText).
struct Notification {
    std::string sbnKey;
    std::string title, text;
    std::string channel = "default";
    std::string appName;  // "headerAppname"
    std::string icon;     // "smallIcon", base64; none when empty
    std::string picture;  // "largeIcon", base64; none when empty
    long long style = 0;
    long long when = 0;      // ms since 1970
    bool applock = false;    // a locked app: nothing but the key leaves the phone
    bool clone = false;      // "isClonedProfice"
    nlohmann::json actions;  // an array of action objects; none when null or empty
};
nlohmann::json AddPayload(const Notification& n);
// Compact(AddPayload(n)), written directly: the same text without a JSON value between.
std::string AddPayloadText(const Notification& n);
nlohmann::json RemovePayload(const std::vector<std::string>& keys);
nlohmann::json RemoveAppPayload(const std::string& package, bool clone);
nlohmann::json VerifyCodePayload(const std::string& code);
nlohmann::json SwitchOffPayload();

}  // namespace phone
}  // namespace velmora
