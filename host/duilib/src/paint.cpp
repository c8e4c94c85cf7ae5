// Painting a window's control tree with cairo and pango: background colours, rounded
// corners, borders, background images from the window's image registry, and texts.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"
#include "winapi_control.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace DuiLib {
namespace {

void SetColor(cairo_t* cr, std::uint32_t argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          ((argb >> 24) & 0xFF) / 255.0);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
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

void PaintImage(cairo_t* cr, const CPaintManagerUI::ImageInfo& image, const RECT& rc) {
    int w = 0, h = 0;
    // Painted from the handle's own pixels, which cairo only reads.
    const std::shared_ptr<const std::vector<std::uint32_t>> pixels = hostsim::BitmapPixelsShared(image.bitmap, &w, &h);
    if (!pixels || w <= 0 || h <= 0 || pixels->size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
        return;
    }
    // The pixels are premultiplied ARGB words, which is cairo's own ARGB32 layout.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels->data())), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return;
    }
    // Fitted and centred, its shape kept: the whole picture shows (a code or a line of text
    // at its edge is not cut off), and the control's own colour fills the rest.
    const double boxW = rc.right - rc.left;
    const double boxH = rc.bottom - rc.top;
    const double scale = std::min(boxW / w, boxH / h);
    const double drawW = w * scale;
    const double drawH = h * scale;
    const double x = rc.left + (boxW - drawW) / 2;
    const double y = rc.top + (boxH - drawH) / 2;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, drawW, drawH);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded edges when scaled
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

