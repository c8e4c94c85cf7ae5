// velmora-phone --kdeconnect HOST[:PORT]: the simulator as a KDE Connect phone.
#pragma once

#include <string>
#include <vector>

namespace velmora {
namespace phone {

// args: the program's arguments without its name. Answers the exit status.
int RunKdeConnectPhone(const std::vector<std::string>& args);

}  // namespace phone
}  // namespace velmora
