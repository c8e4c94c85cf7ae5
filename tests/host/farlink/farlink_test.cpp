// The phone-link SDK stand-in: results, captures, the send block, the SDK thread,
// inbound deliveries and SDK log lines.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "farlink_control.h"
#include "farlink_transport.h"
#include "hostcommon/threads.h"

namespace {

using namespace std::chrono_literals;
using farlink::Function;

// What the callbacks below saw; one test at a time per process.
struct Seen {
    // Both callbacks append from whatever thread calls them while a test reads, so each access
    // takes this lock. The fixture's Reset does not touch these vectors; tests that check sizes or
    // index from 0 rely on starting with an empty record.
    std::mutex mutex;
    // Grows together with nullData and lengths, one entry per message, so the same index in the
    // three describes one call.
    std::vector<std::string> texts;  // the bytes the message callback could read
    std::vector<bool> nullData;
    std::vector<int> lengths;
    // Filled by message and log callbacks alike, so its indexes match texts only while no log line
    // has arrived.
    std::vector<std::thread::id> threads;
    std::vector<int> logLevels;
    std::vector<std::string> logLines;
};
Seen g_seen;
// What MessageCallback returns to the SDK. It is atomic because a test sets it on its own thread
// while the SDK thread may read it. Reset leaves it alone.
std::atomic<int> g_answer{0};

// Records the raw pointer and length before judging them, so a test can check that odd pairs
// arrive unchanged.
int MessageCallback(const char* data, int len) {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.nullData.push_back(data == nullptr);
    g_seen.lengths.push_back(len);
    // Bytes are read only for a non-null pointer with a positive length. A length of -3 cast to
    // size_t would be enormous, so it is stored as an empty text; ("hello", 2) is stored as "he".
    g_seen.texts.push_back(data != nullptr && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "");
    g_seen.threads.push_back(std::this_thread::get_id());
    return g_answer.load();
}

// Formats the line itself, as a real log sink would, and takes the lock only once the text is
// ready.
void LogCallback(LogLevel level, const char* tag, const char* format, ...) {
    // vsnprintf cuts a longer line at 255 characters and still terminates it.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.logLevels.push_back(static_cast<int>(level));
    // Tag and text share one string so a test can compare both at once: tag "T" with "n=%d" and 4
    // gives "T|n=4".
    g_seen.logLines.push_back(std::string(tag) + "|" + buffer);
    g_seen.threads.push_back(std::this_thread::get_id());
}

class FarlinkTest : public ::testing::Test {
protected:
    void SetUp() override { farlink::Reset(); }
    void TearDown() override { farlink::Reset(); }

