// What the stand-in's Unix-socket transports share: the private folder their socket lives
// in, the frame format (a 4-byte little-endian length, then that many bytes) and one
// poll loop per socket that serves every peer from a single thread.
//
// The loop never blocks on a peer: every write is non-blocking, and what a peer has not
// taken yet waits in that peer's own queue. A peer whose queue would pass its bound, or
// that takes nothing of it for the stall time, is cut off; the others are served at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hostcommon/byte_buffer.h"

namespace hostcommon {

// ---- the folder ---------------------------------------------------------------------------
// Makes the folder (mode 0700) when missing, then checks that it is a real folder (not a
// link), owned by this user, with no group or other permission bits, so no other account
// can reach a socket in it. noun names it in the reason ("the phone folder"). False with a
// reason.
bool PreparePrivateDir(const std::string& dir, const std::string& noun, std::string* error);

// True when the process at the other end of a connected Unix socket runs as this user.
bool PeerIsThisUser(int fd);

// ---- Unix sockets -------------------------------------------------------------------------
enum class UnixSocketRole {
    Listen,   // bound at the path and listening, the file mode 0600; a socket file already
              // there is replaced (the caller asks first whether one still answers, if it must)
    Connect,  // connected to the listener at the path
};
// A blocking stream socket (close-on-exec) at path, opened for role; -1 with a reason
// naming the path ("cannot connect to PATH: ...") when it cannot be.
int OpenUnixSocket(const std::string& path, UnixSocketRole role, std::string* error);

// ---- frames -------------------------------------------------------------------------------
constexpr std::size_t kFrameHeaderBytes = 4;

// The 4-byte little-endian length followed by the body.
std::string EncodeFrame(std::string_view body);
// Writes the length prefix for a body of n bytes at out[0..3].
void PutFrameLength(char* out, std::uint32_t n);
// For a blocking client: all of bytes on the connected socket fd, however many writes it
// takes (a peer that reads slowly fills the socket). False when the socket fails or closes.
bool SendAll(int fd, std::string_view bytes);

// Cuts frames out of a byte stream. Feed bytes as they arrive, then take frames while
// Next() has one (an empty frame comes out as an empty text). A length over the bound is
// an error; after an error the reader takes nothing more. Bound: it holds at most one
// incomplete frame (4 + maxBody bytes), 64 KiB already taken and what the last Feed gave
// (ByteBuffer).
class FrameReader {
public:
    explicit FrameReader(std::size_t maxBody) : maxBody_(maxBody) {}
    void Feed(const char* data, std::size_t size);
    std::optional<std::string> Next();
    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }
    // Bytes held that do not yet make a whole frame.
    std::size_t Pending() const { return buffer_.Size(); }
    // The length the next, incomplete frame announced; 0 when fewer than 4 bytes are held.
    std::size_t Announced() const;
    std::size_t MaxBody() const { return maxBody_; }

private:
    std::size_t maxBody_;
    ByteBuffer buffer_;
    std::string error_;
};

// ---- the loop -----------------------------------------------------------------------------
using PeerId = std::uint64_t;  // 0 is never a peer

enum class CloseReason {
    Ended,      // the peer closed its end (or the socket failed)
    TooLong,    // it announced a frame over the bound
    QueueFull,  // what it has not taken would pass its queue's bound
    Stalled,    // it took nothing of its queue for the stall time
    ByOwner,    // OnFrame answered false, or Close() was called
    Stopped,    // the loop stopped
};

struct CloseInfo {
    CloseReason reason = CloseReason::Ended;
    std::string detail;         // TooLong: the reader's reason ("a frame of N bytes (at most M)")
    std::size_t pending = 0;    // Ended, TooLong: bytes of an incomplete frame held
    std::size_t announced = 0;  // that frame's announced length (0 with fewer than 4 bytes)
    std::size_t queued = 0;     // bytes it had not taken (QueueFull: with the refused frame)
};

