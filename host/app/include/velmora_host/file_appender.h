// The host's log file appender: a rolling file (log4cplus's RollingFileAppender and its
// properties) whose lines collect in the process and go to the file when BufferSize bytes
// have collected, after every ERROR or FATAL line, with the first line a second or more
// after the last write, and when it is closed (at exit). The file's size is counted
// rather than asked of the stream, which costs a system call per line.
#pragma once

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/tstring.h>

namespace velmora {
namespace host {

class FlushOnErrorFileAppender : public log4cplus::RollingFileAppender {
public:
    explicit FlushOnErrorFileAppender(const log4cplus::helpers::Properties& properties);
    ~FlushOnErrorFileAppender() override;

    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    void WritePending();  // with mutex_ held

    std::mutex mutex_;  // a leaf: guards the fields below (append runs under the appender's own lock too)
    log4cplus::tostringstream line_;
    std::string pending_;  // lines not written to the file yet
    std::size_t limit_;    // BufferSize: pending bytes that make a write
    long size_ = -1;       // the file's size with the pending lines; -1 until asked once
    std::chrono::steady_clock::time_point lastWrite_;
};

// Makes the appender known to log4cplus's configurators as
// "velmora::FlushOnErrorFileAppender"; once per process is enough, more is harmless.
void RegisterHostAppenders();

// Ends logging for the process: every appender is closed (a buffered file is written
// out). Log statements after it write nothing.
void ShutdownLogging();

}  // namespace host
}  // namespace velmora
