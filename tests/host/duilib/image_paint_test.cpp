// The per-window image registry and what the desktop renders of a window.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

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


// A picture with detail in every pixel and translucent parts, so that any change in how it
// is filtered shows; seed varies it.
HBITMAP MakePatternBitmap(int w, int h, unsigned seed) {
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(w) * h);
    unsigned state = seed * 2654435761u + 1;
    for (std::uint32_t& p : argb) {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t a = 0x40 + ((state >> 24) % 0xC0);
        auto premul = [&](unsigned v) { return (v & 0xFF) * a / 255; };
        p = (a << 24) | (premul(state >> 16) << 16) | (premul(state >> 8) << 8) | premul(state);
    }
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(argb.data()),
                                                                   CAIRO_FORMAT_ARGB32, w, h, w * 4);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<unsigned char>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return hostsim::BitmapFromImageBytes(png.data(), png.size());
}

// Pictures are scaled once per place they are drawn at and kept; every paint from the kept
// copies must give the bytes filtering the picture at that paint gives, and a copy must
// never outlive the pixels, size or scale it was made for.
TEST_F(DuiLibTest, KeptScaledPicturesPaintWhatFilteringEachTimeDoes) {
    HWND hwnd = Open(L"icons.xml", 300, 400);
    ASSERT_NE(hwnd, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    auto add = [&](const wchar_t* name, int w, int h, unsigned seed) {
        OnUi([&] { wnd_->Manager().AddImage(name, MakePatternBitmap(w, h, seed), w, h, true, false); });
    };
    auto set = [&](const wchar_t* control, const wchar_t* attribute, const wchar_t* value) {
        OnUi([&] { wnd_->Manager().FindControl(control)->SetAttribute(attribute, value); });
    };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"the app's 72x72 icon and a tall picture", [&] { add(L"icon", 72, 72, 1), add(L"other", 40, 90, 2); }},
        {"painted again, nothing changed", [] {}},
        {"the same name registered again with other pixels", [&] { add(L"icon", 72, 72, 3); }},
        {"another scale: 70x72 in the same boxes", [&] { add(L"icon", 70, 72, 4); }},
        {"another drawn size: a box made wider", [&] { set(L"a", L"width", L"27"); }},
        {"moved: the box before it narrower", [&] { set(L"a", L"width", L"24"); }},
        {"the icon's corners rounder", [&] { set(L"b", L"borderround", L"9"); }},
        {"the parent's corners reaching the icon", [&] { set(L"d", L"borderround", L"16"); }},
        {"a small picture scaled up", [&] { add(L"other", 9, 7, 5); }},
    };
    auto render = [&](bool kept) {
        duilib_testing::SetScaledPicturesKept(kept);
        std::vector<std::uint32_t> pixels;
        RECT rect{};
        EXPECT_TRUE(hostsim::desktop::RenderWindow(hwnd, &pixels, &rect));
        duilib_testing::SetScaledPicturesKept(true);
        return pixels;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::vector<std::uint32_t> filtered = render(false);
        int copies = 0;
        for (int paint = 0; paint < 2; ++paint) {  // a copy made, then one found
            const std::vector<std::uint32_t> kept = render(true);
            ASSERT_EQ(kept.size(), filtered.size());
            int differ = 0;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (kept[i] != filtered[i] && ++differ <= 5) {
                    ADD_FAILURE() << "paint " << paint << " pixel " << i << std::hex << ": " << kept[i] << " not "
                                  << filtered[i];
                }
            }
            EXPECT_EQ(differ, 0) << "paint " << paint;
            // A copy for each of the three places the icon shows; painting again makes none.
            const int now = duilib_testing::ScaledPictureCopies(hwnd, L"icon");
            EXPECT_GE(now, 3);
            if (paint == 1) {
                EXPECT_EQ(now, copies);
            }
            copies = now;
        }
    }
    // Another pop-up of the same app: the same bytes decode to the same pixels, and the
    // copies made for the first window serve the second.
    const int copies = duilib_testing::ScaledPictureCopies(hwnd, L"icon");
    TestWnd* first = wnd_;
    HWND second = Open(L"icons.xml", 500, 200);
    ASSERT_NE(second, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    OnUi([&] {
        wnd_->Manager().AddImage(L"icon", MakePatternBitmap(70, 72, 4), 70, 72, true, false);
        auto& pm = wnd_->Manager();
        pm.FindControl(L"a")->SetAttribute(L"width", L"24");
        pm.FindControl(L"b")->SetAttribute(L"borderround", L"9");
        pm.FindControl(L"d")->SetAttribute(L"borderround", L"16");
    });
    std::vector<std::uint32_t> pixels;
    RECT rect{};
    ASSERT_TRUE(hostsim::desktop::RenderWindow(second, &pixels, &rect));
    EXPECT_EQ(duilib_testing::ScaledPictureCopies(second, L"icon"), copies);
    wnd_ = first;
    // Replaced: the older pixels' copies go with them.
    add(L"icon", 72, 72, 6);
    EXPECT_EQ(duilib_testing::ScaledPictureCopies(hwnd, L"icon"), 0);
    OnUi([&] { wnd_->Manager().RemoveImage(L"icon", false); });
    EXPECT_EQ(duilib_testing::ScaledPictureCopies(hwnd, L"icon"), -1);
}

