// The broker: one per process. It maps client ids to the mailboxes of this process's
// clients and, with the socket transport, to connections to other processes.
//
// Lock order: listenerMutex_ or upstreamMutex_, then mutex_, then a loop's own lock (a
// leaf; join frames are queued under mutex_ so that they precede later announcements).
// Mailbox locks are leaves, taken only after mutex_ is released.
//
// Sockets: the listener and its connections are served by one loop thread (listenLoop_),
// the connection to the host's broker by another (upstreamLoop_). Neither ever waits for a
// peer: each connection has its own bounded queue (hostcommon::SocketLoop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostcommon/sockets.h"
#include "ipc_frame.h"
#include "ipc_message_internal.h"

namespace ipcmessage {

// One socket to another process, served by one of the broker's loops. Owned jointly
// (shared_ptr) by the broker's tables and by whoever is sending on it.
class Connection {
public:
    Connection(hostcommon::SocketLoop& loop, hostcommon::PeerId peer) : loop_(loop), peer_(peer) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues one whole frame; never waits for the peer. False once the connection is gone,
    // or when the frame would pass the peer's queue bound (it is then cut off).
    bool Send(std::string frame) { return loop_.Send(peer_, std::move(frame)); }
    // Closes it soon; the loop then tells the broker it is gone.
    void Shutdown() { loop_.Close(peer_); }
    hostcommon::PeerId peer() const { return peer_; }

    std::atomic<bool> done{false};  // the loop closed it
    std::set<int> ids;              // client ids reachable through it; guarded by Broker::mutex_

private:
    hostcommon::SocketLoop& loop_;  // Unowned: one of the broker's, which outlive it.
    const hostcommon::PeerId peer_;
};

class Broker {
public:
    // The process's broker; never destroyed (clients may outlive static destruction).
    static Broker& Get();

    // A client of this process joins or leaves. Leave only removes that very mailbox,
    // so a later client that took over the id keeps it.
    void Join(int clientId, const std::shared_ptr<Mailbox>& box);
    void Leave(int clientId, const std::shared_ptr<Mailbox>& box);

    // Routes a post made in this process: a client here, else a connected process.
    // True when the message was queued or written to the socket.
    bool Post(Message message);

    std::shared_ptr<Mailbox> FindLocal(int clientId);
    std::vector<std::shared_ptr<Mailbox>> LocalMailboxes();
    bool IsReachable(int clientId);
    bool WaitForClient(int clientId, std::chrono::milliseconds timeout, bool reachable);

    // Socket transport (ipc_socket.cpp).
    bool StartListener(const std::string& directory);
    void StopListener();
    bool Connect(const std::string& directory);
    void Disconnect();
    bool IsConnected();
    std::uint64_t RejectedFrames() const { return rejectedFrames_.load(); }
    void SetStallTimeout(std::chrono::milliseconds timeout) {
        listenLoop_.SetStallTimeout(timeout);
        upstreamLoop_.SetStallTimeout(timeout);
    }

private:
    // What one of the loops hears, passed on with the side it is on.
    class Side : public hostcommon::LoopHandler {
    public:
        Side(Broker& broker, bool upstream) : broker_(broker), upstream_(upstream) {}
        // Interface: hostcommon::LoopHandler.
        void OnOpen(hostcommon::PeerId peer) override { broker_.Opened(peer, upstream_); }
        bool OnFrame(hostcommon::PeerId peer, std::string& body) override {
            return broker_.Received(peer, upstream_, body);
        }
        void OnClose(hostcommon::PeerId peer, const hostcommon::CloseInfo& info) override {
            broker_.Closed(peer, upstream_, info);
        }
        void OnRefused(const std::string& why) override;

    private:
        Broker& broker_;
        const bool upstream_;
    };

    Broker();

    // The loops' events (their threads).
    void Opened(hostcommon::PeerId peer, bool upstream);
    bool Received(hostcommon::PeerId peer, bool upstream, const std::string& body);
    void Closed(hostcommon::PeerId peer, bool upstream, const hostcommon::CloseInfo& info);
    std::shared_ptr<Connection> Find(hostcommon::PeerId peer, bool upstream);
    void HandleFrameFromPeer(const std::shared_ptr<Connection>& conn, bool upstream, Frame& frame);
    void ConnectionClosed(const std::shared_ptr<Connection>& conn, bool upstream);
    // Sends a frame to every accepted connection except one (may be null).
    void Broadcast(const std::string& frame, const Connection* except);
    std::vector<std::shared_ptr<Connection>> PeersLocked(const Connection* except);
    bool IsReachableLocked(int clientId) const;

    std::mutex mutex_;
    std::condition_variable changed_;                // the set of reachable ids changed
    std::map<int, std::shared_ptr<Mailbox>> local_;  // guarded by mutex_

    // Host side: accepted connections and the ids each made reachable.
    std::map<int, std::shared_ptr<Connection>> remote_;  // guarded by mutex_
    // Accepted connections by peer, at most kMaxPeerProcesses; guarded by mutex_.
    std::map<hostcommon::PeerId, std::shared_ptr<Connection>> peers_;
    bool listening_ = false;    // guarded by mutex_
    std::string socketPath_;    // guarded by mutex_
    std::mutex listenerMutex_;  // serialises StartListener and StopListener; taken before mutex_

    // Other process: the connection to the host and the ids reachable through it.
    std::shared_ptr<Connection> upstream_;  // guarded by mutex_
    std::set<int> upstreamIds_;             // guarded by mutex_
    std::mutex upstreamMutex_;              // serialises Connect and Disconnect; taken before mutex_

    std::atomic<std::uint64_t> rejectedFrames_{0};

    Side listenSide_{*this, false};
    Side upstreamSide_{*this, true};
    hostcommon::SocketLoop listenLoop_;    // started by StartListener, stopped by StopListener
    hostcommon::SocketLoop upstreamLoop_;  // started by Connect, stopped by Disconnect
};

// Other processes served at once by the host's broker; more are refused with an error line.
constexpr std::size_t kMaxPeerProcesses = 256;

// How long a connection may take nothing of what waits for it, in milliseconds (5000
// unless the host sets it).
extern std::atomic<long> g_sendTimeoutMs;

}  // namespace ipcmessage
