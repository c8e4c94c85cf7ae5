// IPCMessageClient within one process: the record, routing, dropping, ordering, copying,
// registration and the end of a client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "hostcommon/threads.h"
#include "ipc_test_inbox.h"
#include "ipcmessage_control.h"

namespace {

using ipctest::Gate;
using ipctest::Inbox;
using ipctest::Item;
using ipctest::kWait;

// The three checks fit together: data at 32, the flag at 40 and an alignment of 8 round the whole
// record up to 48 bytes. A change to the field order or a build with 4-byte pointers stops the
// compile here.
static_assert(sizeof(TagIPCMessageItem) == 48, "the record is 48 bytes");
static_assert(alignof(TagIPCMessageItem) == 8, "the record is pointer-aligned");
static_assert(offsetof(TagIPCMessageItem, dataLength) == 24 && offsetof(TagIPCMessageItem, data) == 32 &&
                  offsetof(TagIPCMessageItem, reservedFlag) == 40,
              "payload fields sit where the host library puts them");

// A fresh record has an empty payload, null with length 0, which is a valid combination for
// posting; a positive length with null data is refused.
TEST(IpcRecord, ConstructorValues) {
    const TagIPCMessageItem item;
    EXPECT_EQ(item.targetId, -1);
    EXPECT_EQ(item.sourceId, -1);
    EXPECT_EQ(item.messageId, -1);
    EXPECT_EQ(item.messageParam, -1);
    EXPECT_EQ(item.reserved1, -1);
    EXPECT_EQ(item.reserved2, 0);
    EXPECT_EQ(item.dataLength, 0);
    EXPECT_EQ(item.data, nullptr);
    EXPECT_FALSE(item.reservedFlag);
}

// Two clients with ids 0x10 and 0x20 exchange messages inside one process. As fixture members they
// outlive the locals of a test body, which the callbacks capture by reference, so a test has to
// wait for its deliveries before it returns.
class IpcClients : public ::testing::Test {
protected:
    // The record of posts is shared by all clients in the process, so it is emptied before each
    // test that reads it.
    void SetUp() override { hostsim::ipc::ClearPostedMessages(); }
    // Drops a time source that may refer to a local of the finished test body.
    void TearDown() override { hostsim::ipc::SetTimeSource(nullptr); }

    IPCMessageClient a_{0x10, false, false};
    IPCMessageClient b_{0x20, false, false};
};

// Sends one message to 0x20, whose callback records it and posts a reply to the sender's id, then
// checks both records field by field.
TEST_F(IpcClients, RoutesEveryFieldAndTheReplyFromInsideACallback) {
    Inbox atB, atA;
    b_.RegisterMessageCallback(5, [&](TagIPCMessageItem& item) {
        atB.Add(item);
        // Answered from the delivery thread, as the plug-in does.
        const std::vector<char> reply = {1, 0, 0, 0};
        EXPECT_TRUE(b_.PostIPCMessage(Item(item.sourceId, b_.GetClientId(), 6, 0, &reply)));
    });
    a_.RegisterMessageCallback(6, atA.Callback());

    // The NUL in the middle shows that the payload travels by length, 5 bytes, and not as a C
    // string.
    const std::vector<char> payload = {'a', 'b', 'c', '\0', 'd'};
    // The arguments are target, source, message id, parameter and payload, as the checks below
    // confirm.
    TagIPCMessageItem item = Item(0x20, 0x10, 5, 9, &payload);
    // These values differ from the constructor's -1, 0 and false, so a field that is not carried
    // over shows up.
    item.reserved1 = 3;
    item.reserved2 = 4;
    item.reservedFlag = true;
    ASSERT_TRUE(a_.PostIPCMessage(item));
    // Waiting for the reply is enough for both inboxes: the first callback stores its message
    // before it posts the answer.
    ASSERT_TRUE(atA.WaitCount(1));

    const auto got = atB.Items();
    ASSERT_EQ(got.size(), 1u);
    const TagIPCMessageItem& r = got[0].item;
    EXPECT_EQ(r.targetId, 0x20);
    EXPECT_EQ(r.sourceId, 0x10);
    EXPECT_EQ(r.messageId, 5);
    EXPECT_EQ(r.messageParam, 9);
    EXPECT_EQ(r.reserved1, 3);
    EXPECT_EQ(r.reserved2, 4);
    EXPECT_TRUE(r.reservedFlag);
    EXPECT_EQ(r.dataLength, 5);
    EXPECT_EQ(got[0].bytes, payload);

    const auto reply = atA.Items();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].item.targetId, 0x10);
    EXPECT_EQ(reply[0].item.sourceId, 0x20);
    EXPECT_EQ(reply[0].item.messageId, 6);
    EXPECT_EQ(reply[0].bytes, (std::vector<char>{1, 0, 0, 0}));
    EXPECT_NE(reply[0].thread, got[0].thread);  // each client has its own delivery thread
}