// The toolkit's outline, as a test draws it: arcs at the corners, straight sides.
void Outline(cairo_t* cr, const RECT& rc, double r) {
    const double x = rc.left, y = rc.top, w = rc.right - rc.left, h = rc.bottom - rc.top;
    r = std::min(r, std::min(w, h) / 2.0);
    if (r <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A window's painting leaves out the outlines that cannot cut what a control paints; the
// pixels must stay those of clipping every control by all of its ancestors' outlines.
TEST_F(DuiLibTest, RoundedCornersCutEveryPixelAsNestedOutlinesWould) {
    HWND hwnd = Open(L"corners.xml", 300, 400);
    ASSERT_NE(hwnd, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    struct Box {
        const wchar_t* name;  // null: the root
        int parent;           // index in this table, -1 for the root
        std::uint32_t argb;
        int round;
    };
    const Box boxes[] = {
        {nullptr, -1, 0xC0FFFFFF, 14}, {L"row", 0, 0, 0},          {L"left", 1, 0xFFFF0000, 0},
        {L"middle", 1, 0xC000FF00, 9}, {L"top", 3, 0xFF0000FF, 3}, {L"inner", 3, 0x80000000, 2},
        {L"low", 3, 0, 0},             {L"wide", 6, 0xA0FF00FF, 4}, {L"right", 1, 0x90FFFF00, 40},
        {L"clear", 8, 0xFF00FFFF, 1},
    };
    // A few corner radii and sizes change between rounds: what was left out once must be
    // clipped again where a corner comes to reach a control.
    const std::vector<std::pair<const wchar_t*, int>> rounds = {
        {nullptr, 0}, {L"middle", 30}, {L"left", 12}, {L"right", 0}};
    std::vector<int> radius;  // as the window has them, changes kept
    for (const Box& b : boxes) radius.push_back(b.round);
    for (const auto& [changed, value] : rounds) {
        SCOPED_TRACE(testing::Message() << "radius " << value << " for " << (changed == nullptr ? L"none" : changed));
        std::vector<RECT> pos(std::size(boxes));
        OnUi([&] {
            auto& pm = wnd_->Manager();
            if (changed != nullptr) pm.FindControl(changed)->SetAttribute(L"borderround", std::to_wstring(value).c_str());
            for (std::size_t i = 0; i < std::size(boxes); ++i) {
                DuiLib::CControlUI* c = boxes[i].name ? pm.FindControl(boxes[i].name) : pm.GetRoot();
                ASSERT_NE(c, nullptr);
                pos[i] = c->GetPos();
                if (changed != nullptr && boxes[i].name != nullptr && std::wstring(changed) == boxes[i].name) {
                    radius[i] = value;
                }
            }
        });
        std::vector<std::uint32_t> painted;
        RECT rect{};
        ASSERT_TRUE(hostsim::desktop::RenderWindow(hwnd, &painted, &rect));
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        ASSERT_EQ(w, 161);
        ASSERT_EQ(h, 97);
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(w) * h, 0);
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(expected.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
        cairo_t* cr = cairo_create(surface);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_clip(cr);
        for (std::size_t i = 0; i < std::size(boxes); ++i) {
            std::vector<std::size_t> chain;
            for (int at = static_cast<int>(i); at >= 0; at = boxes[at].parent) chain.insert(chain.begin(), at);
            cairo_save(cr);
            for (std::size_t at : chain) {
                Outline(cr, pos[at], radius[at]);
                cairo_clip(cr);
            }
            const std::uint32_t c = boxes[i].argb;
            if ((c >> 24) != 0) {
                cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                      (c >> 24) / 255.0);
                cairo_paint(cr);
            }
            cairo_restore(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        int differ = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * w + x;
                if (painted[at] != expected[at] && ++differ <= 5) {
                    ADD_FAILURE() << "at " << x << "," << y << std::hex << ": " << painted[at] << " not " << expected[at];
                }
            }
        }
        EXPECT_EQ(differ, 0);
        // The fixture shows what it means to: a corner left clear, translucent boxes over others.
        EXPECT_EQ(painted[0], 0u);
        EXPECT_NE(painted[static_cast<std::size_t>(h / 2) * w + 1], 0u);
    }
}

}  // namespace
}  // namespace duilib_test
