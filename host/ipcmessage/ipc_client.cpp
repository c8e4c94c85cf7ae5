// IPCMessageClient: joins the broker, owns a delivery thread that runs its callbacks in
// arrival order, and posts copies of records. Also the control functions of the record.
#include <utility>

#include "hostcommon/threads.h"
#include "ipc_broker.h"
#include "ipcmessage_control.h"

using ipcmessage::Broker;
using ipcmessage::Mailbox;
using ipcmessage::Message;

namespace {

// The record of posts made in this process. Never destroyed: clients may post during
// static destruction.
struct PostRecord {
    std::mutex mutex;                                // a leaf
    std::vector<hostsim::ipc::PostedMessage> posts;  // guarded by mutex
    std::function<std::uint64_t()> nowMs;            // guarded by mutex
};

PostRecord& Record() {
    static PostRecord* record = new PostRecord;
    return *record;
}

std::uint64_t Now() {
    std::function<std::uint64_t()> nowMs;
    {
        std::lock_guard<std::mutex> lock(Record().mutex);
        nowMs = Record().nowMs;
    }
    // Read outside the lock: the time source has locks of its own.
    return nowMs ? nowMs() : 0;
}

}  // namespace

// The client's place in the broker: its mailbox and its delivery thread.
struct IPCMessageClient::Link {
    std::shared_ptr<Mailbox> box;  // shared with the broker and the delivery thread
    std::thread thread;            // joined by the destructor, or detached when it runs on it

    // The delivery loop. After DeliverToCallback returns it touches only the mailbox: the
    // client may have been destroyed by its own callback.
    static void Run(std::shared_ptr<Mailbox> box, IPCMessageClient* client) {
        std::unique_lock<std::mutex> lock(box->mutex);
        for (;;) {
            box->wake.wait(lock, [&] { return box->stopping || !box->queue.empty(); });
            if (box->stopping) break;
            Message message = std::move(box->queue.front());
            box->queue.pop_front();
            box->busy = true;
            lock.unlock();

            TagIPCMessageItem item;
            item.targetId = message.targetId;
            item.sourceId = message.sourceId;
            item.messageId = message.messageId;
            item.messageParam = message.messageParam;
            item.reserved1 = message.reserved1;
            item.reserved2 = message.reserved2;
            item.reservedFlag = message.reservedFlag;
            item.dataLength = static_cast<std::int32_t>(message.payload.size());
            item.data = message.payload.empty() ? nullptr : message.payload.data();
            client->DeliverToCallback(item);

            lock.lock();
            box->busy = false;
            ++box->delivered;
            box->idle.notify_all();
        }
        box->busy = false;
        box->idle.notify_all();
    }
};

IPCMessageClient::IPCMessageClient(int clientId, bool /*flag1*/, bool /*flag2*/)
    : clientId_(clientId), link_(new Link) {
    link_->box = std::make_shared<Mailbox>();
    // The thread id is published to the mailbox before the broker can route to it.
    std::string why;
    {
        std::lock_guard<std::mutex> lock(link_->box->mutex);
        std::shared_ptr<Mailbox> box = link_->box;
        if (!hostcommon::StartThread(
                &link_->thread, "the delivery thread of client " + std::to_string(clientId),
                [box, this] { Link::Run(box, this); }, &why)) {
            box->stopping = true;  // nothing can be delivered to it
        } else {
            box->threadId = link_->thread.get_id();
        }
    }
    if (!link_->thread.joinable()) {
        // The client may still post; it is not reachable, so nothing waits for it in vain.
        ipcmessage::ErrorLine("%s; client %d joins nobody and receives nothing", why.c_str(), clientId_);
        return;
    }
    Broker::Get().Join(clientId_, link_->box);
}

IPCMessageClient::~IPCMessageClient() {
    Broker::Get().Leave(clientId_, link_->box);
    {
        std::lock_guard<std::mutex> lock(link_->box->mutex);
        link_->box->stopping = true;
        link_->box->queue.clear();  // the callbacks' owner is going away
    }
    link_->box->wake.notify_all();
    link_->box->idle.notify_all();
    if (!link_->thread.joinable()) {
        return;  // its thread never started
    }
    if (std::this_thread::get_id() == link_->thread.get_id()) {
        // Destroyed by its own callback: the loop ends when the callback returns.
        link_->thread.detach();
    } else {
        link_->thread.join();
    }
}

