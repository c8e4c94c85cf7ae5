// No-disturb mode as the host produces it: conflict types, the projection program, the
// 200 ms poll on the manual clock, and the combined pop-up when a period ends.
#include <gtest/gtest.h>

#include "duilib_control.h"
#include "winapi_control.h"
#include "test_png.h"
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
    EXPECT_EQ(host.TopmostControl("Velmora_content")->text, "3 条通知：App");
    EXPECT_EQ(host.TopmostControl("Velmora_app_name")->text, " · 来自Phone-1");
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
    EXPECT_TRUE(host.HasLog("[Velmora] found 2 notification.")) << "the earlier held one is shown with the later one";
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

// The combined pop-up shows what it held back: how many and from which apps, newest first
// and each once; the phone when all came from one; the newest one's icon. Its time-out
// hands the same summary to the message center, and no removal closes it.
struct Held {
    std::string key;
    const char* node;
    const char* device;
    const char* app;  // empty: the record names none
    int iconSide;     // a square icon of this many pixels; 0: none
};

struct CombinedCase {
    const char* name;
    std::vector<Held> held;  // oldest first
    const char* header;
    const char* content;
    int iconSide;  // the newest one's icon; 0: the icon control is hidden
};

TEST(CombinedPopup, ShowsHowManyFromWhichAppsAndThePhone) {
    const CombinedCase cases[] = {
        {"three from two apps on one phone",
         {{Key(1), "node-1", "Phone-1", "Messages", 24},
          {Key(2), "node-1", "Phone-1", "Gallery", 32},
          {Key(3), "node-1", "Phone-1", "Messages", 40}},
         " · 来自Phone-1",
         "3 条通知：Messages、Gallery",
         40},
        {"one", {{Key(4), "node-1", "Phone-1", "Clock", 24}}, " · 来自Phone-1", "1 条通知：Clock", 24},
        {"two phones name none",
         {{Key(5), "node-1", "Phone-1", "Mail", 24}, {Key(6), "node-2", "Phone-2", "Chat", 32}},
         " · 来自",
         "2 条通知：Chat、Mail",
         32},
        {"no app name: its package; the newest without icon",
         {{Key(7), "node-1", "Phone-1", "Mail", 24}, {Key(8), "node-1", "Phone-1", "", 0}},
         " · 来自Phone-1",
         "2 条通知：com.example.chat、Mail",
         0},
        {"a keyless one among them",
         {{"", "node-1", "Phone-1", "Notes", 24}, {Key(9), "node-1", "Phone-1", "Mail", 32}},
         " · 来自Phone-1",
         "2 条通知：Mail、Notes",
         32},
    };
    PluginHost host;
    for (const CombinedCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.SetConflictType(2);
        for (const Held& h : c.held) {
            nlohmann::json payload = AddPayload(h.key, "Title", "Body");
            payload["headerAppname"] = h.app;
            payload["smallIcon"] = h.iconSide > 0 ? velmora_test::PngBase64(h.iconSide, h.iconSide, 0x3478F6) : "";
            host.Deliver(payload, h.node, h.device);
        }
        host.SetConflictType(0);
        host.Advance(200);
        std::optional<WindowSnapshot> combined = Combined(host);
        ASSERT_TRUE(combined.has_value());
        EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Tandrel期间的重要通知");
        EXPECT_EQ(host.TopmostControl("Velmora_app_name")->text, c.header);
        EXPECT_EQ(host.TopmostControl("Velmora_content")->text, c.content);
        EXPECT_EQ(host.TopmostControl("Velmora_app_icon")->visible, c.iconSide > 0);
        std::optional<duilib_testing::ImageState> icon =
            duilib_testing::RegisteredImage(combined->hwnd, L"appIconBitMap");
        EXPECT_EQ(icon.has_value() ? icon->width : 0, c.iconSide);

        // The phone removes every key it held, the empty one too: the combined pop-up stays.
        nlohmann::json keys = nlohmann::json::array();
        for (const Held& h : c.held) {
            keys.push_back(h.key);
        }
        host.Deliver({{"bzType", "remove"}, {"sbnKeys", keys}});
        EXPECT_TRUE(Combined(host).has_value()) << "keyless, yet no removal is its";

        const std::size_t tips = host.Tips().size();
        host.Advance(5000);
        EXPECT_FALSE(Combined(host).has_value());
        ASSERT_EQ(host.Tips().size(), tips + 1);
        EXPECT_EQ(host.Tips().back().title, "Tandrel期间的重要通知");
        EXPECT_EQ(host.Tips().back().description, c.header);
        EXPECT_EQ(host.Tips().back().content, c.content);
    }
}

}  // namespace
}  // namespace testing
}  // namespace velmora
