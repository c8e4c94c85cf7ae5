#include "sessionmgr/velmora_session_mgr.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmoramgr/velmora_parser.h"
#include "velmoraplugin/velmora_log_mask.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

// How long teardown waits for send threads still inside the SDK.
constexpr std::chrono::milliseconds kSendThreadsBound{2000};

// The SDK log bridge's buffer: 513 bytes, of which 512 hold the formatted line.
constexpr std::size_t kLogBufferSize = 513;
constexpr std::size_t kLogLineLimit = 512;

// The outbound envelope: four string members. The default object type orders members by
// name, which gives "dataContent", "msgType", "nodeId", "packageName".
nlohmann::json MakeEnvelope(std::string dataContent, std::string nodeId) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["msgType"] = "NORMAL_MSG";
    envelope["packageName"] = VelmoraSessionMgr::kServiceName;
    envelope["dataContent"] = std::move(dataContent);
    envelope["nodeId"] = std::move(nodeId);
    return envelope;
}

// Compact, raw UTF-8; a byte that is not UTF-8 becomes U+FFFD instead of throwing.
std::string Serialise(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Keeps track of the send threads, so teardown can wait for them.
//
// Each send is a joinable thread registered here under a number. When its work is done
// the thread moves its own std::thread into the finished list; the next send (and the
// teardown) joins those, so the list never grows beyond what ran since the last send.
// Joining, not merely counting, matters: after its work a thread still runs a little of
// the module's code (the end of its function and of the thread wrapper), and only a join
// proves that has ended too. Teardown waits, within the bound, until no thread is
// running, joins every finished one, and detaches any that is still stuck in the SDK (the
// SDK's unregistration releases blocked sends, so in practice there is none).
//
// Every send thread holds a shared reference to this object and nothing of the manager,
// so it stays valid for a thread that outlives the bounded wait. Its one lock guards
// both collections; it is a leaf (only thread creation happens with it held, not even a
// log line). Once teardown has waited, no new send thread starts.
class VelmoraSessionMgr::SendThreads : public std::enable_shared_from_this<SendThreads> {
public:
    // Whatever is left has been let go by WaitAll; never end the process over a handle.
    ~SendThreads() {
        for (auto& entry : running_) {
            entry.second.detach();
        }
        for (std::thread& thread : finished_) {
            thread.detach();
        }
    }

    // Starts work on a new thread and returns at once; false when no thread could be made
    // or teardown has already waited.
    bool Start(std::function<void()> work) {
        JoinFinished();
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        const std::uint64_t id = nextId_++;
        try {
            running_.emplace(id, std::thread([self = shared_from_this(), id, work = std::move(work)] {
                                 work();
                                 self->Finish(id);
                             }));
        } catch (...) {
            return false;
        }
        return true;
    }

    // Waits up to bound for every thread to finish and joins them; answers how many were
    // still running and had to be let go.
    std::size_t WaitAll(std::chrono::milliseconds bound) {
        std::vector<std::thread> finished;
        std::vector<std::thread> stuck;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            closed_ = true;
            idle_.wait_for(lock, bound, [this] { return running_.empty(); });
            finished.swap(finished_);
            for (auto& entry : running_) {
                stuck.push_back(std::move(entry.second));
            }
            running_.clear();
        }
        for (std::thread& thread : finished) {
            thread.join();
        }
        for (std::thread& thread : stuck) {
            thread.detach();
        }
        return stuck.size();
    }

    std::size_t Tracked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_.size() + finished_.size();
    }

private:
    // On the send thread, as its last act on this object.
    void Finish(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = running_.find(id);
        if (it != running_.end()) {  // absent when teardown already let it go
            finished_.push_back(std::move(it->second));
            running_.erase(it);
        }
        idle_.notify_all();
    }

    void JoinFinished() {
        std::vector<std::thread> finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished.swap(finished_);
        }
        for (std::thread& thread : finished) {
            thread.join();
        }
    }

    std::mutex mutex_;  // guards the fields below; alone (11 in velmoraplugin/lock_order.h)
    std::condition_variable idle_;                  // running_ became empty
    std::map<std::uint64_t, std::thread> running_;  // work not yet done
    std::vector<std::thread> finished_;             // work done, not yet joined
    std::uint64_t nextId_ = 1;
    bool closed_ = false;  // teardown has waited; no more threads
};

VelmoraSessionMgr& VelmoraSessionMgr::GetInstance() {
    static VelmoraSessionMgr instance;
    return instance;
}

VelmoraSessionMgr::VelmoraSessionMgr() : sendThreads_(std::make_shared<SendThreads>()) {}

VelmoraSessionMgr::~VelmoraSessionMgr() {
    Handoff_UnRegister();
    const std::size_t stuck = sendThreads_->WaitAll(kSendThreadsBound);
    if (stuck != 0) {
        VELMORA_LOG(ERROR, "[Velmora] send threads still running at unload: " << stuck);
    }
}

std::size_t VelmoraSessionMgr::TrackedSendThreads() const { return sendThreads_->Tracked(); }

bool VelmoraSessionMgr::Init() {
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
    result = Handoff_Register(kServiceName, static_cast<std::uint32_t>(std::strlen(kServiceName)),
                              HandoffNewMsgCallBack);
    if (result != 0) {
        VELMORA_LOG(ERROR, "[Velmora] failed to register handoff, error code:" << result);
        return false;
    }
    VELMORA_LOG(WARN, "[Velmora] succeed to register handoff service.");
    return true;
}

void VelmoraSessionMgr::HandleNewMessageFromPhone(std::string message) {
    VELMORA_LOG(WARN, "[Velmora] HandleNewMessageFromPhone, newMessage: " << LogSafe{message});
    VelmoraParser::GetInstance().ParseNewData(message);
}

std::string VelmoraSessionMgr::BuildEnvelope(const std::string& dataContent, const std::string& nodeId) {
    return Serialise(MakeEnvelope(dataContent, nodeId));
}

void VelmoraSessionMgr::SendMessageToPhone(std::string dataContent, std::string nodeId) {
    VELMORA_LOG(WARN, "[Velmora] SendMessageToPhone dataContent=" << dataContent);
    nlohmann::json envelope = MakeEnvelope(std::move(dataContent), std::move(nodeId));
    VELMORA_LOG(WARN, "[Velmora] Sending message" << Serialise(envelope));

    const bool started = sendThreads_->Start([envelope = std::move(envelope)] {
        const std::string text = Serialise(envelope);
        const int result = Handoff_SendMsg(text.data(), static_cast<std::uint32_t>(text.size()));
        VELMORA_LOG(WARN, "[Velmora] Sending message result: " << result);
    });
    if (!started) {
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
            Velmora::VelmoraSessionMgr::GetInstance().HandleNewMessageFromPhone(std::string(data, length));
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
            VELMORA_LOG(INFO, "[Velmora] " << buffer);
            break;
        case LOG_LEVEL_DEBUG:
            VELMORA_LOG(DEBUG, "[Velmora] " << buffer);
            break;
        case LOG_LEVEL_WARN:
            VELMORA_LOG(WARN, "[Velmora] " << buffer);
            break;
        case LOG_LEVEL_ERROR:
            VELMORA_LOG(ERROR, "[Velmora] " << buffer);
            break;
        default:
            VELMORA_LOG(ERROR, "[Velmora] invalid log type from handoff.");
            break;
    }
}
