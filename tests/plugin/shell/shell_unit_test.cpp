// Single pieces of the shell and phone link: the log statement, the outbound envelope,
// the send threads and their teardown.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>

#include "farlink_control.h"
#include "hostlog_control.h"
#include "sessionmgr/velmora_session_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace {

using namespace std::chrono_literals;
using Velmora::VelmoraSessionMgr;

// ---- the log statement --------------------------------------------------------------------

TEST(QualifiedName, KeepsTheQualifiedFunctionNameOfASignature) {
    struct Case {
        const char* signature;
        const char* name;
    };
    // Class members keep their full qualification, while a free function inside Velmora loses its
    // namespaces. The two spellings of an unnamed namespace matter because one holds a parenthesis
    // itself: cutting "void Velmora::(anonymous namespace)::Helper(int)" at the first "(" would
    // leave no name at all. Template arguments such as "X<std::pair<int, int> >" contain spaces,
    // so the last space before the parameters is not always where the name starts.
    const Case cases[] = {
        {"bool Velmora::VelmoraPlugin::Init(InitContext*)", "Velmora::VelmoraPlugin::Init"},
        {"int HandoffNewMsgCallBack(const char*, int)", "HandoffNewMsgCallBack"},
        {"void HandoffLogCallBack(LogLevel, const char*, const char*, ...)", "HandoffLogCallBack"},
        {"Velmora::VelmoraSessionMgr::VelmoraSessionMgr()", "Velmora::VelmoraSessionMgr::VelmoraSessionMgr"},
        {"Velmora::VelmoraSessionMgr::~VelmoraSessionMgr()", "Velmora::VelmoraSessionMgr::~VelmoraSessionMgr"},
        {"static Velmora::VelmoraSessionMgr& Velmora::VelmoraSessionMgr::GetInstance()",
         "Velmora::VelmoraSessionMgr::GetInstance"},
        // A free function logs under its own name, in whichever namespace of the plug-in.
        {"char* Velmora::Name(int)", "Name"},
        {"void Velmora::OnTimerCallBackEx(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)", "OnTimerCallBackEx"},
        {"void Velmora::OnTimerCallBackEx(UINT)::<lambda()>", "OnTimerCallBackEx"},
        {"void Velmora::{anonymous}::Helper(int)", "Helper"},
        {"void Velmora::(anonymous namespace)::Helper(int)", "Helper"},
        {"void Velmora::{anonymous}::DebugFile::Write(std::string_view)", "Velmora::{anonymous}::DebugFile::Write"},
        {"void Velmora::(anonymous namespace)::DebugFile::Write(std::string_view)",
         "Velmora::(anonymous namespace)::DebugFile::Write"},
        {"void Velmora::VelmoraUIMgr::OnNoDisturbModeEnd()", "Velmora::VelmoraUIMgr::OnNoDisturbModeEnd"},
        {"void VelmoraX::Name()", "VelmoraX::Name"},
        {"std::vector<std::__cxx11::basic_string<char> > Velmora::VelmoraParser::ParseSbnKeysVector(const json&)",
         "Velmora::VelmoraParser::ParseSbnKeysVector"},
        {"void Velmora::VelmoraSessionMgr::SendMessageToPhone(std::string, std::string)::<lambda()>",
         "Velmora::VelmoraSessionMgr::SendMessageToPhone"},
        {"Velmora::A::operator()(int) const", "Velmora::A::operator()"},
        {"virtual bool Velmora::X<std::pair<int, int> >::Run() const", "Velmora::X<std::pair<int, int> >::Run"},
        {"no parameter list", "no parameter list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(Velmora::logging::QualifiedName(c.signature), c.name);
    }
    // If QualifiedName stops being usable in constant expressions, the build breaks here instead
    // of a test failing.
    static_assert(Velmora::logging::QualifiedName("int f(int)") == "f", "worked out at compile time");
}

// The tests below count records exactly, so each one needs the recorder installed and the
// threshold back at DEBUG. One test raises the threshold to ERROR and leaves it there.
class LogStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog::InstallRecorder();
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
    }
};

