// Painting a window's control tree with cairo and pango: background colours, rounded
// corners, borders, background images from the window's image registry, and texts.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"
#include "hostsim/host_control.h"

#include <cairo.h>
#include <pango/pangocairo.h>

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
    cairo_save(cr);
    cairo_translate(cr, rc.left, rc.top);
    cairo_scale(cr, static_cast<double>(rc.right - rc.left) / w, static_cast<double>(rc.bottom - rc.top) / h);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded edges when stretched
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

void PaintText(cairo_t* cr, const CControlUI& control, const RECT& rc, bool wrap) {
    const CControlUI::Style& s = control.GetStyle();
    if (s.text.empty()) return;
    const RECT text{rc.left + s.textPadding.left, rc.top + s.textPadding.top, rc.right - s.textPadding.right,
                    rc.bottom - s.textPadding.bottom};
    const int w = text.right - text.left;
    const int h = text.bottom - text.top;
    if (w <= 0 || h <= 0) return;
    PangoLayout* layout;
    if (wrap && !s.multiline) {
        CControlUI::Style wrapping = s;
        wrapping.multiline = true;
        layout = CreateTextLayout(wrapping, s.text, w);
    } else {
        layout = CreateTextLayout(s, s.text, w);
    }
    int lw = 0, lh = 0;
    {
        TextLibraryScope scope;
        pango_layout_get_pixel_size(layout, &lw, &lh);
    }
    double y = text.top;
    if (s.valign == VAlign::Center) y += (h - lh) / 2.0;
    else if (s.valign == VAlign::Bottom) y += h - lh;
    cairo_save(cr);
    cairo_rectangle(cr, text.left, text.top, w, h);
    cairo_clip(cr);
    SetColor(cr, s.textColor);
    cairo_move_to(cr, text.left, std::floor(y));
    {
        TextLibraryScope scope;
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    cairo_restore(cr);
}

void PaintControl(cairo_t* cr, const CPaintManagerUI& manager, CControlUI& control) {
    const CControlUI::Style& s = control.GetStyle();
    if (!s.visible) return;
    const RECT rc = s.pos;
    const double w = rc.right - rc.left;
    const double h = rc.bottom - rc.top;
    if (w <= 0 || h <= 0) return;

    cairo_save(cr);
    // Children never paint outside their parent.
    RoundedRect(cr, rc.left, rc.top, w, h, s.borderRound);
    cairo_clip(cr);
    if ((s.bkColor >> 24) != 0) {
        SetColor(cr, s.bkColor);
        cairo_paint(cr);
    }
    if (!s.bkImage.empty()) {
        if (const CPaintManagerUI::ImageInfo* image = manager.GetImage(s.bkImage.c_str())) PaintImage(cr, *image, rc);
    }
    auto* container = dynamic_cast<CContainerUI*>(&control);
    if (container == nullptr) {
        PaintText(cr, control, rc, dynamic_cast<CRichEditUI*>(&control) != nullptr);
        auto* edit = dynamic_cast<CEditUI*>(&control);
        if (edit != nullptr && manager.GetFocus() == edit) {
            // A caret after the text shows where typing goes.
            PangoLayout* layout = CreateTextLayout(s, s.text, -1);
            int lw = 0, lh = 0;
            {
                TextLibraryScope scope;
                pango_layout_get_pixel_size(layout, &lw, &lh);
                g_object_unref(layout);
            }
            const double x = std::min<double>(rc.left + s.textPadding.left + lw + 1, rc.right - s.textPadding.right - 1);
            // Vertically where PaintText puts the line.
            const double lineHeight = lh > 0 ? lh : s.fontSize;
            const double textTop = rc.top + s.textPadding.top;
            const double textHeight = h - s.textPadding.top - s.textPadding.bottom;
            double y = textTop;
            if (s.valign == VAlign::Center) y += (textHeight - lineHeight) / 2.0;
            else if (s.valign == VAlign::Bottom) y += textHeight - lineHeight;
            SetColor(cr, s.textColor);
            cairo_rectangle(cr, x, std::floor(y), 1, lineHeight);
            cairo_fill(cr);
        }
    } else {
        for (int i = 0; i < container->GetCount(); ++i) PaintControl(cr, manager, *container->GetItemAt(i));
    }
    if (s.borderSize > 0 && (s.borderColor >> 24) != 0) {
        const double half = s.borderSize / 2.0;
        RoundedRect(cr, rc.left + half, rc.top + half, w - s.borderSize, h - s.borderSize,
                    std::max(0.0, s.borderRound - half));
        SetColor(cr, s.borderColor);
        cairo_set_line_width(cr, s.borderSize);
        cairo_stroke(cr);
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
    PaintControl(cr, manager, *root);
    cairo_restore(cr);
}

}  // namespace DuiLib