TEST_F(IpcClients, EmptyPayloadArrivesAsNullAndZero) {
    std::atomic<bool> sawNull{false};
    Gate delivered;
    b_.RegisterMessageCallback(5, [&](TagIPCMessageItem& item) {
        // Checked inside the callback, on the very record the receiver is handed.
        sawNull = item.data == nullptr && item.dataLength == 0;
        delivered.Open();
    });
    char unused = 'x';
    TagIPCMessageItem item = Item(0x20, 0x10, 5, 0, nullptr);
    item.data = &unused;  // a pointer with length 0 carries nothing
    ASSERT_TRUE(a_.PostIPCMessage(item));
    ASSERT_TRUE(delivered.Wait());
    EXPECT_TRUE(sawNull.load());
}

TEST_F(IpcClients, RefusesUnknownTargetsAndBadRecords) {
    const std::vector<char> payload = {'1'};
    struct Case {
        const char* name;
        TagIPCMessageItem item;
    };
    TagIPCMessageItem negative = Item(0x20, 0x10, 5, 0, nullptr);
    // The payload helper is given null and the length is set by hand, because these inconsistent
    // records cannot come from a real vector.
    negative.dataLength = -4;
    TagIPCMessageItem noData = Item(0x20, 0x10, 5, 0, nullptr);
    noData.dataLength = 3;
    // One byte over the limit; the same size without the extra byte is accepted at the end of the
    // test.
    const std::vector<char> tooBig(hostsim::ipc::kMaxPayloadBytes + 1, 'x');
    const Case cases[] = {
        {"unknown target", Item(0x999, 0x10, 5, 0, &payload)},
        {"negative length", negative},
        {"length without data", noData},
        {"payload over the limit", Item(0x20, 0x10, 5, 0, &tooBig)},
    };
    Inbox inbox;
    b_.RegisterMessageCallback(5, inbox.Callback());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(a_.PostIPCMessage(c.item));
    }
    // Returns once nothing is pending for 0x20, so an empty inbox afterwards means nothing
    // arrived, not that it is still on its way.
    ASSERT_TRUE(hostsim::ipc::WaitUntilDelivered(0x20, kWait));
    EXPECT_TRUE(inbox.Items().empty());
    const auto posted = hostsim::ipc::PostedMessages();
    // Refused posts are recorded as well, one for each case, with accepted set to false.
    ASSERT_EQ(posted.size(), std::size(cases));
    for (const auto& p : posted) EXPECT_FALSE(p.accepted);
    // Exactly at the limit still goes.
    const std::vector<char> largest(hostsim::ipc::kMaxPayloadBytes, 'y');
    EXPECT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 5, 0, &largest)));
    ASSERT_TRUE(inbox.WaitCount(1));
    EXPECT_EQ(inbox.Items()[0].bytes.size(), hostsim::ipc::kMaxPayloadBytes);
}

// Message 7 has no callback and disappears without holding up message 5 behind it. The true result
// of a post means it was queued, not that someone handled it.
TEST_F(IpcClients, MessageWithoutCallbackIsDropped) {
    Inbox inbox;
    b_.RegisterMessageCallback(5, inbox.Callback());
    EXPECT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 7, 1, nullptr)));  // queued, then dropped
    EXPECT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 5, 2, nullptr)));
    ASSERT_TRUE(hostsim::ipc::WaitUntilDelivered(0x20, kWait));
    const auto got = inbox.Items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item.messageId, 5);
    EXPECT_EQ(got[0].item.messageParam, 2);
}

