#include "velmora_host/file_appender.h"

#include <memory>
#include <mutex>

#include <log4cplus/logger.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>

namespace velmora {
namespace host {

FlushOnErrorFileAppender::FlushOnErrorFileAppender(const log4cplus::helpers::Properties& properties)
    : log4cplus::RollingFileAppender(properties) {}

void FlushOnErrorFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    log4cplus::RollingFileAppender::append(event);
    // An error is on disk at once, with everything before it, in case the process ends
    // before the buffer would have been written.
    if (event.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL) {
        out.flush();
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