    // Passes the name as bytes plus a length, 3 for "svc". A failed ASSERT leaves only this
    // helper, and the calling test carries on.
    static void RegisterBoth() {
        ASSERT_EQ(Handoff_Log_Register(LogCallback), 0);
        ASSERT_EQ(Handoff_Register("svc", 3, MessageCallback), 0);
    }
};

// Calls each function once with its default result and once with -7. Five functions called twice
// make ten entries in the call order: indexes 0 and 1 are LogRegister, 2 and 3 Init, and 9 is the
// second UnRegister.
TEST_F(FarlinkTest, EachFunctionAnswersItsConfiguredResultAndCountsItsCalls) {
    struct Case {
        Function function;
        std::function<int()> call;
    };
    // The order of this table is what the CallOrder checks below rely on; moving a row changes the
    // expected indexes.
    const Case cases[] = {
        {Function::LogRegister, [] { return Handoff_Log_Register(LogCallback); }},
        {Function::Init, [] { return Handoff_Init(); }},
        {Function::Register, [] { return Handoff_Register("svc", 3, MessageCallback); }},
        {Function::SendMsg, [] { return Handoff_SendMsg("x", 1); }},
        {Function::UnRegister, [] { return Handoff_UnRegister(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(farlink::FunctionName(c.function));
        EXPECT_EQ(c.call(), 0);
        farlink::SetResult(c.function, -7);
        EXPECT_EQ(c.call(), -7);
        farlink::SetResult(c.function, 0);
        // The call that answered -7 counts as well, so a configured failure is still a recorded
        // call.
        EXPECT_EQ(farlink::CallCount(c.function), 2);
    }
    const std::vector<Function> order = farlink::CallOrder();
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(order[0], Function::LogRegister);
    EXPECT_EQ(order[2], Function::Init);
    EXPECT_EQ(order[9], Function::UnRegister);
}

// One value stands in for the result of every function, and the refusals must have the effect of
// refusals: no callback is kept, so a later delivery finds nobody.
TEST_F(FarlinkTest, SetAllResultsRefusesEverything) {
    farlink::SetAllResults(5);
    EXPECT_EQ(Handoff_Log_Register(LogCallback), 5);
    EXPECT_EQ(Handoff_Init(), 5);
    EXPECT_EQ(Handoff_Register("svc", 3, MessageCallback), 5);
    EXPECT_EQ(Handoff_SendMsg("x", 1), 5);
    // A refused registration keeps no callback.
    EXPECT_FALSE(farlink::HasLogCallback());
    EXPECT_FALSE(farlink::HasMessageCallback());
    EXPECT_EQ(farlink::DeliverSync("x", 1), std::nullopt);
}

TEST_F(FarlinkTest, RegisterKeepsTheServiceNameBytesAndLength) {
    // The first 20 characters are "com.android.systemui" and XYZ follows with no terminator
    // between them. Only an implementation that honours the length argument stores the right name.
    const char name[] = "com.android.systemuiXYZ";
    ASSERT_EQ(Handoff_Register(name, 20, MessageCallback), 0);
    EXPECT_EQ(farlink::RegisteredServiceName(), "com.android.systemui");
    EXPECT_EQ(farlink::RegisteredServiceNameLength(), 20u);
    EXPECT_TRUE(farlink::HasMessageCallback());
    // A null name with a positive length is an invalid argument, whatever the callback is.
    EXPECT_EQ(Handoff_Register(nullptr, 4, MessageCallback), farlink::kErrorInvalidArgument);
}

TEST_F(FarlinkTest, SendCapturesBytesExactly) {
    // The explicit 4 is needed: built from the literal alone, the string would end at the embedded
    // NUL and hold just "a".
    const std::string withNul("a\0b\xff", 4);
    EXPECT_EQ(Handoff_SendMsg(withNul.data(), 4), 0);
    EXPECT_EQ(Handoff_SendMsg("abcdef", 3), 0);
    // Null with length 0 is a valid empty message and is captured, while null with length 3 is
    // refused.
    EXPECT_EQ(Handoff_SendMsg(nullptr, 0), 0);
    EXPECT_EQ(Handoff_SendMsg(nullptr, 3), farlink::kErrorInvalidArgument);
    const std::vector<farlink::SentMessage> sent = farlink::SentMessages();
    // Four calls but three captures, because the call with the invalid argument is counted without
    // being stored.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, withNul);
    EXPECT_EQ(sent[0].length, 4u);
    EXPECT_EQ(sent[1].bytes, "abc");
    EXPECT_EQ(sent[2].bytes, "");
    EXPECT_EQ(farlink::CallCount(Function::SendMsg), 4);
}

// A transport that takes nothing (a recorder) sees each message while it is on the list.
TEST_F(FarlinkTest, WatchingTransportSeesEachMessage) {
    struct Watch : farlink::Transport {
        int Rank() const override { return farlink::kRankWatcher; }
        bool Take(const farlink::OutboundMessage& message) override {
            heard.push_back(message.sent.bytes);
            return false;
        }
        std::vector<std::string> heard;
    };
    auto watch = std::make_shared<Watch>();
    farlink::AddTransport(watch);
    Handoff_SendMsg("one", 3);
    Handoff_SendMsg("two", 3);
    farlink::RemoveTransport(watch.get());
    Handoff_SendMsg("three", 5);
    EXPECT_EQ(watch->heard, (std::vector<std::string>{"one", "two"}));
}

// The transports are asked by rank, highest first, and the first that takes a message is
// the last to see it; each sees the envelope already read.
TEST_F(FarlinkTest, TransportsAreAskedByRankUntilOneTakesTheMessage) {
    const auto envelope = [](const std::string& node) {
        return velmora::phone::Envelope("{\"bzType\":\"remove\"}", node, "Phone");
    };
    auto kde = std::make_shared<farlink::LoopbackTransport>(std::vector<std::string>{"kde-1"});
    auto socket = std::make_shared<farlink::LoopbackTransport>(std::vector<std::string>{"kde-1", "node-1", ""},
                                                               farlink::kRankEveryNode);
    auto other = std::make_shared<farlink::LoopbackTransport>(std::vector<std::string>{"node-1"});
    // Added lowest rank first: the list orders them, not the order they came in.
    farlink::AddTransport(socket);
    farlink::AddTransport(kde);
    farlink::AddTransport(other);
    farlink::AddTransport(kde);  // twice: still once on the list
    ASSERT_EQ(farlink::Transports().size(), 3u);
    EXPECT_EQ(farlink::Transports()[0], kde);  // same rank: the one added first
    EXPECT_EQ(farlink::Transports()[2], socket);

    struct Case {
        std::string text;
        std::string takenBy;  // "kde", "other", "socket" or "" (nobody)
        std::string node, body;
    };
    const std::vector<Case> cases = {
        {envelope("kde-1"), "kde", "kde-1", "{\"bzType\":\"remove\"}"},
        {envelope("node-1"), "other", "node-1", "{\"bzType\":\"remove\"}"},
        {R"({"dataContent":7})", "socket", "", ""},         // names no node; body not a string
        {"not json", "socket", "", ""},                      // not an envelope at all
        {R"({"nodeId":"node-9","dataContent":"x"})", "", "", ""},  // nobody owns node-9
    };
    std::map<std::string, std::size_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Handoff_SendMsg(c.text.data(), static_cast<std::uint32_t>(c.text.size())), 0);
        if (!c.takenBy.empty()) {
            ++expected[c.takenBy];
        }
        EXPECT_EQ(kde->TakenMessages().size(), expected["kde"]);
        EXPECT_EQ(other->TakenMessages().size(), expected["other"]);
        EXPECT_EQ(socket->TakenMessages().size(), expected["socket"]);
        const auto& taker = c.takenBy == "kde" ? kde : c.takenBy == "other" ? other : socket;
        if (!c.takenBy.empty()) {
            const farlink::LoopbackTransport::Taken last = taker->TakenMessages().back();
            EXPECT_EQ(last.bytes, c.text);
            EXPECT_EQ(last.nodeId, c.node);
            EXPECT_EQ(last.body, c.body);
        }
    }
    EXPECT_EQ(farlink::SentCount(), cases.size());  // every one was captured all the same

    // Reset keeps the list; a transport taken off sees nothing more.
    farlink::Reset();
    EXPECT_EQ(farlink::Transports().size(), 3u);
    farlink::RemoveTransport(kde.get());
    farlink::RemoveTransport(kde.get());  // not on the list: nothing happens
    const std::string again = envelope("kde-1");
    Handoff_SendMsg(again.data(), static_cast<std::uint32_t>(again.size()));
    EXPECT_EQ(kde->TakenMessages().size(), 1u);
    EXPECT_EQ(socket->TakenMessages().size(), 3u);  // the next in rank that owns kde-1
    farlink::RemoveTransport(other.get());
    farlink::RemoveTransport(socket.get());
    EXPECT_TRUE(farlink::Transports().empty());
}

// A send counts as in flight from the moment it is captured until it answers, blocked or
// not: what a host waits for before it unloads the module.
TEST_F(FarlinkTest, SendsInFlightCountUntilTheyAnswer) {
    EXPECT_EQ(farlink::SendsInFlight(), 0u);
    farlink::BlockSends();
    auto send = std::async(std::launch::async, [] { return Handoff_SendMsg("held", 4); });
    ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    EXPECT_EQ(farlink::SendsInFlight(), 1u);
    EXPECT_FALSE(farlink::WaitNoSendsInFlight(10ms));
    farlink::ReleaseSends();
    EXPECT_TRUE(farlink::WaitNoSendsInFlight(10s));
    EXPECT_EQ(send.get(), 0);
    EXPECT_EQ(farlink::SendsInFlight(), 0u);
    EXPECT_EQ(Handoff_SendMsg(nullptr, 3), farlink::kErrorInvalidArgument);  // refused: never in flight
    EXPECT_EQ(farlink::SendsInFlight(), 0u);
    EXPECT_EQ(farlink::SentCount(), 1u);
}

// A host that runs for days keeps no copy of what it sent; the counts go on, and Reset()
// keeps copies again.
TEST_F(FarlinkTest, WithoutCopiesSendsAreStillCounted) {
    farlink::SetKeepSentMessages(false);
    Handoff_SendMsg("one", 3);
    Handoff_SendMsg("two", 3);
    EXPECT_TRUE(farlink::SentMessages().empty());
    EXPECT_EQ(farlink::SentCount(), 2u);
    EXPECT_TRUE(farlink::WaitForSentMessages(2, 10s));
    farlink::Reset();
    Handoff_SendMsg("three", 5);
    ASSERT_EQ(farlink::SentMessages().size(), 1u);
    EXPECT_EQ(farlink::SentMessages()[0].bytes, "three");
}

// Holds a send on a second thread, looks at it while it is stuck, then releases it and expects the
// configured result rather than a cancellation code.
TEST_F(FarlinkTest, BlockedSendWaitsUntilReleased) {
    farlink::BlockSends();
    farlink::SetResult(Function::SendMsg, 9);
    // launch::async matters: a deferred task would not start until get(), and the wait for a
    // blocked send would run out.
    auto send = std::async(std::launch::async, [] { return Handoff_SendMsg("held", 4); });
    ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    EXPECT_TRUE(farlink::WaitForSentMessages(1, 10s));  // captured before it blocks
    // A zero wait merely polls; timeout means the send is still inside Handoff_SendMsg.
    EXPECT_EQ(send.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(farlink::BlockedSendCount(), 1u);
    farlink::ReleaseSends();
    EXPECT_EQ(send.get(), 9);
    EXPECT_EQ(farlink::BlockedSendCount(), 0u);
    // Released means no longer blocking.
    EXPECT_EQ(Handoff_SendMsg("free", 4), 9);
}

// Two sends are held at once to show that unregistering wakes every blocked sender with the
// cancelled code, drops both callbacks and leaves later sends unblocked.
TEST_F(FarlinkTest, UnRegisterCancelsBlockedSends) {
    RegisterBoth();
    farlink::BlockSends();
    auto first = std::async(std::launch::async, [] { return Handoff_SendMsg("a", 1); });
    auto second = std::async(std::launch::async, [] { return Handoff_SendMsg("b", 1); });
    // Both sends must be inside the block before UnRegister runs; one arriving later would meet a
    // lifted block and return 0.
    ASSERT_TRUE(farlink::WaitForBlockedSends(2, 10s));
    EXPECT_EQ(Handoff_UnRegister(), 0);
    EXPECT_EQ(first.get(), farlink::kErrorCancelled);
    EXPECT_EQ(second.get(), farlink::kErrorCancelled);
    EXPECT_FALSE(farlink::HasLogCallback());
    EXPECT_FALSE(farlink::HasMessageCallback());
    EXPECT_EQ(Handoff_SendMsg("after", 5), 0);  // the block is lifted
}

// Reset frees a held sender in the same way as UnRegister, and also empties the captured messages,
// including the one captured before the send blocked.
TEST_F(FarlinkTest, ResetCancelsBlockedSends) {
    farlink::BlockSends();
    auto send = std::async(std::launch::async, [] { return Handoff_SendMsg("a", 1); });
    ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    farlink::Reset();
    EXPECT_EQ(send.get(), farlink::kErrorCancelled);
    EXPECT_TRUE(farlink::SentMessages().empty());
}

TEST_F(FarlinkTest, DeliverSyncPassesPointerAndLengthAsGivenOnTheSdkThread) {
    RegisterBoth();
    struct Case {
        const char* data;
        int len;
        std::string readable;
    };
    const Case cases[] = {
        {"hello", 5, "hello"}, {"hello", 2, "he"}, {nullptr, 5, ""}, {"x", 0, ""}, {"x", -3, ""},
    };
    g_answer = 17;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::optional<int> answer = farlink::DeliverSync(c.data, c.len);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, 17);
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        EXPECT_EQ(g_seen.nullData.back(), c.data == nullptr);
        EXPECT_EQ(g_seen.lengths.back(), c.len);
        EXPECT_EQ(g_seen.texts.back(), c.readable);
        EXPECT_NE(g_seen.threads.back(), std::this_thread::get_id());
    }
}

TEST_F(FarlinkTest, ADeliveryFilterRunsAroundEachDeliveryOnTheSdkThread) {
    RegisterBoth();
    g_answer = 5;
    std::vector<std::string> filtered;
    std::thread::id filterThread;
    farlink::SetDeliveryFilter([&](const char* data, int len, const std::function<int(const char*, int)>& deliver) {
        filtered.emplace_back(data, static_cast<std::size_t>(len));
        filterThread = std::this_thread::get_id();
        deliver("first", 5);
        return deliver(data, len) + 1;
    });
    EXPECT_EQ(farlink::DeliverSync("msg", 3), 6);
    EXPECT_EQ(filtered, std::vector<std::string>{"msg"});
    EXPECT_NE(filterThread, std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        ASSERT_GE(g_seen.texts.size(), 2u);
        EXPECT_EQ(g_seen.texts[g_seen.texts.size() - 2], "first");
        EXPECT_EQ(g_seen.texts.back(), "msg");
        EXPECT_EQ(g_seen.threads.back(), filterThread);
    }
    // Without it, delivered as before.
    farlink::SetDeliveryFilter(nullptr);
    EXPECT_EQ(farlink::DeliverSync("plain", 5), 5);
    EXPECT_EQ(filtered.size(), 1u);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.texts.back(), "plain");
}