// Two threads post 300 messages each under different message ids. The interleaving is free, but
// each sender's own numbering must come out unbroken and on a single thread.
TEST_F(IpcClients, CallbacksRunInArrivalOrderOnOneDeliveryThread) {
    constexpr int kPerSender = 300;
    Inbox inbox;
    b_.RegisterMessageCallback(5, inbox.Callback());
    b_.RegisterMessageCallback(6, inbox.Callback());
    // Two senders at once; each one's messages must keep their order.
    std::thread other([&] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 6, i, nullptr)));
    });
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 5, i, nullptr)));
    other.join();
    ASSERT_TRUE(inbox.WaitCount(2 * kPerSender));

    const auto got = inbox.Items();
    // The next parameter expected from each sender: message id 5 maps to index 0 and id 6 to index
    // 1.
    int next[2] = {0, 0};
    for (const auto& r : got) {
        EXPECT_EQ(r.thread, got[0].thread);
        const int sender = r.item.messageId - 5;
        // Requires exactly the next number, so a lost, repeated or swapped message fails here.
        EXPECT_EQ(r.item.messageParam, next[sender]++);
    }
    EXPECT_EQ(next[0], kPerSender);
    EXPECT_EQ(next[1], kPerSender);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

// Blocks the delivery thread with message 1, so that message 2 is certainly still queued when its
// source buffer is overwritten and released.
TEST_F(IpcClients, PayloadIsCopiedBeforePostReturns) {
    Gate release, blocked;
    Inbox inbox;
    b_.RegisterMessageCallback(1, [&](TagIPCMessageItem&) {
        blocked.Open();
        release.Wait();
    });
    b_.RegisterMessageCallback(2, inbox.Callback());
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 1, 0, nullptr)));
    ASSERT_TRUE(blocked.Wait());  // the delivery thread is held, so message 2 waits in the queue

    std::vector<char> buffer = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 2, 0, &buffer)));
    std::memset(buffer.data(), 'X', buffer.size());
    // Moving in a new vector gives up the old allocation, so a queue that kept the pointer would
    // no longer find the original bytes.
    buffer = std::vector<char>(64, 'Y');  // and the old storage is freed
    release.Open();

    ASSERT_TRUE(inbox.WaitCount(1));
    EXPECT_EQ(inbox.Items()[0].bytes, (std::vector<char>{'s', 'e', 'c', 'r', 'e', 't'}));
}

// A second registration for the same message id takes over from the first. After unregistering,
// the client can still be reached and posts succeed, but the messages are dropped.
TEST_F(IpcClients, LaterRegistrationReplacesAndUnregisterDropsEverything) {
    Inbox first, second;
    b_.RegisterMessageCallback(5, first.Callback());
    b_.RegisterMessageCallback(5, second.Callback());
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 5, 1, nullptr)));
    // The first inbox is expected to stay empty, so the test waits for the queue and not for an
    // item.
    ASSERT_TRUE(hostsim::ipc::WaitUntilDelivered(0x20, kWait));
    EXPECT_TRUE(first.Items().empty());
    EXPECT_EQ(second.Items().size(), 1u);

    EXPECT_TRUE(b_.UnRegisterMessageCallbackAll());
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 5, 2, nullptr)));
    ASSERT_TRUE(hostsim::ipc::WaitUntilDelivered(0x20, kWait));
    EXPECT_EQ(second.Items().size(), 1u);
}

TEST_F(IpcClients, PostRecordKeepsEveryPostWithTimeAndBytes) {
    std::atomic<std::uint64_t> now{4200};
    // A clock the test controls makes the recorded times exact: 4200 for the first post and 4300
    // for the second.
    hostsim::ipc::SetTimeSource([&now] { return now.load(); });
    b_.RegisterMessageCallback(0xD60003, [](TagIPCMessageItem&) {});
    const std::vector<char> on = {1, 0, 0, 0};
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x20, 0x10, 0xD60003, 0, &on)));
    now = 4300;
    // No client has id 0x77, so the post fails, yet its time, target and parameter are still
    // recorded.
    ASSERT_FALSE(a_.PostIPCMessage(Item(0x77, 0x10, 3, 8, nullptr)));

    const auto posted = hostsim::ipc::PostedMessages();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].atMs, 4200u);
    EXPECT_EQ(posted[0].targetId, 0x20);
    EXPECT_EQ(posted[0].sourceId, 0x10);
    EXPECT_EQ(posted[0].messageId, 0xD60003);
    EXPECT_EQ(posted[0].messageParam, 0);
    EXPECT_EQ(posted[0].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(posted[0].accepted);
    EXPECT_EQ(posted[1].atMs, 4300u);
    EXPECT_EQ(posted[1].targetId, 0x77);
    EXPECT_EQ(posted[1].messageParam, 8);
    EXPECT_TRUE(posted[1].bytes.empty());
    EXPECT_FALSE(posted[1].accepted);

    hostsim::ipc::ClearPostedMessages();
    EXPECT_TRUE(hostsim::ipc::PostedMessages().empty());
}

