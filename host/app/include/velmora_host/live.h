// The live host: the real clock (or a manual one for tests), phones over the phone socket,
// and the host's side (the user, the host's own IPC messages) through `velmora-host ctl`.
#pragma once

#include <string>
#include <vector>

#include "hostapi/ipc_message.h"

namespace velmora {
namespace host {

// The host control channel runs over the IPC broker in the live folder: ctl joins as a
// client of its own, posts one request to the live host's control client and waits for
// the reply. A request's payload is a JSON array of words (["click","Velmora_close_btn"]),
// a reply's {"ok":BOOL,"text":TEXT}.
constexpr int kControlClientId = 0x7E0000;
constexpr int kControlRequest = 0x7E0001;
constexpr int kControlReply = 0x7E0002;
// ctl picks its own id in [kCtlClientBase, kCtlClientBase + 0xFFFF].
constexpr int kCtlClientBase = 0x7F0000;

// One control message, a JSON text, from one client to another over the broker.
bool PostControlText(const IPCMessageClient& client, int from, int to, int messageId, const std::string& text);

// velmora-host --live DIR [--snapshots DIR] [--manual-clock] [--log-level LEVEL]: loads and
// starts the plug-in, listens for phones and for ctl in DIR, serves until a "quit" request,
// SIGINT or SIGTERM, then stops and unloads the plug-in. Answers the exit status (0 clean,
// 1 could not run or unload cleanly, 2 bad arguments). args are the program's arguments
// without its name.
int RunLive(const std::vector<std::string>& args);

// velmora-host ctl DIR COMMAND [ARGS...] (ctl.cpp): sends one request to the live host in
// DIR and prints its answer. 0 done, 1 the host refused it or is not there, 2 bad arguments.
int RunCtl(const std::vector<std::string>& args);

// The commands ctl knows and the live host's options, for --help.
const char* LiveCommandsHelp();
std::string LiveOptionsHelp();

}  // namespace host
}  // namespace velmora
