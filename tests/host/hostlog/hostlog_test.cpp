// The host logger and its recording appender.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>

#include "hostlog_control.h"

namespace {

using namespace std::chrono_literals;

// Drives the host logger through the log4cplus macros and reads back what the recording appender
// kept. Every test starts with the recorder installed and the threshold at DEBUG, because tests
// here remove the recorder or raise the threshold and do not put them back. Logger, threshold and
// records are shared by the whole process, so lines logged on worker threads land in the same
// records the test thread reads.
class HostLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog::InstallRecorder();
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
    }
};

TEST_F(HostLogTest, EveryCallGivesTheSameHostLogger) {
    // Sized up front so each thread writes to its own element; no lock is needed and nothing
    // reallocates.
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&names, i] { names[i] = GetLogger().getName(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& name : names) {
        EXPECT_EQ(name, GetLogger().getName());
    }
    EXPECT_EQ(GetLogger().getName(), "host");
}

TEST_F(HostLogTest, RecordsLevelMessageAndSource) {
    log4cplus::Logger logger = GetLogger();
    // The next statement computes this line's number as __LINE__ - 1, so the two must stay
    // directly adjacent.
    LOG4CPLUS_WARN(logger, "first " << 42);
    const int line = __LINE__ - 1;
    LOG4CPLUS_ERROR(logger, "second");

    const std::vector<hostlog::LogRecord> records = hostlog::Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(records[0].message, "first 42");
    EXPECT_NE(records[0].file.find("hostlog_test.cpp"), std::string::npos);
    EXPECT_EQ(records[0].line, line);
    // GoogleTest turns the body into a method of a class named after the test, so the name is
    // found here only if the record holds the qualified function name.
    EXPECT_NE(records[0].function.find("RecordsLevelMessageAndSource"), std::string::npos);
    EXPECT_EQ(records[1].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(records[1].message, "second");
}

TEST_F(HostLogTest, ThresholdDropsLowerLevels) {
    struct Case {
        log4cplus::LogLevel threshold;
        std::vector<std::string> kept;
    };
    // A threshold keeps its own level and those above it; OFF lies above ERROR and keeps nothing.
    const Case cases[] = {
        {log4cplus::DEBUG_LOG_LEVEL, {"debug", "info", "warn", "error"}},
        {log4cplus::WARN_LOG_LEVEL, {"warn", "error"}},
        {log4cplus::ERROR_LOG_LEVEL, {"error"}},
        {log4cplus::OFF_LOG_LEVEL, {}},
    };
    log4cplus::Logger logger = GetLogger();
    for (const Case& c : cases) {
        SCOPED_TRACE(hostlog::LevelName(c.threshold));
        // Without this, lines kept under the previous threshold would count towards this case.
        hostlog::ClearRecords();
        hostlog::SetThreshold(c.threshold);
        EXPECT_EQ(hostlog::Threshold(), c.threshold);
        LOG4CPLUS_DEBUG(logger, "debug");
        LOG4CPLUS_INFO(logger, "info");
        LOG4CPLUS_WARN(logger, "warn");
        LOG4CPLUS_ERROR(logger, "error");
        std::vector<std::string> messages;
        for (const hostlog::LogRecord& record : hostlog::Records()) {
            messages.push_back(record.message);
        }
        EXPECT_EQ(messages, c.kept);
    }
}

TEST_F(HostLogTest, FindsAndCountsLines) {
    log4cplus::Logger logger = GetLogger();
    LOG4CPLUS_WARN(logger, "[x] alpha");
    LOG4CPLUS_ERROR(logger, "[x] alpha");
    LOG4CPLUS_WARN(logger, "[x] beta");

    EXPECT_EQ(hostlog::FindExact("[x] alpha").size(), 2u);
    // An exact search compares the whole message, so a prefix does not match.
    EXPECT_TRUE(hostlog::FindExact("[x] alph").empty());
    EXPECT_EQ(hostlog::FindContaining("[x]").size(), 3u);
    // "[x] alpha" was logged at WARN and at ERROR; a count of 1 shows that the level must be
    // equal, not merely reached.
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, "[x] alpha"), 1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::INFO_LOG_LEVEL, "[x] alpha"), 0u);

    hostlog::ClearRecords();
    EXPECT_TRUE(hostlog::Records().empty());
}

