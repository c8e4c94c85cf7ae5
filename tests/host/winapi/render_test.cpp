// The desktop rendered to PNG.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "hostsim/desktop.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "test_window.h"

namespace {

namespace desktop = hostsim::desktop;

std::string TempPng(const char* name) { return (std::string(::testing::TempDir()) + "winapi_render_" + name + ".png"); }

// ARGB of one pixel of a PNG file; 0 when it cannot be read.
std::uint32_t PixelAt(const std::string& path, int x, int y, int* width = nullptr, int* height = nullptr) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    // Cairo returns a surface object even when reading fails, so the status tells the outcome and
    // the object is destroyed either way. The width and height are then left unwritten.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return 0;
    }
    if (width) {
        *width = cairo_image_surface_get_width(surface);
    }
    if (height) {
        *height = cairo_image_surface_get_height(surface);
    }
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Rows are stride bytes apart and pixels 4 bytes: with a stride of 3200, pixel (110, 110)
    // starts at byte 110 * 3200 + 440 = 352440. The point must lie inside the picture.
    const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    cairo_surface_destroy(surface);
    return pixel;
}

TEST(Render, WritesTheDesktopWithEachVisibleWindowInZOrder) {
    desktop::SetScreen(800, 600, 40);
    HWND below = winapi_test::CreateOnUi(L"below", 0, 100, 100, 200, 100);
    HWND above = winapi_test::CreateOnUi(L"above", WS_EX_TOPMOST, 150, 120, 200, 100);
    HWND hidden = winapi_test::CreateOnUi(L"hidden", WS_EX_TOPMOST, 100, 100, 200, 100);
    std::atomic<int> paintedOffUi{0};
    std::atomic<int> paints{0};
    auto painter = [&](double r, double g, double b) {
        return [&paintedOffUi, &paints, r, g, b](void* context, const desktop::WindowInfo& info) {
            if (!hostsim::IsUiThread()) {
                ++paintedOffUi;
            }
            ++paints;
            auto* cr = static_cast<cairo_t*>(context);
            cairo_set_source_rgb(cr, r, g, b);
            // Larger than the window: the clip keeps it to the window's rectangle.
            cairo_rectangle(cr, -50, -50, info.rect.right - info.rect.left + 100, 500);
            cairo_fill(cr);
        };
    };
    desktop::SetPainter(below, painter(1, 0, 0));
    desktop::SetPainter(above, painter(0, 0, 1));
    desktop::SetPainter(hidden, painter(0, 1, 0));
    ShowWindow(below, SW_SHOWNOACTIVATE);
    ShowWindow(above, SW_SHOWNOACTIVATE);

    const std::string path = TempPng("zorder");
    ASSERT_TRUE(desktop::RenderToPng(path));
    EXPECT_EQ(paints.load(), 2);  // the hidden window is not painted
    EXPECT_EQ(paintedOffUi.load(), 0);
    int width = 0;
    int height = 0;
    EXPECT_EQ(PixelAt(path, 110, 110, &width, &height), 0xFFFF0000u);  // only the lower window
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(PixelAt(path, 200, 150), 0xFF0000FFu);           // overlap: the topmost one wins
    EXPECT_NE(PixelAt(path, 90, 90), 0xFFFF0000u);             // clipped: nothing outside the rect
    EXPECT_NE(PixelAt(path, 50, 590), PixelAt(path, 50, 10));  // taskbar differs from the background
    std::remove(path.c_str());
    for (HWND hwnd : {below, above, hidden}) {
        DestroyWindow(hwnd);  // the painters refer to this test's locals
    }
}

