// The phone-link SDK stand-in as the host (or a test) drives it: the result each Handoff_*
// function answers, the calls made, the messages sent, inbound messages and SDK log lines.
//
// How the SDK behaves:
// - Each Handoff_* function counts its call, records it in the call order and answers its
//   configured result (0 unless SetResult said otherwise). Handoff_Log_Register and
//   Handoff_Register keep their callback (and service name) only when they answer 0.
// - Handoff_SendMsg captures the message's bytes exactly, hands it to the transports
//   (farlink_transport.h), then, while sends are blocked, waits until ReleaseSends() or
//   Handoff_UnRegister(); the latter makes it answer kErrorCancelled. A null pointer with a nonzero length answers kErrorInvalidArgument.
// - Inbound messages and log lines run on the SDK's own thread, one at a time in order
//   (DeliverOnCallingThread aside). When that thread cannot start, the delivery or log
//   line is refused with an ERROR line on stderr (as if no callback were registered), and
//   the next one tries again.
// - Handoff_UnRegister forgets both callbacks and waits for a callback running on the SDK
//   thread to return (unless called from inside one), so no callback into a module runs
//   after its unregistration returns. It also lifts the send block.
// All functions are safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/farlink_sdk.h"
#include "velmora_wire/wire.h"

namespace farlink {

enum class Function { LogRegister, Init, Register, SendMsg, UnRegister };
// "Handoff_Log_Register", "Handoff_Init", ...
FARLINK_API const char* FunctionName(Function function);

// Results the stand-in itself gives; anything else comes from SetResult.
constexpr int kOk = 0;
constexpr int kErrorInvalidArgument = 0x1001;
constexpr int kErrorCancelled = 0x1002;

// ---- results and calls ------------------------------------------------------------------
FARLINK_API void SetResult(Function function, int result);
// Every function answers result (a refusing SDK).
FARLINK_API void SetAllResults(int result);
FARLINK_API int CallCount(Function function);
FARLINK_API std::vector<Function> CallOrder();

// ---- registration -----------------------------------------------------------------------
FARLINK_API bool HasLogCallback();
FARLINK_API bool HasMessageCallback();
// The service name bytes and the length exactly as Handoff_Register passed them.
FARLINK_API std::string RegisteredServiceName();
FARLINK_API std::uint32_t RegisteredServiceNameLength();

// ---- sends ------------------------------------------------------------------------------
// From now on Handoff_SendMsg waits (after capturing its message) until released.
FARLINK_API void BlockSends();
// Lets every waiting send go on (each answers its configured result) and stops blocking.
FARLINK_API void ReleaseSends();
FARLINK_API std::size_t BlockedSendCount();
// Waits up to the real-time bound until at least n sends are waiting.
FARLINK_API bool WaitForBlockedSends(std::size_t n, std::chrono::milliseconds timeout);

struct SentMessage {
    std::string bytes;     // exactly the bytes handed over
    std::uint32_t length;  // the length argument as given
};
// Every message handed to Handoff_SendMsg, in call order.
FARLINK_API std::vector<SentMessage> SentMessages();
// Whether SentMessages() keeps a copy of every message (the default; Reset() turns it back
// on). A host that runs for days turns it off, so no memory stays per message sent; the
// counts and waits below go on counting.
FARLINK_API void SetKeepSentMessages(bool keep);
// Waits up to the real-time bound until at least n messages have been handed over.
FARLINK_API bool WaitForSentMessages(std::size_t n, std::chrono::milliseconds timeout);
// Messages handed over since Reset() that have been through the transports (before any
// block), as a count: it costs nothing to ask after a million.
FARLINK_API std::size_t SentCount();
// Sends inside Handoff_SendMsg now (waiting ones included): 0 once every send that reached
// the SDK has answered. For a host that must know its sends have ended (before unloading).
FARLINK_API std::size_t SendsInFlight();
FARLINK_API bool WaitNoSendsInFlight(std::chrono::milliseconds timeout);
// One message of the plug-in on its way out, as the transports (farlink_transport.h) get it:
// its bytes exactly as handed over, and its envelope as the SDK read it, once.
struct OutboundMessage {
    const SentMessage& sent;
    const velmora::phone::Outbound& envelope;  // nodeId, body ("dataContent")
    const nlohmann::json& parsed;              // the whole text as parsed; null when it is not JSON
};

// ---- inbound messages -------------------------------------------------------------------
// Calls the message callback on the SDK thread with exactly this pointer and length and
// returns its answer once it has returned; nullopt when no callback is registered.
FARLINK_API std::optional<int> DeliverSync(const char* data, int len);
// The same with the text and its byte length.
FARLINK_API std::optional<int> DeliverSync(const std::string& text);
// The same on the calling thread, for an SDK that delivers on several threads of its own:
// a test's threads act as those threads. Handoff_UnRegister waits for these callbacks too.
FARLINK_API std::optional<int> DeliverOnCallingThread(const char* data, int len);
FARLINK_API std::optional<int> DeliverOnCallingThread(const std::string& text);
// Queues a delivery on the SDK thread and returns at once. The SDK keeps its own copy of
// the bytes; null stands for a null pointer. The callback sees len as given.
FARLINK_API void DeliverAsync(std::optional<std::string> bytes, int len);
// The text and its byte length; a text handed over (moved) is not copied.
FARLINK_API void DeliverAsync(std::string text);
// Bytes of DeliverAsync messages queued or being delivered now.
FARLINK_API std::size_t PendingDeliveryBytes();
// What the host does around each delivery of an inbound message: it gets the message and
// the plain delivery (the module's callback; it may call it more than once, e.g. with a
// message of its own after the phone's) and answers what the callback answered. It runs on
// the delivering thread (the SDK thread: one delivery at a time, in order). Empty to
// remove; a delivery already inside the filter finishes with it. Reset() leaves it as it is.
using DeliveryFilter = std::function<int(const char* data, int len, const std::function<int(const char*, int)>& deliver)>;
FARLINK_API void SetDeliveryFilter(DeliveryFilter filter);
// Called on the SDK thread after each DeliverAsync delivery with the bytes still pending,
// for a transport that stops reading while too much waits. Empty to remove. Reset() leaves
// it as it is.
FARLINK_API void SetDeliveryDoneListener(std::function<void(std::size_t pendingBytes)> listener);
// Waits up to the real-time bound until no delivery or log line is queued or running.
FARLINK_API bool WaitIdle(std::chrono::milliseconds timeout);
// The message callback Handoff_Register kept, or null. For a host that calls it on a
// thread of its own, to time exactly the callback's work (benchmarks): unlike
// DeliverOnCallingThread, no SDK bookkeeping (its lock, waking its waiters) is timed, and
// Handoff_UnRegister does not wait for such a call.
FARLINK_API HandoffMsgCallBack MessageCallback();

// ---- SDK log lines ----------------------------------------------------------------------
namespace detail {
FARLINK_API bool RunLogOnSdkThread(const std::function<void(HandoffLogCallBackFn)>& call);
}
// Calls the log callback on the SDK thread with this level (any value, even outside the
// enumeration), tag, format and arguments, and returns once it has returned; false when
// no log callback is registered. Arguments are passed on as given, so they must match
// the format as for printf.
template <typename... Args>
bool EmitLog(int level, const char* tag, const char* format, Args... args) {
    return detail::RunLogOnSdkThread(
        [=](HandoffLogCallBackFn callback) { callback(static_cast<LogLevel>(level), tag, format, args...); });
}

// Back to the start: results 0, no callbacks, counts and captures cleared, sends released
// (waiting ones answer kErrorCancelled). The transports stay. Waits for the SDK thread's work.
FARLINK_API void Reset();

}  // namespace farlink
