// The broker's routing table and the mailboxes of this process's clients.
#include "ipc_broker.h"

#include <cstdarg>
#include <cstdio>

namespace ipcmessage {

namespace {

// Formats into a fixed buffer, so a text longer than 511 characters is cut rather than
// overflowing. The prefix, text and newline go out in a single fprintf call.
void Line(const char* level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "[IPCMessage] %s %s\n", level, text);
}

}  // namespace

void ErrorLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Line("ERROR", format, args);
    va_end(args);
}

void WarnLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Line("WARN", format, args);
    va_end(args);
}

bool Mailbox::Enqueue(Message message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Once the client's destructor has set stopping, a post that still found this mailbox is
        // refused, and Post answers false.
        if (stopping) return false;
        queue.push_back(std::move(message));
        // Counted under the same lock as the push, so WaitDelivered never sees a queued message
        // that is missing from the count.
        ++enqueued;
    }
    wake.notify_one();
    return true;
}

bool Mailbox::WaitDelivered(std::chrono::milliseconds timeout) {
    if (std::this_thread::get_id() == threadId) return false;
    std::unique_lock<std::mutex> lock(mutex);
    // The goal is fixed at entry: with 7 enqueued and 5 delivered it waits for 7, and messages
    // queued meanwhile don't prolong the wait.
    const std::uint64_t target = enqueued;
    // stopping also ends the wait, because a stopped mailbox drops its queue and the target may
    // never be reached. The second test then answers true only if it was.
    return idle.wait_for(lock, timeout, [&] { return delivered >= target || stopping; }) && delivered >= target;
}

Broker& Broker::Get() {
    static Broker* broker = new Broker;
    return *broker;
}

void Broker::Join(int clientId, const std::shared_ptr<Mailbox>& box) {
    bool announce = false;
    std::shared_ptr<Connection> upstream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = local_.find(clientId);
        if (it != local_.end()) {
            ErrorLine("client id %d joined twice; the newer client receives its messages", clientId);
            // The id was announced when it first joined, so a takeover swaps the mailbox without
            // sending another join frame.
            it->second = box;
        } else {
            local_.emplace(clientId, box);
            announce = true;
        }
        upstream = upstream_;
    }
    changed_.notify_all();
    if (!announce) return;
    const std::string frame = EncodeJoin(clientId);
    Broadcast(frame, nullptr);
    if (upstream) upstream->Send(frame);
}

void Broker::Leave(int clientId, const std::shared_ptr<Mailbox>& box) {
    std::shared_ptr<Connection> upstream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = local_.find(clientId);
        // A client whose id was taken over ends here without a leave frame, so other processes
        // keep routing the id to the newer client.
        if (it == local_.end() || it->second != box) return;
        local_.erase(it);
        upstream = upstream_;
    }
    changed_.notify_all();
    const std::string frame = EncodeLeave(clientId);
    Broadcast(frame, nullptr);
    if (upstream) upstream->Send(frame);
}

// Picks one route under mutex_, in the order local client, accepted connection, upstream, and
// hands the message over after releasing it. The shared pointers keep the chosen mailbox or
// connection alive until then.
bool Broker::Post(Message message) {
    std::shared_ptr<Mailbox> box;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto local = local_.find(message.targetId);
        if (local != local_.end()) {
            box = local->second;
        } else if (auto remote = remote_.find(message.targetId); remote != remote_.end()) {
            conn = remote->second;
        } else if (upstream_ && upstreamIds_.count(message.targetId)) {
            conn = upstream_;
        }
    }
    // A local mailbox has the last word: if it refuses, no connection is tried.
    if (box) return box->Enqueue(std::move(message));
    if (conn) return conn->Send(EncodePost(message));
    return false;
}

std::shared_ptr<Mailbox> Broker::FindLocal(int clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = local_.find(clientId);
    return it == local_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Mailbox>> Broker::LocalMailboxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Mailbox>> boxes;
    for (const auto& entry : local_) boxes.push_back(entry.second);
    return boxes;
}

bool Broker::IsReachableLocked(int clientId) const {
    // Tests the same three routes as Post; a new kind of route must be added to both.
    return local_.count(clientId) || remote_.count(clientId) || (upstream_ && upstreamIds_.count(clientId));
}

bool Broker::IsReachable(int clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsReachableLocked(clientId);
}

// Relies on changed_ being notified after each change to the routing tables. The condition is
// tested before sleeping, so a state that already holds answers true even with a zero timeout.
bool Broker::WaitForClient(int clientId, std::chrono::milliseconds timeout, bool reachable) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return IsReachableLocked(clientId) == reachable; });
}

std::vector<std::shared_ptr<Connection>> Broker::PeersLocked(const Connection* except) {
    std::vector<std::shared_ptr<Connection>> peers;
    for (const auto& entry : peers_) {
        // A connection the loop has closed can still be in the table; it is passed over.
        if (entry.second.get() != except && !entry.second->done) peers.push_back(entry.second);
    }
    return peers;
}

// Copies the peer list under mutex_ and sends without it, so encoding and queueing for many peers
// don't hold up routing.
void Broker::Broadcast(const std::string& frame, const Connection* except) {
    std::vector<std::shared_ptr<Connection>> peers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers = PeersLocked(except);
    }
    for (const auto& peer : peers) peer->Send(frame);
}

}  // namespace ipcmessage