// Queues three deliveries without waiting for each, then checks their contents by position, which
// also proves their order.
TEST_F(FarlinkTest, DeliverAsyncKeepsItsOwnCopyAndRunsInOrder) {
    RegisterBoth();
    {
        std::string text = "first";
        farlink::DeliverAsync(text);
        text = "XXXXX";  // the SDK must not read the caller's buffer later
    }
    // Without data the callback gets a null pointer, but the length 4 is still passed on.
    farlink::DeliverAsync(std::nullopt, 4);
    // An explicit length replaces the size of the text: the callback sees a valid pointer to "abc"
    // with length -1.
    farlink::DeliverAsync(std::string("abc"), -1);
    // The deliveries run on the SDK thread, so the record is complete only once that thread is
    // idle.
    ASSERT_TRUE(farlink::WaitIdle(10s));
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ASSERT_EQ(g_seen.texts.size(), 3u);
    EXPECT_EQ(g_seen.texts[0], "first");
    EXPECT_TRUE(g_seen.nullData[1]);
    EXPECT_EQ(g_seen.lengths[1], 4);
    EXPECT_FALSE(g_seen.nullData[2]);
    EXPECT_EQ(g_seen.lengths[2], -1);
}

// Covers the state before any registration and the state after unregistering; in both a delivery
// yields no answer instead of a callback result.
TEST_F(FarlinkTest, DeliveryWithoutCallbackReachesNoOne) {
    EXPECT_EQ(farlink::DeliverSync("x", 1), std::nullopt);
    RegisterBoth();
    Handoff_UnRegister();
    EXPECT_EQ(farlink::DeliverSync("x", 1), std::nullopt);
    EXPECT_FALSE(farlink::EmitLog(1, "tag", "text"));
}

