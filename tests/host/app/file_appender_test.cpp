// The host's log file appender: lines collect in the process; full buffers go to its
// writer thread; an ERROR line and closing write everything out; the file rolls over by
// the bytes counted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "velmora_host/file_appender.h"

namespace {

// Logs through a FlushOnErrorFileAppender and reads the file back from disk, so a test sees only
// what has really been written, not what still waits in memory. Each test calls Make first, with a
// buffer and file size that force the case it wants, then logs through logger_. An ERROR line or
// close is the point after which the contents can be compared, because full buffers are written on
// another thread.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileAppenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string constant.
        char pattern[] = "/tmp/velmora-appender-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.log";
    }
    void TearDown() override {
        // The pointer is still null if a test ends before Make. Some tests have already closed the
        // appender, so close is called a second time here.
        if (appender_) {
            logger_.removeAppender(appender_);
            appender_->close();
        }
        // These are the current file and the two backups that MaxBackupIndex allows. All must go,
        // since rmdir removes only an empty directory.
        for (const char* suffix : {"", ".1", ".2"}) {
            std::remove((path_ + suffix).c_str());
        }
        rmdir(dir_.c_str());
    }

    void Make(const std::string& bufferSize, const std::string& maxFileSize = "10MB") {
        log4cplus::helpers::Properties properties;
        properties.setProperty(LOG4CPLUS_TEXT("File"), path_);
        properties.setProperty(LOG4CPLUS_TEXT("Append"), LOG4CPLUS_TEXT("false"));
        // With immediate flushing, lines would not collect and the buffer size would have no
        // effect.
        properties.setProperty(LOG4CPLUS_TEXT("ImmediateFlush"), LOG4CPLUS_TEXT("false"));
        properties.setProperty(LOG4CPLUS_TEXT("BufferSize"), bufferSize);
        properties.setProperty(LOG4CPLUS_TEXT("MaxFileSize"), maxFileSize);
        properties.setProperty(LOG4CPLUS_TEXT("MaxBackupIndex"), LOG4CPLUS_TEXT("2"));
        appender_ = new velmora::host::FlushOnErrorFileAppender(properties);
        appender_->setLayout(std::make_unique<log4cplus::PatternLayout>(LOG4CPLUS_TEXT("%p %m%n")));
        logger_.removeAllAppenders();
        logger_.setAdditivity(false);
        logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger_.addAppender(appender_);
    }

    std::string dir_;
    std::string path_;
    log4cplus::Logger logger_ = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("appender-test"));
    log4cplus::SharedAppenderPtr appender_;
};

TEST_F(FileAppenderTest, LinesWaitUntilAnErrorOrTheCloseWritesThemInOrder) {
    Make("65536");
    LOG4CPLUS_WARN(logger_, "first");
    LOG4CPLUS_INFO(logger_, "second");
    EXPECT_EQ(Read(path_), "") << "buffered, not written per line";
    LOG4CPLUS_ERROR(logger_, "broken");
    EXPECT_EQ(Read(path_), "WARN first\nINFO second\nERROR broken\n");
    LOG4CPLUS_WARN(logger_, "after");
    // An ERROR writes out what is waiting at that moment; it does not turn buffering off for later
    // lines.
    EXPECT_EQ(Read(path_), "WARN first\nINFO second\nERROR broken\n");
    appender_->close();
    EXPECT_EQ(Read(path_), "WARN first\nINFO second\nERROR broken\nWARN after\n");
}

TEST_F(FileAppenderTest, FullBuffersHandedToTheWriterKeepTheirOrderAndStayWhole) {
    Make("64");
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Every long line fills the buffer and goes to the writer thread; the short ones
        // collect behind it.
        const std::string longText(1000 + i, static_cast<char>('a' + i % 26));
        LOG4CPLUS_WARN(logger_, longText);
        LOG4CPLUS_INFO(logger_, "short " << i);
        expected += "WARN " + longText + "\nINFO short " + std::to_string(i) + "\n";
    }
    LOG4CPLUS_ERROR(logger_, "broken");
    expected += "ERROR broken\n";
    EXPECT_EQ(Read(path_), expected) << "the ERROR line waits for the writer, then writes the rest";
}

// The live host goes idle: the pending lines reach the file at once, the buffers' memory is
// given back, and the lines after it collect and hand over as before, in order.
TEST_F(FileAppenderTest, IdleWritesThePendingLinesAndTheNextOnesCollectAsBefore) {
    Make("64");
    auto* file = dynamic_cast<velmora::host::FlushOnErrorFileAppender*>(appender_.get());
    ASSERT_NE(file, nullptr);
    std::string expected;
    for (int round = 0; round < 3; ++round) {
        const std::string longText(500 + round, static_cast<char>('a' + round));
        LOG4CPLUS_WARN(logger_, longText);  // fills the buffer: goes to the writer thread
        LOG4CPLUS_INFO(logger_, "short " << round);
        expected += "WARN " + longText + "\nINFO short " + std::to_string(round) + "\n";
        file->Idle();
        EXPECT_EQ(Read(path_), expected) << "round " << round;
        file->Idle();  // nothing pending: nothing more
        EXPECT_EQ(Read(path_), expected) << "round " << round;
    }
    LOG4CPLUS_INFO(logger_, "last");
    EXPECT_EQ(Read(path_), expected) << "buffered again after the idle write";
    appender_->close();
    EXPECT_EQ(Read(path_), expected + "INFO last\n");
}

TEST_F(FileAppenderTest, TheFileRollsOverByTheBytesWritten) {
    Make("16", "200");  // log4cplus's smallest MaxFileSize is 200 KB
    const std::string line(1024, 'y');
    for (int i = 0; i < 260; ++i) {
        LOG4CPLUS_WARN(logger_, line);
    }
    // The last lines may still be in the buffer or with the writer thread; closing puts them in
    // the file before it is read.
    appender_->close();
    const std::string rolled = Read(path_ + ".1");
    const std::string current = Read(path_);
    EXPECT_GE(rolled.size(), 200u * 1024);
    // A line is 1030 bytes: "WARN ", 1024 letters and a newline. 199 lines make 204970 bytes, the
    // first total past 204800, and the bound leaves room for one line more.
    EXPECT_LT(rolled.size(), 200u * 1024 + 2 * 1030);
    // Nothing is lost at the rollover: both files together hold 260 * 1030 = 267800 bytes. The
    // rest after the first rollover is too small to cause a second.
    EXPECT_EQ(rolled.size() + current.size(), 260u * (line.size() + 6));
}

}  // namespace
