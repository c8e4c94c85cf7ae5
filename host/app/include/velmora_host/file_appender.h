// The host's log file appender: a rolling file (log4cplus's RollingFileAppender and its
// properties) whose lines collect in the process. A full buffer (BufferSize bytes) is
// handed to the appender's own writer thread, so that a logging thread neither waits
// for the file nor hands over every line; an ERROR or FATAL line, the first line a second
// or more after the last write, and closing (at exit) write everything out before the
// logging thread goes on. The file's size is counted rather than asked of the stream,
// which costs a system call per line, and the writer thread rolls the file over. Without a writer thread (none could be started)
// full buffers are written by the logging thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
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
    // The host is idle: writes the pending lines out and gives back both buffers' memory
    // (a full buffer is reserved again).
    void Idle();

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    // With mutex_ held (through lock): waits for the writer, then writes pending_ and
    // flushes the file.
    void WritePending(std::unique_lock<std::mutex>& lock);
    // Hands pending_ to the writer thread (or writes it where there is none), and with
    // roll the file is rolled over after them.
    void HandOver(std::unique_lock<std::mutex>& lock, bool roll);
    // With mutex_ held: the writer has nothing to write and no file to roll over.
    bool WriterIdle() const { return writing_.empty() && !rollAfter_; }
    void WriterMain();

    // Appends what is written to it to a string: lines are formatted straight into the
    // pending text.
    class AppendBuffer : public std::streambuf {
    public:
        explicit AppendBuffer(std::string& text) : text_(text) {}

    protected:
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                text_.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* data, std::streamsize n) override {
            text_.append(data, static_cast<std::size_t>(n));
            return n;
        }

    private:
        std::string& text_;
    };

    std::mutex mutex_;  // a leaf: guards the fields below and the file while the writer is idle
    std::condition_variable changed_;
    std::string pending_;  // lines not handed over yet
    std::string writing_;  // the lines the writer thread writes; empty when it is idle
    bool rollAfter_ = false;  // the writer rolls the file over after writing_
    bool stop_ = false;
    bool failed_ = false;  // the writer's last write failed
    std::thread writer_;
    AppendBuffer buffer_{pending_};
    std::ostream lines_{&buffer_};  // writes into pending_
    std::size_t limit_;             // BufferSize: pending bytes that make a write
    long size_ = -1;                // the file's size with the pending lines; -1 until asked once
    std::chrono::steady_clock::time_point lastWrite_;
};

// Makes the appender and its layout known to log4cplus's configurators as
// "velmora::FlushOnErrorFileAppender" and "velmora::LinePatternLayout"; once per process
// is enough, more is harmless.
void RegisterHostAppenders();

// Ends logging for the process: every appender is closed (a buffered file is written
// out). Log statements after it write nothing.
void ShutdownLogging();

// FlushOnErrorFileAppender::Idle of each such appender of the root logger.
void IdleHostAppenders();

}  // namespace host
}  // namespace velmora
