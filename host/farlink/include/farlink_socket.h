// The SDK stand-in's transport to phone simulator processes (velmora-phone), for a live host.
//
// The host listens on a Unix socket, PhoneSocketPath(dir), inside a folder that must belong
// to the user and be closed to everyone else (mode 0700), so no other account can act as a
// phone. Both directions carry frames: a 4-byte little-endian length, then that many bytes
// (at most kMaxFrameBytes).
//
// - A connection may open with {"hello":{"nodeId":N,"deviceName":D}}, which binds it to
//   node N (a phone that only listens must say who it is). Without a hello, a connection
//   is bound to the "nodeId" of the last envelope it sent.
// - Every other frame from a phone is delivered to the plug-in exactly as the SDK delivers
//   a message (DeliverAsync: an SDK thread, the registered message callback), whatever it
//   holds: judging a malformed message is the plug-in's job.
// - Every message the plug-in hands to Handoff_SendMsg that no transport ranked above this
//   one takes (farlink_transport.h) goes to each connection bound to the node its
//   envelope's "nodeId" names; with none, it is dropped with a line, since another phone
//   must not see it.
// - A length over kMaxFrameBytes closes that connection, and a connection that ends in
//   the middle of a frame loses that partial frame; both with a problem line. An empty
//   frame is skipped with a line. The host goes on serving the other phones.
// - Sends never wait for a phone: each connection has its own queue (at most
//   kMaxQueuedBytes), written as the phone takes it. A phone whose queue would pass that, or
//   that takes nothing of it for 5 s (stallTimeout), is cut off with a problem line; the
//   others go on.
// - Inbound, a phone is read no faster than the plug-in takes its messages: while more than
//   kMaxDeliveryBacklog bytes wait for delivery, a phone that sends is not read from.
// - At most kMaxPhones connections at once; more are refused with a problem line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/farlink_sdk.h"
#include "hostcommon/sockets.h"

namespace farlink {

constexpr std::size_t kMaxFrameBytes = 16u * 1024u * 1024u;
// What one phone may have waiting to be taken: two of the largest frames.
constexpr std::size_t kMaxQueuedBytes = 2 * (kMaxFrameBytes + hostcommon::kFrameHeaderBytes);
constexpr std::size_t kMaxPhones = 64;
// What phones' messages may wait for the plug-in before the socket stops reading from a
// phone that sends more (it reads again once half of it is delivered). The backlog stays
// under this plus, per phone, one frame and one read chunk already taken in. Small: what
// waits here is the host's memory, while what a paused phone has not sent yet waits in its
// socket (flow control) or on the phone; half of it still keeps the plug-in busy for many
// messages while the socket thread wakes to read on.
constexpr std::size_t kMaxDeliveryBacklog = 1u * 1024u * 1024u;

// ---- the folder -------------------------------------------------------------------------
// The folder to use when none is given: $VELMORA_PHONE_DIR, else
// $XDG_RUNTIME_DIR/velmora-phone, else /tmp/velmora-phone-<uid>.
FARLINK_API std::string DefaultPhoneDir();
// The socket inside the folder.
FARLINK_API std::string PhoneSocketPath(const std::string& dir);
// Makes the folder (mode 0700) when missing, then checks that it is a real folder (not a
// link), owned by this user, with no group or other permission bits. False with a reason.
FARLINK_API bool PreparePhoneDir(const std::string& dir, std::string* error);

// ---- frames -----------------------------------------------------------------------------
// The 4-byte little-endian length followed by the text.
FARLINK_API std::string EncodeFrame(const std::string& text);

// Cuts frames out of a byte stream (hostcommon::FrameReader) with the phone socket's
// bound: a length over kMaxFrameBytes is an error.
class FrameReader : public hostcommon::FrameReader {
public:
    FrameReader() : hostcommon::FrameReader(kMaxFrameBytes) {}
};

// ---- the host's side --------------------------------------------------------------------
struct PhoneSocketOptions {
    std::string dir;  // empty: DefaultPhoneDir()
    // Status lines ("phone node-1 (Phone-1) connected") and problem lines (a refused
    // frame, a dropped message), called on the transport's thread or a sending thread,
    // one at a time. Empty: stderr.
    std::function<void(bool problem, const std::string& line)> onEvent;
    // What a phone's own text (its node id, its device name) becomes in those lines, so a
    // host that hides secrets in its log can hide them here too. Empty: the text as it is.
    std::function<std::string(const std::string& phoneText)> sanitize;
    // A phone that takes nothing of what waits for it for this long is cut off.
    std::chrono::milliseconds stallTimeout{5000};
};

// Prepares the folder, listens on its socket and routes messages both ways (it adds itself
// to the SDK's transports, last in rank). A socket file left by a host that is gone is replaced; one
// that a running host still answers is refused. False with a reason.
FARLINK_API bool StartPhoneSocket(const PhoneSocketOptions& options, std::string* error);
// Closes every phone connection and the socket, removes the socket file and takes itself off
// the SDK's transports.
// Safe to call when not started.
FARLINK_API void StopPhoneSocket();
// The path listened on; empty when not started.
FARLINK_API std::string PhoneSocketListenPath();

struct ConnectedPhone {
    std::string nodeId;
    std::string deviceName;
};
// Connections bound to a node (by hello or by what they sent), in connection order.
FARLINK_API std::vector<ConnectedPhone> ConnectedPhones();
// Waits (real time) until at least n connections are bound to a node.
FARLINK_API bool WaitForPhones(std::size_t n, std::chrono::milliseconds timeout);

}  // namespace farlink
