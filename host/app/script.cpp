// Scripted sessions: parsing, playing and reporting. See velmora_host/script.h.
#include "velmora_host/script.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <system_error>
#include <thread>

#include "velmora_host/actions.h"
#include "velmora_host/session.h"
#include "velmora_wire/json_string.h"
#include "velmora_wire/wire.h"

namespace velmora {
namespace host {

namespace {

bool IsBlank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

nlohmann::json Rect(const RECT& r) {
    return nlohmann::json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

nlohmann::json OptionalMs(const std::optional<std::uint64_t>& ms) {
    return ms ? nlohmann::json(*ms) : nlohmann::json(nullptr);
}

std::string LevelName(int level) {
    switch (level) {
        case kLogDebug:
            return "DEBUG";
        case kLogInfo:
            return "INFO";
        case kLogWarn:
            return "WARN";
        case kLogError:
            return "ERROR";
        default:
            return std::to_string(level);
    }
}

// Texts in the report may carry bytes that are not UTF-8 (a phone's raw message, a log
// line); nlohmann replaces those when the report is written.
nlohmann::json Text(const std::string& text) { return nlohmann::json(text); }

}  // namespace

bool IsSafeSnapshotName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

Script ParseScript(std::istream& in) {
    Script script;
    std::string line;
    int number = 0;
    std::uint64_t at = 0;
    while (std::getline(in, line)) {
        ++number;
        if (IsBlank(line)) {
            continue;
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (line[first] == '#') {
            continue;
        }
        const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_discarded()) {
            script.errors.push_back({number, "not a JSON text"});
            continue;
        }
        if (!v.is_object()) {
            script.errors.push_back({number, "a line must be a JSON object"});
            continue;
        }
        std::uint64_t lineAt = at;
        if (v.contains("at")) {
            const nlohmann::json& a = v["at"];
            if (!a.is_number_unsigned() && !(a.is_number_integer() && a.get<std::int64_t>() >= 0)) {
                script.errors.push_back({number, "\"at\" must be a non-negative integer (virtual ms)"});
                continue;
            }
            lineAt = a.get<std::uint64_t>();
            if (lineAt < at) {
                script.errors.push_back({number, "\"at\" " + std::to_string(lineAt) +
                                                     " is before the previous line's " + std::to_string(at)});
                continue;
            }
        }
        std::vector<const Action*> actions;
        std::string unknown;
        for (const auto& item : v.items()) {
            if (item.key() == "at") {
                continue;
            }
            const Action* action = FindAction(item.key());
            if (action != nullptr && action->InScripts()) {
                actions.push_back(action);
            } else if (unknown.empty()) {
                unknown = item.key();
            }
        }
        if (!unknown.empty()) {
            script.errors.push_back({number, "unknown action \"" + unknown + "\""});
            continue;
        }
        if (actions.size() != 1) {
            script.errors.push_back({number, actions.empty() ? "no action" : "more than one action on one line"});
            continue;
        }
        const Action& action = *actions[0];
        const nlohmann::json& value = v[action.verb];
        nlohmann::json args;
        const std::string problem = action.fromScript(value, &args);
        if (!problem.empty()) {
            script.errors.push_back({number, problem});
            continue;
        }
        at = lineAt;
        script.steps.push_back(ScriptStep{number, lineAt, action.verb, value});
    }
    return script;
}

std::vector<ScriptProblem> RunScript(Session& session, const Script& script, const RunOptions& options) {
    std::vector<ScriptProblem> notes;
    ActionContext context{session, options.snapshotDir};
    const std::uint64_t start = session.NowMs();
    for (const ScriptStep& step : script.steps) {
        const std::uint64_t now = session.NowMs() - start;
        if (step.atMs > now) {
            session.Advance(step.atMs - now);
        }
        // A step made by hand (not by ParseScript) is checked here.
        const Action* action = FindAction(step.action);
        nlohmann::json args;
        const std::string problem =
            action != nullptr && action->InScripts() ? action->fromScript(step.value, &args) : "not a script action";
        if (!problem.empty()) {
            notes.push_back({step.line, step.action + ": " + problem});
            continue;
        }
        const ActionOutcome outcome = action->run(context, args);
        if (!outcome.ok) {
            notes.push_back({step.line, step.action + ": " + outcome.text});
        }
    }
    session.RunUntilIdle(options.drainMaxMs);
    session.Unload();
    return notes;
}

namespace {

// Every member of the report; "log" is left null, for the caller to fill.
nlohmann::json ReportWithoutLog(const Session& session) {
    nlohmann::json report = nlohmann::json::object();

    nlohmann::json sent = nlohmann::json::array();
    for (const SentMessage& m : session.Sent()) {
        sent.push_back({{"at", m.atMs}, {"text", Text(m.text)}, {"envelope", m.envelope}, {"body", m.body}});
    }
    report["sent"] = sent;

    nlohmann::json ipc = nlohmann::json::array();
    for (const IpcRecord& m : session.IpcSent()) {
        ipc.push_back(
            {{"at", m.atMs}, {"to", m.to}, {"from", m.from}, {"id", m.id}, {"param", m.param}, {"bytes", m.bytes}});
    }
    report["ipc"] = ipc;

    nlohmann::json tips = nlohmann::json::array();
    for (const TipRecord& t : session.Tips()) {
        tips.push_back({{"at", t.atMs},
                        {"title", Text(t.title)},
                        {"description", Text(t.description)},
                        {"description_level", t.descriptionLevel},
                        {"content", Text(t.content)},
                        {"button", Text(t.button)},
                        {"button_sub", Text(t.buttonSub)},
                        {"close_delay", t.closeDelay}});
    }
    report["tips"] = tips;

    if (std::optional<ClipboardContent> clip = session.Clipboard()) {
        report["clipboard"] = {{"format", "CF_TEXT"}, {"text", Text(clip->text)}, {"size", clip->blockSize}};
    } else {
        report["clipboard"] = nullptr;
    }

    nlohmann::json windows = nlohmann::json::array();
    for (const WindowSnapshot& w : session.WindowHistory()) {
        nlohmann::json controls = nlohmann::json::object();
        for (const ControlSnapshot& c : w.controls) {
            controls[c.name] = {{"text", Text(c.text)}, {"visible", c.visible}};
        }
        windows.push_back({{"class", Text(w.className)},
                           {"name", Text(w.windowName)},
                           {"created", OptionalMs(w.createdMs)},
                           {"shown", OptionalMs(w.shownMs)},
                           {"closed", OptionalMs(w.closedMs)},
                           {"rect", Rect(w.rect)},
                           {"topmost", w.topmost},
                           {"controls", controls}});
    }
    report["windows"] = windows;

    nlohmann::json boxes = nlohmann::json::array();
    for (const MessageBoxInfo& b : session.MessageBoxes()) {
        boxes.push_back(
            {{"at", b.atMs}, {"text", Text(b.text)}, {"caption", Text(b.caption)}, {"closed_by_host", b.closedByHost}});
    }
    report["message_boxes"] = boxes;
    report["log"] = nullptr;

    const std::optional<bool> unloaded = session.UnloadedCleanly();
    report["unloaded"] = unloaded.value_or(false);
    return report;
}

// The report's text collecting in a buffer, written out a chunk at a time.
class ReportWriter {
public:
    explicit ReportWriter(std::ostream& out) : out_(out), buffer_(kChunk, '\0') {}