TEST_F(HostLogTest, RemovedRecorderRecordsNothingAndInstallIsIdempotent) {
    log4cplus::Logger logger = GetLogger();
    hostlog::RemoveRecorder();
    LOG4CPLUS_ERROR(logger, "unseen");
    EXPECT_TRUE(hostlog::FindExact("unseen").empty());

    hostlog::InstallRecorder();
    hostlog::InstallRecorder();  // a second install must not record each line twice
    LOG4CPLUS_ERROR(logger, "seen");
    EXPECT_EQ(hostlog::FindExact("seen").size(), 1u);
}

// The marker is logged last, so once it is seen the 100 numbered lines are recorded too, making
// 101.
TEST_F(HostLogTest, WaitsForLinesFromOtherThreads) {
    // Nothing has logged the marker yet, so this must time out and not match anything.
    EXPECT_FALSE(hostlog::WaitForContaining("late line", 10ms));
    std::thread worker([] {
        for (int i = 0; i < 100; ++i) {
            LOG4CPLUS_WARN(GetLogger(), "line " << i);
        }
        LOG4CPLUS_WARN(GetLogger(), "late line");
    });
    EXPECT_TRUE(hostlog::WaitForContaining("late line", 10s));
    worker.join();
    EXPECT_EQ(hostlog::Records().size(), 101u);
}

// A watch counts the lines that contain its text anywhere, once a line, whether the lines
// are kept or not; watches whose texts start alike are told apart.
TEST_F(HostLogTest, WatchesCountTheLinesHoldingTheirTextKeptOrNot) {
    struct Watch {
        const char* text;
        std::size_t lines;  // of the lines below, those holding the text
    };
    const Watch watches[] = {
        {"[Velmora] Sending message{", 4},
        {"[Velmora] start to launch mirror", 2},
        {"[Velmora] failed to start a send thread", 1},
        {"mirror", 3},
    };
    const std::string lines[] = {
        "[Velmora] Sending message{\"a\":1}(f)",
        "[Velmora] Sending message result: 0(f)",      // a start alike, no more
        "[Velmora] Sending messa",                     // cut short at the end
        "text [Velmora] [Velmora] Sending message{}",  // after a partial start
        "[Velmora] start to launch mirror(f) [Velmora] failed to start a send thread",
        "[Velmora] start to launch mirror [Velmora] start to launch mirror",  // once a line
        "[Velmora] Sending message{[Velmora] Sending message{",
        std::string(100000, '[') + "[Velmora] Sending message{" + std::string(100000, 'x') + " mirror",
        "",
    };
    // The first three start alike (read in one pass), the fourth does not.
    for (const std::size_t watched : {std::size_t{3}, std::size(watches)}) {
        for (const bool keep : {true, false}) {
            hostlog::ClearRecords();
            hostlog::SetKeepRecords(keep);
            std::vector<int> ids;
            for (std::size_t i = 0; i < watched; ++i) {
                ids.push_back(hostlog::WatchLines(watches[i].text));
            }
            for (const std::string& line : lines) {
                LOG4CPLUS_WARN(GetLogger(), line);
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(hostlog::WatchedCount(ids[i]), watches[i].lines)
                    << watches[i].text << ", " << watched << " watched, keep " << keep;
                hostlog::StopWatching(ids[i]);
            }
            EXPECT_EQ(hostlog::Records().size(), keep ? std::size(lines) : 0u);
        }
    }
    hostlog::SetKeepRecords(true);
}

TEST(HostLogLevels, NamesLevels) {
    EXPECT_EQ(hostlog::LevelName(log4cplus::DEBUG_LOG_LEVEL), "DEBUG");
    EXPECT_EQ(hostlog::LevelName(log4cplus::INFO_LOG_LEVEL), "INFO");
    EXPECT_EQ(hostlog::LevelName(log4cplus::WARN_LOG_LEVEL), "WARN");
    EXPECT_EQ(hostlog::LevelName(log4cplus::ERROR_LOG_LEVEL), "ERROR");
}

}  // namespace
