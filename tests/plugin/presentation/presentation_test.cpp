// The presentation policy driven as the host drives the real module: phone messages in,
// then what the desktop, the message center, the log and the phone see.
#include <gtest/gtest.h>

#include <thread>

#include "farlink_control.h"
#include "hostapi/duilib.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "ui_gate.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

std::string Key(int id) { return SbnKey("com.example.mail", id); }

nlohmann::json ReplySms(const std::string& key) {
    nlohmann::json p = AddPayload(key, "Anna", "Are you coming?");
    p["actions"] = nlohmann::json::array({{{"title", "Reply"}, {"intent", 7}, {"remoteInputs", nullptr}}});
    return p;
}

std::optional<std::string> TopTitle(const PluginHost& host) {
    std::optional<ControlSnapshot> title = host.TopmostControl("Velmora_title");
    if (!title) {
        return std::nullopt;
    }
    return title->text;
}

TEST(PresentationOrder, ANewNotificationMovesTheVisibleOneAwayFirst) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    host.ClearLog();

    host.Deliver(AddPayload(Key(2), "B", "second"));
    EXPECT_TRUE(host.LogInOrder({
        "[Velmora] enter VelmoraUIMgr::HandleNewNotification()(",
        "[Velmora] MessageCenter open status:0(",
        "[Velmora] Is any notification been handling status:0(",
        "[Velmora] enter VelmoraUIMgr::MoveDesktopNotificationToMsgCenter()(",
        "[Velmora] There's notification on desktop, move it to messageCenterUI(",
        "[Velmora] send notification to messageCenterUI, sbnKey:" + Key(1) + "(",
        "[Velmora] start to show notification on desktop.(",
        "[Velmora] enter VelmoraUIMgr::ShowDesktopNotification()(",
    }));
    std::vector<WindowSnapshot> shown = host.VisiblePopups();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(TopTitle(host), std::optional<std::string>("B"));
    EXPECT_EQ(host.Tips().size(), 1u);
    EXPECT_TRUE(host.Sent().empty()) << "moving a pop-up tells the phone nothing";
}

// Where a new notification goes, for each combination a host can produce.
struct PlacementCase {
    const char* name;
    bool msgCenterOpen;
    bool replyOpen;  // an SMS pop-up's reply box is open (the been-handling flag)
    int conflict;
    bool projection;
    bool onDesktop;
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, PopupOrMessageCenter) {
    const PlacementCase& c = GetParam();
    PluginHost host;
    if (c.replyOpen) {
        host.Deliver(ReplySms(Key(1)));
        ASSERT_TRUE(host.Click("Velmora_button1"));
    }
    if (c.msgCenterOpen) {
        ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {1}));
    }
    if (c.projection) {
        ASSERT_TRUE(host.StartProjection());
    }
    host.SetConflictType(c.conflict);
    host.ClearLog();
    const std::size_t tipsBefore = host.Tips().size();
    const std::size_t windowsBefore = host.WindowHistory().size();

    host.Deliver(AddPayload(Key(9), "New", "text"));
    const bool noDisturb = c.conflict == 2 || c.conflict == 3 || (c.conflict == 1 && c.projection);
    EXPECT_EQ(host.HasLog("[Velmora] no disturb mode is ON."), noDisturb);
    EXPECT_EQ(host.HasLog("[Velmora] MessageCenter open status:"), !noDisturb);
    EXPECT_EQ(host.HasLog("[Velmora] Is any notification been handling status:"), !noDisturb);
    if (c.onDesktop) {
        EXPECT_EQ(TopTitle(host), std::optional<std::string>("New"));
        EXPECT_EQ(host.WindowHistory().size(), windowsBefore + 1);
        EXPECT_EQ(host.Tips().size(), tipsBefore);
    } else {
        EXPECT_EQ(host.WindowHistory().size(), windowsBefore) << "no pop-up for it";
        EXPECT_EQ(host.Tips().size(), tipsBefore + 1);
        if (c.replyOpen) {
            EXPECT_EQ(TopTitle(host), std::optional<std::string>("Anna")) << "the SMS pop-up stays";
        }
    }
    if (c.projection) {
        host.StopProjection();
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlagsAndNoDisturb, Placement,
    ::testing::Values(PlacementCase{"nothing", false, false, 0, false, true},
                      PlacementCase{"message_center_open", true, false, 0, false, false},
                      PlacementCase{"reply_open", false, true, 0, false, false},
                      PlacementCase{"conflict_2", false, false, 2, false, false},
                      PlacementCase{"conflict_3", false, false, 3, false, false},
                      PlacementCase{"conflict_2_and_message_center_open", true, false, 2, false, false},
                      PlacementCase{"conflict_3_and_reply_open", false, true, 3, false, false},
                      PlacementCase{"other_conflict_value", false, false, 4, false, true}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST(MessageCenter, OpeningTakesTheVisiblePopupAndKeepsNewOnesAway) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {1}));
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    ASSERT_EQ(host.Tips().size(), 1u);

    host.Deliver(AddPayload(Key(2), "B", "second"));
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_EQ(host.Tips().size(), 2u);

    // Reported open again, nothing is on the desktop any more.
    host.ClearLog();
    ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {1}));
    host.Settle();
    EXPECT_TRUE(host.LogInOrder(
        {"[Velmora] message center UI is open, check if any desktop notificaitons.", "[Velmora] no desktop window."}));

    ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {2}));
    host.Deliver(AddPayload(Key(3), "C", "third"));
    EXPECT_EQ(TopTitle(host), std::optional<std::string>("C")) << "closed again: back on the desktop";
    EXPECT_EQ(host.Tips().size(), 2u);
}