    void Append(const char* text, std::size_t n) {
        std::memcpy(Room(n), text, n);
        used_ += n;
    }
    void Append(const std::string& text) { Append(text.data(), text.size()); }
    // A large text written out as it is, after what collected, rather than copied in first.
    void Write(const char* text, std::size_t n) {
        Flush();
        out_.write(text, static_cast<std::streamsize>(n));
    }
    void String(const std::string& text) {
        used_ =
            static_cast<std::size_t>(phone::WriteJsonString(text, Room(phone::JsonStringRoom(text))) - buffer_.data());
    }
    void Flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;

    // Where n more bytes go; what collected is written out first when they would not fit.
    char* Room(std::size_t n) {
        if (used_ + n > buffer_.size()) {
            Flush();
            if (n > buffer_.size()) {
                buffer_.resize(n);
            }
        }
        return &buffer_[used_];
    }

    std::ostream& out_;
    std::string buffer_;  // the first used_ bytes are the report's next
    std::size_t used_ = 0;
};

// The log member's lines, in batches of consecutive lines that a few threads turn into
// text while the calling thread writes the finished ones out in order: at DEBUG the log is
// nearly all of the report, and its escaping takes longer than its writing.
class LogWriter {
public:
    explicit LogWriter(const std::vector<hostlog::LogRecord>& records) : records_(records) {
        for (std::size_t from = 0; from < records.size();) {
            Batch batch;
            batch.from = from;
            while (from < records.size() && (from == batch.from || batch.room + Room(from) <= kBatchRoom)) {
                batch.room += Room(from++);
            }
            batch.to = from;
            batches_.push_back(std::move(batch));
        }
    }

