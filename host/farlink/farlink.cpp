// The phone-link SDK stand-in: the Handoff_* functions, the SDK's own callback thread and
// the control interface of farlink_control.h.
//
// Inbound traffic (messages and log lines) runs on one SDK thread, in order. Sends run on
// the caller's thread. A message goes to the capture, the send listener and the transport
// listener; the phone transport (farlink_socket.cpp) plugs in as the latter and delivers
// what a phone sends with DeliverAsync.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "farlink_control.h"
#include "hostcommon/threads.h"

namespace {

constexpr std::size_t kFunctionCount = 5;

std::size_t Index(farlink::Function function) { return static_cast<std::size_t>(function); }

// Everything the SDK knows. One lock guards every field; the lock is never held while a
// callback into a module or the send listener runs.
struct Sdk {
    std::mutex mutex;
    std::condition_variable changed;  // any field changed; waiters re-check their condition

    int results[kFunctionCount] = {};
    int counts[kFunctionCount] = {};
    std::vector<farlink::Function> order;

    HandoffLogCallBackFn logCallback = nullptr;
    HandoffMsgCallBack messageCallback = nullptr;
    std::string serviceName;
    std::uint32_t serviceNameLength = 0;

    // Sends: captured messages; the block, and per waiting send whether it was cancelled.
    std::vector<farlink::SentMessage> sent;
    bool blocking = false;
    std::uint64_t nextTicket = 1;
    std::map<std::uint64_t, std::optional<bool>> waiting;  // ticket -> cancelled, once let go
    std::function<void(const farlink::SentMessage&)> listener;
    std::function<void(const farlink::SentMessage&)> transport;  // kept across Reset()
    std::function<bool(const farlink::SentMessage&)> claim;      // kept across Reset()
    std::size_t pendingBytes = 0;                                // of DeliverAsync messages queued or being delivered
    std::function<void(std::size_t)> deliveryDone;               // kept across Reset()

    // The SDK thread and its queue.
    std::deque<std::function<void()>> queue;
    bool running = false;       // a queued job is being run
    int inCallback = 0;         // callbacks into a module running now, on any thread
    std::thread::id sdkThread;  // id of the SDK thread once started
    bool started = false;

    void Record(farlink::Function function) {
        ++counts[Index(function)];
        order.push_back(function);
    }

    // Lets every waiting send go; cancelled ones answer kErrorCancelled.
    void OpenGate(bool cancelled) {
        blocking = false;
        for (auto& [ticket, outcome] : waiting) {
            if (!outcome) {
                outcome = cancelled;
            }
        }
        changed.notify_all();
    }

    // Queues a job for the SDK thread, starting it on first use. With mutex held. False, with
    // an error line, when the thread cannot start: the job is refused (a later post tries again).
    bool Post(std::function<void()> job, const char* what) {
        if (!started) {
            std::thread worker;
            std::string why;
            if (!hostcommon::StartThread(
                    &worker, "the SDK thread", [this] { Run(); }, &why)) {
                std::cerr << "farlink: ERROR " << why << "; " << what << " was refused" << std::endl;
                return false;
            }
            started = true;
            sdkThread = worker.get_id();
            worker.detach();  // the SDK thread lives as long as the process
        }
        // Not bounded here: one job per message. The phone socket stops reading while more
        // than its bound of delivery bytes wait (PendingDeliveryBytes).
        queue.push_back(std::move(job));
        changed.notify_all();
        return true;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "sdk");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty(); });
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            running = true;
            lock.unlock();
            job();
            lock.lock();
            running = false;
            changed.notify_all();
        }
    }

    bool OnSdkThread() const { return started && std::this_thread::get_id() == sdkThread; }
};

// Never destroyed: the SDK thread may still wait on it while the process exits.
Sdk& State() {
    static Sdk* sdk = new Sdk;
    return *sdk;
}

// Runs fn on the SDK thread and waits for it; inline when already there. False when the
// SDK thread cannot start (fn did not run).
bool RunOnSdkThread(const std::function<void()>& fn, const char* what) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    if (sdk.OnSdkThread()) {
        lock.unlock();
        fn();
        return true;
    }
    bool done = false;
    const bool posted = sdk.Post(
        [&] {
            fn();
            std::lock_guard<std::mutex> inner(sdk.mutex);
            done = true;
            sdk.changed.notify_all();
        },
        what);
    if (!posted) {
        return false;
    }
    sdk.changed.wait(lock, [&] { return done; });
    return true;
}

// Message callbacks the calling thread is inside of (DeliverOnCallingThread can nest one in
// another thread's work, never in its own).
thread_local int t_inCallback = 0;

