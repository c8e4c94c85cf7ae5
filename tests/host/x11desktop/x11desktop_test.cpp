// The X desktop's readings of what the server says: the display scale from the resource
// database, the work area from the window manager's hint.
#include <gtest/gtest.h>

#include "notifybus.h"
#include "x11desktop.h"

namespace {

TEST(X11DesktopReadings, ScaleFollowsXftDpi) {
    struct Case {
        const char* resources;
        int percent;
    };
    const Case cases[] = {
        {"", 100},
        {"Xft.dpi:\t96\n", 100},
        {"Xft.dpi:\t143.9\n", 100},
        {"Xft.dpi:\t144\n", 150},
        {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 150},
        {"Xft.dpi:\tlarge\n", 100},
        {"Xft.dpi: 144\n", 150},
        {"Xft.dpis:\t192\n", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        EXPECT_EQ(x11desktop::ScaleForResources(c.resources), c.percent);
    }
}

TEST(X11DesktopReadings, WorkAreaFromTheHintOfTheCurrentDesktop) {
    struct Case {
        const char* name;
        std::vector<long> values;
        long current;
        bool usable;
        RECT area;
    };
    const Case cases[] = {
        {"one desktop, panel at the top", {0, 32, 1280, 768}, 0, true, {0, 32, 1280, 800}},
        {"second desktop", {0, 0, 1280, 760, 0, 0, 1200, 800}, 1, true, {0, 0, 1200, 800}},
        {"current desktop without an entry falls back to the first", {0, 0, 1280, 760}, 3, true, {0, 0, 1280, 760}},
        {"too short", {0, 0, 1280}, 0, false, {}},
        {"empty", {}, 0, false, {}},
        {"wider than the screen", {0, 0, 1400, 760}, 0, false, {}},
        {"no height", {0, 0, 1280, 0}, 0, false, {}},
        {"negative origin", {-5, 0, 1280, 760}, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RECT area{1, 2, 3, 4};
        EXPECT_EQ(x11desktop::WorkAreaFromHint(c.values.empty() ? nullptr : c.values.data(), c.values.size(), c.current,
                                               1280, 800, &area),
                  c.usable);
        if (c.usable) {
            EXPECT_EQ(area.left, c.area.left);
            EXPECT_EQ(area.top, c.area.top);
            EXPECT_EQ(area.right, c.area.right);
            EXPECT_EQ(area.bottom, c.area.bottom);
        }
    }
}

}  // namespace

namespace {

// What a tip sends to the notification server.
TEST(NotificationServerNotice, TextsAndExpiryOfATip) {
    struct Case {
        const char* name;
        std::string title, description, content;
        std::uint64_t closeDelay;
        std::string body;
        std::int32_t expire;
    };
    const Case cases[] = {
        {"every text", "T", "D", "C", 30000, "D\nC", 30000},
        {"no description", "T", "", "C", 5000, "C", 5000},
        {"no texts", "T", "", "", 5000, "", 5000},
        {"no close delay: the server's choice", "T", "D", "", 0, "D", -1},
        {"a delay beyond what the call can carry", "T", "", "C", 1ULL << 40, "C", 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const notifybus::Notice notice = notifybus::NoticeFor(c.title, c.description, c.content, c.closeDelay);
        EXPECT_EQ(notice.summary, c.title);
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.expireMs, c.expire);
    }
}

}  // namespace

TEST(NotificationServerNotice, OnlyTheOpenMessageCentersHandOffIsABanner) {
    using notifybus::Road;
    struct Case {
        bool centerOpen, popupSeen, quietForm;
        Road road;
    };
    const Case cases[] = {
        {true, false, false, Road::Banner}, {true, false, true, Road::Banner},
        // A pop-up the user saw (timed out, or moved as the center opened): never a second banner.
        {true, true, true, Road::Quiet},    {true, true, false, Road::None},
        // The center closed: a time-out's or a quiet period's record.
        {false, false, true, Road::Quiet},  {false, true, false, Road::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notifybus::RoadFor(c.centerOpen, c.popupSeen, c.quietForm), c.road)
            << c.centerOpen << c.popupSeen << c.quietForm;
    }
    EXPECT_TRUE(notifybus::HasQuietForm("gnome-shell"));
    EXPECT_TRUE(notifybus::HasQuietForm("Plasma"));
    for (const char* name : {"dunst", "mock-notify", "", "Gnome-Shell"}) EXPECT_FALSE(notifybus::HasQuietForm(name)) << name;
}
