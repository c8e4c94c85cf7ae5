// The SDK stand-in's transport to phone simulator processes (velmora-phone), for a live host.
//
// The host listens on a Unix socket, PhoneSocketPath(dir), inside a folder that must belong
// to the user and be closed to everyone else (mode 0700), so no other account can act as a
// phone. Each connection is one phone node. Both directions carry frames: a 4-byte
// big-endian length, then that many bytes of one whole JSON text (at most kMaxFrameBytes).
//
// - The phone's first frame says who it is: {"hello":{"nodeId":N,"deviceName":D}}.
// - Every later frame from a phone is delivered to the plug-in exactly as the SDK delivers a
//   message (DeliverAsync: the SDK thread, the registered message callback).
// - Every message the plug-in hands to Handoff_SendMsg goes to the phone whose node id its
//   envelope's "nodeId" names, or to every connected phone when no connected phone has it.
// - A malformed frame (too long, empty, not JSON, no hello first) gets an error line and
//   its connection is closed; the host goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/farlink_sdk.h"

namespace farlink {

constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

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
// The 4-byte big-endian length followed by the text.
FARLINK_API std::string EncodeFrame(const std::string& text);

// Cuts frames out of a byte stream. Feed bytes as they arrive, then take frames while
// Next() has one. A length over kMaxFrameBytes, or an empty frame, is an error; after an
// error the reader takes nothing more.
class FARLINK_API FrameReader {
public:
    void Feed(const char* data, std::size_t size);
    std::optional<std::string> Next();
    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }
    // Bytes held that do not yet make a whole frame.
    std::size_t Pending() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0;
    std::string error_;
};

// ---- the host's side --------------------------------------------------------------------
struct PhoneSocketOptions {
    std::string dir;  // empty: DefaultPhoneDir()
    // Status and error lines ("phone node-1 (Phone-1) connected", "... closed: ..."),
    // called on the transport's thread or a sending thread, one at a time. Empty: stderr.
    std::function<void(const std::string&)> onEvent;
};

// Prepares the folder, listens on its socket and routes messages both ways (it installs
// the SDK's transport listener). A socket file left by a host that is gone is replaced; one
// that a running host still answers is refused. False with a reason.
FARLINK_API bool StartPhoneSocket(const PhoneSocketOptions& options, std::string* error);
// Closes every phone connection and the socket, removes the socket file and the listener.
// Safe to call when not started.
FARLINK_API void StopPhoneSocket();
// The path listened on; empty when not started.
FARLINK_API std::string PhoneSocketListenPath();

struct ConnectedPhone {
    std::string nodeId;
    std::string deviceName;
};
// Phones that have said hello and are still connected, in connection order.
FARLINK_API std::vector<ConnectedPhone> ConnectedPhones();
// Waits (real time) until at least n phones are connected.
FARLINK_API bool WaitForPhones(std::size_t n, std::chrono::milliseconds timeout);

}  // namespace farlink
