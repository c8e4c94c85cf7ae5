// The host's side of its logger: a recording appender that keeps every line's level,
// message and source, so tests (and the host program's report) can read what was logged.
// All functions are safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <log4cplus/loglevel.h>

#include "hostapi/host_log.h"

namespace hostlog {

struct LogRecord {
    log4cplus::LogLevel level = log4cplus::NOT_SET_LOG_LEVEL;
    std::string message;  // the whole line as the logging code built it
    std::string file;     // source file the statement names
    int line = 0;
    std::string function;  // the signature handed to the forced-log call
};

// Adds the recording appender to the host logger (once; later calls keep the same one)
// and clears what it recorded. Lines logged before it was installed are not recorded.
void InstallRecorder();
// Takes the recording appender off the host logger again; records are kept.
void RemoveRecorder();

// The host's threshold: lines below it are not logged at all. DEBUG by default.
void SetThreshold(log4cplus::LogLevel level);
log4cplus::LogLevel Threshold();

// Every recorded line, oldest first.
std::vector<LogRecord> Records();
// Hands the recorded lines, oldest first, to read without copying them (a DEBUG session's
// record is tens of megabytes). read runs under the recorder's lock (other threads may
// read the lines with it, none may log): lines logged meanwhile wait for it, and it must
// not call back into hostlog.
void ReadRecords(const std::function<void(const std::vector<LogRecord>&)>& read);
void ClearRecords();
// Whether lines are kept (the default). A host that runs for days keeps none: memory per
// line would stay. Watches count either way; turning keeping off drops what was kept.
void SetKeepRecords(bool keep);

// A bound on what is kept per span of work (the host begins one per delivered message or
// action), so a long session keeps memory in proportion to its steps, not to what one
// message makes the plug-in log. Past maxLines in a span, lines are counted, not kept: one
// WARN line "hostlog: N more line(s) left out here ..." stands where they would be. 0 (the
// default): no bound. Watches count every line either way. ClearRecords begins a span.
void SetSpanLimit(std::size_t maxLines);
void BeginSpan();
// Lines left out by the bound since the process began.
std::size_t LeftOutLines();

// Counts the lines that contain text from now on, whether or not they are kept: reading
// the count costs the same after a million lines as after one. Answers the watch's id.
int WatchLines(const std::string& text);
std::size_t WatchedCount(int watch);  // 0 for an id no longer watched
void StopWatching(int watch);

// Recorded lines whose message equals / contains the text.
std::vector<LogRecord> FindExact(const std::string& message);
std::vector<LogRecord> FindContaining(const std::string& text);
// Number of recorded lines with exactly this level and message.
std::size_t CountLines(log4cplus::LogLevel level, const std::string& message);

// Waits, up to the real-time bound, until some recorded line satisfies the predicate;
// for lines logged by work on other threads. The predicate runs under the recorder's
// lock: it must not call back into hostlog.
bool WaitForLine(const std::function<bool(const LogRecord&)>& predicate, std::chrono::milliseconds timeout);
bool WaitForContaining(const std::string& text, std::chrono::milliseconds timeout);
// Waits until at least n recorded lines contain the text.
bool WaitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds timeout);

// "DEBUG", "INFO", "WARN", "ERROR", ... as log4cplus names the level.
std::string LevelName(log4cplus::LogLevel level);

}  // namespace hostlog
