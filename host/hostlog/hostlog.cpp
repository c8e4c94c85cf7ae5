// The host's logger and its recording appender.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include "hostapi/host_log.h"
#include "hostlog_control.h"

namespace {

// log4cplus is set up once per process and never torn down: modules may still log while
// the process exits, after this library's own statics would be gone.
void InitialiseOnce() {
    // A second thread arriving during the first call waits here until initialize() has returned,
    // so no caller goes on with log4cplus half set up.
    static std::once_flag once;
    std::call_once(once, [] { log4cplus::initialize(); });
}

// Records every line handed to it. Its lock guards the records; it is taken by the
// logging thread inside append() and by readers.
class RecordingAppender : public log4cplus::Appender {
public:
    RecordingAppender() { setName(LOG4CPLUS_TEXT("hostlog-recorder")); }
    // destructorImpl() calls the virtual close(), so it has to run here while this class's
    // override still exists; in the base destructor that override would already be gone.
    ~RecordingAppender() override { destructorImpl(); }

    // There is nothing to release. The flag belongs to the base class, and once it is set
    // log4cplus refuses further events for this appender.
    void close() override { closed = true; }

    std::vector<hostlog::LogRecord> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void Read(const std::function<void(const std::vector<hostlog::LogRecord>&)>& read) {
        std::lock_guard<std::mutex> lock(mutex_);
        read(records_);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        spanLines_ = 0;
        cut_ = kNoCut;
    }
    void SetSpanLimit(std::size_t maxLines) {
        std::lock_guard<std::mutex> lock(mutex_);
        spanLimit_ = maxLines;
    }
    void BeginSpan() {
        std::lock_guard<std::mutex> lock(mutex_);
        spanLines_ = 0;
        cut_ = kNoCut;
    }
    std::size_t LeftOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return leftOut_;
    }
    void SetKeep(bool keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        keep_ = keep;
        keeping_.store(keep, std::memory_order_relaxed);
        if (!keep) {
            records_.clear();
            records_.shrink_to_fit();
        }
    }
    int Watch(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = nextWatch_++;
        watches_.push_back(Watched{id, text, 0});
        return id;
    }
    void Unwatch(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watched& w) { return w.id == id; }),
                       watches_.end());
    }
    std::size_t Count(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Watched& w : watches_) {
            if (w.id == id) {
                return w.count;
            }
        }
        return 0;
    }
    bool WaitFor(const std::function<bool(const std::vector<hostlog::LogRecord>&)>& predicate,
                 std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiters_;
        const bool met = changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
        --waiters_;
        return met;
    }

protected:
    // A host that keeps no lines copies none: its lines (whole phone messages among them)
    // are only matched against the watches, in place.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::optional<hostlog::LogRecord> record;
        if (keeping_.load(std::memory_order_relaxed)) {
            record = RecordOf(event);  // outside the lock, as most lines are kept then
        }
        bool changed = false;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            CountWatches(event.getMessage());
            if (keep_ && (spanLimit_ == 0 || spanLines_ < spanLimit_)) {
                ++spanLines_;
                records_.push_back(record ? std::move(*record) : RecordOf(event));
                changed = true;
            } else if (keep_) {
                LeaveOut();
                changed = true;
            }
            wake = changed && waiters_ != 0;
        }
        if (wake) {
            changed_.notify_all();
        }
    }

private:
    static constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

    static hostlog::LogRecord RecordOf(const log4cplus::spi::InternalLoggingEvent& event) {
        hostlog::LogRecord record;
        record.level = event.getLogLevel();
        record.message = event.getMessage();
        record.file = event.getFile();
        record.line = event.getLine();
        record.function = event.getFunction();
        return record;
    }

    // With mutex_ held: counts the watches whose text the line contains. The host's
    // watches all start alike ("[Velmora] "), so a long line is read once for all of them,
    // at each place their first character occurs, instead of once per watch.
    void CountWatches(const std::string& message) {
        if (watches_.empty()) {
            return;
        }
        const char first = watches_.front().text.empty() ? '\0' : watches_.front().text.front();
        bool alike = first != '\0';
        for (const Watched& w : watches_) {
            alike = alike && !w.text.empty() && w.text.front() == first;
        }
        if (!alike || watches_.size() == 1) {
            for (Watched& w : watches_) {
                if (message.find(w.text) != std::string::npos) {
                    ++w.count;
                }
            }
            return;
        }
        found_.assign(watches_.size(), false);
        std::size_t left = watches_.size();
        for (std::size_t at = message.find(first); at != std::string::npos && left != 0;
             at = message.find(first, at + 1)) {
            for (std::size_t i = 0; i < watches_.size(); ++i) {
                if (!found_[i] && message.compare(at, watches_[i].text.size(), watches_[i].text) == 0) {
                    found_[i] = true;
                    ++watches_[i].count;
                    --left;
                }
            }
        }
    }

    // With mutex_ held: one line past the span's limit. The span's first such line becomes
    // a WARN line that says how many were left out, kept up to date as more are.
    void LeaveOut() {
        ++leftOut_;
        if (cut_ == kNoCut || cut_ >= records_.size()) {
            cut_ = records_.size();
            records_.emplace_back();
            records_.back().level = log4cplus::WARN_LOG_LEVEL;
            cutLines_ = 0;
        }
        ++cutLines_;
        records_[cut_].message = "hostlog: " + std::to_string(cutLines_) + " more line(s) left out here (at most " +
                                 std::to_string(spanLimit_) + " are kept per message)";
    }

    struct Watched {
        int id;
        std::string text;
        std::size_t count;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<hostlog::LogRecord> records_;  // guarded by mutex_
    bool keep_ = true;                         // guarded by mutex_
    // The bound on lines kept per span (a delivered message, say); 0: none. All guarded.
    std::size_t spanLimit_ = 0;
    std::size_t spanLines_ = 0;    // kept since the span began
    std::size_t cut_ = kNoCut;     // index of this span's "left out" line, if any
    std::size_t cutLines_ = 0;     // lines that line counts
    std::size_t leftOut_ = 0;      // left out since the process began
    std::vector<Watched> watches_;             // guarded by mutex_
    std::vector<bool> found_;                  // CountWatches' scratch; guarded by mutex_
    int nextWatch_ = 1;                        // guarded by mutex_
    std::size_t waiters_ = 0;                  // threads in WaitFor; guarded by mutex_
    // keep_, read without the lock: whether append copies the line before taking it.
    std::atomic<bool> keeping_{true};
};

