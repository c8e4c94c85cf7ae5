// A test's receiving end: callbacks that copy what they are given, and bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hostapi/ipc_message.h"

namespace ipctest {

constexpr std::chrono::seconds kWait{10};  // generous bound for work on another thread

struct Received {
    TagIPCMessageItem item;   // data reset to null: it is valid only during the call
    std::vector<char> bytes;  // the payload as delivered
    std::thread::id thread;
};

class Inbox {
public:
    IPCMessageCallback Callback() {
        return [this](TagIPCMessageItem& item) { Add(item); };
    }

    void Add(const TagIPCMessageItem& item) {
        Received r;
        r.item = item;
        r.item.data = nullptr;
        if (item.data && item.dataLength > 0) r.bytes.assign(item.data, item.data + item.dataLength);
        r.thread = std::this_thread::get_id();
        // Notified under the lock: once a waiter sees the item, this object is no longer
        // touched, so the test may destroy it.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(r));
        cv_.notify_all();
    }

    bool WaitCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return received_.size() >= count; });
    }

    std::vector<Received> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> received_;  // guarded by mutex_
};

// A one-shot gate a callback can wait on.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);  // see Inbox::Add
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;  // guarded by mutex_
};

inline TagIPCMessageItem Item(int target, int source, int messageId, int param, const std::vector<char>* payload) {
    TagIPCMessageItem item;
    item.targetId = target;
    item.sourceId = source;
    item.messageId = messageId;
    item.messageParam = param;
    if (payload && !payload->empty()) {
        item.data = const_cast<char*>(payload->data());
        item.dataLength = static_cast<std::int32_t>(payload->size());
    }
    return item;
}

}  // namespace ipctest
