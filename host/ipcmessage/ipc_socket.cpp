// The socket transport: a listener in the host process, one connection per other process,
// length-prefixed frames (ipc_frame.h), served by the loops of hostcommon/sockets.h. Only
// processes of this user get in: the socket lives in a 0700 directory of this user, each
// peer's credentials are checked, and a process may send only as a client id it has joined.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc_broker.h"
#include "ipcmessage_control.h"

namespace ipcmessage {
namespace {

// The code runs two socket loops for the broker. The listening side serves other processes, and
// the upstream side is this process's own link to a host. Both feed the same handlers, and an
// upstream flag picks the rules: a listening peer's JOIN and LEAVE frames change the routing table
// and are broadcast, while the host's only update the set of ids known upstream. The tables are
// guarded by mutex_. Starting and stopping a side is serialised by that side's own mutex, which is
// taken before mutex_, and the loops are stopped with mutex_ released because their callbacks take
// it.
constexpr const char* kSocketName = "broker.sock";

// Connect runs this as well as StartListener, so a client also gives up on a folder that fails the
// check before it touches the socket inside.
bool EnsurePrivateDirectory(const std::string& path) {
    std::string why;
    if (!hostcommon::PreparePrivateDir(path, "the socket folder", &why)) {
        ErrorLine("%s", why.c_str());
        return false;
    }
    return true;
}

// The broker's socket in its private folder, opened for role; -1 (with the reason logged)
// when the folder or the socket is not right.
int OpenBrokerSocket(const std::string& directory, hostcommon::UnixSocketRole role, std::string* path) {
    if (!EnsurePrivateDirectory(directory)) {
        return -1;
    }
    *path = directory + "/" + kSocketName;
    std::string why;
    const int fd = hostcommon::OpenUnixSocket(*path, role, &why);
    if (fd < 0) {
        ErrorLine("%s", why.c_str());
    }
    return fd;
}

std::string Resolve(const std::string& directory) {
    return directory.empty() ? hostsim::ipc::DefaultSocketDirectory() : directory;
}

}  // namespace

// In milliseconds. Atomic because the setter may run while a loop's callback reads it for a
// warning.
std::atomic<long> g_sendTimeoutMs{5000};

namespace {

hostcommon::LoopLimits Limits() {
    hostcommon::LoopLimits limits;
    limits.maxFrameBody = MaxFrameBody();
    // Two of the largest frames may wait for one process; the one after cuts it off.
    limits.maxQueuedBytes = 2 * (hostcommon::kFrameHeaderBytes + MaxFrameBody());
    limits.maxPeers = kMaxPeerProcesses;
    // A snapshot: later changes reach a loop through SetStallTimeout, not through this value.
    limits.stallTimeout = std::chrono::milliseconds(g_sendTimeoutMs.load());
    return limits;
}

}  // namespace

Broker::Broker()
    : listenLoop_(listenSide_, Limits(), "the IPC listener"),
      upstreamLoop_(upstreamSide_, Limits(), "the IPC connection") {}

void Broker::Side::OnRefused(const std::string& why) {
    // The match is on the loop's exact wording; any other text falls through to the general line.
    if (why == "another user") {
        ErrorLine("connection from another user refused");
    } else {
        ErrorLine("connection refused: %s", why.c_str());
    }
}

// The returned shared_ptr keeps the Connection usable after the lock is released, even if Closed
// drops it from the table meanwhile. Upstream, the peer id must match too, so an event of an
// earlier connection yields null.
std::shared_ptr<Connection> Broker::Find(hostcommon::PeerId peer, bool upstream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (upstream) {
        return upstream_ && upstream_->peer() == peer ? upstream_ : nullptr;
    }
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : it->second;
}

void Broker::Opened(hostcommon::PeerId peer, bool upstream) {
    if (upstream) {
        return;  // Connect made its Connection before the loop could read from it
    }
    auto conn = std::make_shared<Connection>(listenLoop_, peer);
    std::lock_guard<std::mutex> lock(mutex_);
    // StopListener clears listening_ before it stops the loop, so a peer accepted in between is
    // shut here and never enters peers_.
    if (!listening_) {
        conn->Shutdown();
        return;
    }
    // Registering and reading the tables happen under one lock, so no id can be added to remote_
    // between the two steps.
    peers_.emplace(peer, conn);
    // The newcomer learns every id reachable now before anything it sent is read.
    for (const auto& entry : local_) conn->Send(EncodeJoin(entry.first));
    for (const auto& entry : remote_) conn->Send(EncodeJoin(entry.first));
}

// The result tells the loop what to do with the connection: true keeps it, false ends it.
bool Broker::Received(hostcommon::PeerId peer, bool upstream, const std::string& body) {
    if (body.empty()) {
        // The stream cannot be trusted past a bad length: drop the connection.
        ErrorLine("frame of 0 bytes rejected; connection closed");
        ++rejectedFrames_;
        return false;
    }
    std::shared_ptr<Connection> conn = Find(peer, upstream);
    if (!conn) {
        return false;  // not (or no longer) one of the broker's
    }
    Frame frame;
    std::string error;
    if (!DecodeBody(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &frame, &error)) {
        ErrorLine("malformed frame rejected: %s", error.c_str());
        ++rejectedFrames_;
        // The length prefix was good, so the next frame still starts at a known place; only this
        // body is lost and the connection stays.
        return true;
    }
    HandleFrameFromPeer(conn, upstream, frame);
    return true;
}

void Broker::Closed(hostcommon::PeerId peer, bool upstream, const hostcommon::CloseInfo& info) {
    switch (info.reason) {
        case hostcommon::CloseReason::TooLong:
            ErrorLine("frame of %zu bytes rejected; connection closed", info.announced);
            ++rejectedFrames_;
            break;
        case hostcommon::CloseReason::QueueFull:
            WarnLine("a process has not taken what was sent to it (%zu bytes, at most %zu); connection closed",
                     info.queued, 2 * (hostcommon::kFrameHeaderBytes + MaxFrameBody()));
            break;
        case hostcommon::CloseReason::Stalled:
            WarnLine("peer has not read for %ld ms (%zu bytes waiting); connection closed", g_sendTimeoutMs.load(),
                     info.queued);
            break;
        // Other reasons, such as an ordinary hang-up, are not logged.
        default:
            break;
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (upstream) {
            // upstream_ stays set and is only marked done below; the next Connect or Disconnect
            // clears it. A listening peer, by contrast, leaves its table at once.
            if (upstream_ && upstream_->peer() == peer) conn = upstream_;
        } else if (auto it = peers_.find(peer); it != peers_.end()) {
            conn = it->second;
            peers_.erase(it);
        }
    }
    // Disconnect has already detached the upstream connection and cleared its ids, so nothing is
    // left to undo.
    if (!conn) return;
    conn->done = true;  // before the waiters on changed_ are woken
    ConnectionClosed(conn, upstream);
}

void Broker::HandleFrameFromPeer(const std::shared_ptr<Connection>& conn, bool upstream, Frame& frame) {
    if (frame.kind == FrameKind::Post) {
        // The sender check is skipped for the host, which relays messages whose senders live in
        // other processes.
        if (!upstream) {
            // A process speaks only for the clients it announced.
            bool own;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                own = conn->ids.count(frame.message.sourceId) != 0;
            }
            if (!own) {
                ErrorLine("message %d claims sender %d, which that process has not joined; rejected",
                          frame.message.messageId, frame.message.sourceId);
                ++rejectedFrames_;
                return;
            }
        }
        if (upstream) {
            // From the host: for a client of this process, or for nobody.
            std::shared_ptr<Mailbox> box = FindLocal(frame.message.targetId);
            // Only local mailboxes are tried, so a message from the host is never routed back out.
            // Enqueue answers false when the client is going away, which counts as unknown here.
            if (!box || !box->Enqueue(std::move(frame.message))) {
                // Still readable after the move: moving a Message empties its payload but leaves
                // the integers as they were.
                ErrorLine("message %d for unknown client %d dropped", frame.message.messageId, frame.message.targetId);
            }
        } else if (!Post(std::move(frame.message))) {
            ErrorLine("message %d for unknown client %d dropped", frame.message.messageId, frame.message.targetId);
        }
        return;
    }
    const bool join = frame.kind == FrameKind::Join;
    if (upstream) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (join) {
                upstreamIds_.insert(frame.clientId);
            } else {
                upstreamIds_.erase(frame.clientId);
            }
        }
        changed_.notify_all();
        return;
    }
    // Set only when the tables really change, so a repeated JOIN or a stale LEAVE is not announced
    // again.
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (join) {
            // Say process A joins id 7: the entry is new and is announced. A second JOIN from A
            // changes nothing. If B then joins 7, the route moves to B and A loses the id, so A's
            // later posts as 7 are rejected and its LEAVE for 7 is ignored.
            auto inserted = remote_.emplace(frame.clientId, conn);
            if (!inserted.second && inserted.first->second != conn) {
                ErrorLine("client id %d joined from a second process; the newer one receives its messages",
                          frame.clientId);
                inserted.first->second->ids.erase(frame.clientId);
                inserted.first->second = conn;
            }
            changed = conn->ids.insert(frame.clientId).second;
        } else {
            auto it = remote_.find(frame.clientId);
            // Only the connection that holds the id now may remove it; otherwise a late LEAVE from
            // the former holder would cut off the new one.
            if (it != remote_.end() && it->second == conn) {
                remote_.erase(it);
                conn->ids.erase(frame.clientId);
                changed = true;
            }
        }
    }
    if (!changed) return;
    changed_.notify_all();
    Broadcast(join ? EncodeJoin(frame.clientId) : EncodeLeave(frame.clientId), conn.get());
}