bool IPCMessageClient::PostIPCMessage(const TagIPCMessageItem& item) const {
    hostsim::ipc::PostedMessage posted;
    posted.atMs = Now();
    posted.targetId = item.targetId;
    posted.sourceId = item.sourceId;
    posted.messageId = item.messageId;
    posted.messageParam = item.messageParam;

    bool valid = true;
    if (item.dataLength < 0) {
        ipcmessage::ErrorLine("PostIPCMessage: negative dataLength %d", item.dataLength);
        valid = false;
    } else if (item.dataLength > 0 && item.data == nullptr) {
        ipcmessage::ErrorLine("PostIPCMessage: dataLength %d with no data", item.dataLength);
        valid = false;
    } else if (static_cast<std::size_t>(item.dataLength) > hostsim::ipc::kMaxPayloadBytes) {
        ipcmessage::ErrorLine("PostIPCMessage: payload of %d bytes is over the limit", item.dataLength);
        valid = false;
    }

    Message message;
    message.targetId = item.targetId;
    message.sourceId = item.sourceId;
    message.messageId = item.messageId;
    message.messageParam = item.messageParam;
    message.reserved1 = item.reserved1;
    message.reserved2 = item.reserved2;
    message.reservedFlag = item.reservedFlag;
    if (valid && item.dataLength > 0) {
        message.payload.assign(item.data, item.data + item.dataLength);
        posted.bytes.assign(item.data, item.data + item.dataLength);
    }

    const bool accepted = valid && Broker::Get().Post(std::move(message));
    posted.accepted = accepted;
    {
        std::lock_guard<std::mutex> lock(Record().mutex);
        Record().posts.push_back(std::move(posted));
    }
    return accepted;
}

bool IPCMessageClient::UnRegisterMessageCallbackAll() {
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callbacks_.clear();
    }
    // A callback already running on the delivery thread may still use what it was bound
    // to; wait for it, unless this is that very callback.
    Mailbox& box = *link_->box;
    if (std::this_thread::get_id() != box.threadId) {
        std::unique_lock<std::mutex> lock(box.mutex);
        box.idle.wait(lock, [&] { return !box.busy; });
    }
    return true;
}

void IPCMessageClient::DeliverToCallback(TagIPCMessageItem& item) {
    IPCMessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        auto it = callbacks_.find(item.messageId);
        if (it == callbacks_.end()) return;  // no callback: dropped
        callback = it->second;
    }
    // Called without the lock, so that a callback may register or unregister. Nothing
    // of this object is touched after it: the callback may destroy the client.
    callback(item);
}

namespace hostsim {
namespace ipc {

std::vector<PostedMessage> PostedMessages() {
    std::lock_guard<std::mutex> lock(Record().mutex);
    return Record().posts;
}

void ClearPostedMessages() {
    std::lock_guard<std::mutex> lock(Record().mutex);
    Record().posts.clear();
}

void SetTimeSource(std::function<std::uint64_t()> nowMs) {
    std::lock_guard<std::mutex> lock(Record().mutex);
    Record().nowMs = std::move(nowMs);
}

bool WaitUntilDelivered(int clientId, std::chrono::milliseconds timeout) {
    std::shared_ptr<Mailbox> box = Broker::Get().FindLocal(clientId);
    return box && box->WaitDelivered(timeout);
}

bool WaitUntilAllDelivered(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& box : Broker::Get().LocalMailboxes()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!box->WaitDelivered(left.count() > 0 ? left : std::chrono::milliseconds(0))) return false;
    }
    return true;
}

bool IsClientReachable(int clientId) { return Broker::Get().IsReachable(clientId); }

bool WaitForClient(int clientId, std::chrono::milliseconds timeout) {
    return Broker::Get().WaitForClient(clientId, timeout, true);
}

bool WaitForClientGone(int clientId, std::chrono::milliseconds timeout) {
    return Broker::Get().WaitForClient(clientId, timeout, false);
}

bool StartBrokerListener(const std::string& directory) { return Broker::Get().StartListener(directory); }
void StopBrokerListener() { Broker::Get().StopListener(); }
bool ConnectToBroker(const std::string& directory) { return Broker::Get().Connect(directory); }
void DisconnectFromBroker() { Broker::Get().Disconnect(); }
bool IsConnectedToBroker() { return Broker::Get().IsConnected(); }
std::uint64_t RejectedFrameCount() { return Broker::Get().RejectedFrames(); }

}  // namespace ipc
}  // namespace hostsim