TEST_F(FarlinkTest, EmitLogPassesAnyLevelTagAndFormattedArguments) {
    RegisterBoth();
    struct Case {
        int level;
        std::string expected;
    };
    // The expected text repeats the level as a formatted argument, so one row checks both the
    // level and the variadic arguments.
    const Case cases[] = {{1, "T|n=1"}, {4, "T|n=4"}, {0, "T|n=0"}, {5, "T|n=5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_TRUE(farlink::EmitLog(c.level, "T", "n=%d", c.level));
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        EXPECT_EQ(g_seen.logLevels.back(), c.level);
        EXPECT_EQ(g_seen.logLines.back(), c.expected);
        EXPECT_NE(g_seen.threads.back(), std::this_thread::get_id());
    }
    // Mixes a string, an unsigned and a double to show that the argument list survives the trip to
    // the SDK thread; 1.5 under %.2f becomes "1.50".
    ASSERT_TRUE(farlink::EmitLog(3, "tag", "%s-%u-%.2f", "s", 7u, 1.5));
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.logLines.back(), "tag|s-7-1.50");
}

// A callback that is running when the module unregisters must finish before
// Handoff_UnRegister returns, so no call into the module outlives its unregistration.
std::atomic<bool> g_unregisterReturned{false};
// Set by SlowCallback just before it returns: true means Handoff_UnRegister had been entered but
// had not yet come back.
std::atomic<bool> g_sawUnregisterPending{false};
// A promise can be fulfilled once, so SlowCallback may run only once per process; a second
// set_value would throw.
std::promise<void> g_callbackStarted;

