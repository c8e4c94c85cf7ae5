// The phone link: registration with the phone-link SDK, messages from the phone, sends to
// the phone and the relay of the SDK's own log lines. The only code that calls the SDK.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "hostapi/farlink_sdk.h"
#include "utils/thread_tracker.h"

namespace Velmora {

class VelmoraSessionMgr {
public:
    // The service the plug-in receives under; also the envelope's "packageName".
    static constexpr const char* kServiceName = "com.android.systemui";

    // The one session of the process, built on first use. Any thread.
    static VelmoraSessionMgr& GetInstance();

    // Registers the log callback, starts the SDK and registers the message callback, in
    // that order, stopping at the first failure; true when all three succeeded. A second
    // call runs all three again. Host thread (plug-in Init).
    bool Init();

    // One whole message from the phone: logs it (verification codes masked) and hands it
    // to the parser. SDK callback thread; all processing is done before it returns.
    void HandleNewMessageFromPhone(std::string message);

    // Wraps dataContent in the envelope for nodeId and sends it from a thread of its own;
    // returns at once and never learns the outcome. Any thread.
    void SendMessageToPhone(std::string dataContent, std::string nodeId);

    // The envelope text for a body and node: compact, members in ascending name order,
    // non-ASCII as raw UTF-8, invalid UTF-8 replaced rather than thrown over.
    static std::string BuildEnvelope(const std::string& dataContent, const std::string& nodeId);

    // For tests: send threads started and not yet joined (running, or finished and waiting
    // for the next send or the teardown to join them).
    std::size_t TrackedSendThreads() const;

private:
    VelmoraSessionMgr();
    // Ends the SDK registration, then waits (bounded) for the send threads still running,
    // so that none runs the module's code after it is unloaded.
    ~VelmoraSessionMgr();
    VelmoraSessionMgr(const VelmoraSessionMgr&) = delete;
    VelmoraSessionMgr& operator=(const VelmoraSessionMgr&) = delete;

    // Owned jointly with every send thread still running, so that a send thread never
    // touches the manager itself, and its bookkeeping stays valid even if it outlives the
    // bounded wait at teardown.
    std::shared_ptr<ThreadTracker> sendThreads_;
};

}  // namespace Velmora

// The SDK's callbacks, free functions as the SDK takes them. SDK threads.
// One message from the phone; answers 0 in every case.
int HandoffNewMsgCallBack(const char* data, int len);
// One SDK log line, relayed into the plug-in's log at the mapped level.
void HandoffLogCallBack(LogLevel level, const char* tag, const char* format, ...);
