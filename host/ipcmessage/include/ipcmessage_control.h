// The host's side of the stand-in IPC library: a record of every message posted in this
// process, waits for delivery, and the socket transport to clients in other processes.
// Every function is safe on any thread.
//
// Cross-process use: the host process calls StartBrokerListener(); another process calls
// ConnectToBroker() with the same directory, after which its clients are reachable from
// the host's clients by id and the other way round (clients in two connected processes
// reach each other through the host). The directory is created 0700 and must be owned by
// this user with no group or other access; the socket in it is "broker.sock". Only
// processes of this user may connect, and each may send only as a client id it joined.
// Malformed or oversized frames are rejected with an error line on stderr. At most
// 256 other processes are served at once; more are refused with an error line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostapi/ipc_message.h"

namespace hostsim {
namespace ipc {

// Largest payload a message may carry, in this process and on the socket.
constexpr std::size_t kMaxPayloadBytes = 16u * 1024u * 1024u;

// One PostIPCMessage call made in this process.
struct PostedMessage {
    std::uint64_t atMs = 0;  // the time source's reading (0 without one)
    std::int32_t targetId = -1;
    std::int32_t sourceId = -1;
    std::int32_t messageId = -1;
    std::int32_t messageParam = -1;
    std::vector<std::uint8_t> bytes;  // the payload as posted
    bool accepted = false;            // what PostIPCMessage answered
};

// Every post made in this process, oldest first, including refused ones.
IPCMESSAGE_API std::vector<PostedMessage> PostedMessages();
IPCMESSAGE_API void ClearPostedMessages();
// Where posts read their time, e.g. the stand-in clock's NowMs; empty gives 0.
IPCMESSAGE_API void SetTimeSource(std::function<std::uint64_t()> nowMs);

// Waits (real time, at most timeout) until every message queued so far for that client of
// this process has been handed to its callback and the callback has returned. False on
// time-out, for an id without a client here, or when called on that client's own
// delivery thread (which would wait for itself).
IPCMESSAGE_API bool WaitUntilDelivered(int clientId, std::chrono::milliseconds timeout);
// The same for every client of this process.
IPCMESSAGE_API bool WaitUntilAllDelivered(std::chrono::milliseconds timeout);

// True when a post to that id from this process would be routed: a client here, or one in
// a connected process.
IPCMESSAGE_API bool IsClientReachable(int clientId);
// Waits (real time, at most timeout) until IsClientReachable(clientId).
IPCMESSAGE_API bool WaitForClient(int clientId, std::chrono::milliseconds timeout);
// Waits (real time, at most timeout) until !IsClientReachable(clientId).
IPCMESSAGE_API bool WaitForClientGone(int clientId, std::chrono::milliseconds timeout);

// The socket directory used when none is given: $VELMORA_IPC_DIR, else
// $XDG_RUNTIME_DIR/velmora-ipc, else /tmp/velmora-ipc-<uid>.
IPCMESSAGE_API std::string DefaultSocketDirectory();

// Host process: listens on <directory>/broker.sock (empty = the default directory).
// False, with an error line, when the directory is unsafe or the socket cannot be made.
IPCMESSAGE_API bool StartBrokerListener(const std::string& directory = std::string());
// Closes the listener and every connection, and waits for their threads.
IPCMESSAGE_API void StopBrokerListener();

// Another process: connects to the host's broker. False, with an error line, on failure.
IPCMESSAGE_API bool ConnectToBroker(const std::string& directory = std::string());
// Leaves the broker and waits for the connection's thread.
IPCMESSAGE_API void DisconnectFromBroker();
// True while this process is connected to a broker.
IPCMESSAGE_API bool IsConnectedToBroker();

// How long a connection may take nothing of what waits for it before it is closed (5 s by
// default); applies to every connection from now on. Writes never wait for a peer: each
// connection has its own queue, and one whose queue would pass two of the largest frames
// is closed as well, with a WARN line.
IPCMESSAGE_API void SetSocketSendTimeout(std::chrono::milliseconds timeout);

// Frames received on any socket and rejected as malformed or oversized.
IPCMESSAGE_API std::uint64_t RejectedFrameCount();

}  // namespace ipc
}  // namespace hostsim
