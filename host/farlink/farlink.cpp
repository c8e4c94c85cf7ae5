// The phone-link SDK stand-in: the Handoff_* functions, the SDK's own callback thread and
// the control interface of farlink_control.h.
//
// Inbound traffic (messages and log lines) runs on one SDK thread, in order. Sends run on
// the caller's thread. A message goes to the capture, then, read once, to the transports
// (farlink_transport.h) by rank until one takes it; the phone transports deliver what a
// phone sends with DeliverAsync.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "farlink_control.h"
#include "farlink_transport.h"
#include "hostcommon/threads.h"

namespace {

constexpr std::size_t kFunctionCount = 5;

std::size_t Index(farlink::Function function) { return static_cast<std::size_t>(function); }

// Everything the SDK knows. One lock guards every field; the lock is never held while a
// callback into a module or a transport runs.
struct Sdk {
    std::mutex mutex;
    std::condition_variable changed;  // any field changed; waiters re-check their condition
    // The queue's own: work for the SDK thread, and the queue gone idle (WaitIdle). Kept
    // apart from changed so a delivery wakes only the SDK thread, not every waiter.
    std::condition_variable work, idle;

    int results[kFunctionCount] = {};
    int counts[kFunctionCount] = {};
    std::vector<farlink::Function> order;

    HandoffLogCallBackFn logCallback = nullptr;
    HandoffMsgCallBack messageCallback = nullptr;
    std::string serviceName;
    std::uint32_t serviceNameLength = 0;

    // Sends: captured messages; the block, and per waiting send whether it was cancelled.
    std::vector<farlink::SentMessage> sent;
    bool keepSent = true;       // a host that runs for days keeps no copy (SetKeepSentMessages)
    std::size_t captured = 0;   // messages handed over since Reset, kept or not
    std::size_t sentCount = 0;  // captures since Reset that have been through the transports
    std::size_t inFlight = 0;   // sends inside Handoff_SendMsg now, waiting ones included
    bool blocking = false;
    std::uint64_t nextTicket = 1;
    std::map<std::uint64_t, std::optional<bool>> waiting;  // ticket -> cancelled, once let go
    // By rank, highest first; kept across Reset(). Copied by each send, so one can be
    // removed while a send is inside it.
    std::vector<std::shared_ptr<farlink::Transport>> transports;
    std::size_t pendingBytes = 0;                                // of DeliverAsync messages queued or being delivered
    std::function<void(std::size_t)> deliveryDone;               // kept across Reset()
    // Shared with the deliveries inside it, so it may be replaced meanwhile; kept across Reset().
    std::shared_ptr<const farlink::DeliveryFilter> deliveryFilter;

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
        work.notify_one();
        return true;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "sdk");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return !queue.empty(); });
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            running = true;
            lock.unlock();
            job();
            lock.lock();
            running = false;
            if (queue.empty()) {
                idle.notify_all();
            }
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
    std::shared_ptr<const farlink::DeliveryFilter> filter;
    {
        std::lock_guard<std::mutex> lock(sdk.mutex);
        callback = sdk.messageCallback;
        if (callback == nullptr) {
            return std::nullopt;
        }
        filter = sdk.deliveryFilter;
        ++sdk.inCallback;
    }
    ++t_inCallback;
    const int answer = filter ? (*filter)(data, len, [callback](const char* d, int n) { return callback(d, n); })
                              : callback(data, len);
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
    if (sdk.keepSent) {
        sdk.sent.push_back(message);
    }
    ++sdk.captured;
    ++sdk.inFlight;
    sdk.changed.notify_all();
    // Counted out on every way back, with the lock held (it is on each return below).
    struct Landed {
        Sdk& sdk;
        ~Landed() {
            --sdk.inFlight;
            sdk.changed.notify_all();
        }
    } landed{sdk};
    if (!sdk.transports.empty()) {
        const std::vector<std::shared_ptr<farlink::Transport>> transports = sdk.transports;
        lock.unlock();
        // Read once here, for every transport: none parses the envelope again.
        nlohmann::json parsed;
        const velmora::phone::Outbound envelope = velmora::phone::ReadOutbound(message.bytes, &parsed);
        const farlink::OutboundMessage outbound{message, envelope, parsed};
        for (const std::shared_ptr<farlink::Transport>& transport : transports) {
            if (transport->Take(outbound)) {
                break;
            }
        }
        lock.lock();
    }
    // Counted once the transports have it: a host that waits for the count finds what they
    // did with it done.
    ++sdk.sentCount;
    sdk.changed.notify_all();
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
    return sdk.changed.wait_for(lock, timeout, [&] { return sdk.captured >= n; });
}

void SetKeepSentMessages(bool keep) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.keepSent = keep;
    if (!keep) {
        std::vector<farlink::SentMessage>().swap(sdk.sent);
    }
}

std::size_t SentCount() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.sentCount;
}

std::size_t SendsInFlight() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.inFlight;
}

bool WaitNoSendsInFlight(std::chrono::milliseconds timeout) {
    Sdk& sdk = State();
    std::unique_lock<std::mutex> lock(sdk.mutex);
    return sdk.changed.wait_for(lock, timeout, [&] { return sdk.inFlight == 0; });
}

void AddTransport(std::shared_ptr<Transport> transport) {
    if (!transport) {
        return;
    }
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    auto& list = sdk.transports;
    if (std::find(list.begin(), list.end(), transport) != list.end()) {
        return;
    }
    const int rank = transport->Rank();
    const auto at = std::find_if(list.begin(), list.end(), [rank](const auto& t) { return t->Rank() < rank; });
    list.insert(at, std::move(transport));
}

void RemoveTransport(const Transport* transport) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    auto& list = sdk.transports;
    list.erase(std::remove_if(list.begin(), list.end(), [transport](const auto& t) { return t.get() == transport; }),
               list.end());
}

std::vector<std::shared_ptr<Transport>> Transports() {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    return sdk.transports;
}

LoopbackTransport::LoopbackTransport(std::vector<std::string> nodes, int rank)
    : nodes_(std::move(nodes)), rank_(rank) {}

bool LoopbackTransport::Take(const OutboundMessage& message) {
    if (std::find(nodes_.begin(), nodes_.end(), message.envelope.nodeId) == nodes_.end()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.push_back(Taken{message.envelope.nodeId, message.envelope.body, message.sent.bytes});
    return true;
}

std::vector<LoopbackTransport::Taken> LoopbackTransport::TakenMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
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

void SetDeliveryFilter(DeliveryFilter filter) {
    Sdk& sdk = State();
    std::lock_guard<std::mutex> lock(sdk.mutex);
    sdk.deliveryFilter = filter ? std::make_shared<const DeliveryFilter>(std::move(filter)) : nullptr;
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
    return sdk.idle.wait_for(lock, timeout, [&] { return sdk.queue.empty() && !sdk.running; });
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
    sdk.keepSent = true;
    sdk.captured = 0;
    sdk.sentCount = 0;
}

}  // namespace farlink