namespace sample {
// The expected strings below spell out this function's name, namespaces and parameter types, so
// renaming or moving it changes them. It lies outside Velmora, which is why its qualifiers stay in
// the logged name.
void LogTheLine(int value, bool flag, const std::string& text) {
    VELMORA_LOG(WARN, "[Velmora] value=" << value << " flag=" << flag << " text=" << text);
}
}  // namespace sample

TEST_F(LogStatementTest, ALineIsTheTextThenTheFunctionNameInParentheses) {
    sample::LogTheLine(-12, true, "caf\xC3\xA9 \xE6\xA0\x87\xE9\xA2\x98");
    const std::vector<hostlog::LogRecord> records = hostlog::Records();
    ASSERT_EQ(records.size(), 1u);
    // UTF-8 passes through byte for byte; booleans are numbers.
    EXPECT_EQ(records[0].message,
              "[Velmora] value=-12 flag=1 text=caf\xC3\xA9 \xE6\xA0\x87\xE9\xA2\x98"
              "({anonymous}::sample::LogTheLine)");
    EXPECT_EQ(records[0].level, log4cplus::WARN_LOG_LEVEL);
    EXPECT_NE(records[0].file.find("shell_unit_test.cpp"), std::string::npos);
    EXPECT_GT(records[0].line, 0);
    // The record keeps the whole signature, and only the message text ends in the shortened name.
    // The spelling {anonymous} is GCC's, which ties this expectation to that compiler.
    EXPECT_EQ(records[0].function, "void {anonymous}::sample::LogTheLine(int, bool, const std::string&)");
}

// The test compares this with absolute values, so another caller of Evaluated() would upset its
// counts.
int g_evaluations = 0;
int Evaluated() {
    ++g_evaluations;
    return 1;
}

TEST_F(LogStatementTest, ADisabledLevelBuildsNothing) {
    // WARN lies just below ERROR, so the next three statements must test the level before they
    // touch their operands. The ERROR statement afterwards shows that the counter does move when a
    // line is built: 0 before it, 1 after.
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);
    VELMORA_LOG(DEBUG, "[Velmora] " << Evaluated());
    VELMORA_LOG(INFO, "[Velmora] " << Evaluated());
    VELMORA_LOG(WARN, "[Velmora] " << Evaluated());
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(hostlog::Records().empty());
    VELMORA_LOG(ERROR, "[Velmora] " << Evaluated());
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_EQ(hostlog::Records().size(), 1u);
}

std::string Throws() { throw std::runtime_error("boom"); }

TEST_F(LogStatementTest, AnExceptionWhileLoggingIsDroppedAndTheNextStatementRuns) {
    bool reached = false;
    // The prefix may already be in the stream when Throws() runs, so dropping the line also means
    // discarding text that is half built.
    VELMORA_LOG(WARN, "[Velmora] " << Throws());
    reached = true;
    EXPECT_TRUE(reached);
    EXPECT_TRUE(hostlog::Records().empty());
    // The thread's message stream is clean again for the next line.
    VELMORA_LOG(WARN, "[Velmora] after");
    ASSERT_EQ(hostlog::Records().size(), 1u);
    // A search from the end that may only match at position 0 is a "starts with" test. Text left
    // over from the failed statement would give "[Velmora] [Velmora] after(" and fail it.
    EXPECT_EQ(hostlog::Records()[0].message.rfind("[Velmora] after(", 0), 0u);
}

// ---- the envelope -------------------------------------------------------------------------

