// Text: UTF conversion and the pango layout shared by measuring and painting, so that a
// rich edit's line count is exactly what the desktop draws.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <mutex>

namespace DuiLib {

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out.push_back(L'\uFFFD'); ++i; continue; }
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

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