// Stays busy until the call count shows that UnRegister has begun, then notes whether it has
// already returned. This works because the call is counted on entry; counted on return, it could
// not be seen from a callback that UnRegister is waiting for.
int SlowCallback(const char*, int) {
    g_callbackStarted.set_value();
    // Bounds the spin, so a missing UnRegister call ends in a result and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (farlink::CallCount(Function::UnRegister) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    g_sawUnregisterPending = !g_unregisterReturned.load();
    return 0;
}

// Uses an asynchronous delivery so that the test thread stays free to start UnRegister while the
// callback is still running.
TEST_F(FarlinkTest, UnRegisterWaitsForARunningCallback) {
    ASSERT_EQ(Handoff_Register("svc", 3, SlowCallback), 0);
    farlink::DeliverAsync("slow");
    // The callback is running and holds the SDK thread until UnRegister has started.
    ASSERT_EQ(g_callbackStarted.get_future().wait_for(10s), std::future_status::ready);
    std::thread unregister([] {
        Handoff_UnRegister();
        // Set straight after the call returns. Had UnRegister not waited, the callback could find
        // this already true.
        g_unregisterReturned = true;
    });
    unregister.join();
    EXPECT_TRUE(g_sawUnregisterPending.load());
    EXPECT_TRUE(farlink::WaitIdle(10s));
}

