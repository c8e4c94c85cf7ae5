// The harness itself, driven through the real plug-in: each test checks one thing the
// harness claims to show or do, so a test built on it can trust it.
#include <gtest/gtest.h>

#include "farlink_control.h"
#include "hostlog_control.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

// Same shape as SbnKey gives: package com.example.mail, id 7. The remove test expects this exact
// string back from the plug-in.
const char* const kKey = "0|com.example.mail|7|null|10086";

TEST(HarnessLoad, LoadsRegistersAndInitialises) {
    PluginHost host;
    ASSERT_TRUE(host.Loaded());
    ASSERT_NE(host.Plugin(), nullptr);
    EXPECT_NE(GetModuleHandleW(L"Velmora.dll"), nullptr);
    EXPECT_TRUE(host.LogInOrder({"VelmoraPlugin::Init()", "[Velmora] succeed to register handoff service."}));
    // The result is an optional that stays empty until an unload has happened, so "not unloaded
    // yet" differs from "unloaded badly".
    EXPECT_FALSE(host.UnloadedCleanly().has_value());
}

TEST(HarnessLoad, WithoutInitNothingRegistersWithThePhoneLink) {
    SessionOptions options = TestOptions();
    options.init = false;
    PluginHost host(options);
    ASSERT_NE(host.Plugin(), nullptr);
    EXPECT_FALSE(host.HasLog("VelmoraPlugin::Init()"));
    // Nobody listens yet: a phone message reaches no one and shows nothing.
    host.Deliver(AddPayload(kKey, "Hello", "World"));
    EXPECT_TRUE(host.Popups().empty());
}

TEST(HarnessLoad, UnloadIsCleanAndIdempotent) {
    PluginHost host;
    ASSERT_TRUE(host.Loaded());
    EXPECT_TRUE(host.Unload());
    // Compared with a full optional: an empty one, meaning no unload took place, fails here too.
    EXPECT_EQ(host.UnloadedCleanly(), std::optional<bool>(true));
    EXPECT_FALSE(host.Loaded());
    // Asks the process's module table rather than the host, so a leftover reference to the library
    // would show.
    EXPECT_EQ(GetModuleHandleW(L"Velmora.dll"), nullptr);
    // With nothing left to unload the call still reports success, and the log captured before it
    // stays readable.
    EXPECT_TRUE(host.Unload());
    EXPECT_TRUE(host.HasLog("VelmoraPlugin::UnInit()"));
}

TEST(HarnessPopups, AddShowsOnePopupThatTimesOutIntoOneTip) {
    PluginHost host;
    host.Deliver(AddPayload(kKey, "Hello", "World"));

    std::vector<WindowSnapshot> popups = host.VisiblePopups();
    ASSERT_EQ(popups.size(), 1u);
    std::optional<WindowSnapshot> top = host.TopmostPopup();
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->className, "NotificationNormalDlg");
    std::optional<ControlSnapshot> title = host.TopmostControl("Velmora_title");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->text, "Hello");
    EXPECT_EQ(host.TopmostControl("Velmora_content")->text, "World");
    // The tip is made when the pop-up times out, not when the message arrives.
    EXPECT_TRUE(host.Tips().empty());

    // Both sides of the 5 s limit: at 4999 ms the pop-up is still there, and one more millisecond
    // reaches 5000 and closes it.
    host.Advance(4999);
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
    host.Advance(1);
    EXPECT_TRUE(host.Popups().empty());
    ASSERT_EQ(host.Tips().size(), 1u);
    EXPECT_EQ(host.Tips()[0].title, "Hello");
    EXPECT_EQ(host.Tips()[0].content, "World");
    EXPECT_EQ(host.Tips()[0].atMs, 5000u);

    // The history keeps the closed pop-up with its times and last controls.
    std::vector<WindowSnapshot> history = host.WindowHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].alive);
    // The manual clock starts at 0 and has not moved when the message is delivered, so creation is
    // at 0 and closing at 5000.
    EXPECT_EQ(history[0].createdMs, std::optional<std::uint64_t>(0));
    EXPECT_EQ(history[0].closedMs, std::optional<std::uint64_t>(5000));
    // Searches all the controls, so the test does not depend on the order in which the snapshot
    // lists them.
    bool sawTitle = false;
    for (const ControlSnapshot& c : history[0].controls) {
        sawTitle = sawTitle || (c.name == "Velmora_title" && c.text == "Hello");
    }
    EXPECT_TRUE(sawTitle);
}

