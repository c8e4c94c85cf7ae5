// The live host: the real clock, phones over the phone socket, the host's side on stdin.
#pragma once

#include <string>
#include <vector>

namespace velmora {
namespace host {

// velmora-host --live [--dir DIR] [--snapshots DIR]: loads and starts the plug-in, listens
// for phones, runs the commands read from stdin until "quit" or end of input, then stops
// and unloads the plug-in. Answers the exit status (0 clean, 1 could not run or unload
// cleanly, 2 bad arguments). args are the program's arguments without its name.
int RunLive(const std::vector<std::string>& args);

}  // namespace host
}  // namespace velmora