TEST(Envelope, MembersInAscendingOrderCompactWithTheBodyAsAString) {
    struct Case {
        std::string dataContent;
        std::string nodeId;
        std::string envelope;
    };
    // The comparison is on exact strings, so member order and the absence of spaces both count.
    // Only dataContent and nodeId vary. In the last case a lone FF byte and a C3 lead byte with
    // nothing after it each become one replacement character, EF BF BD. The literal is split
    // before "b" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {R"({"bzType":"remove","sbnKeys":["0|a|1"]})", "node-1",
         R"({"dataContent":"{\"bzType\":\"remove\",\"sbnKeys\":[\"0|a|1\"]}","msgType":"NORMAL_MSG",)"
         R"("nodeId":"node-1","packageName":"com.android.systemui"})"},
        {"", "", R"({"dataContent":"","msgType":"NORMAL_MSG","nodeId":"","packageName":"com.android.systemui"})"},
        // Non-ASCII stays raw UTF-8; control characters are escaped.
        {"\xE5\x9B\x9E\xE5\xA4\x8D\n", "n",
         "{\"dataContent\":\"\xE5\x9B\x9E\xE5\xA4\x8D\\n\",\"msgType\":\"NORMAL_MSG\",\"nodeId\":\"n\","
         "\"packageName\":\"com.android.systemui\"}"},
        // A byte that is not UTF-8 is replaced, never thrown over.
        {"a\xFF"
         "b",
         "n\xC3",
         "{\"dataContent\":\"a\xEF\xBF\xBD"
         "b\",\"msgType\":\"NORMAL_MSG\",\"nodeId\":\"n\xEF\xBF\xBD\","
         "\"packageName\":\"com.android.systemui\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(VelmoraSessionMgr::BuildEnvelope(c.dataContent, c.nodeId), c.envelope);
    }
}

// ---- sends --------------------------------------------------------------------------------

class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog::InstallRecorder();
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        farlink::Reset();
    }
    // A test that stops at a failed ASSERT may leave sends held. Releasing them here keeps blocked
    // threads out of the next test, which uses the same session object.
    void TearDown() override { farlink::ReleaseSends(); }

    static std::string ResultLine(int result) {
        return "[Velmora] Sending message result: " + std::to_string(result) +
               "(Velmora::VelmoraSessionMgr::SendMessageToPhone)";
    }
    // The result is logged from another thread, so tests wait for the line and do not read the
    // records straight away.
    static bool WaitForResultLine(int result) {
        const std::string line = ResultLine(result);
        return hostlog::WaitForLine([&](const hostlog::LogRecord& record) { return record.message == line; }, 10s);
    }
};

TEST_F(SendTest, SendReturnsWhileTheSdkBlocksAndLogsTheResultLater) {
    farlink::BlockSends();
    const std::string body = R"({"bzType":"click","clickId":2,"input":"ok","sbnKey":"k"})";
    VelmoraSessionMgr::GetInstance().SendMessageToPhone(body, "node-7");
    // Back here while the SDK still holds the send.
    ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    const std::string envelope = VelmoraSessionMgr::BuildEnvelope(body, "node-7");
    const std::vector<farlink::SentMessage> sent = farlink::SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, envelope);
    // The length passed to the SDK covers the text alone, without a terminating zero.
    EXPECT_EQ(sent[0].length, envelope.size());

    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, "[Velmora] SendMessageToPhone dataContent=" + body +
                                                                 "(Velmora::VelmoraSessionMgr::SendMessageToPhone)"),
              1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, "[Velmora] Sending message" + envelope +
                                                                 "(Velmora::VelmoraSessionMgr::SendMessageToPhone)"),
              1u);
    // This cannot race with the send thread: the SDK call has not returned, so there is no result
    // to log yet.
    EXPECT_TRUE(hostlog::FindContaining("Sending message result").empty());

    farlink::ReleaseSends();
    EXPECT_TRUE(WaitForResultLine(0));
}

TEST_F(SendTest, AFailedSendIsLoggedWithTheSdksCode) {
    // The code only has to differ from 0, the result the other tests expect of a send that works.
    farlink::SetResult(farlink::Function::SendMsg, 77);
    VelmoraSessionMgr::GetInstance().SendMessageToPhone("{}", "n");
    EXPECT_TRUE(WaitForResultLine(77));
    EXPECT_EQ(farlink::CallCount(farlink::Function::SendMsg), 1);  // not tried again
}

