#include "velmora_host/file_appender.h"

#include <pthread.h>

#include "velmora_host/line_layout.h"

#include <memory>
#include <system_error>

#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>

namespace velmora {
namespace host {

namespace {
constexpr std::size_t kDefaultLimit = 256 * 1024;
constexpr auto kMostStale = std::chrono::seconds(1);
}  // namespace

FlushOnErrorFileAppender::FlushOnErrorFileAppender(const log4cplus::helpers::Properties& properties)
    : log4cplus::RollingFileAppender(properties),
      limit_(bufferSize > 0 ? bufferSize : kDefaultLimit),
      lastWrite_(std::chrono::steady_clock::now()) {
    pending_.reserve(limit_);
    try {
        writer_ = std::thread([this] { WriterMain(); });
    } catch (const std::system_error&) {
        // No thread to be had: the logging threads write full buffers themselves.
    }
}

FlushOnErrorFileAppender::~FlushOnErrorFileAppender() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WritePending(lock);
        stop_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void FlushOnErrorFileAppender::close() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WritePending(lock);
    }
    log4cplus::RollingFileAppender::close();
}

void FlushOnErrorFileAppender::Idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    WritePending(lock);  // the writer is idle from here on
    std::string().swap(writing_);
    std::string fresh;
    fresh.reserve(limit_);  // not touched, so not resident until lines fill it
    pending_.swap(fresh);
}

void FlushOnErrorFileAppender::WriterMain() {
    pthread_setname_np(pthread_self(), "log-writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !WriterIdle(); });
        if (WriterIdle()) {
            return;  // stopped, nothing left
        }
        // The file is the writer's until it is idle again; the lock is not held meanwhile,
        // so logging threads go on filling pending_.
        const bool roll = rollAfter_;
        lock.unlock();
        if (out.is_open() && !writing_.empty()) {
            out.write(writing_.data(), static_cast<std::streamsize>(writing_.size()));
            out.flush();
        }
        const bool failed = !out.good();
        if (roll) {
            rollover(true);
        }
        lock.lock();
        failed_ = failed_ || failed;
        writing_.clear();
        rollAfter_ = false;
        changed_.notify_all();
    }
}

void FlushOnErrorFileAppender::HandOver(std::unique_lock<std::mutex>& lock, bool roll) {
    if (!writer_.joinable()) {
        WritePending(lock);
        if (roll) {
            rollover(true);
        }
        return;
    }
    changed_.wait(lock, [this] { return WriterIdle(); });
    writing_.swap(pending_);
    rollAfter_ = roll;
    pending_.reserve(limit_);
    lastWrite_ = std::chrono::steady_clock::now();
    changed_.notify_all();
}

void FlushOnErrorFileAppender::WritePending(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return WriterIdle(); });
    if (!pending_.empty() && out.is_open()) {
        out.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        out.flush();
    }
    pending_.clear();
    lastWrite_ = std::chrono::steady_clock::now();
}

void FlushOnErrorFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The stream is the writer's while it writes: asked only when it is idle.
    if (failed_ || (WriterIdle() && !out.good())) {
        changed_.wait(lock, [this] { return WriterIdle(); });
        failed_ = false;
        if (!out.good() && !reopen()) {
            getErrorHandler()->error(LOG4CPLUS_TEXT("file is not open: ") + filename);
            pending_.clear();
            return;
        }
    }
    if (size_ < 0) {
        changed_.wait(lock, [this] { return WriterIdle(); });
        size_ = static_cast<long>(out.tellp());
    }
    if (size_ > maxFileSize) {
        // The lines so far end the file; the writer then rolls it over (renaming files and
        // deleting the oldest costs milliseconds), while this line starts the next one.
        HandOver(lock, true);
        size_ = 0;
    }
    const std::size_t before = pending_.size();
    layout->formatAndAppend(lines_, event);
    size_ += static_cast<long>(pending_.size() - before);
    // An error is on disk at once, with everything before it, in case the process ends
    // before the buffer would have been written; a quiet host's last lines within a second.
    const auto now = std::chrono::steady_clock::now();
    if (event.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL || now - lastWrite_ >= kMostStale) {
        WritePending(lock);
    } else if (pending_.size() >= limit_) {
        HandOver(lock, false);
    }
}

void RegisterHostAppenders() {
    static std::once_flag once;
    std::call_once(once, [] {
        log4cplus::spi::getAppenderFactoryRegistry().put(std::unique_ptr<log4cplus::spi::AppenderFactory>(
            new log4cplus::spi::FactoryTempl<FlushOnErrorFileAppender, log4cplus::spi::AppenderFactory>(
                LOG4CPLUS_TEXT("velmora::FlushOnErrorFileAppender"))));
        log4cplus::spi::getLayoutFactoryRegistry().put(std::unique_ptr<log4cplus::spi::LayoutFactory>(
            new log4cplus::spi::FactoryTempl<LinePatternLayout, log4cplus::spi::LayoutFactory>(
                LOG4CPLUS_TEXT("velmora::LinePatternLayout"))));
    });
}

void ShutdownLogging() { log4cplus::Logger::shutdown(); }

void IdleHostAppenders() {
    for (const log4cplus::SharedAppenderPtr& appender : log4cplus::Logger::getRoot().getAllAppenders()) {
        if (auto* file = dynamic_cast<FlushOnErrorFileAppender*>(appender.get())) {
            file->Idle();
        }
    }
}

}  // namespace host
}  // namespace velmora
