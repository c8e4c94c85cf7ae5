// The desktop as a PNG: background, taskbar, then every visible window in z-order.
// Painting runs on the UI thread, where the toolkit's painters expect to be called.
#include <cstdio>
#include <cstring>
#include <exception>

#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "internal.h"
#include "hostapi/util.h"

// After the Win32 names: glib defines TRUE and FALSE as macros of its own.
#include <cairo.h>
#include <pango/pangocairo.h>

namespace hostsim {
namespace desktop {
namespace {

// Paints the simulated desktop into an off-screen cairo image, then either writes that image as a
// PNG or copies a part of it out as raw pixels. Both public entry points hand their work to the UI
// thread and share one routine, which lays down the background and taskbar and then visits the
// visible windows. Each window draws through its own painter or, if it has none, through a plain
// framed box. The cairo surface belongs to whichever entry point asked for it and is destroyed
// there.
std::string Utf8(const std::wstring& text) { return DE::UnicodeToUTF8(text); }

void DrawText(cairo_t* cr, const std::wstring& text, const char* font, double x, double y, double width, double r,
              double g, double b) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    const std::string utf8 = Utf8(text);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    cairo_set_source_rgb(cr, r, g, b);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// A window without a painter (a message box, or a bare window): a framed box with its
// caption bar, its text and, for a message box, an OK button.
void DrawPlainWindow(cairo_t* cr, const internal::RenderItem& item) {
    const double w = item.info.rect.right - item.info.rect.left;
    const double h = item.info.rect.bottom - item.info.rect.top;
    constexpr double kCaption = 28;
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.85, 0.87, 0.90);
    cairo_rectangle(cr, 0, 0, w, kCaption);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.40);
    cairo_set_line_width(cr, 1);
    // A stroke is centred on its path, so the half-pixel inset makes the one-wide line fill
    // exactly the outermost pixel row and column instead of blurring over two.
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    cairo_stroke(cr);
    DrawText(cr, item.info.text, "Sans 10", 10, 6, w - 20, 0.1, 0.1, 0.1);
    DrawText(cr, item.body, "Sans 10", 16, kCaption + 14, w - 32, 0.1, 0.1, 0.1);
    if (item.info.className == L"#32770") {
        constexpr double kButtonWidth = 80;
        constexpr double kButtonHeight = 26;
        // The button hangs off the bottom right corner: in a 300 by 150 window it starts at (206,
        // 112), leaving 14 pixels to its right and 12 below.
        const double bx = w - kButtonWidth - 14;
        const double by = h - kButtonHeight - 12;
        cairo_set_source_rgb(cr, 0.90, 0.90, 0.92);
        cairo_rectangle(cr, bx, by, kButtonWidth, kButtonHeight);
        // The preserve variant keeps the rectangle as the current path, which the stroke below
        // needs for the border.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.50);
        cairo_stroke(cr);
        DrawText(cr, L"OK", "Sans 10", bx + kButtonWidth / 2 - 9, by + 5, kButtonWidth, 0.1, 0.1, 0.1);
    }
}

// One window at its place on cr (in screen coordinates), clipped to its rectangle.
void DrawItem(cairo_t* cr, const internal::RenderItem& item) {
    const RECT& r = item.info.rect;
    cairo_save(cr);
    cairo_translate(cr, r.left, r.top);
    cairo_rectangle(cr, 0, 0, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr);
    if (item.painter) {
        try {
            item.painter(cr, item.info);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[winapi] a window painter threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[winapi] a window painter threw\n");
        }
    } else {
        DrawPlainWindow(cr, item);
    }
    cairo_restore(cr);
}

// An image surface of that size (null on failure): a new one, or one over `into` (ARGB32
// words, row-major: such rows need no padding, a stride of 4 bytes a pixel).
cairo_surface_t* NewSurface(int width, int height, std::uint32_t* into) {
    cairo_surface_t* surface =
        into == nullptr ? cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)
                        : cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(into),
                                                              CAIRO_FORMAT_ARGB32, width, height, width * 4);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

// The desktop's part inside area on an image surface of that size (null on failure), over
// `into` when given. A part is drawn exactly as the whole screen would be there: only
// whole-pixel offsets.
cairo_surface_t* Render(const RECT& area, std::uint32_t* into = nullptr) {
    const RECT screen = ScreenRect();
    const RECT work = WorkArea();
    cairo_surface_t* surface = NewSurface(area.right - area.left, area.bottom - area.top, into);
    if (surface == nullptr) {
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, -area.left, -area.top);
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, screen.bottom);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.16, 0.34, 0.55);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.07, 0.16, 0.30);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);
    cairo_rectangle(cr, 0, work.bottom, screen.right, screen.bottom - work.bottom);
    cairo_fill(cr);

    for (const internal::RenderItem& item : internal::VisibleWindowsForRender()) {
        DrawItem(cr, item);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace

bool RenderToPng(const std::string& path) {
    bool written = false;
    // The lambda writes to a local by reference and the result is read right after, so this relies
    // on RunOnUi returning only once the work has run.
    RunOnUi([&] {
        cairo_surface_t* surface = Render(ScreenRect());
        if (surface != nullptr) {
            written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
        }
    });
    return written;
}

bool RenderArea(const RECT& area, std::vector<std::uint32_t>* argb) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0 || argb == nullptr) {
        return false;
    }
    argb->resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    bool done = false;
    RunOnUi([&] {
        cairo_surface_t* surface = Render(area, argb->data());
        if (surface == nullptr) {
            return;
        }
        cairo_surface_destroy(surface);
        done = true;
    });
    return done;
}

bool RenderWindow(HWND hwnd, std::vector<std::uint32_t>* argb, RECT* rect) {
    if (argb == nullptr) {
        return false;
    }
    bool done = false;
    RunOnUi([&] {
        for (const internal::RenderItem& item : internal::VisibleWindowsForRender()) {
            if (item.info.hwnd != hwnd) {
                continue;
            }
            const RECT& r = item.info.rect;
            const int width = r.right - r.left;
            const int height = r.bottom - r.top;
            if (width <= 0 || height <= 0) {
                return;
            }
            argb->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
            if (rect != nullptr) {
                *rect = r;
            }
            cairo_surface_t* surface = NewSurface(width, height, argb->data());
            if (surface == nullptr) {
                return;
            }
            cairo_t* cr = cairo_create(surface);  // cleared above: what the window leaves unpainted stays so
            cairo_translate(cr, -r.left, -r.top);
            DrawItem(cr, item);
            cairo_destroy(cr);
            cairo_surface_flush(surface);
            cairo_surface_destroy(surface);
            done = true;
            return;
        }
    });
    return done;
}

}  // namespace desktop
}  // namespace hostsim
