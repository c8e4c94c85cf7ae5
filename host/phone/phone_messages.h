// The phone simulator's sub-commands: the arguments of one sub-command in, the payload a
// phone sends for it out (the "dataContent" of its envelope).
#pragma once

#include <string>
#include <vector>

#include "velmora_wire/wire.h"

namespace velmora {
namespace phone {

struct Built {
    bool ok = false;
    std::string error;    // !ok: what is wrong with the arguments
    std::string payload;  // the payload text
    std::string summary;  // a short description for the "sent ..." line (never a code)
    bool help = false;    // the command's --help: error holds its usage, for standard output
};

// args[0] is the sub-command (notify, remove, remove-app, code, switch-off, send), the rest
// its arguments. Files named by --icon, --picture and send are read here. A notify without
// --icon or --no-icon carries defaultIcon (image bytes) when that is not empty.
Built BuildPayload(const std::vector<std::string>& args, const std::string& defaultIcon = std::string());
// The PNG the simulator sends as the app icon when none is named.
const std::string& DefaultIcon();
// The "dataContent" text of a host message; empty when it has none.
std::string BodyOf(const std::string& envelopeText);
// One line for `listen`: the message as one compact JSON text ({"raw": TEXT} when it is
// not JSON).
std::string ListenLine(const std::string& message);
// The usage lines of every sub-command, and one sub-command's usage (empty for an
// unknown one).
std::string CommandsHelp();
std::string CommandUsage(const std::string& verb);

}  // namespace phone
}  // namespace velmora
