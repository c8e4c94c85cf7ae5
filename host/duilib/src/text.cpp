// Text: UTF conversion and the pango layout shared by measuring and painting, so that a
// rich edit's line count is exactly what the desktop draws.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"

#include "hostapi/util.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <mutex>

namespace DuiLib {

std::string ToUtf8(const std::wstring& text) { return DE::UnicodeToUTF8(text); }

std::wstring FromUtf8(const std::string& text) { return DE::UTF8ToUnicode(text); }

const char* DefaultFontFamily() { return "WenQuanYi Zen Hei"; }

#if defined(__SANITIZE_THREAD__)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
TextLibraryScope::TextLibraryScope() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
TextLibraryScope::~TextLibraryScope() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}
#else
TextLibraryScope::TextLibraryScope() = default;
TextLibraryScope::~TextLibraryScope() = default;
#endif

namespace {

// One pango context per thread (pango's font maps are per thread), with metrics that do
// not depend on the surface, so measuring and painting agree.
struct ThreadContext {
    PangoContext* context = nullptr;
    ThreadContext() {
        TextLibraryScope scope;
        // Fontconfig is set up before pango's first font map, which would otherwise start
        // a helper thread just for that.
        static std::once_flag fontconfigReady;
        std::call_once(fontconfigReady, [] { FcInit(); });
        PangoFontMap* map = pango_cairo_font_map_get_default();
        context = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 96.0);
    }
    ~ThreadContext() {
        TextLibraryScope scope;
        g_object_unref(context);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

PangoContext* ContextForThread() {
    thread_local ThreadContext ctx;
    return ctx.context;
}

}  // namespace

PangoLayout* CreateTextLayout(const CControlUI::Style& style, const std::wstring& text, int width) {
    const std::string family = style.fontFamily.empty() ? DefaultFontFamily() : ToUtf8(style.fontFamily);
    const std::string utf8 = ToUtf8(text);
    PangoContext* context = ContextForThread();
    TextLibraryScope scope;
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family.c_str());
    pango_font_description_set_absolute_size(font, static_cast<double>(std::max(1, style.fontSize)) * PANGO_SCALE);
    pango_font_description_set_weight(font, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        if (style.multiline) {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        } else {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            pango_layout_set_single_paragraph_mode(layout, TRUE);
        }
    } else {
        pango_layout_set_width(layout, -1);
    }
    switch (style.align) {
        case HAlign::Left: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
        case HAlign::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
        case HAlign::Right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    }
    return layout;
}

int CountTextLines(const CControlUI::Style& style, const std::wstring& text, int width) {
    if (text.empty()) return 0;
    PangoLayout* layout = CreateTextLayout(style, text, width);
    TextLibraryScope scope;
    const int lines = pango_layout_get_line_count(layout);
    g_object_unref(layout);
    return lines;
}

}  // namespace DuiLib