TEST(BeenHandling, AnOpenReplyKeepsTheDesktopUntilThatPopupIsGone) {
    PluginHost host;
    host.Deliver(ReplySms(Key(1)));
    ASSERT_TRUE(host.Click("Velmora_button1"));
    EXPECT_TRUE(host.HasLog("[Velmora] SetNotificationBeenHandling, beenHandling = 1"));

    host.Deliver(AddPayload(Key(2), "B", "second"));
    EXPECT_EQ(TopTitle(host), std::optional<std::string>("Anna"));
    EXPECT_EQ(host.Tips().size(), 1u);

    ASSERT_TRUE(host.Click("Velmora_close_btn") || (host.Hover() && host.Click("Velmora_close_btn")));
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.HasLog("[Velmora] reset the been handling state."));
    host.Deliver(AddPayload(Key(3), "C", "third"));
    EXPECT_EQ(TopTitle(host), std::optional<std::string>("C"));
}

TEST(TimeOut, FiveSecondsOnTheClockCloseItIntoOneTip) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    host.Advance(4999);
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_TRUE(host.Tips().empty());
    EXPECT_FALSE(host.HasLog("[Velmora] it's time to close the window"));

    host.Advance(1);
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.LogInOrder({
        "[Velmora] it's time to close the window(",
        "[Velmora] desktop window closed, reset its ptr.(",
        "[Velmora] desktop notificaiton dlg time out, send it to message center UI. sbnKey:" + Key(1) + "(",
    }));
    ASSERT_EQ(host.Tips().size(), 1u);
    EXPECT_EQ(host.Tips()[0].atMs, 5000u);
    host.Settle();
    EXPECT_TRUE(host.Sent().empty()) << "a time-out asks the phone nothing";
}

// Every road to the message center hands over a tip filled from the record: its title
// (the app's name when it has none), the header the pop-up shows, its text, no button texts.
enum class Road { TimeOut, MovedByANewerOne, MessageCenterOpen, NoDisturb };

struct TipCase {
    const char* name;
    Road road;
    nlohmann::json changes;  // merged into the add payload
    const char* device;
    const char* title;
    const char* description;
    std::string content;
};

// A text of n times 字 (three UTF-8 bytes each).
std::string Zi(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += "字";
    }
    return text;
}