    void WriteTo(ReportWriter& text) {
        if (records_.empty()) {
            text.Append("[]", 2);
            return;
        }
        // Helpers only for a log worth it; none to be had is no error: the caller does it all.
        std::vector<std::thread> helpers;
        const std::size_t wanted =
            std::min<std::size_t>({kMostHelpers, batches_.size() - 1, std::thread::hardware_concurrency()});
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                helpers.emplace_back([this] {
                    while (MakeNext()) {
                    }
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        for (Batch& batch : batches_) {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!batch.done) {
                // The caller makes the next batch itself rather than wait for it.
                lock.unlock();
                const bool made = MakeNext();
                lock.lock();
                if (!made) {
                    done_.wait(lock, [&] { return batch.done; });
                }
            }
            lock.unlock();
            text.Write(batch.text.get(), batch.size);
            if (batch.room <= kBatchRoom) {
                // Its pages are in memory now: the next batch made fills them again.
                lock.lock();
                spare_.push_back(std::move(batch.text));
            } else {
                batch.text.reset();
            }
        }
        for (std::thread& helper : helpers) {
            helper.join();
        }
        text.Append("\n  ]", 4);
    }

private:
    static constexpr std::size_t kBatchRoom = 1 << 20;  // the most a batch may need, unless one line needs more
    static constexpr std::size_t kMostHelpers = 3;

    struct Batch {
        std::size_t from = 0, to = 0;  // its lines
        std::size_t room = 0;          // the most its text can take
        std::unique_ptr<char[]> text;  // its text, size bytes, once done
        std::size_t size = 0;
        bool done = false;  // guarded by mutex_
    };

    // A line's text around its level and message; the first line opens the array.
    static constexpr std::string_view kOpen = "[\n    {\n      \"level\": ";
    static constexpr std::string_view kNext = ",\n    {\n      \"level\": ";
    static constexpr std::string_view kMessage = ",\n      \"message\": ";
    static constexpr std::string_view kClose = "\n    }";

    // The most line i's text can take.
    std::size_t Room(std::size_t i) const {
        const hostlog::LogRecord& r = records_[i];
        return kNext.size() + phone::JsonStringRoom(LevelName(static_cast<int>(r.level))) + kMessage.size() +
               phone::JsonStringRoom(r.message) + kClose.size();
    }

    // Makes the first batch nobody has taken; false when none is left.
    bool MakeNext() {
        const std::size_t index = next_.fetch_add(1);
        if (index >= batches_.size()) {
            return false;
        }
        Batch& batch = batches_[index];
        std::unique_ptr<char[]> text;
        if (batch.room <= kBatchRoom) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                text = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!text) {
            text.reset(new char[std::max(batch.room, kBatchRoom)]);
        }
        char* w = text.get();
        for (std::size_t i = batch.from; i < batch.to; ++i) {
            const hostlog::LogRecord& r = records_[i];
            const std::string_view start = i == 0 ? kOpen : kNext;
            w = std::copy(start.begin(), start.end(), w);
            w = phone::WriteJsonString(LevelName(static_cast<int>(r.level)), w);
            w = std::copy(kMessage.begin(), kMessage.end(), w);
            w = phone::WriteJsonString(r.message, w);
            w = std::copy(kClose.begin(), kClose.end(), w);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.size = static_cast<std::size_t>(w - text.get());
            batch.text = std::move(text);
            batch.done = true;
        }
        done_.notify_all();
        return true;
    }

    const std::vector<hostlog::LogRecord>& records_;  // Unowned; the recorder's, under its lock
    std::vector<Batch> batches_;                      // fixed once made; each made by one thread
    std::atomic<std::size_t> next_{0};                // the first batch nobody has taken
    std::mutex mutex_;                                // guards every batch's text, size and done, and spare_
    // Texts written out, kBatchRoom bytes each, for the batches still to make: a fresh
    // allocation for each batch faulted its pages in again.
    std::vector<std::unique_ptr<char[]>> spare_;
    std::condition_variable done_;
};

}  // namespace

void AppendReportString(const std::string& text, std::string* out) {
    phone::AppendJsonString(out, text);
}

nlohmann::json BuildReport(const Session& session) {
    nlohmann::json report = ReportWithoutLog(session);
    nlohmann::json log = nlohmann::json::array();
    for (const LogLine& line : session.Log()) {
        log.push_back({{"level", LevelName(line.level)}, {"message", Text(line.message)}});
    }
    report["log"] = log;
    return report;
}

void WriteReport(const Session& session, std::ostream& out) {
    const nlohmann::json report = ReportWithoutLog(session);
    ReportWriter text(out);
    text.Append("{", 1);
    bool first = true;
    for (auto member = report.begin(); member != report.end(); ++member) {
        text.Append(first ? "\n  " : ",\n  ", first ? 3 : 4);
        first = false;
        text.String(member.key());
        text.Append(": ", 2);
        if (member.key() != "log") {
            // One level down from the top: every line but the first is indented two more
            // spaces. Strings carry their line feeds escaped, so each one here is layout.
            const std::string value = member.value().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
            std::size_t from = 0;
            for (std::size_t feed = value.find('\n'); feed != std::string::npos; feed = value.find('\n', from)) {
                text.Append(value.data() + from, feed + 1 - from);
                text.Append("  ", 2);
                from = feed + 1;
            }
            text.Append(value.data() + from, value.size() - from);
            continue;
        }
        session.ReadLog([&](const std::vector<hostlog::LogRecord>& records) { LogWriter(records).WriteTo(text); });
    }
    text.Append("\n}", 2);
    text.Flush();
}

}  // namespace host
}  // namespace velmora
