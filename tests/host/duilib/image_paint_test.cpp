// The per-window image registry and what the desktop renders of a window.
#include <gtest/gtest.h>

#include <string>

#include "duilib_fixture.h"
#include "duilib_control.h"
#include "hostapi/gdiplus.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"

namespace duilib_test {
namespace {

using DuiLib::CPaintManagerUI;

TEST(ImageRegistryTest, AddReplaceAndRemoveOwnTheHandles) {
    const std::size_t baseline = hostsim::LiveHBitmaps();
    {
        CPaintManagerUI pm;
        HBITMAP first = MakeBitmap(4, 3, 0xFF0000);
        HBITMAP second = MakeBitmap(8, 6, 0x00FF00);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(hostsim::LiveHBitmaps(), baseline + 2);

        EXPECT_EQ(pm.GetImage(L"pic"), nullptr);
        EXPECT_TRUE(pm.AddImage(L"pic", first, 4, 3, false, false));
        ASSERT_NE(pm.GetImage(L"pic"), nullptr);
        EXPECT_EQ(pm.GetImage(L"pic")->bitmap, first);
        EXPECT_EQ(pm.GetImage(L"pic")->width, 4);
        EXPECT_EQ(pm.GetImage(L"pic")->height, 3);

        // Replacing under the same name deletes the older handle.
        EXPECT_TRUE(pm.AddImage(L"pic", second, 8, 6, false, false));
        EXPECT_EQ(pm.GetImage(L"pic")->bitmap, second);
        EXPECT_EQ(pm.GetImage(L"pic")->width, 8);
        EXPECT_EQ(hostsim::LiveHBitmaps(), baseline + 1);
        EXPECT_FALSE(DeleteObject(first));  // already gone

        // Adding the registered handle again keeps it alive.
        EXPECT_TRUE(pm.AddImage(L"pic", second, 8, 6, false, false));
        EXPECT_EQ(hostsim::LiveHBitmaps(), baseline + 1);

        EXPECT_TRUE(pm.RemoveImage(L"pic", false));
        EXPECT_EQ(pm.GetImage(L"pic"), nullptr);
        EXPECT_EQ(hostsim::LiveHBitmaps(), baseline);
        EXPECT_FALSE(pm.RemoveImage(L"pic", false));

        // Bad requests register nothing.
        EXPECT_FALSE(pm.AddImage(L"pic", nullptr, 1, 1, false, false));
        HBITMAP third = MakeBitmap(2, 2, 0x0000FF);
        EXPECT_FALSE(pm.AddImage(L"", third, 2, 2, false, false));
        EXPECT_FALSE(pm.AddImage(nullptr, third, 2, 2, false, false));
        EXPECT_EQ(pm.GetImage(L""), nullptr);
        DeleteObject(third);

        // What is still registered goes with the manager.
        EXPECT_TRUE(pm.AddImage(L"a", MakeBitmap(2, 2, 0x111111), 2, 2, false, false));
        EXPECT_TRUE(pm.AddImage(L"b", MakeBitmap(2, 2, 0x222222), 2, 2, false, false));
        EXPECT_EQ(hostsim::LiveHBitmaps(), baseline + 2);
    }
    EXPECT_EQ(hostsim::LiveHBitmaps(), baseline);
}

TEST_F(DuiLibTest, EachWindowHasItsOwnImages) {
    HWND a = Open(L"card.xml");
    TestWnd* wa = wnd_;
    HWND b = Open(L"card.xml", 500, 200);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    OnUi([&] { wa->Manager().AddImage(L"icon", MakeBitmap(16, 16, 0xFF0000), 16, 16, false, false); });
    auto inA = duilib_testing::RegisteredImage(a, L"icon");
    ASSERT_TRUE(inA.has_value());
    EXPECT_EQ(inA->width, 16);
    EXPECT_EQ(inA->height, 16);
    EXPECT_FALSE(duilib_testing::RegisteredImage(b, L"icon").has_value());
}

TEST_F(DuiLibTest, DesktopShowsColoursTextsAndImagesOfVisibleControls) {
    constexpr int kX = 300, kY = 400;
    HWND hwnd = Open(L"paint.xml", kX, kY);
    ASSERT_NE(hwnd, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    const std::string before = testing::TempDir() + "duilib_paint_before.png";
    const std::string after = testing::TempDir() + "duilib_paint_after.png";

    ASSERT_TRUE(hostsim::desktop::RenderToPng(before));
    // The image is named by the control before it is registered, and shows once it is.
    OnUi([&] { wnd_->Manager().AddImage(L"pic", MakeBitmap(10, 10, 0x00C000), 10, 10, false, false); });
    ASSERT_TRUE(hostsim::desktop::RenderToPng(after));

    Rendered first(before);
    Rendered second(after);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.At(kX + 25, kY + 25), 0xFF0000u);   // "red"
    EXPECT_EQ(first.At(kX + 75, kY + 25), 0xFFFFFFu);   // "picture" before its image: its colour
    EXPECT_EQ(second.At(kX + 75, kY + 25), 0x00C000u);  // and after: the image, filling its square
    EXPECT_EQ(second.At(kX + 52, kY + 48), 0x00C000u);
    EXPECT_EQ(first.At(kX + 100, kY + 75), 0x0000FFu);  // the window's own colour below the row
    // The hidden green control paints nothing.
    for (int x = kX; x < kX + 200; x += 5) EXPECT_NE(first.At(x, kY + 25), 0x00FF00u) << x;
    // The label's text is drawn in its area, in black.
    EXPECT_GT(first.DarkPixelsIn(RECT{kX + 100, kY, kX + 200, kY + 50}), 40);
    EXPECT_EQ(first.DarkPixelsIn(RECT{kX, kY + 50, kX + 200, kY + 100}), 0);

    // Hiding a control removes it from the picture.
    OnUi([&] { wnd_->Manager().FindControl(L"words")->SetVisible(false); });
    const std::string hidden = testing::TempDir() + "duilib_paint_hidden.png";
    ASSERT_TRUE(hostsim::desktop::RenderToPng(hidden));
    Rendered third(hidden);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third.DarkPixelsIn(RECT{kX + 100, kY, kX + 200, kY + 50}), 0);
}

TEST_F(DuiLibTest, APictureIsFittedCentredWithItsShapeKept) {
    constexpr int kX = 300, kY = 400;
    HWND hwnd = Open(L"paint.xml", kX, kY);
    ASSERT_NE(hwnd, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    // The 50x50 box at kX+50, kY; the picture is green, the box white.
    struct Case {
        const char* shape;
        int w, h;
        std::vector<std::pair<int, int>> green, white;  // points in the box
    };
    const Case cases[] = {
        {"wide 4:1: the box's width, a band across the middle", 40, 10, {{25, 25}, {2, 25}, {47, 20}}, {{25, 5}, {25, 45}}},
        {"portrait 1:4: the box's height, a band down the middle", 10, 40, {{25, 25}, {25, 2}, {20, 47}}, {{5, 25}, {45, 25}}},
        {"a line 1000x1: hardly a sliver, not a block", 1000, 1, {}, {{25, 10}, {25, 40}, {5, 5}, {45, 45}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        OnUi([&] { wnd_->Manager().AddImage(L"pic", MakeBitmap(c.w, c.h, 0x00C000), c.w, c.h, false, false); });
        const std::string path = testing::TempDir() + "duilib_fit_" + std::to_string(n++) + ".png";
        ASSERT_TRUE(hostsim::desktop::RenderToPng(path));
        Rendered shot(path);
        ASSERT_TRUE(shot.ok());
        for (const auto& [x, y] : c.green) EXPECT_EQ(shot.At(kX + 50 + x, kY + y), 0x00C000u) << x << "," << y;
        for (const auto& [x, y] : c.white) EXPECT_EQ(shot.At(kX + 50 + x, kY + y), 0xFFFFFFu) << x << "," << y;
    }
}

}  // namespace
}  // namespace duilib_test