// Calls the current message callback, if any, marking the SDK as inside a callback.
std::optional<int> CallMessageCallback(const char* data, int len) {
    Sdk& sdk = State();
    HandoffMsgCallBack callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(sdk.mutex);
        callback = sdk.messageCallback;
        if (callback == nullptr) {
            return std::nullopt;
        }
        ++sdk.inCallback;
    }
    ++t_inCallback;
    const int answer = callback(data, len);
    --t_inCallback;
    {
        std::lock_guard<std::mutex> lock(sdk.mutex);
        --sdk.inCallback;
        sdk.changed.notify_all();
    }
    return answer;
}

}  // namespace

// ---- the SDK's functions ------------------------------------------------------------------

int Handoff_Log_Register(HandoffLogCallBackFn callback) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.Record(farlink::Function::LogRegister);
    const int result = sdk.results[Index(farlink::Function::LogRegister)];
    if (result == farlink::kOk) {
        sdk.logCallback = callback;
    }
    return result;
}

int Handoff_Init() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.Record(farlink::Function::Init);
    return sdk.results[Index(farlink::Function::Init)];
}

int Handoff_Register(const char* serviceName, std::uint32_t serviceNameLength, HandoffMsgCallBack callback) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.Record(farlink::Function::Register);
    const int result = sdk.results[Index(farlink::Function::Register)];
    if (result != farlink::kOk) {
        return result;
    }
    if (serviceName == nullptr && serviceNameLength != 0) {
        return farlink::kErrorInvalidArgument;
    }
    sdk.serviceName = serviceName == nullptr ? std::string() : std::string(serviceName, serviceNameLength);
    sdk.serviceNameLength = serviceNameLength;
    sdk.messageCallback = callback;
    return result;
}

int Handoff_SendMsg(const char* data, std::uint32_t length) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    sdk.Record(farlink::Function::SendMsg);
    if (data == nullptr && length != 0) {
        return farlink::kErrorInvalidArgument;
    }
    farlink::SentMessage message{data == nullptr ? std::string() : std::string(data, length), length};
    sdk.sent.push_back(message);
    sdk.changed.notify_all();
    std::function<void(const farlink::SentMessage&)> listener = sdk.listener;
    std::function<void(const farlink::SentMessage&)> transport = sdk.transport;
    std::function<bool(const farlink::SentMessage&)> claim = sdk.claim;
    if (listener || transport || claim) {
        lock.unlock();
        if (listener) {
            listener(message);
        }
        // A message for a device of the claiming transport goes there only.
        if (!(claim && claim(message)) && transport) {
            transport(message);
        }
        lock.lock();
    }
    if (sdk.blocking) {
        const std::uint64_t ticket = sdk.nextTicket++;
        sdk.waiting[ticket];
        sdk.changed.notify_all();
        sdk.changed.wait(lock, [&] { return sdk.waiting[ticket].has_value(); });
        const bool cancelled = *sdk.waiting[ticket];
        sdk.waiting.erase(ticket);
        sdk.changed.notify_all();
        if (cancelled) {
            return farlink::kErrorCancelled;
        }
    }
    return sdk.results[Index(farlink::Function::SendMsg)];
}

int Handoff_UnRegister() {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    sdk.Record(farlink::Function::UnRegister);
    sdk.logCallback = nullptr;
    sdk.messageCallback = nullptr;
    sdk.serviceName.clear();
    sdk.serviceNameLength = 0;
    sdk.OpenGate(true);
    // No callback into the module may still be running once this returns.
    // (Called from inside one, only the others are waited for.)
    if (!sdk.OnSdkThread()) {
        const int own = t_inCallback;
        sdk.changed.wait(lock, [&] { return sdk.inCallback <= own; });
    }
    return sdk.results[Index(farlink::Function::UnRegister)];
}

// ---- control ------------------------------------------------------------------------------

namespace farlink {

const char* FunctionName(Function function) {
    switch (function) {
        case Function::LogRegister:
            return "Handoff_Log_Register";
        case Function::Init:
            return "Handoff_Init";
        case Function::Register:
            return "Handoff_Register";
        case Function::SendMsg:
            return "Handoff_SendMsg";
        case Function::UnRegister:
            return "Handoff_UnRegister";
    }
    return "?";
}

void SetResult(Function function, int result) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.results[Index(function)] = result;
}

void SetAllResults(int result) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    std::fill(std::begin(sdk.results), std::end(sdk.results), result);
}

int CallCount(Function function) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.counts[Index(function)];
}

std::vector<Function> CallOrder() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.order;
}

bool HasLogCallback() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.logCallback != nullptr;
}

bool HasMessageCallback() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.messageCallback != nullptr;
}