TEST_F(IpcClients, WaitUntilDeliveredAnswersForKnownClientsOnly) {
    EXPECT_TRUE(hostsim::ipc::WaitUntilDelivered(0x20, kWait));
    // An unknown id gives false even with no time to wait, while an idle known client gives true.
    EXPECT_FALSE(hostsim::ipc::WaitUntilDelivered(0x4242, std::chrono::milliseconds(0)));
    EXPECT_TRUE(hostsim::ipc::WaitUntilAllDelivered(kWait));
    EXPECT_TRUE(hostsim::ipc::IsClientReachable(0x10));
    EXPECT_FALSE(hostsim::ipc::IsClientReachable(0x4242));
}

// Both ways of ending a client's callbacks wait for one that is running on the delivery
// thread, so whatever it uses may be destroyed right afterwards.
TEST(IpcClientEnd, WaitsForTheCallbackInProgress) {
    enum class How { Unregister, Destroy };
    const How cases[] = {How::Unregister, How::Destroy};
    for (How how : cases) {
        SCOPED_TRACE(how == How::Unregister ? "UnRegisterMessageCallbackAll" : "destructor");
        // One gate reports that the callback has started, the other keeps it from finishing until
        // the test allows it.
        Gate running, release;
        std::atomic<bool> callbackDone{false};
        IPCMessageClient sender(0x50, false, false);
        auto receiver = std::make_unique<IPCMessageClient>(0x60, false, false);
        receiver->RegisterMessageCallback(1, [&](TagIPCMessageItem&) {
            running.Open();
            release.Wait();
            // Set as the last step, so a true value means the callback's work is complete.
            callbackDone = true;
        });
        ASSERT_TRUE(sender.PostIPCMessage(Item(0x60, 0x50, 1, 0, nullptr)));
        ASSERT_TRUE(running.Wait());

        std::atomic<bool> ended{false};
        bool doneWhenEnded = false;
        Gate endedGate;
        // Ending the client blocks while the callback is held, so it runs on its own thread and
        // leaves the test free to release the callback.
        std::thread ender([&] {
            if (how == How::Unregister) {
                receiver->UnRegisterMessageCallbackAll();
            } else {
                receiver.reset();
            }
            // Taken right after the ending call returns; false would mean the client ended with
            // the callback still at work. A plain bool is enough because it is read after join.
            doneWhenEnded = callbackDone.load();
            ended = true;
            endedGate.Open();
        });
        // A call that does not wait returns at once; give it a bounded chance to.
        EXPECT_FALSE(endedGate.Wait(std::chrono::milliseconds(200)));
        release.Open();
        ender.join();
        EXPECT_TRUE(ended.load());
        EXPECT_TRUE(doneWhenEnded);
    }
}

TEST(IpcClientEnd, ClientDestroyedByItsOwnCallback) {
    Gate gone;
    IPCMessageClient sender(0x50, false, false);
    // Created with plain new because the callback itself deletes it, on the client's own delivery
    // thread.
    auto* doomed = new IPCMessageClient(0x61, false, false);
    doomed->RegisterMessageCallback(1, [&](TagIPCMessageItem&) {
        // The destructor otherwise waits for a running callback; here that would be a wait for
        // itself, and the gate below would stay shut.
        delete doomed;
        gone.Open();
    });
    ASSERT_TRUE(sender.PostIPCMessage(Item(0x61, 0x50, 1, 0, nullptr)));
    ASSERT_TRUE(gone.Wait());
    EXPECT_FALSE(hostsim::ipc::IsClientReachable(0x61));
    EXPECT_FALSE(sender.PostIPCMessage(Item(0x61, 0x50, 1, 0, nullptr)));
}