TEST(MessageCenterTips, CarryTheRecordsTextsOnEveryRoad) {
    const TipCase cases[] = {
        {"time-out", Road::TimeOut, nlohmann::json::object(), "Phone-1", "Lunch?", "App · 来自Phone-1", "At noon"},
        {"moved by a newer one",
         Road::MovedByANewerOne,
         {{"headerAppname", "Mail"}},
         "Phone-1",
         "Lunch?",
         "Mail · 来自Phone-1",
         "At noon"},
        {"no title: the app names it",
         Road::TimeOut,
         {{"headerAppname", "Chat"}, {"contentTitle", ""}},
         "Pad",
         "Chat",
         "Chat · 来自Pad",
         "At noon"},
        {"no phone name", Road::MessageCenterOpen, nlohmann::json::object(), "", "Lunch?", "App · 来自", "At noon"},
        {"held back",
         Road::NoDisturb,
         {{"contentText", "多行\n文本"}},
         "Phone-1",
         "Lunch?",
         "App · 来自Phone-1",
         "多行\n文本"},
        {"locked app: nothing to show", Road::TimeOut, {{"applock", true}}, "Phone-1", "", " · 来自Phone-1", ""},
        // A tip shows a few lines: past 8 KiB the text is cut at a character and marked.
        {"a long text",
         Road::MessageCenterOpen,
         {{"contentText", Zi(10000)}},
         "Phone-1",
         "Lunch?",
         "App · 来自Phone-1",
         Zi(8190 / 3) + "…"},
        {"a text of 8 KiB stays whole",
         Road::MessageCenterOpen,
         {{"contentText", Zi(2730) + "ab"}},
         "Phone-1",
         "Lunch?",
         "App · 来自Phone-1",
         Zi(2730) + "ab"},
    };
    PluginHost host;
    int id = 0;
    for (const TipCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json payload = AddPayload(Key(++id), "Lunch?", "At noon");
        payload.merge_patch(c.changes);
        if (c.road == Road::MessageCenterOpen) {
            ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {1}));
        }
        if (c.road == Road::NoDisturb) {
            host.SetConflictType(2);
        }
        const std::size_t before = host.Tips().size();
        host.Deliver(payload, "node-1", c.device);
        if (c.road == Road::TimeOut) {
            host.Advance(5000);
        } else if (c.road == Road::MovedByANewerOne) {
            host.Deliver(AddPayload(Key(++id), "Newer", "takes the desktop"));
        }
        std::vector<TipRecord> tips = host.Tips();
        ASSERT_EQ(tips.size(), before + 1);
        EXPECT_EQ(tips.back().title, c.title);
        EXPECT_EQ(tips.back().description, c.description);
        EXPECT_EQ(tips.back().content, c.content);
        EXPECT_EQ(tips.back().button, "");
        EXPECT_EQ(tips.back().buttonSub, "");
        EXPECT_EQ(tips.back().descriptionLevel, 0);
        EXPECT_EQ(tips.back().closeDelay, 30000u);
        // Back to a quiet desktop for the next case.
        host.SetConflictType(0);
        ASSERT_TRUE(host.SendIpc(kIpcMessageCenterState, {0}));
        host.Advance(5400);
    }
}

// Notifications faster than the UI thread shows them: while the UI thread is held, the
// phone sends a burst. At most one pop-up ever reaches the desktop, the newest; each one
// superseded before it showed goes to the message center as a moved pop-up does. A
// period of no-disturb may end while the UI thread is held, so its combined pop-up is
// superseded too and hands over its summary.
struct BurstCase {
    const char* name;
    int heldBack;  // notifications held back by a no-disturb period that ends in the burst
    int burst;     // notifications sent while the UI thread is held
};

TEST(Burst, OnlyTheNewestOfQuickNotificationsIsEverShown) {
    const BurstCase cases[] = {
        {"two", 0, 2},
        {"a hundred", 0, 100},
        {"a combined pop-up, then one", 2, 1},
    };
    PluginHost host;
    int id = 0;
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.heldBack > 0) {
            host.SetConflictType(2);
            for (int i = 0; i < c.heldBack; ++i) {
                host.Deliver(AddPayload(Key(++id), "Held", "text"));
            }
            host.SetConflictType(0);
        }
        const std::size_t windows = host.WindowHistory().size();
        const std::size_t tips = host.Tips().size();
        host.ClearLog();
        std::vector<std::string> superseded;  // keys that never show, oldest first
        {
            velmora_test::UiGate gate;
            std::thread clock;
            if (c.heldBack > 0) {
                // The period ends on the timer thread; advancing then waits for the UI thread.
                clock = std::thread([] { hostsim::Clock::Get().Advance(200); });
                // Made and queued under the no-disturb state lock, which every notification
                // of the burst waits for.
                EXPECT_TRUE(host.WaitLog("[Velmora] CreateNotificationDesktopDlg: combined dlg."));
                superseded.push_back("");
            }
            for (int i = 0; i < c.burst; ++i) {
                const std::string key = Key(++id);
                EXPECT_EQ(farlink::DeliverSync(PluginHost::Envelope(AddPayload(key, key, "quick").dump())), 0);
                superseded.push_back(key);
            }
            gate.Open();
            if (clock.joinable()) {
                clock.join();
            }
        }
        const std::string newest = superseded.back();
        superseded.pop_back();
        host.Settle();

        std::vector<WindowSnapshot> history = host.WindowHistory();
        ASSERT_EQ(history.size(), windows + 1) << "windows made for the burst";
        EXPECT_EQ(host.VisiblePopups().size(), 1u);
        EXPECT_EQ(host.TopmostControl("Velmora_title")->text, newest);
        std::vector<TipRecord> handed = host.Tips();
        ASSERT_EQ(handed.size(), tips + superseded.size());
        for (std::size_t i = 0; i < superseded.size(); ++i) {
            const std::string& key = superseded[i];
            EXPECT_EQ(handed[tips + i].title, key.empty() ? "Tandrel期间的重要通知" : key);
            EXPECT_TRUE(host.HasLog("[Velmora] send notification to messageCenterUI, sbnKey:" + key + "(", kLogWarn))
                << key;
        }
        EXPECT_EQ(host.FindLog("[Velmora] There's notification on desktop, move it to messageCenterUI").size(),
                  superseded.size());
        // The one shown runs its own 5 s and then goes there too.
        host.Advance(5000);
        EXPECT_TRUE(host.VisiblePopups().empty());
        EXPECT_EQ(host.Tips().size(), tips + superseded.size() + 1);
    }
}

