// The live host's console: the plug-in's lines filtered to their own threshold, the host's
// own lines kept, long messages cut with a mark of what was left out.
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "velmora_host/logging.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {
namespace {

// Checks how console lines are shortened and filtered, first through CutForConsole alone and then
// through a ConsoleAppender attached to real loggers. The fixture points std::cerr at a string
// buffer, so Output returns exactly what the console would show. A line passes the appender's own
// threshold and, if it comes from the logger "host", the plug-in threshold as well. Its message is
// then cut and laid out.
TEST(CutForConsole, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    // The cut moves back to the start of a split character, and the count grows to match: "abéz"
    // is 5 bytes, a limit of 3 keeps 2 and leaves 3.
    const Case cases[] = {
        {"", 10, ""},
        {"0123456789", 10, "0123456789"},                          // exactly the limit
        {"0123456789A", 10, "0123456789 [... 1 more bytes]"},      // one over
        {std::string(5000, 'x'), 4, "xxxx [... 4996 more bytes]"},
        {"ab\xC3\xA9z", 3, "ab [... 3 more bytes]"},               // never half of "é"
        {"ab\xE6\x97\xA5z", 4, "ab [... 4 more bytes]"},           // nor of a three-byte character
        {"ab\xC3\xA9z", 4, "ab\xC3\xA9 [... 1 more bytes]"},       // a whole character fits
        {std::string(5000, 'x'), 0, std::string(5000, 'x')},       // 0: never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.limit));
        EXPECT_EQ(CutForConsole(c.text, c.limit), c.cut);
    }
}

// A console appender on std::cerr, read back through a string buffer.
class ConsoleTest : public ::testing::Test {
protected:
    // Loggers are shared by name across the process, so what is set here outlasts the test until
    // TearDown detaches the appender.
    void SetUp() override {
        saved_ = std::cerr.rdbuf(captured_.rdbuf());
        appender_ = new ConsoleAppender();
        shared_ = log4cplus::SharedAppenderPtr(appender_);
        shared_->setName(LOG4CPLUS_TEXT("console-under-test"));
        shared_->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%-5p %c: %m%n"))));
        for (const char* name : {"host", "velmora-host"}) {
            log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(name));
            // The loggers let everything through, so that only the appender's thresholds decide
            // what is shown.
            logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            // Without this, lines would also go to the appenders of the root logger.
            logger.setAdditivity(false);
            logger.addAppender(shared_);
        }
    }
    void TearDown() override {
        for (const char* name : {"host", "velmora-host"}) {
            log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(name)).removeAppender(shared_);
        }
        // std::cerr must get its buffer back before captured_ is destroyed, or later output would
        // go to a dead buffer.
        std::cerr.rdbuf(saved_);
    }
    static void Log(const char* logger, int level, const std::string& text) {
        log4cplus::Logger l = log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(logger));
        l.log(level, LOG4CPLUS_STRING_TO_TSTRING(text), __FILE__, __LINE__);
    }
    std::string Output() const { return captured_.str(); }

    std::ostringstream captured_;
    std::streambuf* saved_ = nullptr;
    // Borrowed from shared_, which owns the appender; kept for the setters that the base appender
    // type lacks.
    ConsoleAppender* appender_ = nullptr;
    log4cplus::SharedAppenderPtr shared_;
};

TEST_F(ConsoleTest, PluginLinesShowFromTheirThresholdAndTheHostsOwnFromTheAppenders) {
    shared_->setThreshold(kLogInfo);
    ASSERT_EQ(appender_->PluginThreshold(), kLogError);  // the default: the plug-in's errors only
    // The warning is below the plug-in's kLogError and is dropped, though it is above the
    // appender's kLogInfo. "host debug" falls to the appender's threshold.
    Log("host", kLogWarn, "plug-in warn");
    Log("host", kLogError, "plug-in error");
    Log("velmora-host", kLogInfo, "pop-up shown: NotificationSMSDlg");
    Log("velmora-host", kLogDebug, "host debug");
    EXPECT_EQ(Output(), "ERROR host: plug-in error\nINFO  velmora-host: pop-up shown: NotificationSMSDlg\n");

    // Empties the capture so that the next check sees only new lines.
    captured_.str("");
    appender_->SetPluginThreshold(kLogWarn);
    Log("host", kLogInfo, "plug-in info");
    Log("host", kLogWarn, "plug-in warn");
    EXPECT_EQ(Output(), "WARN  host: plug-in warn\n");
}

TEST_F(ConsoleTest, LongMessagesAreCutWithTheCountLeftOut) {
    shared_->setThreshold(kLogDebug);
    appender_->SetMaxMessageLength(10);
    // The message is 9 + 990 + 4 = 1003 bytes, so keeping 10 leaves 993. The level and logger name
    // added by the layout do not count towards the limit.
    Log("host", kLogError, "envelope " + std::string(990, 'A') + " end");
    Log("velmora-host", kLogInfo, "short");
    EXPECT_EQ(Output(), "ERROR host: envelope A [... 993 more bytes]\nINFO  velmora-host: short\n");
    captured_.str("");
    appender_->SetMaxMessageLength(0);
    Log("host", kLogError, std::string(500, 'B'));
    EXPECT_EQ(Output(), "ERROR host: " + std::string(500, 'B') + "\n");
}

}  // namespace
}  // namespace host
}  // namespace velmora
