// The model as the host sees it: the plug-in loaded through LoadLibraryW, driven through
// the stand-in SDK, IPC, clock and input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "velmora_harness.h"

namespace {

using velmora::testing::AddPayload;
using velmora::testing::kIpcGetSwitch;
using velmora::testing::kIpcMessageCenterState;
using velmora::testing::kIpcSetSwitch;
using velmora::testing::kIpcSwitchState;
using velmora::testing::kLogError;
using velmora::testing::kLogWarn;
using velmora::testing::PluginHost;
using velmora::testing::SbnKey;
using json = nlohmann::json;

using Bytes = std::vector<std::uint8_t>;

// Fixture that loads the plug-in afresh for each test, since GoogleTest builds a new fixture
// object every time. Tests act as the host and the phone by sending IPC messages and delivering
// phone messages, and judge the result by pop-ups, tips, replies and the log.
class ModelHostTest : public ::testing::Test {
protected:
    // The switch state as the host's query answers it: the reply's 4 bytes.
    Bytes QuerySwitch() {
        // The count before the request tells a new reply from older ones. If none arrives, empty
        // bytes are returned, so the caller's comparison fails without reading the last element of
        // an empty list. The checks are EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        const std::size_t before = host.IpcReceived().size();
        EXPECT_TRUE(host.SendIpc(kIpcGetSwitch, {}));
        EXPECT_TRUE(host.WaitIpcReceived(before + 1));
        const auto received = host.IpcReceived();
        return received.size() > before ? received.back().bytes : Bytes{};
    }
    // Just delivers the notification. Whether it becomes a pop-up or goes to the message center
    // depends on the state the test has set up.
    void ShowPopup(const std::string& key, const std::string& title = "Title") {
        host.Deliver(AddPayload(key, title, "Body"));
    }

    PluginHost host;
};

// ---- IPC: the switch -----------------------------------------------------------------------

TEST_F(ModelHostTest, SwitchStateReplyToTheAskingClient) {
    struct ReplyCase {
        const char* set;  // nullptr: nothing set yet
        Bytes bytes;
    };
    // The order matters: the first case has to run before any switch message, to see the initial
    // state. The state is a 32-bit number sent low byte first, so "on" is 1, 0, 0, 0.
    const ReplyCase cases[] = {{nullptr, {0, 0, 0, 0}}, {"1", {1, 0, 0, 0}}, {"0", {0, 0, 0, 0}}};
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.set ? c.set : "initial");
        if (c.set) {
            ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, c.set));
        }
        // Counted again for each case, so that one query must cause exactly one posted message,
        // with no extra reply or broadcast.
        const std::size_t postedBefore = host.IpcSent().size();
        EXPECT_EQ(QuerySwitch(), c.bytes);
        const auto posted = host.IpcSent();
        ASSERT_EQ(posted.size(), postedBefore + 1);
        const auto& reply = posted.back();
        // The addresses and the message id are written as plain numbers, since they are the
        // contract with the host. A changed constant in the shared headers would not slip through
        // here.
        EXPECT_EQ(reply.to, 0x123);
        EXPECT_EQ(reply.from, 0xD60000);
        EXPECT_EQ(reply.id, 0xD60003);
        EXPECT_EQ(reply.param, 0);
        EXPECT_EQ(reply.bytes, c.bytes);
    }
}

TEST_F(ModelHostTest, ReplyGoesToWhicheverClientAsked) {
    // Asks from a different address than the test above, so a reply address fixed in the plug-in
    // would be caught.
    ASSERT_TRUE(host.SendIpcFrom(0x456, kIpcGetSwitch, {}));
    ASSERT_TRUE(host.WaitIpcReceived(1));
    const auto posted = host.IpcSent();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].to, 0x456);
    EXPECT_EQ(posted[0].id, kIpcSwitchState);
}

