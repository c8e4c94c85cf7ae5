#include "velmora_host/file_appender.h"

#include <memory>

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
}

FlushOnErrorFileAppender::~FlushOnErrorFileAppender() {
    std::lock_guard<std::mutex> lock(mutex_);
    WritePending();
}

void FlushOnErrorFileAppender::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WritePending();
    }
    log4cplus::RollingFileAppender::close();
}

void FlushOnErrorFileAppender::WritePending() {
    if (!pending_.empty() && out.is_open()) {
        out.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        out.flush();
    }
    pending_.clear();
    lastWrite_ = std::chrono::steady_clock::now();
}

void FlushOnErrorFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out.good() && !reopen()) {
        getErrorHandler()->error(LOG4CPLUS_TEXT("file is not open: ") + filename);
        pending_.clear();
        return;
    }
    if (size_ < 0) {
        size_ = static_cast<long>(out.tellp());
    }
    if (size_ > maxFileSize) {
        WritePending();
        rollover(true);
        size_ = 0;
    }
    line_.str(log4cplus::tstring());
    layout->formatAndAppend(line_, event);
    const log4cplus::tstring text = line_.str();
    pending_.append(text);
    size_ += static_cast<long>(text.size());
    // An error is on disk at once, with everything before it, in case the process ends
    // before the buffer would have been written; a quiet host's last lines within a second.
    const auto now = std::chrono::steady_clock::now();
    if (pending_.size() >= limit_ || event.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL || now - lastWrite_ >= kMostStale) {
        WritePending();
    }
}

void RegisterHostAppenders() {
    static std::once_flag once;
    std::call_once(once, [] {
        log4cplus::spi::getAppenderFactoryRegistry().put(
            std::unique_ptr<log4cplus::spi::AppenderFactory>(
                new log4cplus::spi::FactoryTempl<FlushOnErrorFileAppender, log4cplus::spi::AppenderFactory>(
                    LOG4CPLUS_TEXT("velmora::FlushOnErrorFileAppender"))));
    });
}

void ShutdownLogging() { log4cplus::Logger::shutdown(); }

}  // namespace host
}  // namespace velmora