TEST(HarnessPopups, InputWithoutPopupIsRefused) {
    PluginHost host;
    EXPECT_FALSE(host.TopmostPopup().has_value());
    EXPECT_FALSE(host.Hover());
    EXPECT_FALSE(host.Leave());
    EXPECT_FALSE(host.Click("Velmora_close_btn"));
    EXPECT_FALSE(host.Type("Velmora_response", "hi"));
}

TEST(HarnessPopups, HoverShowsCloseButtonAndClickSendsRemove) {
    PluginHost host;
    // The node id given here must come back in the envelope of the reply, which is how the answer
    // finds its phone.
    host.Deliver(AddPayload(kKey, "Hello", "World"), "node-42", "Phone-1");
    ASSERT_TRUE(host.TopmostPopup().has_value());
    // Hidden until the pointer rests on the pop-up: a click on it is refused.
    EXPECT_FALSE(host.Click("Velmora_close_btn"));
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.TopmostControl("Velmora_close_btn").has_value());
    EXPECT_TRUE(host.TopmostControl("Velmora_close_btn")->visible);
    ASSERT_TRUE(host.Click("Velmora_close_btn"));

    // The send runs on its own thread, so the record may not exist when Click returns; reading
    // Sent() without this wait would race.
    ASSERT_TRUE(host.WaitSent(1));
    std::vector<SentMessage> sent = host.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].envelope["nodeId"], "node-42");
    // The inner braces hold one string, which nlohmann turns into a one-element array, so sbnKeys
    // is compared as a list.
    EXPECT_EQ(sent[0].body, (nlohmann::json{{"bzType", "remove"}, {"sbnKeys", {kKey}}}));
    EXPECT_EQ(sent[0].text, sent[0].envelope.dump());
    EXPECT_TRUE(host.Popups().empty());
    // The send thread logs its result after the SDK returned.
    EXPECT_TRUE(host.WaitLog("[Velmora] Sending message result: 0", kLogWarn));
}

TEST(HarnessPhone, RawBytesThatAreNotJsonShowNothing) {
    PluginHost host;
    host.DeliverRaw("{not json");
    EXPECT_TRUE(host.Popups().empty());
    EXPECT_FALSE(host.FindLog("", kLogError).empty());
}

TEST(HarnessPhone, EnvelopeCarriesThePayloadAsText) {
    // Envelope is static and needs no running host. The payload must stay a JSON string inside the
    // JSON: dataContent is compared with text, and a nested object would not be equal.
    const nlohmann::json envelope = nlohmann::json::parse(PluginHost::Envelope("{\"a\":1}", "n", "d"));
    EXPECT_EQ(envelope["packageName"], "com.android.systemui");
    EXPECT_EQ(envelope["nodeId"], "n");
    EXPECT_EQ(envelope["deviceName"], "d");
    EXPECT_EQ(envelope["msgType"], "NORMAL_MSG");
    EXPECT_EQ(envelope["dataContent"], "{\"a\":1}");
}

TEST(HarnessPhone, VerifyCodeLandsOnTheClipboardOnly) {
    PluginHost host;
    host.Deliver({{"bzType", "verifyCode"}, {"verifyCode", "864209"}});
    std::optional<ClipboardContent> clip = host.Clipboard();
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->format, CF_TEXT);
    EXPECT_EQ(clip->text, "864209");
    // Six digits and the closing NUL make 7 bytes. A global memory block may be larger than what
    // was asked for, hence "at least".
    EXPECT_GE(clip->blockSize, 7u);
    // The code is a secret of the user's, so it must not turn up in the log either.
    EXPECT_TRUE(host.FindLog("864209").empty());
    EXPECT_TRUE(host.Popups().empty());
}

