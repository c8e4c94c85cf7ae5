// The phone simulator's sub-commands: the arguments of one sub-command in, the payload a
// phone sends for it out (the "dataContent" of its envelope).
#pragma once

#include <string>
#include <vector>

#include "velmora_phone/wire.h"

namespace velmora {
namespace phone {

struct Built {
    bool ok = false;
    std::string error;    // !ok: what is wrong with the arguments
    std::string payload;  // the payload text
    std::string summary;  // a short description for the "sent ..." line (never a code)
};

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