TEST(Render, DrawsAMessageBoxWithoutAPainter) {
    // The call blocks until the box closes, so it needs a thread other than the one rendering.
    std::thread box([] { MessageBoxW(nullptr, L"Text of the box 中文", L"Caption", MB_OK); });
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(1, 10000));
    const HWND hwnd = hostsim::MessageBoxes()[0].hwnd;
    RECT r{};
    // The test does not choose where the box goes, so the sampled point is worked out from its
    // actual rectangle.
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    const std::string path = TempPng("box");
    ASSERT_TRUE(desktop::RenderToPng(path));
    // The box's body is light where the desktop behind it is dark blue.
    const std::uint32_t inside = PixelAt(path, r.left + 5, r.bottom - 5);
    // The low byte is blue and bits 16 to 23 are red. The red check tells the light body from a
    // dark blue desktop, which could pass on blue alone.
    EXPECT_GT(inside & 0xFF, 0xE0u);
    EXPECT_GT((inside >> 16) & 0xFF, 0xE0u);
    // Has to come before the join, which would otherwise wait on a box that nobody closes.
    hostsim::CloseAllMessageBoxes();
    box.join();
    std::remove(path.c_str());
}

TEST(Render, AnswersFalseWhenTheFileCannotBeWritten) {
    EXPECT_FALSE(desktop::RenderToPng("/nonexistent-folder/for/sure/desktop.png"));
}

}  // namespace

namespace {

// A part of the desktop is exactly those pixels of the whole, windows and background alike.
TEST(Render, AnAreaIsThatPartOfTheWholeDesktop) {
    desktop::SetScreen(640, 480, 40);
    HWND window = winapi_test::CreateOnUi(L"area", 0, 300, 200, 200, 150);
    desktop::SetPainter(window, [](void* context, const desktop::WindowInfo&) {
        auto* cr = static_cast<cairo_t*>(context);
        cairo_set_source_rgba(cr, 0.2, 0.6, 0.3, 0.5);  // half transparent: the background shows through
        cairo_arc(cr, 100, 75, 60, 0, 6.3);
        cairo_fill(cr);
    });
    ShowWindow(window, SW_SHOWNOACTIVATE);
    const std::string path = TempPng("area");
    ASSERT_TRUE(desktop::RenderToPng(path));
    cairo_surface_t* whole = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(whole), CAIRO_STATUS_SUCCESS);
    const auto* data = cairo_image_surface_get_data(whole);
    const int stride = cairo_image_surface_get_stride(whole);
    auto at = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
    // One buffer for all, as a desktop keeps one per window: it is drawn into whatever it
    // held and whatever its size was.
    std::vector<std::uint32_t> pixels(7, 0xDEADBEEFu);
    for (const RECT& area : {RECT{300, 200, 500, 350}, RECT{250, 380, 640, 480}, RECT{0, 0, 1, 1}}) {
        SCOPED_TRACE(std::to_string(area.left) + "," + std::to_string(area.top));
        ASSERT_TRUE(desktop::RenderArea(area, &pixels));
        const int w = area.right - area.left;
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w * (area.bottom - area.top)));
        int differing = 0;
        for (int y = area.top; y < area.bottom; ++y) {
            for (int x = area.left; x < area.right; ++x) {
                differing += pixels[(y - area.top) * w + (x - area.left)] != at(x, y) ? 1 : 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
    cairo_surface_destroy(whole);
    std::vector<std::uint32_t> none;
    EXPECT_FALSE(desktop::RenderArea(RECT{10, 10, 10, 20}, &none));
    std::remove(path.c_str());
    DestroyWindow(window);
}

// A work area of its own replaces the screen less the taskbar until the screen is set again.
TEST(Render, WorkAreaOfItsOwnUntilTheScreenIsSetAgain) {
    desktop::SetScreen(1280, 800, 40);
    // Differs from the default on the top, right and bottom, so the values read back cannot come
    // from the screen less its taskbar.
    desktop::SetWorkArea(RECT{0, 32, 1200, 800});
    RECT area{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.top, 32);
    EXPECT_EQ(area.right, 1200);
    // The same size as before: setting the screen drops the custom work area even when nothing
    // else changes. The bottom is then 800 - 40 = 760.
    desktop::SetScreen(1280, 800, 40);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.top, 0);
    EXPECT_EQ(area.bottom, 760);
}

}  // namespace
