// The session's recorder: see velmora_host/recorder.h.
#include "velmora_host/recorder.h"

#include <mutex>

#include "farlink_transport.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"

namespace velmora {
namespace host {

// A transport that owns no node: it sees every message, already read, and takes none.
class Recorder::Watch : public farlink::Transport {
public:
    int Rank() const override { return farlink::kRankWatcher; }

    // Sending threads, before a blocked send waits: the time is the send's.
    bool Take(const farlink::OutboundMessage& message) override {
        SentMessage record;
        record.atMs = hostsim::Clock::Get().NowMs();
        record.text = message.sent.bytes;
        record.envelope = message.parsed;  // as the SDK read it
        // Only the report shows the body as JSON: read here, and only here.
        record.body = nlohmann::json::parse(message.envelope.body, nullptr, false);
        if (record.body.is_discarded()) {
            record.body = nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(std::move(record));
        return false;
    }

    mutable std::mutex mutex;  // guards sent; sending threads append
    std::vector<SentMessage> sent;
};

Recorder::Recorder(std::size_t logLinesPerMessage) : watch_(std::make_shared<Watch>()) {
    hostlog::SetKeepRecords(true);
    hostlog::SetSpanLimit(logLinesPerMessage);
    hostlog::BeginSpan();
    farlink::AddTransport(watch_);
}

Recorder::~Recorder() {
    farlink::RemoveTransport(watch_.get());
    hostlog::SetSpanLimit(0);
}

std::vector<SentMessage> Recorder::Sent() const {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    return watch_->sent;
}

void Recorder::BeginSpan() { hostlog::BeginSpan(); }

}  // namespace host
}  // namespace velmora
