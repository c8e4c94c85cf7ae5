// The broker: one per process. It maps client ids to the mailboxes of this process's
// clients and, with the socket transport, to connections to other processes.
//
// Lock order: listenerMutex_ or upstreamMutex_, then mutex_, then a Connection's write
// lock (join frames are written under mutex_ so that they precede later announcements).
// Mailbox locks are leaves, taken only after mutex_ is released.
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

#include "ipc_frame.h"
#include "ipc_message_internal.h"

namespace ipcmessage {

// One socket to another process. Owned jointly (shared_ptr) by the broker's tables and by
// whoever is sending on it; the descriptor is closed when the last owner lets go.
class Connection {
public:
    // Applies the current send time-out to the socket.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one whole frame; false once the socket has failed. A peer that does not read
    // within the send time-out is cut off, so that a stuck process cannot hang a sender.
    bool Send(const std::vector<std::uint8_t>& frame);
    // Wakes the reader (its recv returns 0) and fails later sends.
    void Shutdown();
    int fd() const { return fd_; }

    std::thread reader;           // started and joined by the broker only
    std::atomic<bool> done{false};  // the reader has returned
    std::set<int> ids;            // client ids reachable through it; guarded by Broker::mutex_

private:
    const int fd_;
    std::mutex writeMutex_;  // one frame at a time on the socket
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

private:
    Broker() = default;

    // Reader loop of one connection; upstream is the connection to the host's broker.
    void Serve(const std::shared_ptr<Connection>& conn, bool upstream);
    void HandleFrameFromPeer(const std::shared_ptr<Connection>& conn, bool upstream,
                             Frame& frame);
    void ConnectionClosed(const std::shared_ptr<Connection>& conn, bool upstream);
    void AcceptLoop(int listenFd);
    // Sends a frame to every accepted connection except one (may be null).
    void Broadcast(const std::vector<std::uint8_t>& frame, const Connection* except);
    std::vector<std::shared_ptr<Connection>> PeersLocked(const Connection* except);
    bool IsReachableLocked(int clientId) const;

    std::mutex mutex_;
    std::condition_variable changed_;  // the set of reachable ids changed
    std::map<int, std::shared_ptr<Mailbox>> local_;  // guarded by mutex_

    // Host side: accepted connections and the ids each made reachable.
    std::map<int, std::shared_ptr<Connection>> remote_;  // guarded by mutex_
    std::vector<std::shared_ptr<Connection>> peers_;     // guarded by mutex_
    int listenFd_ = -1;                                  // guarded by mutex_
    bool listening_ = false;                             // guarded by mutex_
    std::string socketPath_;                             // guarded by mutex_
    std::thread acceptThread_;  // started by StartListener, joined by StopListener
    std::mutex listenerMutex_;  // serialises StartListener and StopListener; taken before mutex_

    // Other process: the connection to the host and the ids reachable through it.
    std::shared_ptr<Connection> upstream_;  // guarded by mutex_
    std::set<int> upstreamIds_;             // guarded by mutex_
    std::mutex upstreamMutex_;  // serialises Connect and Disconnect; taken before mutex_

    std::atomic<std::uint64_t> rejectedFrames_{0};
};

// The send time-out of new connections, in milliseconds (5000 unless the host sets it).
extern std::atomic<long> g_sendTimeoutMs;

}  // namespace ipcmessage