// The message center opens while a pop-up is on its way to the desktop (its creation step
// queued behind a busy UI thread): the pop-up never shows, and its record goes there.
TEST(Burst, APopupStillOnItsWayWhenTheMessageCenterOpensNeverShows) {
    PluginHost host;
    const std::string key = Key(1);
    const std::size_t windows = host.WindowHistory().size();
    {
        velmora_test::UiGate gate;
        EXPECT_EQ(farlink::DeliverSync(PluginHost::Envelope(AddPayload(key, "On its way", "text").dump())), 0);
        // The host's message reaches the plug-in on the IPC thread; sending it waits for
        // the UI thread, which the gate holds, so it goes from a thread of its own.
        std::thread ipc([&] { EXPECT_TRUE(host.SendIpc(kIpcMessageCenterState, {1})); });
        EXPECT_TRUE(host.WaitLog("[Velmora] desktop window is not visible."));
        gate.Open();
        ipc.join();
    }
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_EQ(host.WindowHistory().size(), windows);
    ASSERT_EQ(host.Tips().size(), 1u);
    EXPECT_EQ(host.Tips()[0].title, "On its way");
    EXPECT_TRUE(host.HasLog("[Velmora] send notification to messageCenterUI, sbnKey:" + key + "(", kLogWarn));
}

TEST(Hover, RestingOnThePopupHoldsItForGood) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    ASSERT_TRUE(host.TopmostControl("Velmora_close_btn").has_value());
    EXPECT_FALSE(host.TopmostControl("Velmora_close_btn")->visible);

    host.Advance(1000);
    ASSERT_TRUE(host.Hover());
    EXPECT_TRUE(host.TopmostControl("Velmora_close_btn")->visible);
    ASSERT_TRUE(host.Leave());
    EXPECT_FALSE(host.TopmostControl("Velmora_close_btn")->visible);

    host.Advance(60000);
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_TRUE(host.Tips().empty());
    EXPECT_FALSE(host.HasLog("[Velmora] it's time to close the window"));
}

TEST(Removal, ThePhoneRemovingTheShownKeyClosesIt) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    host.Deliver({{"bzType", "remove"}, {"sbnKeys", {Key(1)}}});
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.LogInOrder({"[Velmora] The notification to be removed is showing on desktop.",
                                 "[Velmora] Remove it from MessageCenterUI.", "[Velmora] Remove it from database."}));
    EXPECT_TRUE(host.Tips().empty());
    host.Settle();
    EXPECT_TRUE(host.Sent().empty());
}

// The module is unloaded while a held pop-up is on the desktop and the no-disturb timer
// runs: nothing of it may stay behind or run afterwards.
TEST(Unload, HeldPopupsAndTheNoDisturbTimerDoNotOutliveTheModule) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "A", "first"));
    ASSERT_TRUE(host.Hover());
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(2), "B", "second"));
    ASSERT_TRUE(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer success."));

    EXPECT_TRUE(host.Unload());
    for (const hostsim::desktop::WindowInfo& w : hostsim::desktop::Windows()) {
        EXPECT_NE(w.className.rfind(L"Notification", 0), 0u) << "a pop-up window outlived the module";
    }
    host.ClearLog();
    host.SetConflictType(0);
    host.Advance(2000);
    EXPECT_TRUE(host.Log().empty()) << "no tick of the module ran after it was unloaded";
}

}  // namespace
}  // namespace testing
}  // namespace velmora
