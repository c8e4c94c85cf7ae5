#include "sessionmgr/velmora_session_mgr.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "velmoramgr/message_reader.h"
#include "velmoramgr/velmora_parser.h"
#include "velmoraplugin/velmora_log.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace Velmora {

namespace {

// How long teardown waits for send threads still inside the SDK.
constexpr std::chrono::milliseconds kSendThreadsBound{2000};

// The SDK log bridge's buffer: 513 bytes, of which 512 hold the formatted line.
constexpr std::size_t kLogBufferSize = 513;
// Both prints in HandoffLogCallBack count the closing NUL within this limit, so a line holds at
// most 511 characters.
constexpr std::size_t kLogLineLimit = 512;

// A line of the SDK's as LogSafe writes it, cut back to the buffer's bound: hiding a code
// may lengthen it (four digits become six stars).
struct SdkLine {
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const SdkLine& line) {
    if (!MayHoldACode(line.text)) {
        return out << line.text;
    }
    const std::string masked = MaskVerifyCodes(line.text);
    return out << std::string_view(masked).substr(0, kLogLineLimit - 1);
}

// The outbound envelope: four string members. The default object type orders members by
// name, which gives "dataContent", "msgType", "nodeId", "packageName".
nlohmann::json MakeEnvelope(std::string dataContent, std::string nodeId) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["msgType"] = "NORMAL_MSG";
    envelope["packageName"] = VelmoraSessionMgr::kServiceName;
    // The content is stored as a string, not as nested JSON: {"a":1} appears in the envelope as
    // "{\"a\":1}", and the receiver has to parse it a second time.
    envelope["dataContent"] = std::move(dataContent);
    envelope["nodeId"] = std::move(nodeId);
    return envelope;
}

// Compact, raw UTF-8; a byte that is not UTF-8 becomes U+FFFD instead of throwing.
std::string Serialise(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

VelmoraSessionMgr& VelmoraSessionMgr::GetInstance() {
    static VelmoraSessionMgr instance;
    return instance;
}

VelmoraSessionMgr::VelmoraSessionMgr() : sendThreads_(ThreadTracker::Make()) {}

VelmoraSessionMgr::~VelmoraSessionMgr() {
    // Done before the wait, so that the service is no longer registered while the sends run out.
    Handoff_UnRegister();
    // Returns the number of threads still running after the two seconds; the limit keeps a hanging
    // SDK call from blocking the unload forever.
    const std::size_t stuck = sendThreads_->WaitAll(kSendThreadsBound);
    if (stuck != 0) {
        VELMORA_LOG(ERROR, "[Velmora] send threads still running at unload: " << stuck);
    }
}

std::size_t VelmoraSessionMgr::TrackedSendThreads() const { return sendThreads_->Tracked(); }

// Stops at the first step that fails and returns false; the steps before it are not undone here.
bool VelmoraSessionMgr::Init() {
    // Registered first, so that log lines from the two following steps can already reach the
    // module's log.
    int result = Handoff_Log_Register(HandoffLogCallBack);
    if (result != 0) {
        VELMORA_LOG(ERROR, "[Velmora] failed to register handoff log, error code:" << result);
        return false;
    }
    result = Handoff_Init();
    if (result != 0) {
        VELMORA_LOG(ERROR, "[Velmora] failed to init handoff, error code:" << result);
        return false;
    }
    // The length is given without the terminating NUL.
    result =
        Handoff_Register(kServiceName, static_cast<std::uint32_t>(std::strlen(kServiceName)), HandoffNewMsgCallBack);
    if (result != 0) {
        VELMORA_LOG(ERROR, "[Velmora] failed to register handoff, error code:" << result);
        return false;
    }
    VELMORA_LOG(WARN, "[Velmora] succeed to register handoff service.");
    return true;
}

void VelmoraSessionMgr::HandleNewMessageFromPhone(std::string message) {
    // One look for a code serves this line and the parser's debug file (the same text).
    const bool mayHoldACode = MayHoldACode(message);
    VELMORA_LOG(WARN, "[Velmora] HandleNewMessageFromPhone, newMessage: " << (LogSafe{message, mayHoldACode}));
    VelmoraParser::GetInstance().ParseNewData(message, mayHoldACode);
}

// Gives the same text SendMessageToPhone would send for these arguments, without sending it.
std::string VelmoraSessionMgr::BuildEnvelope(const std::string& dataContent, const std::string& nodeId) {
    return Serialise(MakeEnvelope(dataContent, nodeId));
}

void VelmoraSessionMgr::SendMessageToPhone(std::string dataContent, std::string nodeId) {
    // Logged before the next statement moves the content away.
    VELMORA_LOG(WARN, "[Velmora] SendMessageToPhone dataContent=" << LogSafe{dataContent});
    nlohmann::json envelope = MakeEnvelope(std::move(dataContent), std::move(nodeId));
    VELMORA_LOG(WARN, "[Velmora] Sending message" << LogSafe{Serialise(envelope)});

    // The thread takes over the envelope itself, because this function may have returned before
    // the thread runs. The lambda uses nothing of the manager, so it does not depend on the
    // manager's lifetime.
    const bool started = sendThreads_->Start([envelope = std::move(envelope)] {
        const std::string text = Serialise(envelope);
        // text lives until the call returns. The result is merely logged, so the caller does not
        // learn whether the send succeeded.
        const int result = Handoff_SendMsg(text.data(), static_cast<std::uint32_t>(text.size()));
        VELMORA_LOG(WARN, "[Velmora] Sending message result: " << result);
    });
    if (!started) {
        // There is no retry and the caller is not told.
        VELMORA_LOG(ERROR, "[Velmora] failed to start a send thread, message dropped.");
    }
}

}  // namespace Velmora