TEST_F(ModelHostTest, SwitchTexts) {
    // One switch text, sent with or without its terminating NUL. The expected value is the low
    // byte of the state reply, and a rejected text must leave the start state as it was.
    struct TextCase {
        const char* name;
        std::string text;
        bool nul;
        const char* start;  // state set first
        std::uint8_t expected;
        bool rejected;
    };
    // Each start state is chosen so that a wrong reading shows. 4294967297 cut to 32 bits would be
    // 1, so that case starts at 0 and must stay there; 4294967296 would become 0, so it starts at
    // 1. Accepted texts start from the opposite state, so that ignoring them would be noticed as
    // well.
    const TextCase cases[] = {
        {"1 with NUL", "1", true, "0", 1, false},
        {"1 without NUL, length 1", "1", false, "0", 1, false},
        {"0", "0", true, "1", 0, false},
        {"abc reads as 0", "abc", true, "1", 0, false},
        {"leading blanks, trailing text", " 1xyz", true, "0", 1, false},
        {"2 is no state", "2", true, "1", 1, true},
        {"-1 is no state", "-1", true, "1", 1, true},
        {"4294967297 does not wrap to 1", "4294967297", true, "0", 0, true},
        {"4294967296 does not wrap to 0", "4294967296", true, "1", 1, true},
        {"99999999999", "99999999999", true, "1", 1, true},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, c.start));
        // Setting the start state logs lines too, so the log is cleared before the text under test
        // is sent.
        host.ClearLog();
        ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, c.text, c.nul));
        EXPECT_EQ(QuerySwitch(), (Bytes{c.expected, 0, 0, 0}));
        // Numbers that parse but are no state, such as 2, and numbers too large to parse must both
        // end in this one error line. The received text is logged in either case, before it is
        // judged.
        EXPECT_EQ(host.FindLog("Invalid Velmora switch state.", kLogError).size(), c.rejected ? 1u : 0u);
        EXPECT_TRUE(
            host.HasLog("[Velmora] Msg recv is " + c.text + "(Velmora::IPCHandler::OnSwitchStateChange)", kLogWarn));
    }
}

// Two things end the text, whichever comes first: the length of the message and a NUL inside it.
TEST_F(ModelHostTest, SwitchTextIsReadOnlyUpToItsLength) {
    // "1" followed by bytes the length does not cover: read as "1", nothing beyond.
    ASSERT_TRUE(host.SendIpc(kIpcSetSwitch, Bytes{'1'}));
    EXPECT_EQ(QuerySwitch(), (Bytes{1, 0, 0, 0}));
    ASSERT_TRUE(host.SendIpc(kIpcSetSwitch, Bytes{'0', 0, '1'}));  // stops at the NUL
    EXPECT_EQ(QuerySwitch(), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(host.HasLog("[Velmora] Msg recv is 0(Velmora::IPCHandler::OnSwitchStateChange)", kLogWarn));
}

TEST_F(ModelHostTest, SwitchMessageWithoutPayloadIsIgnored) {
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "1"));
    host.ClearLog();
    // An empty payload must not be treated as an empty text. The parser reads "" as a valid 0,
    // which would turn the switch off, so the message has to be refused before parsing. The switch
    // is on beforehand to make that visible.
    ASSERT_TRUE(host.SendIpc(kIpcSetSwitch, {}));
    EXPECT_TRUE(host.HasLog("Invalid IPC msg.(Velmora::IPCHandler::OnSwitchStateChange)", kLogError));
    EXPECT_EQ(QuerySwitch(), (Bytes{1, 0, 0, 0}));
}

// ---- switch-off ----------------------------------------------------------------------------

TEST_F(ModelHostTest, SwitchOffFromHostClosesThePopupWithoutTellingThePhone) {
    // Turned on first, so that the "0" below is a real change and the final query does not merely
    // see the default.
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "1"));
    ShowPopup(SbnKey("com.app", 1));
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "0"));
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    // The host's switch is a local matter: the records go, but the phone gets no removal request
    // for them.
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_EQ(QuerySwitch(), (Bytes{0, 0, 0, 0}));
    // The store is empty: the phone's removal of that key finds nothing.
    host.ClearLog();
    // The removal serves as a probe, because the store cannot be read from outside the module. Its
    // log line tells whether the key was still known.
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {SbnKey("com.app", 1)}}});
    EXPECT_TRUE(host.HasLog("[Velmora] The notificaiton does not exist, sbnKey = " + SbnKey("com.app", 1)));
}

TEST_F(ModelHostTest, SwitchOffFromPhoneLeavesTheHostSwitchOn) {
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "1"));
    ShowPopup(SbnKey("com.app", 1));
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    // Same visible effect as the host's switch-off, but the state the host can query must stay at
    // 1.
    host.Deliver(json{{"bzType", "switchOff"}});
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_TRUE(host.HasLog("[Velmora] switch has been turned off by phone, clean up all notifications."));
    EXPECT_EQ(QuerySwitch(), (Bytes{1, 0, 0, 0}));
    // A notification after the switch-off is still shown.
    ShowPopup(SbnKey("com.app", 2));
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
}

// ---- IPC: the message center ---------------------------------------------------------------

