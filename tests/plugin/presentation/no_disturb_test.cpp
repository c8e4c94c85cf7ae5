// No-disturb mode as the host produces it: conflict types, the projection program, the
// 200 ms poll on the manual clock, and the combined pop-up when a period ends.
#include <gtest/gtest.h>

#include "hostsim/host_control.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

std::string Key(int id) { return SbnKey("com.example.chat", id); }

std::size_t CountLog(const PluginHost& host, const std::string& text) { return host.FindLog(text).size(); }

std::optional<WindowSnapshot> Combined(const PluginHost& host) {
    for (const WindowSnapshot& w : host.VisiblePopups()) {
        if (w.className == "NotificationCombinedDlg") {
            return w;
        }
    }
    return std::nullopt;
}

// The conflict-type table is in projection_test.cpp, beside the cases that need the
// projection program.

TEST(NoDisturbPeriod, OneTimerPerPeriodAndOneCombinedPopupAtItsEnd) {
    PluginHost host;
    host.SetConflictType(3);
    for (int i = 1; i <= 3; ++i) {
        host.Deliver(AddPayload(Key(i), "Held " + std::to_string(i), "text"));
    }
    EXPECT_EQ(CountLog(host, "[Velmora] NoDisturbModeMgr StartTimer success."), 1u);
    EXPECT_EQ(CountLog(host, "[Velmora] NoDisturbModeMgr timer already started."), 2u);
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_EQ(host.Tips().size(), 3u);

    host.SetConflictType(0);
    host.Advance(200);
    EXPECT_TRUE(host.LogInOrder({"[Velmora] no disturb mode ends.", "[Velmora] NoDisturbModeMgr set noDisturbMode:0",
                                 "[Velmora] NoDisturbModeMgr kill timer.",
                                 "[Velmora] no disturb mode ends, show combined notification dlg."}));
    std::optional<WindowSnapshot> combined = Combined(host);
    ASSERT_TRUE(combined.has_value());
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Tandrel期间的重要通知");
    EXPECT_EQ(host.TopmostControl("Velmora_content")->text, "来自测试应用通知");
    EXPECT_EQ(host.TopmostControl("Velmora_app_name")->text, " · 来自");
    EXPECT_EQ(host.Tips().size(), 3u) << "each reached the message center when it arrived";

    // No further tick after the one that ended the period.
    host.ClearLog();
    host.Advance(1000);
    EXPECT_FALSE(host.HasLog("[Velmora] on timer to get no disturb mode state."));

    // A new period starts a new timer; only what it held back is shown at its end.
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(4), "Held 4", "text"));
    EXPECT_EQ(CountLog(host, "[Velmora] NoDisturbModeMgr StartTimer success."), 1u);
    host.SetConflictType(0);
    host.Advance(200);
    EXPECT_TRUE(Combined(host).has_value());
}

TEST(NoDisturbPeriod, NothingLeftHeldBackShowsNothing) {
    PluginHost host;
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(1), "Held", "text"));
    host.Deliver({{"bzType", "remove"}, {"sbnKeys", {Key(1)}}});
    host.SetConflictType(0);
    host.ClearLog();
    host.Advance(200);
    EXPECT_TRUE(host.LogInOrder({"[Velmora] no disturb mode ends, show combined notification dlg.",
                                 "[Velmora] no new notificaitons during disturb mode."}));
    EXPECT_TRUE(host.VisiblePopups().empty());
}

TEST(NoDisturbPeriod, APeriodNoNotificationSawStartsNoTimer) {
    PluginHost host;
    host.SetConflictType(2);
    host.Advance(1000);
    host.SetConflictType(0);
    host.Advance(1000);
    EXPECT_FALSE(host.HasLog("StartTimer"));
    EXPECT_TRUE(host.WindowHistory().empty());
}

TEST(NoDisturbPeriod, AFailedTimerKeepsTheHeldOnesForTheNextPeriodThatEnds) {
    PluginHost host;
    hostsim::SetTimeSetEventFails(true);
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(1), "Held early", "text"));
    EXPECT_TRUE(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer failed."));
    EXPECT_EQ(host.Tips().size(), 1u) << "still held back and handed over";

    host.SetConflictType(0);
    host.Advance(1000);
    EXPECT_TRUE(host.WindowHistory().empty()) << "no timer noticed the end";
    host.Deliver(AddPayload(Key(2), "Normal", "text"));
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Normal");
    host.Advance(5000);

    hostsim::SetTimeSetEventFails(false);
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(3), "Held late", "text"));
    EXPECT_TRUE(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer success."));
    host.SetConflictType(0);
    host.Advance(200);
    EXPECT_TRUE(Combined(host).has_value());
    EXPECT_TRUE(host.HasLog("[Velmora] found 2 notification."))
        << "the earlier held one is shown with the later one";
}

TEST(CombinedPopup, ItsCloseButtonSendsNothingAndItsTimeOutHandsOverAnEmptyKey) {
    PluginHost host;
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(1), "Held", "text"));
    host.SetConflictType(0);
    host.Advance(200);
    ASSERT_TRUE(Combined(host).has_value());
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    host.Settle();
    EXPECT_FALSE(Combined(host).has_value()) << "it still closes";
    EXPECT_TRUE(host.Sent().empty()) << "no removal with an empty key to an empty node";

    // A second period; this combined pop-up runs out instead.
    host.SetConflictType(2);
    host.Deliver(AddPayload(Key(2), "Held", "text"));
    host.SetConflictType(0);
    host.Advance(200);
    ASSERT_TRUE(Combined(host).has_value());
    const std::size_t tips = host.Tips().size();
    host.Advance(5000);
    EXPECT_FALSE(Combined(host).has_value());
    EXPECT_EQ(host.Tips().size(), tips + 1);
    EXPECT_TRUE(host.HasLog("[Velmora] send notification to messageCenterUI, sbnKey:(Velmora::VelmoraUIMgr"));
}

}  // namespace
}  // namespace testing
}  // namespace velmora