void Broker::ConnectionClosed(const std::shared_ptr<Connection>& conn, bool upstream) {
    std::vector<int> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (upstream) {
            // If a newer connection has taken over, the ids belong to it and must stay.
            if (upstream_ == conn) upstreamIds_.clear();
        } else {
            for (int id : conn->ids) {
                auto it = remote_.find(id);
                // An id that another process has taken over stays routed there and is not reported
                // as gone.
                if (it != remote_.end() && it->second == conn) {
                    remote_.erase(it);
                    gone.push_back(id);
                }
            }
            conn->ids.clear();
        }
    }
    changed_.notify_all();
    // Announced after the lock is released, from the list gathered under it.
    for (int id : gone) Broadcast(EncodeLeave(id), conn.get());
}

bool Broker::StartListener(const std::string& directory) {
    std::lock_guard<std::mutex> serial(listenerMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listening_) {
            ErrorLine("the broker already listens on %s", socketPath_.c_str());
            return false;
        }
    }
    // A socket left by an earlier host in our own private directory is replaced.
    std::string path;
    const int fd = OpenBrokerSocket(Resolve(directory), hostcommon::UnixSocketRole::Listen, &path);
    if (fd < 0) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening_ = true;
        socketPath_ = path;
    }
    std::string why;
    if (!listenLoop_.Start(fd, &why)) {  // the loop owns fd from here, and closed it on failure
        ErrorLine("%s; not listening on %s", why.c_str(), path.c_str());
        unlink(path.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        listening_ = false;
        socketPath_.clear();
        return false;
    }
    return true;
}