// One line of a single-line layout, or a whole unwrapped layout, placed by the control's
// vertical alignment.
void PaintSingleLine(cairo_t* cr, const CControlUI::Style& s, const RECT& text) {
    const int w = text.right - text.left;
    const int h = text.bottom - text.top;
    PangoLayout* layout = CreateTextLayout(s, s.text, w);
    TextLibraryScope scope;
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    double y = text.top;
    if (s.valign == VAlign::Center)
        y += (h - lh) / 2.0;
    else if (s.valign == VAlign::Bottom)
        y += h - lh;
    cairo_move_to(cr, text.left, std::floor(y));
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// Wrapped text at the control's line height: only the lines that fit whole are drawn, and
// when the text goes on past them the last one ends in "…".
void PaintWrapped(cairo_t* cr, const CControlUI::Style& s, const RECT& text) {
    const int w = text.right - text.left;
    const int h = text.bottom - text.top;
    const int pitch = std::max(1, s.lineHeight);
    const int fit = h / pitch;
    if (fit <= 0) return;
    WrappedText laid = LayOutWrapped(s, s.text, w, fit);
    TextLibraryScope scope;
    const bool cut = laid.lines > fit || !laid.whole;
    const int shown = std::min(laid.lines, fit);
    double top = text.top;
    if (s.valign == VAlign::Center)
        top += (h - shown * pitch) / 2.0;
    else if (s.valign == VAlign::Bottom)
        top += h - shown * pitch;
    PangoLayoutIter* iter = pango_layout_get_iter(laid.layout);
    for (int i = 0; i < shown; ++i) {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        const int baseline = pango_layout_iter_get_baseline(iter);
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        // Each line's box sits in the middle of its pitch.
        const double lineTop = std::floor(top + i * pitch + (pitch - logical.height / double(PANGO_SCALE)) / 2.0);
        const double baselineY = lineTop + (baseline - logical.y) / double(PANGO_SCALE);
        if (cut && i == shown - 1) {
            // The rest of the text from this line on, as one line cut with an ellipsis.
            CControlUI::Style last = s;
            last.multiline = false;
            // Up to the end of its paragraph; a line that ends its paragraph gets the mark
            // itself, a wrapped one is cut by the ellipsis where the width ends.
            const std::size_t from = static_cast<std::size_t>(line->start_index);
            std::size_t to = laid.utf8.find('\n', from);
            if (to == std::string::npos) to = laid.utf8.size();
            std::wstring rest = FromUtf8(laid.utf8.substr(from, to - from));
            if (from + static_cast<std::size_t>(line->length) >= to) rest += L"\u2026";
            PangoLayout* tail = CreateTextLayout(last, rest, w);
            PangoLayoutLine* tailLine = pango_layout_get_line_readonly(tail, 0);
            PangoRectangle tailLogical;
            pango_layout_line_get_extents(tailLine, nullptr, &tailLogical);
            const int x = s.align == HAlign::Left ? 0 : logical.x;  // centred or right: where the line sat
            cairo_move_to(cr, text.left + x / double(PANGO_SCALE), baselineY);
            pango_cairo_show_layout_line(cr, tailLine);
            g_object_unref(tail);
        } else {
            cairo_move_to(cr, text.left + logical.x / double(PANGO_SCALE), baselineY);
            pango_cairo_show_layout_line(cr, line);
        }
        if (!pango_layout_iter_next_line(iter)) break;
    }
    pango_layout_iter_free(iter);
    g_object_unref(laid.layout);
}

void PaintText(cairo_t* cr, const CControlUI& control, const RECT& rc, bool wrap) {
    const CControlUI::Style& s = control.GetStyle();
    if (s.text.empty()) return;
    const RECT text{rc.left + s.textPadding.left, rc.top + s.textPadding.top, rc.right - s.textPadding.right,
                    rc.bottom - s.textPadding.bottom};
    const int w = text.right - text.left;
    const int h = text.bottom - text.top;
    if (w <= 0 || h <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, text.left, text.top, w, h);
    cairo_clip(cr);
    SetColor(cr, s.textColor);
    if (wrap || s.multiline) {
        PaintWrapped(cr, s, text);
    } else {
        PaintSingleLine(cr, s, text);
    }
    cairo_restore(cr);
}

// What clips a control's painting: the rectangle its ancestors and it leave (whole
// pixels: positions are integers), and the rounded outlines, its own and its ancestors',
// that can cut a pixel in it. Inside its box a rounded outline covers every pixel wholly
// but in its four corner squares (the arcs stay within them), so an outline whose corners
// all lie outside the rectangle clips nothing there and is left out: cairo then clips by
// whole pixels instead of making a mask of the outlines for every fill, picture and run
// of glyphs. The pixels are the same either way.
struct Outline {
    double x, y, w, h, r;  // as RoundedRect takes them; r > 0
};

struct Clip {
    double left, top, right, bottom;
    std::vector<Outline> outlines;  // outermost first, as they were nested
};

bool CornersReachInto(const Outline& o, const Clip& clip) {
    const double r = std::min(o.r, std::min(o.w, o.h) / 2.0);
    const double xs[2][2] = {{o.x, o.x + r}, {o.x + o.w - r, o.x + o.w}};
    const double ys[2][2] = {{o.y, o.y + r}, {o.y + o.h - r, o.y + o.h}};
    for (const auto& x : xs) {
        for (const auto& y : ys) {
            if (x[0] < clip.right && x[1] > clip.left && y[0] < clip.bottom && y[1] > clip.top) return true;
        }
    }
    return false;
}

// Runs paint clipped, in addition to the rectangle already set, by the outlines that matter.
template <typename Paint>
void WithOutlines(cairo_t* cr, const Clip& clip, Paint&& paint) {
    if (clip.outlines.empty()) {
        paint();
        return;
    }
    cairo_save(cr);
    for (const Outline& o : clip.outlines) {
        RoundedRect(cr, o.x, o.y, o.w, o.h, o.r);
        cairo_clip(cr);
    }
    paint();
    cairo_restore(cr);
}

void PaintControl(cairo_t* cr, const CPaintManagerUI& manager, CControlUI& control, const Clip& outer) {
    const CControlUI::Style& s = control.GetStyle();
    if (!s.visible) return;
    const RECT rc = s.pos;
    const double w = rc.right - rc.left;
    const double h = rc.bottom - rc.top;
    if (w <= 0 || h <= 0) return;

    Clip clip{std::max<double>(outer.left, rc.left), std::max<double>(outer.top, rc.top),
              std::min<double>(outer.right, rc.right), std::min<double>(outer.bottom, rc.bottom), {}};
    // Nothing of it shows: its parent's rectangle leaves none of it.
    if (clip.left >= clip.right || clip.top >= clip.bottom) return;
    for (const Outline& o : outer.outlines) {
        if (CornersReachInto(o, clip)) clip.outlines.push_back(o);
    }
    if (s.borderRound > 0) {
        const Outline own{static_cast<double>(rc.left), static_cast<double>(rc.top), w, h,
                          static_cast<double>(s.borderRound)};
        if (CornersReachInto(own, clip)) clip.outlines.push_back(own);
    }

    cairo_save(cr);
    // Children never paint outside their parent.
    cairo_rectangle(cr, rc.left, rc.top, w, h);
    cairo_clip(cr);
    if ((s.bkColor >> 24) != 0) {
        WithOutlines(cr, clip, [&] {
            SetColor(cr, s.bkColor);
            cairo_paint(cr);
        });
    }
    if (!s.bkImage.empty()) {
        if (const CPaintManagerUI::ImageInfo* image = manager.GetImage(s.bkImage.c_str())) {
            WithOutlines(cr, clip, [&] { PaintImage(cr, *image, rc); });
        }
    }
    auto* container = dynamic_cast<CContainerUI*>(&control);
    if (container == nullptr) {
        auto* edit = dynamic_cast<CEditUI*>(&control);
        if (edit != nullptr) {
            WithOutlines(cr, clip, [&] { PaintEdit(cr, control, rc, manager.GetFocus() == edit); });
        } else if (!s.text.empty()) {
            WithOutlines(cr, clip, [&] { PaintText(cr, control, rc, dynamic_cast<CRichEditUI*>(&control) != nullptr); });
        }
    } else {
        for (int i = 0; i < container->GetCount(); ++i) PaintControl(cr, manager, *container->GetItemAt(i), clip);
    }
    if (s.borderSize > 0 && (s.borderColor >> 24) != 0) {
        WithOutlines(cr, clip, [&] {
            const double half = s.borderSize / 2.0;
            RoundedRect(cr, rc.left + half, rc.top + half, w - s.borderSize, h - s.borderSize,
                        std::max(0.0, s.borderRound - half));
            SetColor(cr, s.borderColor);
            cairo_set_line_width(cr, s.borderSize);
            cairo_stroke(cr);
        });
    }
    cairo_restore(cr);
}

}  // namespace

void PaintTree(cairo_t* cr, const CPaintManagerUI& manager, int width, int height) {
    CControlUI* root = manager.GetRoot();
    if (root == nullptr || width <= 0 || height <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    PaintControl(cr, manager, *root, Clip{0, 0, static_cast<double>(width), static_cast<double>(height), {}});
    cairo_restore(cr);
}

}  // namespace DuiLib
