// The phone simulator's sub-commands: the arguments of one sub-command in, the payload a
// phone sends for it out (the "dataContent" of its envelope).
#pragma once

#include <string>
#include <vector>

namespace velmora {
namespace phone {

// The package a notification belongs to when none is given.
constexpr const char* kDefaultPackage = "com.example.app";

struct Built {
    bool ok = false;
    std::string error;    // !ok: what is wrong with the arguments
    std::string payload;  // the payload text
    std::string summary;  // a short description for the "sent ..." line (never a code)
};

// A key without '|' stands for a notification of the package: 0|PACKAGE|KEY|null|10086.
std::string ExpandKey(const std::string& key, const std::string& package = kDefaultPackage);
// The envelope a phone sends for this payload.
std::string Envelope(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName);
// Base64 as a phone writes icons: a line feed after every 76 characters, and every "/"
// escaped as "\/" in the text itself.
std::string PhoneBase64(const std::string& bytes);
// args[0] is the sub-command (notify, remove, remove-app, code, switch-off, send), the rest
// its arguments. Files named by --icon, --picture and send are read here.
Built BuildPayload(const std::vector<std::string>& args);
// The "dataContent" text of a host message; empty when it has none.
std::string BodyOf(const std::string& envelopeText);
// One line for `listen`: the message as one compact JSON text ({"raw": TEXT} when it is
// not JSON).
std::string ListenLine(const std::string& message);
const char* HelpText();

}  // namespace phone
}  // namespace velmora