// Destroys a receiver while posts may still be queued. How many of the 100 get through depends on
// timing, so only the upper bound is checked.
TEST(IpcClientEnd, DestroyedClientGetsNothingMoreAndLeavesTheBroker) {
    std::atomic<int> calls{0};
    IPCMessageClient sender(0x50, false, false);
    {
        IPCMessageClient receiver(0x62, false, false);
        receiver.RegisterMessageCallback(1, [&](TagIPCMessageItem&) { ++calls; });
        for (int i = 0; i < 100; ++i) sender.PostIPCMessage(Item(0x62, 0x50, 1, i, nullptr));
    }
    // Read after the destructor has returned; the count must stay at this value from here on.
    const int atEnd = calls.load();
    EXPECT_LE(atEnd, 100);
    EXPECT_FALSE(hostsim::ipc::IsClientReachable(0x62));
    EXPECT_FALSE(sender.PostIPCMessage(Item(0x62, 0x50, 1, 0, nullptr)));
    EXPECT_EQ(calls.load(), atEnd);
}

// Two clients hold id 0x63 at the same time. The later one receives the messages, and destroying
// the earlier one must leave that route in place.
TEST(IpcClientEnd, DuplicateIdGoesToTheNewerClientAndSurvivesTheOlder) {
    Inbox older, newer;
    IPCMessageClient sender(0x50, false, false);
    auto first = std::make_unique<IPCMessageClient>(0x63, false, false);
    first->RegisterMessageCallback(1, older.Callback());
    IPCMessageClient second(0x63, false, false);
    second.RegisterMessageCallback(1, newer.Callback());
    first.reset();  // must not take the id away from the newer client
    ASSERT_TRUE(sender.PostIPCMessage(Item(0x63, 0x50, 1, 0, nullptr)));
    ASSERT_TRUE(newer.WaitCount(1));
    EXPECT_TRUE(older.Items().empty());
}

// A client whose delivery thread cannot start is refused as a receiver with an ERROR line:
// nobody can reach it (so nobody waits for it), it may still post, and it ends cleanly.
TEST_F(IpcClients, AClientWithoutADeliveryThreadReceivesNothingAndMayStillPost) {
    // The filter spells the id in decimal, as the thread description does: 0x30 is 48, the number
    // in the expected error line.
    hostcommon::SetThreadStartFailureForTesting(
        [](const std::string& what) { return what == "the delivery thread of client " + std::to_string(0x30); });
    testing::internal::CaptureStderr();
    {
        IPCMessageClient refused(0x30, false, false);
        // Lifted as soon as the constructor has had its refusal, so threads started later are not
        // affected.
        hostcommon::SetThreadStartFailureForTesting(nullptr);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("[IPCMessage] ERROR cannot start the delivery thread of client 48: Resource temporarily "
                            "unavailable; client 48 joins nobody and receives nothing"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(hostsim::ipc::IsClientReachable(0x30));
        // To a sender this looks the same as an id nobody uses.
        EXPECT_FALSE(a_.PostIPCMessage(Item(0x30, 0x10, 5, 0, nullptr)));
        Inbox atB;
        b_.RegisterMessageCallback(5, atB.Callback());
        // Posting does not need the sender's own delivery thread; the message runs on that of
        // client 0x20.
        EXPECT_TRUE(refused.PostIPCMessage(Item(0x20, 0x30, 5, 1, nullptr)));
        ASSERT_TRUE(atB.WaitCount(1));
        EXPECT_EQ(atB.Items()[0].item.sourceId, 0x30);
        // With no delivery thread there is no callback to wait for, and unregistering still
        // reports success.
        EXPECT_TRUE(refused.UnRegisterMessageCallbackAll());
    }
    // The next client under that id gets its thread and its messages.
    IPCMessageClient again(0x30, false, false);
    Inbox inbox;
    again.RegisterMessageCallback(5, inbox.Callback());
    // The failed client has been destroyed by now, and its id works normally for a new one.
    ASSERT_TRUE(a_.PostIPCMessage(Item(0x30, 0x10, 5, 2, nullptr)));
    EXPECT_TRUE(inbox.WaitCount(1));
}

}  // namespace