TEST(HarnessIpc, GetSwitchIsAnsweredToTheAsker) {
    PluginHost host;
    // Sets a known state first, so that the answer below has one right value.
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "1"));
    ASSERT_TRUE(host.SendIpc(kIpcGetSwitch, {}));
    ASSERT_TRUE(host.WaitIpcReceived(1));
    std::vector<IpcRecord> got = host.IpcReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, kDefaultHostClientId);
    EXPECT_EQ(got[0].from, kPluginClientId);
    EXPECT_EQ(got[0].id, kIpcSwitchState);
    // The integer 1 as four bytes, lowest byte first.
    EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));

    std::vector<IpcRecord> posted = host.IpcSent();
    ASSERT_EQ(posted.size(), 1u);  // only the plug-in's own posts
    EXPECT_EQ(posted[0].id, kIpcSwitchState);
    EXPECT_EQ(posted[0].param, 0);

    // Another host client gets its own answer.
    ASSERT_TRUE(host.SendIpcFrom(0x456, kIpcGetSwitch, {}));
    // The count includes the answer to the first client, so the second answer is number 2 and sits
    // at index 1.
    ASSERT_TRUE(host.WaitIpcReceived(2));
    EXPECT_EQ(host.IpcReceived()[1].to, 0x456);
    // The plug-in's own id is refused as a sender: a host client cannot pose as the plug-in.
    EXPECT_FALSE(host.SendIpcFrom(kPluginClientId, kIpcGetSwitch, {}));
}

TEST(HarnessNoDisturb, ConflictHoldsBackAndItsEndShowsTheCombinedPopup) {
    PluginHost host;
    host.SetConflictType(2);
    host.Deliver(AddPayload(kKey, "Held", "back"));
    EXPECT_TRUE(host.Popups().empty());
    // While the conflict lasts the message becomes a tip at once, without any clock step.
    EXPECT_EQ(host.Tips().size(), 1u);
    host.SetConflictType(0);
    host.Advance(200);
    std::optional<WindowSnapshot> top = host.TopmostPopup();
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->className, "NotificationCombinedDlg");
}

TEST(HarnessLog, FindAndOrderHelpers) {
    PluginHost host;
    EXPECT_TRUE(host.HasLog("VelmoraPlugin::Init()", kLogDebug));
    EXPECT_FALSE(host.HasLog("VelmoraPlugin::Init()", kLogError));
    // HarnessLoad finds the same two lines in the other order, so it is the order that fails here
    // and not a missing line.
    EXPECT_FALSE(host.LogInOrder({"[Velmora] succeed to register handoff service.", "VelmoraPlugin::Init()"}));
    host.ClearLog();
    EXPECT_TRUE(host.Log().empty());
    host.Deliver(AddPayload(kKey, "a", "b"));
    EXPECT_TRUE(host.HasLog("[Velmora] HandoffNewMsgCallBack got new data."));
}

TEST(HarnessLog, ThresholdIsTheHostLoggers) {
    SessionOptions options = TestOptions();
    options.logThreshold = kLogError;
    PluginHost host(options);
    // Broken input makes the plug-in log an error, which gives the raised threshold something to
    // let through. Without a line, the loop below would check nothing.
    host.DeliverRaw("{not json");
    std::vector<LogLine> lines = host.Log();
    ASSERT_FALSE(lines.empty());
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.level, kLogError) << line.message;
    }
}

