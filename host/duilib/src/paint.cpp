// Painting a window's control tree with cairo and pango: background colours, rounded
// corners, borders, background images from the window's image registry, and texts.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"
#include "winapi_control.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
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

// A picture as one place draws it: the filter's pixels for each device pixel of the clip's
// extents there, kept so that later paints composite them 1:1 instead of filtering the
// picture again (an app sends the same icon with every notification). The filter's sample
// positions depend on where the picture lands in device space and on the extents of the
// operation (cairo fits its fixed-point transform at their centre), so a copy is scaled on
// a surface with the destination's coordinates and through the same extents: its pixels
// are the very ones the direct paint composites, and compositing them through the same
// clip gives the same bytes.
struct ScaledPicture {
    std::weak_ptr<const std::vector<std::uint32_t>> source;  // the pixels it was made from
    int sourceW = 0, sourceH = 0;
    cairo_matrix_t ctm{};
    double x = 0, y = 0, scale = 0;
    cairo_filter_t filter = CAIRO_FILTER_GOOD;
    cairo_rectangle_int_t extents{};  // device pixels
    cairo_surface_t* surface = nullptr;

    ScaledPicture() = default;
    ScaledPicture(const ScaledPicture&) = delete;
    ScaledPicture& operator=(const ScaledPicture&) = delete;
    ~ScaledPicture() {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

std::atomic<bool> g_keepScaled{true};

// The copies, for the whole process: the decoded-picture cache hands every pop-up of an
// app the same pixels, so a copy made for one pop-up serves the next. Icons only, a few
// places each for as many apps as the decoded pictures hold; a copy whose pixels are gone
// (the image replaced or removed, and no longer decoded) is dropped at the next lookup.
// Guarded by mutex, a leaf.
struct ScaledPictures {
    static constexpr std::size_t kEntries = 32;
    static constexpr int kMaxPixels = 128 * 128;  // of a copy's extents

    std::mutex mutex;
    std::vector<std::unique_ptr<ScaledPicture>> entries;  // most recently used first

    static ScaledPictures& Get() {
        static auto* pictures = new ScaledPictures();  // lives for the process
        return *pictures;
    }
};

bool SameMatrix(const cairo_matrix_t& a, const cairo_matrix_t& b) {
    return a.xx == b.xx && a.yx == b.yx && a.xy == b.xy && a.yy == b.yy && a.x0 == b.x0 && a.y0 == b.y0;
}

bool SameSource(const std::weak_ptr<const std::vector<std::uint32_t>>& kept,
                const std::shared_ptr<const std::vector<std::uint32_t>>& now) {
    return !kept.expired() && !kept.owner_before(now) && !now.owner_before(kept);
}

// The device rectangle the current clip leaves, when the context draws to an image surface
// in whole device pixels (a translation by integers); false otherwise.
bool WholePixelExtents(cairo_t* cr, cairo_matrix_t* ctm, cairo_rectangle_int_t* out) {
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    double ox = 0, oy = 0, sx = 1, sy = 1;
    cairo_surface_get_device_offset(target, &ox, &oy);
    cairo_surface_get_device_scale(target, &sx, &sy);
    if (ox != 0 || oy != 0 || sx != 1 || sy != 1) return false;
    cairo_get_matrix(cr, ctm);
    if (ctm->xx != 1 || ctm->yy != 1 || ctm->xy != 0 || ctm->yx != 0 || ctm->x0 != std::floor(ctm->x0) ||
        ctm->y0 != std::floor(ctm->y0) || std::fabs(ctm->x0) > 1e6 || std::fabs(ctm->y0) > 1e6) {
        return false;
    }
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    out->x = static_cast<int>(x1 + ctm->x0);
    out->y = static_cast<int>(y1 + ctm->y0);
    out->width = static_cast<int>(x2 - x1);
    out->height = static_cast<int>(y2 - y1);
    return out->width > 0 && out->height > 0;
}

// The handle's pixels as a surface (premultiplied ARGB words are cairo's ARGB32 layout);
// cairo only reads them.
cairo_surface_t* PictureSurface(const std::vector<std::uint32_t>& pixels, int w, int h) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels.data())), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

void SetPictureSource(cairo_t* cr, cairo_surface_t* surface, double x, double y, double scale, cairo_filter_t filter) {
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded edges when scaled
}