TEST_F(ModelHostTest, MessageCenterStateDecidesWhereNotificationsGo) {
    // One message center state message and where a notification delivered after it must go.
    struct CenterCase {
        const char* name;
        Bytes payload;
        bool goesToCenter;
        const char* line;
    };
    // The cases build on each other, so their order matters. The empty payload comes after "shown"
    // and must keep that state. Just the first byte counts and just the value 1 means shown: 2
    // followed by 1 is hidden, 1 followed by 0 is shown.
    const CenterCase cases[] = {
        {"shown", {1}, true, "[Velmora] msg Center Show :1(Velmora::IPCHandler::OnMessageCenterUIStateChange)"},
        {"empty payload changes nothing",
         {},
         true,
         "[Velmora] OnMessageCenterUIStateChange, invalid message.(Velmora::IPCHandler::OnMessageCenterUIStateChange)"},
        {"2 is hidden",
         {2, 1},
         false,
         "[Velmora] msg Center Show :0(Velmora::IPCHandler::OnMessageCenterUIStateChange)"},
        {"shown again",
         {1, 0},
         true,
         "[Velmora] msg Center Show :1(Velmora::IPCHandler::OnMessageCenterUIStateChange)"},
        {"0 is hidden", {0}, false, "[Velmora] msg Center Show :0(Velmora::IPCHandler::OnMessageCenterUIStateChange)"},
    };
    int id = 0;
    for (const CenterCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLog();
        ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, c.payload));
        host.Settle();
        EXPECT_TRUE(host.HasLog(c.line));
        // Taken after the state message has settled, so what is measured is the effect of the
        // notification delivered next.
        const std::size_t tipsBefore = host.Tips().size();
        // A new id gives a new key, so each delivery is a new notification and not an update of
        // the one before. The title carries the same number, which lets the check below identify
        // the pop-up.
        ++id;
        ShowPopup(SbnKey("com.app", id), "N" + std::to_string(id));
        if (c.goesToCenter) {
            // A pop-up shown before the center opened has been moved there too.
            EXPECT_GE(host.Tips().size(), tipsBefore + 1);
            EXPECT_TRUE(host.VisiblePopups().empty());
        } else {
            // While the center is hidden there must be a pop-up and no tip. Being the single
            // visible one also shows that nothing from an earlier case has come back.
            EXPECT_EQ(host.Tips().size(), tipsBefore);
            ASSERT_EQ(host.VisiblePopups().size(), 1u);
            EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "N" + std::to_string(id));
        }
    }
}

// ---- updates replace -----------------------------------------------------------------------

TEST_F(ModelHostTest, UpdatedThenRemovedDuringNoDisturbIsNotShownLater) {
    // In these tests types 2 and 3 both hold pop-ups back, and 0 ends that period.
    host.SetConflictType(2);
    const std::string key = SbnKey("com.chat", 1);
    host.Deliver(AddPayload(key, "v1", "first"));
    host.Deliver(AddPayload(key, "v2", "second"));
    // One removal has to clear the key completely. If the update had left "v1" behind, it would
    // turn up when the period ends.
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {key}}});
    EXPECT_TRUE(host.VisiblePopups().empty());
    host.ClearLog();
    host.SetConflictType(0);
    // The clock is moved on before the checks, to give the plug-in time to act on the end of the
    // period.
    host.Advance(200);
    EXPECT_TRUE(host.HasLog("[Velmora] no new notificaitons during disturb mode."));
    EXPECT_TRUE(host.VisiblePopups().empty());
}

TEST_F(ModelHostTest, UpdateDuringNoDisturbIsShownInOneCombinedPopupOnly) {
    const std::string key = SbnKey("com.chat", 1);
    host.SetConflictType(3);
    host.Deliver(AddPayload(key, "v1", "first"));
    host.Deliver(AddPayload(key, "v2", "second"));
    host.SetConflictType(0);
    host.Advance(200);
    // Two deliveries under one key count as a single notification, shown in the combined dialog
    // used after such a period and not also in a pop-up of its own.
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_EQ(host.VisiblePopups()[0].className, "NotificationCombinedDlg");
    host.Advance(5000);  // the combined pop-up times out
    EXPECT_TRUE(host.VisiblePopups().empty());

    // A second period whose only notification is withdrawn before it ends: nothing of the
    // first period may come back.
    host.SetConflictType(2);
    const std::string other = SbnKey("com.mail", 2);
    host.Deliver(AddPayload(other, "mail", "body"));
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {other}}});
    host.ClearLog();
    host.SetConflictType(0);
    host.Advance(200);
    // This line proves that the list of held-back notifications was emptied after the first period
    // and that the withdrawn one was taken out of it.
    EXPECT_TRUE(host.HasLog("[Velmora] no new notificaitons during disturb mode."));
    EXPECT_TRUE(host.VisiblePopups().empty());
}