// A host that runs for days (keepRecords false) keeps nothing per message; what it still
// shows (existing pop-ups, recent tips and replies) is bounded, and the settle step still
// waits for every send.
TEST(HarnessRecords, WithoutRecordsNothingStaysPerMessage) {
    SessionOptions options = TestOptions();
    options.keepRecords = false;
    PluginHost host(options);
    host.Deliver(AddPayload(kKey, "Hello", "World"));
    EXPECT_TRUE(host.Log().empty());
    // History without records still lists a pop-up while it is on screen; after the close below it
    // is empty.
    ASSERT_EQ(host.WindowHistory().size(), 1u);  // the pop-up that exists
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    // The remove reached the SDK before Click returned, though no copy was kept.
    ASSERT_EQ(farlink::SentMessages().size(), 1u);
    EXPECT_NE(farlink::SentMessages()[0].bytes.find("remove"), std::string::npos);
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_TRUE(host.WindowHistory().empty());
    EXPECT_TRUE(host.Popups().empty());

    host.SetConflictType(2);  // no-disturb: each add becomes a message-center entry
    // Each id gives a different key, so no message replaces an earlier one: 105 tips come in and
    // the bound of 100 drops five.
    for (int i = 0; i < 105; ++i) {
        host.Deliver(AddPayload(SbnKey("com.example.chat", i), "tip " + std::to_string(i), "b"));
    }
    EXPECT_EQ(host.Tips().size(), 100u);  // the most recent ones
    EXPECT_TRUE(host.Log().empty());

    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(host.SendIpc(kIpcGetSwitch, {}));
    }
    ASSERT_TRUE(host.WaitIpcReceived(20));
    // The counter goes on counting answers whose records are dropped, so waiting for a number of
    // them still works although the list is shorter.
    EXPECT_EQ(host.IpcReceivedCount(), 20u);
    EXPECT_LT(host.IpcReceived().size(), 20u);
    EXPECT_EQ(host.IpcReceived().back().id, kIpcSwitchState);
}

// The recorder keeps at most logLinesPerMessage lines per delivered message, and says how
// many it left out where they would have been; the next message starts afresh.
TEST(HarnessRecords, LogLinesPerMessageAreBoundedAndTheCutIsCounted) {
    // The same removal of unknown keys: each key makes the plug-in log a few lines.
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back(SbnKey("com.example.gone", i));
    }
    const nlohmann::json remove = {{"bzType", "remove"}, {"sbnKeys", keys}};
    std::size_t unbounded = 0;
    {
        PluginHost host;
        host.ClearLog();
        host.Deliver(remove);
        unbounded = host.Log().size();
    }
    constexpr std::size_t kBound = 10;
    ASSERT_GT(unbounded, kBound + 1);

    SessionOptions options = TestOptions();
    options.logLinesPerMessage = kBound;
    PluginHost host(options);
    host.ClearLog();
    const std::size_t leftBefore = hostlog::LeftOutLines();
    host.Deliver(remove);
    const std::vector<LogLine> lines = host.Log();
    ASSERT_EQ(lines.size(), kBound + 1);
    const std::string cut = "hostlog: " + std::to_string(unbounded - kBound) + " more line(s) left out here (at most " +
                            std::to_string(kBound) + " are kept per message)";
    EXPECT_EQ(lines.back().message, cut);
    EXPECT_EQ(lines.back().level, kLogWarn);
    EXPECT_EQ(hostlog::LeftOutLines() - leftBefore, unbounded - kBound);
    for (std::size_t i = 0; i < kBound; ++i) {
        EXPECT_EQ(lines[i].message.find("left out"), std::string::npos) << lines[i].message;
    }

    // A new message: its own lines are kept again, after the count of the last one's.
    host.Deliver(AddPayload(kKey, "Hello", "World"));
    ASSERT_GT(host.Log().size(), kBound + 1);
    EXPECT_EQ(host.Log()[kBound].message, cut);
    EXPECT_EQ(host.FindLog("HandleNewMessageFromPhone").size(), 2u);  // one of each message
    ASSERT_EQ(host.Popups().size(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace velmora