// The filtered pixels over the extents, as the direct paint's source gives them.
cairo_surface_t* ScalePicture(cairo_surface_t* picture, const cairo_matrix_t& ctm, double x, double y, double scale,
                              cairo_filter_t filter, const cairo_rectangle_int_t& ext) {
    // Laid out as the destination is, up to the extents' far corner; only their rows are
    // touched.
    cairo_surface_t* wide = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ext.x + ext.width, ext.y + ext.height);
    if (cairo_surface_status(wide) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(wide);
        return nullptr;
    }
    cairo_t* cw = cairo_create(wide);
    cairo_rectangle(cw, ext.x, ext.y, ext.width, ext.height);
    cairo_clip(cw);
    cairo_set_matrix(cw, &ctm);
    SetPictureSource(cw, picture, x, y, scale, filter);
    cairo_set_operator(cw, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cw);
    cairo_destroy(cw);
    cairo_surface_flush(wide);

    cairo_surface_t* kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ext.width, ext.height);
    if (cairo_surface_status(kept) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(kept);
        cairo_surface_destroy(wide);
        return nullptr;
    }
    const int from = cairo_image_surface_get_stride(wide);
    const int to = cairo_image_surface_get_stride(kept);
    const unsigned char* src = cairo_image_surface_get_data(wide) + ext.y * from + ext.x * 4;
    unsigned char* dst = cairo_image_surface_get_data(kept);
    for (int row = 0; row < ext.height; ++row) {
        std::memcpy(dst + row * to, src + row * from, static_cast<std::size_t>(ext.width) * 4);
    }
    cairo_surface_mark_dirty(kept);
    cairo_surface_destroy(wide);
    return kept;
}

bool Matches(const ScaledPicture& e, const std::shared_ptr<const std::vector<std::uint32_t>>& pixels, int w, int h,
             const cairo_matrix_t& ctm, double x, double y, double scale, cairo_filter_t filter,
             const cairo_rectangle_int_t& ext) {
    return SameSource(e.source, pixels) && e.sourceW == w && e.sourceH == h && SameMatrix(e.ctm, ctm) && e.x == x &&
           e.y == y && e.scale == scale && e.filter == filter && e.extents.x == ext.x && e.extents.y == ext.y &&
           e.extents.width == ext.width && e.extents.height == ext.height;
}

// The kept copy's surface for this place (a reference the caller destroys), made when there
// is none; null when the picture is painted directly.
cairo_surface_t* ScaledFor(const std::shared_ptr<const std::vector<std::uint32_t>>& pixels, int w, int h,
                           const cairo_matrix_t& ctm, double x, double y, double scale, cairo_filter_t filter,
                           const cairo_rectangle_int_t& ext) {
    if (static_cast<long long>(ext.width) * ext.height > ScaledPictures::kMaxPixels) return nullptr;
    ScaledPictures& kept = ScaledPictures::Get();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        auto& entries = kept.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const std::unique_ptr<ScaledPicture>& e) { return e->source.expired(); }),
                      entries.end());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (Matches(*entries[i], pixels, w, h, ctm, x, y, scale, filter, ext)) {
                std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                            entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return cairo_surface_reference(entries.front()->surface);
            }
        }
    }
    cairo_surface_t* picture = PictureSurface(*pixels, w, h);
    if (picture == nullptr) return nullptr;
    cairo_surface_t* surface = ScalePicture(picture, ctm, x, y, scale, filter, ext);
    cairo_surface_destroy(picture);
    if (surface == nullptr) return nullptr;
    auto entry = std::make_unique<ScaledPicture>();
    entry->source = pixels;
    entry->sourceW = w;
    entry->sourceH = h;
    entry->ctm = ctm;
    entry->x = x;
    entry->y = y;
    entry->scale = scale;
    entry->filter = filter;
    entry->extents = ext;
    entry->surface = cairo_surface_reference(surface);
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.entries.size() >= ScaledPictures::kEntries) kept.entries.pop_back();
    kept.entries.insert(kept.entries.begin(), std::move(entry));
    return surface;
}

void PaintImage(cairo_t* cr, const CPaintManagerUI::ImageInfo& image, const RECT& rc) {
    int w = 0, h = 0;
    // Painted from the handle's own pixels, which cairo only reads.
    const std::shared_ptr<const std::vector<std::uint32_t>> pixels = hostsim::BitmapPixelsShared(image.bitmap, &w, &h);
    if (!pixels || w <= 0 || h <= 0 || pixels->size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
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
    const cairo_filter_t filter = CAIRO_FILTER_GOOD;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, drawW, drawH);
    cairo_clip(cr);
    cairo_matrix_t ctm;
    cairo_rectangle_int_t ext;
    cairo_surface_t* scaled = nullptr;
    if (g_keepScaled.load(std::memory_order_relaxed) && WholePixelExtents(cr, &ctm, &ext)) {
        scaled = ScaledFor(pixels, w, h, ctm, x, y, scale, filter, ext);
    }
    if (scaled != nullptr) {
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, scaled, ext.x, ext.y);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_surface_destroy(scaled);
    } else if (cairo_surface_t* picture = PictureSurface(*pixels, w, h)) {
        SetPictureSource(cr, picture, x, y, scale, filter);
        cairo_paint(cr);
        cairo_surface_destroy(picture);
    }
    cairo_restore(cr);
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

void SetScaledPicturesKept(bool kept) { g_keepScaled.store(kept); }

std::size_t ScaledPictureCopies(const CPaintManagerUI::ImageInfo& image) {
    int w = 0, h = 0;
    const auto pixels = hostsim::BitmapPixelsShared(image.bitmap, &w, &h);
    ScaledPictures& kept = ScaledPictures::Get();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return static_cast<std::size_t>(std::count_if(kept.entries.begin(), kept.entries.end(), [&](const auto& e) {
        return pixels && SameSource(e->source, pixels);
    }));
}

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