TEST_F(ModelHostTest, UpdateOfTheVisiblePopupReplacesItAndOneRemovalClearsIt) {
    const std::string key = SbnKey("com.chat", 1);
    host.Deliver(AddPayload(key, "v1", "first"));
    host.Deliver(AddPayload(key, "v2", "second"));
    // The update must take the place of the first pop-up, not stack a second one; the title check
    // then shows that the newer version is the one left.
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "v2");
    EXPECT_TRUE(host.HasLog("alreay exists, start to update it."));
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {key}}});
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    // Nothing of that key is left: a second removal finds nothing.
    host.ClearLog();
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {key}}});
    EXPECT_TRUE(host.HasLog("[Velmora] The notificaiton does not exist, sbnKey = " + key));
}

// ---- dismissal on the PC ------------------------------------------------------------------

TEST_F(ModelHostTest, CloseButtonAsksTheSendingPhoneToRemoveAndKeepsTheRecord) {
    const std::string key = SbnKey("com.chat", 5);
    // The node differs from the default one, so the request below can carry "node-42" only if the
    // target was taken from the notification.
    host.Deliver(AddPayload(key, "T", "B"), "node-42", "Phone-1");
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    ASSERT_TRUE(host.Hover());  // the close button shows only under the pointer
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    ASSERT_TRUE(host.WaitSent(1));
    const auto sent = host.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].envelope.value("nodeId", ""), "node-42");
    ASSERT_TRUE(sent[0].envelope.contains("dataContent"));
    // Compared as exact text: the raw string pieces put the key between the quotes of a
    // one-element array.
    EXPECT_EQ(sent[0].envelope["dataContent"].get<std::string>(),
              R"({"bzType":"remove","sbnKeys":[")" + key + R"("]})");
    // The pop-up closes right after the click; no answer from the phone has been delivered at this
    // point.
    EXPECT_TRUE(host.VisiblePopups().empty());
    // The record stays until the phone confirms the removal.
    host.ClearLog();
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", {key}}});
    EXPECT_TRUE(host.HasLog("[Velmora] notify UI manger to remove it."));
    EXPECT_FALSE(host.HasLog("[Velmora] The notificaiton does not exist"));
}

// ---- removal by package --------------------------------------------------------------------

TEST_F(ModelHostTest, RemovePkgWithCloneClosesOnlyTheClonedAppsPopup) {
    // The package in the key is plain "com.p"; the flag set below is what makes this a clone's
    // record. Removal without the clone flag must therefore find 0 records, and removal with it
    // must find this one.
    json cloned = AddPayload(SbnKey("com.p", 1), "cloned", "body");
    cloned["isClonedProfice"] = true;
    host.Deliver(cloned);
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    host.Deliver(json{{"bzType", "removePkg"}, {"pkgName", "com.p"}, {"isClone", false}});
    host.Settle();
    EXPECT_EQ(host.VisiblePopups().size(), 1u);  // P's records only: the P-2 pop-up stays
    EXPECT_TRUE(host.HasLog("[Velmora] start to remove some notifications, number = 0"));
    host.Deliver(json{{"bzType", "removePkg"}, {"pkgName", "com.p"}, {"isClone", true}});
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.HasLog("[Velmora] start to delete notifications for app com.p, is clone: 1"));
}

// ---- the mirror box ------------------------------------------------------------------------

TEST(ModelHostMirror, MessageBoxesStillOpenAreClosedWhenTheModuleUnloads) {
    // Uses its own host instead of the fixture, because the options must be set before the plug-in
    // is loaded.
    auto options = velmora::testing::TestOptions();
    options.closeMessageBoxesOnUnload = false;  // the module must close them itself
    PluginHost host(options);
    for (int i = 1; i <= 2; ++i) {
        // A new key in each pass brings up a new pop-up to click, and each click on its open
        // button adds one more box.
        host.Deliver(AddPayload(SbnKey("com.app", i), "T", "B"));
        ASSERT_TRUE(host.Click("Velmora_open_btn"));
        // The box may appear a little after the click, so the loop polls in real time, up to ten
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.MessageBoxes().size() < static_cast<std::size_t>(i) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(host.MessageBoxes().size(), static_cast<std::size_t>(i));
    }
    // Both boxes must still be open here; otherwise the check after unloading would prove nothing.
    for (const auto& box : host.MessageBoxes()) {
        EXPECT_TRUE(box.open);
        EXPECT_EQ(box.text, "我是投屏窗口");
        EXPECT_EQ(box.caption, "我是投屏窗口");
    }
    // Unloaded explicitly, not by the host's destructor, so that the box records can still be read
    // afterwards.
    EXPECT_TRUE(host.Unload());
    for (const auto& box : host.MessageBoxes()) {
        EXPECT_FALSE(box.open);
    }
}

}  // namespace
