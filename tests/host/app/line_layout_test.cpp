// The host's file layout writes exactly what log4cplus's PatternLayout writes for the same
// pattern, whether it splits the pattern around the message or hands it over whole.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include "hostcommon/peer_text.h"
#include "velmora_host/line_layout.h"

namespace {

using velmora::host::LinePatternLayout;

struct PatternCase {
    const char* pattern;
    std::string::size_type messageAt;  // npos: handed whole to a PatternLayout
};

const PatternCase kPatterns[] = {
    {"%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%T] %c: %m%n", 39},  // the shipped one
    {"%m", 0},
    {"%m%n", 0},
    {"[%p] %m", 5},
    {"%%m %m", 4},     // a literal "%m" first
    {"%D{%m} %m", 7},  // a month inside an option's braces
    {"%d{%m %% %q}:%m!", 13},
    {"100%% %m %%", 6},
    {"%-20m", std::string::npos},  // modified: PatternLayout pads it
    {"%.5m", std::string::npos},
    {"%m %m", std::string::npos},
    {"%p %c", std::string::npos},  // no message
    {"%%m", std::string::npos},
    {"%D{%Y", std::string::npos},  // an open option: PatternLayout says what is wrong
    {"", std::string::npos},
    // Dates: a local one with "%q" once is formatted once a second, the others as they stand.
    {"%D{%H:%M:%S.%q}%m", 15},
    {"%D{%q} %m", 7},
    {"%D{%S.%q.%q} %m", 13},
    {"%D{%Y %% %q} %m", 13},
    {"%D{%S %Q} %m", 10},
    {"%d{%H.%q} %m", 10},
    {"%D{%q}", std::string::npos},
};

std::string Format(log4cplus::Layout& layout, const log4cplus::spi::InternalLoggingEvent& event) {
    std::ostringstream out;
    layout.formatAndAppend(out, event);
    return out.str();
}

log4cplus::helpers::Properties PatternProperties(const std::string& pattern) {
    log4cplus::helpers::Properties properties;
    properties.setProperty(LOG4CPLUS_TEXT("ConversionPattern"), pattern);
    return properties;
}

TEST(LinePatternLayoutTest, FindsTheOnePlainMessageOfAPattern) {
    for (const PatternCase& c : kPatterns) {
        EXPECT_EQ(LinePatternLayout::MessageAt(c.pattern), c.messageAt) << c.pattern;
    }
}

TEST(LinePatternLayoutTest, WritesWhatPatternLayoutWrites) {
    const std::string messages[] = {"", "plain", std::string(300 * 1024, 'x'), "percent %m and braces {}\nline",
                                    std::string("nul\0inside", 10)};
    const log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("layout-test"));
    for (const PatternCase& c : kPatterns) {
        log4cplus::PatternLayout reference(PatternProperties(c.pattern));
        LinePatternLayout layout(PatternProperties(c.pattern));
        for (const std::string& message : messages) {
            const log4cplus::spi::InternalLoggingEvent event(logger.getName(), log4cplus::WARN_LOG_LEVEL, message,
                                                             __FILE__, __LINE__, "Function");
            // ... except that a message stays one line: its line breaks come out escaped.
            const log4cplus::spi::InternalLoggingEvent oneLine(
                event.getLoggerName(), event.getLogLevel(), event.getNDC(), event.getMDCCopy(),
                hostcommon::EscapeLineBreaks(message), event.getThread(), event.getThread2(), event.getTimestamp(),
                event.getFile(), event.getLine(), event.getFunction());
            EXPECT_EQ(Format(layout, event), Format(reference, oneLine))
                << c.pattern << " / message of " << message.size() << " bytes";
        }
    }
}

// Lines at chosen times: the same second twice, the next one, and back to an earlier one,
// with milliseconds at both ends of their range.
TEST(LinePatternLayoutTest, DatesFollowEachLinesOwnTime) {
    using log4cplus::helpers::time_from_parts;
    const std::vector<log4cplus::helpers::Time> times = {
        time_from_parts(1766534400, 0),      time_from_parts(1766534400, 999999), time_from_parts(1766534400, 5000),
        time_from_parts(1766534401, 123456), time_from_parts(1766534399, 1000),   time_from_parts(0, 999),
        time_from_parts(1766534401, 10000)};
    const log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("layout-test"));
    for (const PatternCase& c : kPatterns) {
        log4cplus::PatternLayout reference(PatternProperties(c.pattern));
        LinePatternLayout layout(PatternProperties(c.pattern));
        for (const log4cplus::helpers::Time& time : times) {
            const log4cplus::spi::InternalLoggingEvent event(
                logger.getName(), log4cplus::WARN_LOG_LEVEL, LOG4CPLUS_TEXT("ndc"),
                log4cplus::MappedDiagnosticContextMap(), LOG4CPLUS_TEXT("text"), LOG4CPLUS_TEXT("thread"),
                LOG4CPLUS_TEXT("7"), time, __FILE__, __LINE__);
            EXPECT_EQ(Format(layout, event), Format(reference, event))
                << c.pattern << " at " << log4cplus::helpers::to_time_t(time);
        }
    }
}

// The fields around the message that name only the line's level, logger and thread are
// written once per thread, level and logger and kept: lines of many threads, levels and
// loggers in turn, more of them than are kept, each read as PatternLayout writes it, and
// patterns with other fields beside them.
TEST(LinePatternLayoutTest, LinesOfThreadsLevelsAndLoggersInTurnReadAsPatternLayoutWrites) {
    const char* const patterns[] = {
        "%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%T] %c: %m%n",  // the shipped one
        "%-5p [%t/%T] %c{1}: %m%n",
        "%p%%%c{2} %m %T%n",
        "[%10.3p] %m [%-8t]",
        "%p %L %m %b",  // the source line and file: formatted for every line
        "%p %x %m %i",  // the NDC, the process id
        "%c %X{key} %m",
    };
    const log4cplus::LogLevel levels[] = {log4cplus::WARN_LOG_LEVEL, log4cplus::ERROR_LOG_LEVEL,
                                          log4cplus::DEBUG_LOG_LEVEL};
    const char* const loggers[] = {"host", "host.plugin.velmora"};
    const char* const threads[] = {"sdk", "ui", "text-measure", "log-writer", "phone socket", "clock", "7", "8"};
    for (const char* pattern : patterns) {
        log4cplus::PatternLayout reference(PatternProperties(pattern));
        LinePatternLayout layout(PatternProperties(pattern));
        int line = 1;
        for (int round = 0; round < 2; ++round) {
            for (const char* thread : threads) {
                for (const log4cplus::LogLevel level : levels) {
                    for (const char* logger : loggers) {
                        log4cplus::MappedDiagnosticContextMap mdc;
                        mdc[LOG4CPLUS_TEXT("key")] = thread;
                        const log4cplus::spi::InternalLoggingEvent event(
                            logger, level, LOG4CPLUS_TEXT("ndc"), mdc, LOG4CPLUS_TEXT("text"), thread,
                            std::string(thread) + "#2", log4cplus::helpers::time_from_parts(1766534400, 1000 * line),
                            round == 0 ? "a.cpp" : "dir/b.cpp", line);
                        EXPECT_EQ(Format(layout, event), Format(reference, event))
                            << pattern << " / " << thread << ", " << level << ", " << logger << ", line " << line;
                        ++line;
                    }
                }
            }
        }
    }
}

}  // namespace