// What a transport does with its peers. Every call runs on the loop's thread, one at a
// time; the loop holds none of its locks meanwhile, so a handler may call Send or Close.
class LoopHandler {
public:
    virtual ~LoopHandler() = default;
    // A new peer, before anything it sent is read.
    virtual void OnOpen(PeerId /*peer*/) {}
    // One whole frame. False closes the peer (CloseReason::ByOwner) after this frame.
    virtual bool OnFrame(PeerId peer, std::string& body) = 0;
    // The peer is gone: Send to it fails from now on, and its socket closes once this returns.
    virtual void OnClose(PeerId peer, const CloseInfo& info) = 0;
    // A connection on the listening socket was refused (another user, too many peers).
    virtual void OnRefused(const std::string& /*why*/) {}
};

struct LoopLimits {
    std::size_t maxFrameBody = 16u * 1024u * 1024u;  // bodies over this close the peer
    // Bytes a peer may have waiting to be taken; at least one largest frame. The frame that
    // would pass it is refused and the peer cut off.
    std::size_t maxQueuedBytes = 2 * (16u * 1024u * 1024u + 64u);
    // Connections served at once; more are refused with OnRefused.
    std::size_t maxPeers = 256;
    // A peer with output waiting that takes none of it for this long is cut off.
    std::chrono::milliseconds stallTimeout{5000};
};

// One socket's loop: an optional listening socket and the connected peers, served by one
// thread that sleeps in poll() until a peer, the listener or a sender wakes it.
// Lock: mutex_ is a leaf (held while calling nothing outside the loop); callers may hold
// their own locks while calling Send, Adopt or Close.
class SocketLoop {
public:
    // name labels the thread ("the phone socket").
    SocketLoop(LoopHandler& handler, LoopLimits limits, std::string name);
    ~SocketLoop();
    SocketLoop(const SocketLoop&) = delete;
    SocketLoop& operator=(const SocketLoop&) = delete;

    // Starts the thread. listenFd (or -1) becomes the loop's: new connections on it are
    // accepted when their peer is this user. False with a reason when the thread cannot
    // start; the listening socket is then closed.
    bool Start(int listenFd, std::string* error);
    // Serves an already connected socket (it becomes the loop's); 0 when not running.
    // Any thread.
    PeerId Adopt(int fd);
    // Queues one whole frame (length prefix included) for the peer and wakes the loop. False
    // when the peer is gone, or when the frame would pass its queue's bound: the peer is
    // then cut off (OnClose with QueueFull). Any thread; frames to one peer keep their order.
    bool Send(PeerId peer, std::string frame);
    // Closes the peer soon (OnClose with ByOwner); what is queued is dropped. Any thread.
    void Close(PeerId peer);
    // Stops reading from the peer (what it sends waits in its socket, so it slows down)
    // until ResumeReading; its output still goes, and a hang-up still ends it (what it sent
    // before is then read). Once this returns, nothing more is read from it; a frame
    // already read goes on being handled. For an owner whose own queue is full. Any thread.
    void PauseReading(PeerId peer);
    // Reads from every paused peer again. Any thread.
    void ResumeReading();
    // The stall time from now on, for every peer (at least 1 ms). Any thread.
    void SetStallTimeout(std::chrono::milliseconds timeout);
    // Bytes the peer has not taken; 0 for a peer that is gone.
    std::size_t Queued(PeerId peer);
    // Ends the thread: each peer gets what its socket takes of its queue now (never waited
    // for), then OnClose with Stopped, and every socket is closed. Not from a handler. Safe
    // when not started and more than once.
    void Stop();

private:
    struct Peer;
    void Run();
    void WakeLocked();  // with mutex_ held
    void Flush(const std::shared_ptr<Peer>& peer);
    void Read(PeerId id, const std::shared_ptr<Peer>& peer, bool hungUp);
    void Accept();
    void Finish(PeerId id, CloseInfo info);

    LoopHandler& handler_;
    const LoopLimits limits_;
    const std::string name_;
    int listenFd_ = -1;  // the loop thread's once started
    std::thread thread_;

    std::mutex mutex_;  // guards everything below; a leaf
    int wakeFd_ = -1;   // an eventfd written by senders and Stop; fixed while running
    bool running_ = false;
    bool stopping_ = false;
    PeerId nextId_ = 1;
    std::chrono::milliseconds stall_;
    // Bound: limits_.maxPeers accepted ones, plus those adopted (one per outgoing connection).
    std::map<PeerId, std::shared_ptr<Peer>> peers_;
};

}  // namespace hostcommon
