// The session's recorder: see velmora_host/recorder.h.
#include "velmora_host/recorder.h"

#include <iterator>
#include <list>
#include <map>
#include <mutex>

#include "farlink_transport.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"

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

// Every pop-up (class name starting with "Notification") the desktop has had.
class Recorder::Windows {
public:
    Windows() {
        listener_ = hostsim::desktop::AddListener(
            [this](const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
                OnEvent(event, info);
            });
    }
    ~Windows() { hostsim::desktop::RemoveListener(listener_); }

    std::vector<WindowSnapshot> History() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<WindowSnapshot>(history_.begin(), history_.end());
    }

    void LastSeen(WindowSnapshot seen) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = live_.find(seen.hwnd);
        if (it != live_.end()) {
            WindowSnapshot& w = *it->second.snapshot;
            w.controls = std::move(seen.controls);
            w.rect = seen.rect;
            w.visible = seen.visible;
            w.topmost = seen.topmost;
        }
    }

private:
    // An existing pop-up: its entry in history and the texts it was last seen with.
    struct Live {
        std::list<WindowSnapshot>::iterator snapshot;
        std::wstring className;
        std::wstring windowName;
    };

    // The UI thread.
    void OnEvent(const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
        if (info.className.compare(0, 12, L"Notification") != 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(event.hwnd);
        if (it == live_.end()) {
            // A window not seen before (or a handle value used again after a close).
            history_.push_back(WindowSnapshot{});
            history_.back().hwnd = event.hwnd;
            it = live_.emplace(event.hwnd, Live{std::prev(history_.end()), {}, {}}).first;
        }
        WindowSnapshot& w = *it->second.snapshot;
        // A window has many events (each invalidation is one) and its texts seldom change:
        // they are converted when they do.
        if (it->second.className != info.className) {
            w.className = Narrow(info.className);
            it->second.className = info.className;
        }
        if (it->second.windowName != info.text) {
            w.windowName = Narrow(info.text);
            it->second.windowName = info.text;
        }
        if (event.kind != hostsim::desktop::EventKind::Destroyed) {
            w.rect = info.rect;  // the last rectangle it had on the desktop
            w.visible = info.visible;
            w.topmost = info.topmost;
        }
        switch (event.kind) {
            case hostsim::desktop::EventKind::Created:
                w.createdMs = event.atMs;
                break;
            case hostsim::desktop::EventKind::Shown:
                if (!w.shownMs) {
                    w.shownMs = event.atMs;
                }
                break;
            case hostsim::desktop::EventKind::Destroyed:
                w.closedMs = event.atMs;
                w.alive = false;
                w.visible = false;
                live_.erase(it);
                break;
            default:
                break;
        }
    }

    mutable std::mutex mutex_;  // guards history_, live_
    std::list<WindowSnapshot> history_;  // created order
    std::map<HWND, Live> live_;          // the pop-ups that exist
    int listener_ = -1;
};

Recorder::Recorder(std::size_t logLinesPerMessage)
    : watch_(std::make_shared<Watch>()), windows_(std::make_unique<Windows>()) {
    hostlog::SetKeepRecords(true);
    hostlog::SetSpanLimit(logLinesPerMessage);
    hostlog::BeginSpan();
    farlink::AddTransport(watch_);
}

Recorder::~Recorder() {
    farlink::RemoveTransport(watch_.get());
    hostlog::SetSpanLimit(0);
}

std::vector<WindowSnapshot> Recorder::WindowHistory() const { return windows_->History(); }

void Recorder::LastSeen(WindowSnapshot seen) { windows_->LastSeen(std::move(seen)); }

std::vector<SentMessage> Recorder::Sent() const {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    return watch_->sent;
}

void Recorder::BeginSpan() { hostlog::BeginSpan(); }

}  // namespace host
}  // namespace velmora