TEST_F(SendTest, ManySendsEachReachTheSdkOnce) {
    // Holding the sends makes all 16 overlap. If one had to finish before the next began, the wait
    // for 16 blocked sends would time out.
    farlink::BlockSends();
    constexpr int kSends = 16;
    for (int i = 0; i < kSends; ++i) {
        VelmoraSessionMgr::GetInstance().SendMessageToPhone("{\"n\":" + std::to_string(i) + "}", "node");
    }
    ASSERT_TRUE(farlink::WaitForBlockedSends(kSends, 10s));
    farlink::ReleaseSends();
    ASSERT_TRUE(hostlog::WaitForCount("Sending message result: 0", kSends, 10s));
    std::vector<std::string> sent;
    for (const farlink::SentMessage& message : farlink::SentMessages()) {
        sent.push_back(message.bytes);
    }
    // Threads reach the SDK in any order, so the envelopes are sorted to bring equal ones
    // together. Each body carries its own number, so 16 entries without a duplicate mean that none
    // was lost or sent twice.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(kSends));
}

TEST_F(SendTest, FinishedSendThreadsAreJoinedByLaterSends) {
    VelmoraSessionMgr& session = VelmoraSessionMgr::GetInstance();
    constexpr std::size_t kSends = 20;
    for (std::size_t i = 1; i <= kSends; ++i) {
        session.SendMessageToPhone("{}", "n");
        // The count is cumulative, so waiting for the i-th result means send i is nearly over
        // before the next one starts.
        ASSERT_TRUE(hostlog::WaitForCount("Sending message result: 0", i, 10s));
    }
    // Each send joins the threads that have finished by then, so the bookkeeping stays at
    // the last one or two threads instead of growing with every message.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The result line is written before its thread ends, so a thread whose line has been seen may
    // still count as running. That is why up to two are accepted and why the loop below tries
    // further sends, each giving another chance to join. Its counter goes on from 21 because the
    // earlier 20 result lines are still recorded.
    std::size_t tracked = session.TrackedSendThreads();
    for (std::size_t i = kSends + 1; tracked > 2 && std::chrono::steady_clock::now() < deadline; ++i) {
        session.SendMessageToPhone("{}", "n");
        ASSERT_TRUE(hostlog::WaitForCount("Sending message result: 0", i, 10s));
        tracked = session.TrackedSendThreads();
    }
    EXPECT_LE(tracked, 2u);
}

// The session's teardown (at static destruction, as at module unload) ends the SDK
// registration, which releases the blocked send, and waits for the send thread: the
// process exits promptly and the thread's last line is written before it does.
void ExitWhileASendBlocks() {
    // The first argument sends the output to stderr, the stream EXPECT_EXIT matches against, and
    // the second flushes each line at once.
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
    console->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    GetLogger().addAppender(console);
    farlink::BlockSends();
    VelmoraSessionMgr::GetInstance().SendMessageToPhone("{}", "n");
    if (!farlink::WaitForBlockedSends(1, 10s)) {
        // A failed setup leaves with its own code and skips static destruction, so it cannot pass
        // for the exit with code 0 that the test expects.
        std::_Exit(3);
    }
    // This must be std::exit, since it runs the static destructors and with them the teardown
    // under test.
    std::exit(0);
}

TEST(SendTeardown, ExitingWhileASendBlocksWaitsForTheReleasedSend) {
    // In this style the child process runs the test binary afresh, so it does not inherit state
    // from a parent that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both halves are needed: code 0 shows that the process got through its teardown, and the text
    // shows that the send thread still logged its result.
    EXPECT_EXIT(ExitWhileASendBlocks(), ::testing::ExitedWithCode(0),
                "Sending message result: " + std::to_string(farlink::kErrorCancelled));
}

}  // namespace