int HandoffNewMsgCallBack(const char* data, int len) {
    VELMORA_LOG(WARN, "[Velmora] HandoffNewMsgCallBack got new data.");
    if (data != nullptr && len > 0) {
        // Up to the terminating NUL, never more than len bytes.
        const std::size_t length = strnlen(data, static_cast<std::size_t>(len));
        // Nothing may be thrown back into the SDK's thread.
        try {
            // With the reader's padding, so that the text is parsed where it is.
            std::string message;
            message.reserve(length + Velmora::MessageReader::kTextPadding);
            message.assign(data, length);
            Velmora::VelmoraSessionMgr::GetInstance().HandleNewMessageFromPhone(std::move(message));
        } catch (...) {
            VELMORA_LOG(ERROR, "[Velmora] failed to handle the new message from handoff.");
        }
        return 0;
    }
    VELMORA_LOG(ERROR, "[Velmora] Invalid new message from handoff.");
    return 0;
}

void HandoffLogCallBack(LogLevel level, const char* tag, const char* format, ...) {
    if (tag == nullptr || format == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] Invalid log from handoff.");
        return;
    }
    char buffer[Velmora::kLogBufferSize] = {};
    const int tagLength = std::snprintf(buffer, Velmora::kLogLineLimit, "[%s]", tag);
    if (tagLength < 0 || static_cast<std::size_t>(tagLength) >= Velmora::kLogLineLimit) {
        VELMORA_LOG(WARN, "Handoff log tag info too much");
        return;
    }
    const std::size_t room = Velmora::kLogLineLimit - static_cast<std::size_t>(tagLength);
    va_list args;
    va_start(args, format);
    const int textLength = std::vsnprintf(buffer + tagLength, room, format, args);
    va_end(args);
    if (textLength >= 0 && static_cast<std::size_t>(textLength) >= room) {
        VELMORA_LOG(WARN, "Handoff log info too much");
    }
    switch (static_cast<int>(level)) {
        case LOG_LEVEL_INFO:
            VELMORA_LOG(INFO, "[Velmora] " << Velmora::SdkLine{buffer});
            break;
        case LOG_LEVEL_DEBUG:
            VELMORA_LOG(DEBUG, "[Velmora] " << Velmora::SdkLine{buffer});
            break;
        case LOG_LEVEL_WARN:
            VELMORA_LOG(WARN, "[Velmora] " << Velmora::SdkLine{buffer});
            break;
        case LOG_LEVEL_ERROR:
            VELMORA_LOG(ERROR, "[Velmora] " << Velmora::SdkLine{buffer});
            break;
        default:
            VELMORA_LOG(ERROR, "[Velmora] invalid log type from handoff.");
            break;
    }
}
