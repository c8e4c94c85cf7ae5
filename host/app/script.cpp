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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmora_host/actions.h"
#include "velmora_host/session.h"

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

// The length of the UTF-8 sequence that starts at p[0] (a byte of 0x80 or more), or 0 when
// it is not one nlohmann's decoder accepts: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    const auto follows = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        return left >= 2 && follows(p[1]) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return left >= 3 && p[1] >= low && p[1] <= high && follows(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && p[1] >= low && p[1] <= high && follows(p[2]) && follows(p[3]) ? 4 : 0;
    }
    return 0;
}

// The 8 bytes at p with the top bit of each that needs a look set: a control character,
// quote, backslash or byte of 0x80 or more. Only the lowest set bit is exact (a borrow
// may mark bytes above it), which is all the caller asks: where the first one is.
std::uint64_t LookMask(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto anyBelow = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
    return (v & kHighs) | anyBelow(v, 0x20) | anyBelow(v ^ (kOnes * '"'), 1) | anyBelow(v ^ (kOnes * '\\'), 1);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LookMask's lowest bit is the first byte");

// An ASCII byte (c < 0x80) as a JSON string holds it, at w; answers the end.
inline char* WriteAscii(unsigned char c, char* w) {
    if (c >= 0x20 && c != '"' && c != '\\') {
        *w++ = static_cast<char>(c);
        return w;
    }
    *w++ = '\\';
    switch (c) {
        case '"':
        case '\\':
            *w++ = static_cast<char>(c);
            break;
        case '\b':
            *w++ = 'b';
            break;
        case '\t':
            *w++ = 't';
            break;
        case '\n':
            *w++ = 'n';
            break;
        case '\f':
            *w++ = 'f';
            break;
        case '\r':
            *w++ = 'r';
            break;
        default: {
            static const char kHex[] = "0123456789abcdef";
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = kHex[c >> 4];
            *w++ = kHex[c & 0xF];
            break;
        }
    }
    return w;
}

#if defined(__x86_64__)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// s[0, n) as WriteUtf8String writes it, at *w, thirty-two bytes a step while a whole step
// fits: plain bytes are copied (a step's 32 bytes are stored even when one needs a look),
// a control character, quote or backslash is escaped in place and the steps go on after
// it (a phone's base64 has an escaped slash or a line feed every few dozen bytes). Stops
// before a byte of 0x80 or more; answers how many bytes of s were written, *w past them.
__attribute__((target("avx2"))) std::size_t WriteAsciiAvx2(const char* s, std::size_t n, char** w) {
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    char* out = *w;
    std::size_t i = 0;
    while (i + 32 <= n) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        // Signed, 0x20 > v holds for the control characters and every byte of 0x80 or more.
        const __m256i look = _mm256_or_si256(_mm256_cmpgt_epi8(space, v), _mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                                                                                          _mm256_cmpeq_epi8(v, backslash)));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(look));
        if (mask == 0) {
            out += 32;
            i += 32;
            continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        out += plain;
        i += plain;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            break;
        }
        out = WriteAscii(c, out);
        ++i;
    }
    *w = out;
    return i;
}
#endif

// The longest a byte of text becomes in a JSON string: a control character, "\\u001f".
constexpr std::size_t kMostPerByte = 6;

// text as a JSON string, quotes included, written at w, which has room for
// 2 + kMostPerByte * text.size() bytes; answers the end, or nullptr when text is not
// UTF-8 (nlohmann's replacement is then the caller's).
char* WriteUtf8String(const std::string& text, char* w) {
    const char* s = text.data();
    const std::size_t n = text.size();
    *w++ = '"';
    std::size_t i = 0;
#if defined(__x86_64__)
    const bool avx2 = HasAvx2();
#endif
    while (i < n) {
        // Most of a log line (base64, ASCII text) needs nothing: 32 or 8 bytes at a time up
        // to the first that does.
#if defined(__x86_64__)
        if (avx2 && i + 32 <= n) {
            i += WriteAsciiAvx2(s + i, n - i, &w);
            if (i == n) {
                break;
            }
        }
#endif
        if (i + 8 <= n) {
            const std::uint64_t look = LookMask(s + i);
            std::memcpy(w, s + i, 8);
            if (look == 0) {
                w += 8;
                i += 8;
                continue;
            }
            const auto plain = static_cast<std::size_t>(__builtin_ctzll(look) / 8);
            w += plain;
            i += plain;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s + i), n - i);
            if (length == 0) {
                return nullptr;
            }
            std::memcpy(w, s + i, length);
            w += length;
            i += length;
            continue;
        }
        ++i;
        w = WriteAscii(c, w);
    }
    *w++ = '"';
    return w;
}

// What nlohmann writes for a string that is not UTF-8, each bad byte replaced.
std::string ReplacedString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// text as a JSON string at w, which has room for StringRoom(text) bytes; answers the end.
std::size_t StringRoom(const std::string& text) { return 2 + kMostPerByte * text.size(); }
char* WriteString(const std::string& text, char* w) {
    if (char* end = WriteUtf8String(text, w)) {
        return end;
    }
    const std::string replaced = ReplacedString(text);  // a bad byte becomes 3 bytes: it fits
    std::memcpy(w, replaced.data(), replaced.size());
    return w + replaced.size();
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
        used_ = static_cast<std::size_t>(WriteString(text, Room(StringRoom(text))) - buffer_.data());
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
        return kNext.size() + StringRoom(LevelName(static_cast<int>(r.level))) + kMessage.size() +
               StringRoom(r.message) + kClose.size();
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
            w = WriteString(LevelName(static_cast<int>(r.level)), w);
            w = std::copy(kMessage.begin(), kMessage.end(), w);
            w = WriteString(r.message, w);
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
    const std::size_t start = out->size();
    out->resize(start + StringRoom(text));
    out->resize(static_cast<std::size_t>(WriteString(text, &(*out)[start]) - out->data()));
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