std::string RegisteredServiceName() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.serviceName;
}

std::uint32_t RegisteredServiceNameLength() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.serviceNameLength;
}

void BlockSends() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.blocking = true;
}

void ReleaseSends() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.OpenGate(false);
}

std::size_t BlockedSendCount() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return static_cast<std::size_t>(std::count_if(sdk.waiting.begin(), sdk.waiting.end(),
                                                  [](const auto& entry) { return !entry.second.has_value(); }));
}

bool WaitForBlockedSends(std::size_t n, std::chrono::milliseconds timeout) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    return sdk.changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(sdk.waiting.begin(), sdk.waiting.end(), [](const auto& entry) {
                   return !entry.second.has_value();
               })) >= n;
    });
}

std::vector<SentMessage> SentMessages() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.sent;
}

bool WaitForSentMessages(std::size_t n, std::chrono::milliseconds timeout) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    return sdk.changed.wait_for(lock, timeout, [&] { return sdk.sent.size() >= n; });
}

void SetSendListener(std::function<void(const SentMessage&)> listener) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.listener = std::move(listener);
}

void SetTransportListener(std::function<void(const SentMessage&)> listener) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.transport = std::move(listener);
}

void SetClaimingTransport(std::function<bool(const SentMessage&)> claim) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.claim = std::move(claim);
}

std::size_t PendingDeliveryBytes() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.pendingBytes;
}

void SetDeliveryDoneListener(std::function<void(std::size_t pendingBytes)> listener) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.deliveryDone = std::move(listener);
}

std::optional<int> DeliverSync(const char* data, int len) {
    std::optional<int> answer;
    RunOnSdkThread([&] { answer = CallMessageCallback(data, len); }, "a delivery");
    return answer;
}

std::optional<int> DeliverSync(const std::string& text) {
    return DeliverSync(text.data(), static_cast<int>(text.size()));
}

std::optional<int> DeliverOnCallingThread(const char* data, int len) { return CallMessageCallback(data, len); }

std::optional<int> DeliverOnCallingThread(const std::string& text) {
    return CallMessageCallback(text.data(), static_cast<int>(text.size()));
}

void DeliverAsync(std::optional<std::string> bytes, int len) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    const std::size_t size = bytes ? bytes->size() : 0;
    const bool posted = sdk.Post(
        [bytes = std::move(bytes), len, size] {
            CallMessageCallback(bytes ? bytes->c_str() : nullptr, len);
            Sdk& sdk = State();
            std::function<void(std::size_t)> done;
            std::size_t left = 0;
            {
                std::lock_guard<std::mutex> lock(sdk.mutex);
                sdk.pendingBytes -= size;
                left = sdk.pendingBytes;
                done = sdk.deliveryDone;
            }
            if (done) {
                done(left);
            }
        },
        "a delivery");
    if (posted) {
        sdk.pendingBytes += size;
    }
}

void DeliverAsync(std::string text) {
    const int len = static_cast<int>(text.size());
    DeliverAsync(std::optional<std::string>(std::move(text)), len);
}

HandoffMsgCallBack MessageCallback() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.messageCallback;
}

bool WaitIdle(std::chrono::milliseconds timeout) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    if (sdk.OnSdkThread()) {
        return false;  // the SDK thread cannot wait for itself
    }
    return sdk.changed.wait_for(lock, timeout, [&] { return sdk.queue.empty() && !sdk.running; });
}

namespace detail {

bool RunLogOnSdkThread(const std::function<void(HandoffLogCallBackFn)>& call) {
    bool delivered = false;
    RunOnSdkThread(
        [&] {
            Sdk& sdk = State();
            HandoffLogCallBackFn callback = nullptr;
            {
                std::lock_guard<std::mutex> lock(sdk.mutex);
                callback = sdk.logCallback;
                if (callback == nullptr) {
                    return;
                }
                ++sdk.inCallback;
            }
            call(callback);
            delivered = true;
            std::lock_guard<std::mutex> lock(sdk.mutex);
            --sdk.inCallback;
            sdk.changed.notify_all();
        },
        "a log line");
    return delivered;
}

}  // namespace detail

void Reset() {
    WaitIdle(std::chrono::seconds(10));
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    std::fill(std::begin(sdk.results), std::end(sdk.results), 0);
    std::fill(std::begin(sdk.counts), std::end(sdk.counts), 0);
    sdk.order.clear();
    sdk.logCallback = nullptr;
    sdk.messageCallback = nullptr;
    sdk.serviceName.clear();
    sdk.serviceNameLength = 0;
    sdk.OpenGate(true);
    sdk.sent.clear();
    sdk.listener = nullptr;
}

}  // namespace farlink
