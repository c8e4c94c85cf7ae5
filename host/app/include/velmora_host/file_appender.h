// The host's log file appender: a rolling file that buffers its lines and writes them out
// when the buffer fills, after every ERROR or FATAL line, and when it is closed (at exit).
// The shipped configuration puts log4cplus's AsyncAppender in front of it, so that a
// logging thread pays for neither the formatting nor the file.
#pragma once

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>

namespace velmora {
namespace host {

class FlushOnErrorFileAppender : public log4cplus::RollingFileAppender {
public:
    // The properties of log4cplus's RollingFileAppender (File, MaxFileSize, BufferSize, ...).
    explicit FlushOnErrorFileAppender(const log4cplus::helpers::Properties& properties);

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
};

// Makes the appender known to log4cplus's configurators as
// "velmora::FlushOnErrorFileAppender"; once per process is enough, more is harmless.
void RegisterHostAppenders();

// Ends logging for the process: the asynchronous appender's queue is written out and
// every appender closed (a buffered file is flushed). Log statements after it write
// nothing.
void ShutdownLogging();

}  // namespace host
}  // namespace velmora
