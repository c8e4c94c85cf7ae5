// The library's inner types, shared by the broker, the clients and the socket transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostapi/ipc_message.h"

namespace ipcmessage {

// A record with its own copy of the payload.
struct Message {
    std::int32_t targetId = -1;
    std::int32_t sourceId = -1;
    std::int32_t messageId = -1;
    std::int32_t messageParam = -1;
    std::int32_t reserved1 = -1;
    std::int32_t reserved2 = 0;
    bool reservedFlag = false;
    std::vector<char> payload;
};

// A client's queue and the state of its delivery thread. Shared by the client's Link, the
// broker's routing table and the delivery thread, so that a client destroyed inside its
// own callback leaves the thread something valid to finish with.
struct Mailbox {
    std::mutex mutex;                 // a leaf: nothing else is locked under it
    std::condition_variable wake;     // queue grew, or stopping
    std::condition_variable idle;     // a delivery ended
    // Guarded by mutex. Each message at most kMaxPayloadBytes; how many wait is not bounded
    // here: the socket reads only as fast as its loop runs, the client's callback drains it.
    std::deque<Message> queue;
    bool stopping = false;            // guarded by mutex
    bool busy = false;                // a message is being delivered; guarded by mutex
    std::uint64_t enqueued = 0;       // guarded by mutex
    std::uint64_t delivered = 0;      // guarded by mutex
    std::thread::id threadId;         // the delivery thread; set before it starts, then fixed

    // False when the client is going away.
    bool Enqueue(Message message);
    // Waits until everything enqueued before the call is delivered.
    bool WaitDelivered(std::chrono::milliseconds timeout);
};

// Where the library writes its error and warning lines (stderr).
void ErrorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WarnLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ipcmessage