// The one recorder of the process; never destroyed, for the same reason as log4cplus.
const log4cplus::SharedAppenderPtr& RecorderPtr() {
    static const log4cplus::SharedAppenderPtr* holder = new log4cplus::SharedAppenderPtr(new RecordingAppender);
    return *holder;
}
// The cast holds because RecorderPtr() only ever wraps a RecordingAppender.
RecordingAppender& Recorder() { return static_cast<RecordingAppender&>(*RecorderPtr()); }

}  // namespace

log4cplus::Logger GetLogger() {
    // Looked up once: the hierarchy's lookup takes its lock and searches its map, and every
    // log statement asks for the logger, even one whose level is disabled. Never
    // destroyed, like log4cplus itself.
    static const log4cplus::Logger* const logger = [] {
        InitialiseOnce();
        return new log4cplus::Logger(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("host")));
    }();
    return *logger;
}

namespace hostlog {

void InstallRecorder() {
    static std::mutex installMutex;  // so that two installs never add it twice
    std::lock_guard<std::mutex> lock(installMutex);
    log4cplus::Logger logger = GetLogger();
    const log4cplus::SharedAppenderPtr& recorder = RecorderPtr();
    if (!logger.getAppender(recorder->getName())) {
        logger.addAppender(recorder);
    }
    // Starts with empty records even if the recorder was already attached. Watches, their counts
    // and the keep setting carry over.
    Recorder().Clear();
}

// Only detaches the recorder: what it holds can still be read until the next clear or install.
void RemoveRecorder() {
    log4cplus::Logger logger = GetLogger();
    logger.removeAppender(RecorderPtr());
}

void SetThreshold(log4cplus::LogLevel level) { GetLogger().setLogLevel(level); }

// When the logger has no level of its own, the answer is that of its nearest ancestor that has
// one.
log4cplus::LogLevel Threshold() { return GetLogger().getChainedLogLevel(); }

std::vector<LogRecord> Records() { return Recorder().Snapshot(); }

void ReadRecords(const std::function<void(const std::vector<LogRecord>&)>& read) { Recorder().Read(read); }

void ClearRecords() { Recorder().Clear(); }

void SetKeepRecords(bool keep) { Recorder().SetKeep(keep); }

void SetSpanLimit(std::size_t maxLines) { Recorder().SetSpanLimit(maxLines); }
void BeginSpan() { Recorder().BeginSpan(); }
std::size_t LeftOutLines() { return Recorder().LeftOut(); }

int WatchLines(const std::string& text) { return Recorder().Watch(text); }
std::size_t WatchedCount(int watch) { return Recorder().Count(watch); }
void StopWatching(int watch) { Recorder().Unwatch(watch); }

std::vector<LogRecord> FindExact(const std::string& message) {
    std::vector<LogRecord> found;
    // Records() returns a copy that lives until the loop ends, so moving elements out leaves the
    // recorder's own list untouched.
    for (LogRecord& record : Records()) {
        if (record.message == message) {
            found.push_back(std::move(record));
        }
    }
    return found;
}

std::vector<LogRecord> FindContaining(const std::string& text) {
    std::vector<LogRecord> found;
    for (LogRecord& record : Records()) {
        if (record.message.find(text) != std::string::npos) {
            found.push_back(std::move(record));
        }
    }
    return found;
}

std::size_t CountLines(log4cplus::LogLevel level, const std::string& message) {
    const std::vector<LogRecord> records = Records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const LogRecord& record) {
        return record.level == level && record.message == message;
    }));
}

// Each check scans the whole list, so an older matching line ends the wait at once; call
// ClearRecords() first to wait for a new one. The predicate must not call Records() or log, since
// the recorder's lock is held.
bool WaitForLine(const std::function<bool(const LogRecord&)>& predicate, std::chrono::milliseconds timeout) {
    return Recorder().WaitFor(
        [&](const std::vector<LogRecord>& records) { return std::any_of(records.begin(), records.end(), predicate); },
        timeout);
}

// Counts matching lines, not occurrences, among the records held now, so clearing them starts the
// count again. With n = 0 it returns true at once; with keeping switched off the list stays empty
// and any larger n times out.
bool WaitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds timeout) {
    return Recorder().WaitFor(
        [&](const std::vector<LogRecord>& records) {
            return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
                       return r.message.find(text) != std::string::npos;
                   })) >= n;
        },
        timeout);
}

bool WaitForContaining(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitForLine([&](const LogRecord& record) { return record.message.find(text) != std::string::npos; },
                       timeout);
}

std::string LevelName(log4cplus::LogLevel level) {
    // This may be called before anything has asked for the logger, so it makes sure of the set-up
    // itself.
    InitialiseOnce();
    return log4cplus::getLogLevelManager().toString(level);
}

}  // namespace hostlog