void Broker::StopListener() {
    std::lock_guard<std::mutex> serial(listenerMutex_);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!listening_) return;
        listening_ = false;
        path = socketPath_;
        socketPath_.clear();
    }
    // Called without mutex_, since Closed takes that mutex for the connections being ended.
    listenLoop_.Stop();  // closes the listener and every connection, each told as gone
    // listenerMutex_ is still held, so a new StartListener cannot have bound this path yet and
    // lose its socket here.
    unlink(path.c_str());
}

bool Broker::Connect(const std::string& directory) {
    std::lock_guard<std::mutex> serial(upstreamMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (upstream_ && !upstream_->done) {
            ErrorLine("already connected to a broker");
            return false;
        }
        upstream_.reset();  // a connection the host closed
    }
    upstreamLoop_.Stop();  // its loop, if it ran
    std::string path;
    const int fd = OpenBrokerSocket(Resolve(directory), hostcommon::UnixSocketRole::Connect, &path);
    if (fd < 0) return false;
    if (!hostcommon::PeerIsThisUser(fd)) {
        ErrorLine("the broker at %s belongs to another user", path.c_str());
        close(fd);
        return false;
    }
    std::string why;
    if (!upstreamLoop_.Start(-1, &why)) {
        ErrorLine("%s; not connected to %s", why.c_str(), path.c_str());
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Adopted under the lock: what the host sends is read only once upstream_ is set.
    const hostcommon::PeerId peer = upstreamLoop_.Adopt(fd);
    upstream_ = std::make_shared<Connection>(upstreamLoop_, peer);
    upstreamIds_.clear();
    // Queued under the lock so that a client joining now is announced after these.
    for (const auto& entry : local_) upstream_->Send(EncodeJoin(entry.first));
    return true;
}

void Broker::Disconnect() {
    std::lock_guard<std::mutex> serial(upstreamMutex_);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once upstream_ is empty, Find returns null for frames still arriving, and Closed has
        // nothing to clean up.
        conn.swap(upstream_);
        upstreamIds_.clear();
    }
    changed_.notify_all();
    if (conn) conn->done = true;
    upstreamLoop_.Stop();
}

bool Broker::IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer alone is not enough: it outlives a connection the host closed, with done set.
    return upstream_ && !upstream_->done;
}

}  // namespace ipcmessage

namespace hostsim {
namespace ipc {

void SetSocketSendTimeout(std::chrono::milliseconds timeout) {
    // Zero and negative timeouts become 1 ms. The value is stored before Get() is called, so a
    // broker built by that call already starts with it.
    ipcmessage::g_sendTimeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
    ipcmessage::Broker::Get().SetStallTimeout(std::chrono::milliseconds(ipcmessage::g_sendTimeoutMs.load()));
}

// Host and clients must arrive at the same folder to meet, so they need the same environment. A
// variable set to an empty string counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the result
// is /run/user/1000/velmora-ipc; with neither variable, user 1000 gets /tmp/velmora-ipc-1000.
std::string DefaultSocketDirectory() {
    if (const char* dir = std::getenv("VELMORA_IPC_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string(runtime) + "/velmora-ipc";
    }
    return "/tmp/velmora-ipc-" + std::to_string(geteuid());
}

}  // namespace ipc
}  // namespace hostsim