// Handoff_UnRegister from inside a callback must not wait for itself.
int UnregisteringCallback(const char*, int) { return Handoff_UnRegister(); }

TEST_F(FarlinkTest, UnRegisterFromInsideACallbackReturns) {
    ASSERT_EQ(Handoff_Register("svc", 3, UnregisteringCallback), 0);
    // The callback returns UnRegister's own result, so 0 here means both that the nested call came
    // back and that it succeeded.
    EXPECT_EQ(farlink::DeliverSync("x", 1), 0);
    EXPECT_FALSE(farlink::HasMessageCallback());
}

// Deliveries on the caller's thread, as an SDK with several threads of its own makes them.
std::promise<void> g_callerCallbackStarted;
std::atomic<bool> g_callerSawUnregisterPending{false};

// Same handshake as SlowCallback, with its own promise and flag. It shares g_unregisterReturned,
// which must still be false when the test using it begins.
int SlowCallerCallback(const char*, int) {
    g_callerCallbackStarted.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (farlink::CallCount(Function::UnRegister) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    g_callerSawUnregisterPending = !g_unregisterReturned.load();
    return 0;
}

TEST_F(FarlinkTest, DeliverOnCallingThreadRunsThereAndUnRegisterWaitsForIt) {
    ASSERT_EQ(Handoff_Register("svc", 3, MessageCallback), 0);
    // The answer 0 is the starting value of g_answer.
    EXPECT_EQ(farlink::DeliverOnCallingThread("abc", 2), std::optional<int>(0));
    {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        ASSERT_EQ(g_seen.threads.size(), 1u);
        EXPECT_EQ(g_seen.threads[0], std::this_thread::get_id());
        EXPECT_EQ(g_seen.lengths[0], 2);
    }

    // Registering again replaces MessageCallback without an UnRegister in between, so the
    // UnRegister call count is still 0 when the slow callback starts to watch it.
    ASSERT_EQ(Handoff_Register("svc", 3, SlowCallerCallback), 0);
    // This thread plays the SDK's own thread: the callback runs on it while the test thread
    // unregisters.
    std::thread sdkThread([] { farlink::DeliverOnCallingThread("slow"); });
    ASSERT_EQ(g_callerCallbackStarted.get_future().wait_for(10s), std::future_status::ready);
    Handoff_UnRegister();
    g_unregisterReturned = true;
    sdkThread.join();
    EXPECT_TRUE(g_callerSawUnregisterPending.load()) << "UnRegister returned while the callback still ran";
    EXPECT_EQ(farlink::DeliverOnCallingThread("late"), std::nullopt);
}

// The caller's thread is inside the callback when it unregisters, so waiting for running callbacks
// has to leave out the caller's own.
TEST_F(FarlinkTest, UnRegisterFromInsideACallerThreadCallbackReturns) {
    ASSERT_EQ(Handoff_Register("svc", 3, UnregisteringCallback), 0);
    EXPECT_EQ(farlink::DeliverOnCallingThread("x", 1), std::optional<int>(0));
    EXPECT_FALSE(farlink::HasMessageCallback());
}

// The SDK thread starts on first use; when the system has no thread to give, that work is
// refused with an ERROR line and the next one tries again.
TEST_F(FarlinkTest, WorkForAnSdkThreadThatCannotStartIsRefusedAndLaterWorkRuns) {
    RegisterBoth();
    hostcommon::SetThreadStartFailureForTesting([](const std::string& what) { return what == "the SDK thread"; });
    testing::internal::CaptureStderr();
    farlink::DeliverAsync("async");
    EXPECT_EQ(farlink::DeliverSync("sync", 4), std::nullopt);
    EXPECT_FALSE(farlink::EmitLog(1, "T", "log"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        said.find(
            "farlink: ERROR cannot start the SDK thread: Resource temporarily unavailable; a delivery was refused"),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("; a log line was refused"), std::string::npos) << said;
    {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        EXPECT_TRUE(g_seen.texts.empty());
        EXPECT_TRUE(g_seen.logLines.empty());
    }
    hostcommon::SetThreadStartFailureForTesting(nullptr);
    EXPECT_EQ(farlink::DeliverSync("sync", 4), std::optional<int>(0));
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.texts, (std::vector<std::string>{"sync"}));
}

}  // namespace
