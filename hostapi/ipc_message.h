// The host's inter-process messaging ("IPCMessage.dll"). A client joins under a client id,
// registers one callback per message id, and posts records to other clients by id.
// The stand-in host's host/ipcmessage implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#define IPCMESSAGE_API __attribute__((visibility("default")))

// The library's message record; its 48-byte layout is fixed by the library.
struct TagIPCMessageItem {
    std::int32_t targetId = -1;  // receiver's client id
    std::int32_t sourceId = -1;  // sender's client id
    std::int32_t messageId = -1;
    std::int32_t messageParam = -1;
    std::int32_t reserved1 = -1;
    std::int32_t reserved2 = 0;
    std::int32_t dataLength = 0;  // payload bytes
    char* data = nullptr;         // payload, valid only during the sending or delivering call
    bool reservedFlag = false;
};
static_assert(sizeof(TagIPCMessageItem) == 48, "the host library fixes the record at 48 bytes");
static_assert(offsetof(TagIPCMessageItem, targetId) == 0);
static_assert(offsetof(TagIPCMessageItem, sourceId) == 4);
static_assert(offsetof(TagIPCMessageItem, messageId) == 8);
static_assert(offsetof(TagIPCMessageItem, messageParam) == 12);
static_assert(offsetof(TagIPCMessageItem, reserved1) == 16);
static_assert(offsetof(TagIPCMessageItem, reserved2) == 20);
static_assert(offsetof(TagIPCMessageItem, dataLength) == 24);
static_assert(offsetof(TagIPCMessageItem, data) == 32);
static_assert(offsetof(TagIPCMessageItem, reservedFlag) == 40);

using IPCMessageCallback = std::function<void(TagIPCMessageItem&)>;

class IPCMESSAGE_API IPCMessageClient {
public:
    // Joins the host's message system under clientId. The flags are the library's own;
    // callers pass false, false.
    IPCMessageClient(int clientId, bool flag1, bool flag2);
    // Leaves the message system; waits for a callback in progress on another thread.
    virtual ~IPCMessageClient();
    IPCMessageClient(const IPCMessageClient&) = delete;
    IPCMessageClient& operator=(const IPCMessageClient&) = delete;

    // Stores the callback for a message id under the client's own lock; a later
    // registration for the same id replaces the earlier one.
    void RegisterMessageCallback(int messageId, IPCMessageCallback callback) {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callbacks_[messageId] = std::move(callback);
    }
    // Sends the record to item.targetId; copies the payload before it returns. True when
    // it was queued for a client of this process or written to a connected process; false
    // for an unknown target or a bad record (negative length, length without data). Any
    // thread, including a delivery thread inside a callback.
    bool PostIPCMessage(const TagIPCMessageItem& item) const;
    // Removes every callback; later messages are dropped. Waits for a callback running on
    // the delivery thread to return, unless called from that callback. Always true.
    bool UnRegisterMessageCallbackAll();
    int GetClientId() const { return clientId_; }

protected:
    // Called on the client's delivery thread for each message that arrives, in arrival
    // order: runs the callback registered for item.messageId, or drops the message.
    void DeliverToCallback(TagIPCMessageItem& item);

private:
    friend struct IPCMessageClientAccess;
    int clientId_;
    std::mutex callbackMutex_;  // guards callbacks_
    std::map<int, IPCMessageCallback> callbacks_;
    struct Link;
    std::unique_ptr<Link> link_;  // Owned: the client's place in the broker.
};
