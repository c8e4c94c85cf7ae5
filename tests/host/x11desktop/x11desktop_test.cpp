// The X desktop's readings of what the server says: the display scale from the resource
// database, the work area from the window manager's hint.
#include <gtest/gtest.h>

#include "notifybus.h"
#include "x11desktop.h"

namespace {

// The scale has two steps here: 144 is one and a half times 96 and gives 150, 143.9 still gives
// 100, and 192 gives no more than 150. The resource name must match in full, so Xft.dpis is
// ignored, and a value that is no number counts as 100.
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

// The hint holds four numbers for each desktop: left, top, width and height. The result holds
// edges, so a top of 32 with a height of 768 gives a bottom of 800. Desktop 1 starts at index 4,
// and a current desktop past the end uses the first entry.
TEST(X11DesktopReadings, WorkAreaFromTheHintOfTheCurrentDesktop) {
    struct Case {
        const char* name;
        // Xlib hands out 32-bit properties as an array of long, whatever the size of long is.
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
        // An absent hint is passed as a null pointer with a count of 0. The screen is 1280 by 800,
        // which is why a width of 1400 is refused.
        EXPECT_EQ(x11desktop::WorkAreaFromHint(c.values.empty() ? nullptr : c.values.data(), c.values.size(), c.current,
                                               1280, 800, &area),
                  c.usable);
        // For a refused hint only the answer is checked, so a caller should not rely on what the
        // area then holds.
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
    // The title alone is the summary. Description and content form the body, with a line break
    // only when both are there.
    struct Case {
        const char* name;
        std::string title, description, content;
        std::uint64_t closeDelay;
        std::string body;
        // Signed and 32 bits wide while the delay is unsigned and 64 bits wide, so 1 << 40 is held
        // at the largest value, 0x7FFFFFFF, and not cut to its low bits, which would be 0. A delay
        // of 0 becomes -1.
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


// A banner needs the center open, no pop-up seen and no-disturb off. In the other rows quietForm
// alone decides between Quiet and None.
TEST(NotificationServerNotice, OnlyTheOpenMessageCentersHandOffIsABanner) {
    using notifybus::Road;
    struct Case {
        bool centerOpen, popupSeen, noDisturb, quietForm;
        Road road;
    };
    const Case cases[] = {
        {true, false, false, false, Road::Banner},
        {true, false, false, true, Road::Banner},
        // A pop-up the user saw (timed out, or moved as the center opened): never a second banner.
        {true, true, false, true, Road::Quiet},
        {true, true, false, false, Road::None},
        // Held back in no-disturb: quiet even with the center open.
        {true, false, true, true, Road::Quiet},
        {true, false, true, false, Road::None},
        // The center closed: a time-out's or a quiet period's record.
        {false, false, false, true, Road::Quiet},
        {false, true, false, false, Road::None},
    };
    for (const Case& c : cases) {
        // The four flags are printed as digits in the order of the arguments, so a failure showing
        // 1101 is the third row.
        EXPECT_EQ(notifybus::RoadFor(c.centerOpen, c.popupSeen, c.noDisturb, c.quietForm), c.road)
            << c.centerOpen << c.popupSeen << c.noDisturb << c.quietForm;
    }
    EXPECT_TRUE(notifybus::HasQuietForm("gnome-shell"));
    EXPECT_TRUE(notifybus::HasQuietForm("Plasma"));
    // The name is compared exactly, including its case: gnome-shell has a quiet form and
    // Gnome-Shell does not.
    for (const char* name : {"dunst", "mock-notify", "", "Gnome-Shell"}) EXPECT_FALSE(notifybus::HasQuietForm(name)) << name;
}

TEST(X11DesktopReadings, MonitorChoiceWorkAreaAndScale) {
    using x11desktop::Monitor;
    // The last entry covers both monitors, so a point on either of them lies in two rectangles and
    // the order of the list decides. The point 2000,900 is right of L and below R, which leaves
    // only the whole screen.
    const std::vector<Monitor> monitors = {
        {"L", RECT{0, 0, 1280, 1024}, 338, 270, false},
        {"R", RECT{1280, 0, 2560, 800}, 169, 106, true},  // 192 dpi
        {"screen", RECT{0, 0, 2560, 1024}, 0, 0, false},
    };
    struct Choice {
        const char* what;
        bool withPointer;
        POINT pointer;
        int index;
    };
    const Choice choices[] = {
        {"the primary", false, {}, 1},
        {"the pointer's", true, {100, 900}, 0},
        {"the first holding the pointer", true, {2000, 100}, 1},
        {"the pointer on none but the whole screen's", true, {2000, 900}, 2},
        {"the pointer off the screen: the primary", true, {5000, 5000}, 1},
    };
    for (const Choice& c : choices) {
        EXPECT_EQ(x11desktop::ChooseMonitor(monitors, c.withPointer ? &c.pointer : nullptr), c.index) << c.what;
    }
    // Without a primary the first entry is taken, and an empty list gives -1, which must not be
    // used as an index.
    EXPECT_EQ(x11desktop::ChooseMonitor({monitors[0], monitors[2]}, nullptr), 0) << "no primary: the first";
    EXPECT_EQ(x11desktop::ChooseMonitor({}, nullptr), -1);

    auto same = [](const RECT& a, const RECT& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    // No hint: the monitor less the taskbar at its own bottom.
    EXPECT_TRUE(same(x11desktop::MonitorWorkArea(monitors[1], nullptr, 40), RECT{1280, 0, 2560, 760}));
    // A hint over the whole screen (a panel at the top): the monitor's part of it.
    const RECT hint{0, 30, 2560, 1024};
    // The overlap of hint and monitor: the top is the larger of 0 and 30, the bottom the smaller
    // of 800 and 1024. The 40 for the taskbar is not taken off on top of a hint.
    EXPECT_TRUE(same(x11desktop::MonitorWorkArea(monitors[1], &hint, 40), RECT{1280, 30, 2560, 800}));
    // A hint that misses the monitor says nothing about it.
    const RECT elsewhere{0, 0, 1200, 1024};
    // This hint ends at 1200 and the monitor begins at 1280, so they share nothing and the result
    // is the same as without a hint.
    EXPECT_TRUE(same(x11desktop::MonitorWorkArea(monitors[1], &elsewhere, 40), RECT{1280, 0, 2560, 760}));

    // 1280 pixels over 169 mm are about 192 dpi, which gives 150 although the fallback is 100. The
    // other monitor has about 96 dpi and only gets 150 when the fallback passed in is already 150.
    EXPECT_EQ(x11desktop::MonitorScale(monitors[1], 100), 150);
    EXPECT_EQ(x11desktop::MonitorScale(monitors[0], 100), 100);
    EXPECT_EQ(x11desktop::MonitorScale(monitors[0], 150), 150) << "Xft.dpi still counts";
    EXPECT_EQ(x11desktop::MonitorScale(monitors[2], 100), 100) << "no physical size: Xft.dpi's";
}

// The window's bounding shape: a bit for each pixel at least half opaque, in the X
// bitmap's order, each row padded to whole bytes.
TEST(X11DesktopReadings, ShapeKeepsThePixelsAtLeastHalfOpaqueInTheBitmapsOrder) {
    struct Case {
        const char* what;
        int width, height;
        std::vector<std::uint32_t> argb;
        std::vector<unsigned char> bits;
    };
    // Only the top byte, the alpha, matters: h is just at the limit of 0x80 and c just below it,
    // although its color bits are all set.
    const std::uint32_t o = 0xFF112233, h = 0x80000000, c = 0x7FFFFFFF, t = 0;
    // In the first case pixels 0 and 2 count, so bits 0 and 2 give 0x05. In the rows of 10, pixels
    // 8 and 9 are the two lowest bits of the second byte, hence 0x03, and the next row starts in a
    // new byte. Too few pixels still give a bitmap of full size, all zero.
    const Case cases[] = {
        {"alpha 0x80 counts, 0x7F does not", 4, 1, {h, c, o, t}, {0x05}},
        {"the leftmost pixel in the lowest bit", 8, 1, {o, t, t, t, t, t, t, o}, {0x81}},
        {"a row of 10 takes two bytes, the second padded", 10, 2,
         {t, t, t, t, t, t, t, t, o, o, o, t, t, t, t, t, t, t, t, o},
         {0x00, 0x03, 0x01, 0x02}},
        {"nothing painted", 3, 2, {t, t, t, t, t, t}, {0x00, 0x00}},
        {"fewer pixels than the size: an empty shape", 2, 2, {o, o}, {0x00, 0x00}},
    };
    for (const Case& k : cases) {
        const std::vector<char> bits = x11desktop::ShapeBitmap(k.argb, k.width, k.height);
        // Converted to unsigned char because plain char may be signed, where a byte such as 0x81
        // would be negative.
        EXPECT_EQ(std::vector<unsigned char>(bits.begin(), bits.end()), k.bits) << k.what;
    }
}

}  // namespace
