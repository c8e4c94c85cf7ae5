// Text: UTF conversion and the pango layout shared by measuring and painting, so that a
// rich edit's line count is exactly what the desktop draws.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"

#include "hostapi/util.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <harfbuzz/hb-ot.h>
#include <harfbuzz/hb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <pthread.h>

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

namespace {

PangoLayout* NewLayout(const CControlUI::Style& style, const std::string& utf8, int width, bool wrap) {
    const std::string family = style.fontFamily.empty() ? DefaultFontFamily() : ToUtf8(style.fontFamily);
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
        if (wrap) {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        } else {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            pango_layout_set_single_paragraph_mode(layout, TRUE);
        }
    } else {
        pango_layout_set_width(layout, -1);
    }
    switch (style.align) {
        case HAlign::Left:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
        case HAlign::Center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case HAlign::Right:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
    }
    return layout;
}

// A text on one line: each line break (CR LF, LF, CR, or a line or paragraph separator)
// becomes a space, where one line would otherwise run its lines together.
std::wstring OneLine(const std::wstring& text) {
    if (text.find_first_of(L"\r\n\u2028\u2029") == std::wstring::npos) return text;
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;  // the LF makes the space
        out.push_back(c == L'\r' || c == L'\n' || c == L'\u2028' || c == L'\u2029' ? L' ' : c);
    }
    return out;
}

std::string Utf8Prefix(const std::wstring& text, std::size_t chars) {
    return chars >= text.size() ? ToUtf8(text) : ToUtf8(text.substr(0, chars));
}

// The first prefix tried holds a few dozen pop-up lines; each retry takes four times as
// much. The last bound keeps a text of zero-width characters (which never fills a line)
// from being laid out whole.
constexpr std::size_t kFirstPrefixChars = 2048;
constexpr std::size_t kMaxPrefixChars = std::size_t{1} << 17;

}  // namespace

PangoLayout* CreateTextLayout(const CControlUI::Style& style, const std::wstring& text, int width) {
    const bool wrap = width > 0 && style.multiline;
    // A wrapped text goes through LayOutWrapped to be bounded; this is its whole form.
    return NewLayout(style, wrap ? ToUtf8(text) : Utf8Prefix(OneLine(text), kSingleLineChars), width, wrap);
}

WrappedText LayOutWrapped(const CControlUI::Style& style, const std::wstring& text, int width, int wanted) {
    WrappedText result;
    if (text.empty()) return result;
    std::size_t chars = std::min(text.size(), kFirstPrefixChars);
    for (;;) {
        result.whole = chars >= text.size();
        result.utf8 = Utf8Prefix(text, chars);
        result.layout = NewLayout(style, result.utf8, width, true);
        {
            TextLibraryScope scope;
            result.lines = pango_layout_get_line_count(result.layout);
        }
        if (result.whole || result.lines > wanted || chars >= kMaxPrefixChars) return result;
        {
            TextLibraryScope scope;
            g_object_unref(result.layout);
        }
        chars = std::min({text.size(), chars * 4, kMaxPrefixChars});
    }
}

namespace {

// What the one-line check needs of a font: the font pango takes first for the style, and
// the widest advance any of its glyphs has, in whole pixels (the 'hhea' table's
// advanceWidthMax at the font's size; pango rounds each glyph's position to a pixel, which
// never takes it past the next whole pixel up). maxAdvance 0: not known, no shortcut.
struct PrimaryFont {
    PangoFont* font = nullptr;  // one reference, held while cached
    int maxAdvance = 0;         // pixels
    // Counting wrapped text without a layout (CountPlainLines): pango's item for a Han text
    // in this font, as its itemizer makes it (font and language), null when the font does
    // not take that way; the glyphs any of the shaping plan's substitutions or positionings
    // may look at; what is known of each character of the plain ranges once it was seen;
    // and pango's answer for a break between two break classes.
    PangoItem* han = nullptr;
    hb_set_t* contextual = nullptr;
    bool roundPositions = true;
    struct Plain {
        int width = -1;       // pango units; -1: not a plain character of this font
        signed char cls = 0;  // its break class (PlainCjkBreakClass)
        bool han = false;     // of the Han script (else of the common one)
    };
    std::unordered_map<gunichar, Plain> plain;  // characters of the plain ranges only
    signed char breaks[6][6];                   // -1: not asked yet
};

PrimaryFont LoadPrimaryFont(const CControlUI::Style& style, const std::string& family) {
    PrimaryFont primary;
    TextLibraryScope scope;
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family.c_str());
    pango_font_description_set_absolute_size(description,
                                             static_cast<double>(std::max(1, style.fontSize)) * PANGO_SCALE);
    pango_font_description_set_weight(description, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    primary.font = pango_context_load_font(ContextForThread(), description);
    pango_font_description_free(description);
    if (primary.font == nullptr) return primary;
    // Only the family asked for: fontconfig then puts it first for text of every language,
    // so it is the font every character it has is drawn in.
    PangoFontDescription* got = pango_font_describe(primary.font);
    const char* gotFamily = pango_font_description_get_family(got);
    const bool asked = gotFamily != nullptr && g_ascii_strcasecmp(gotFamily, family.c_str()) == 0;
    pango_font_description_free(got);
    hb_font_t* hb = asked ? pango_font_get_hb_font(primary.font) : nullptr;
    hb_face_t* face = hb != nullptr ? hb_font_get_face(hb) : nullptr;
    const unsigned upem = face != nullptr ? hb_face_get_upem(face) : 0;
    if (upem == 0) return primary;
    hb_blob_t* hhea = hb_face_reference_table(face, HB_TAG('h', 'h', 'e', 'a'));
    unsigned length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(hb_blob_get_data(hhea, &length));
    if (length >= 12) {
        const unsigned widest = (static_cast<unsigned>(bytes[10]) << 8) | bytes[11];  // advanceWidthMax
        const long long scaled = static_cast<long long>(widest) * std::max(1, style.fontSize);
        primary.maxAdvance = static_cast<int>((scaled + upem - 1) / upem) + 1;  // a pixel to spare
    }
    hb_blob_destroy(hhea);
    return primary;
}

// Sets up counting without a layout for a font: pango's own item for a Han text in it (so
// that its font and language are the itemizer's), and the glyphs the shaping plan for that
// item may substitute or position by their neighbours. A font with tables harfbuzz shapes
// by outside that plan (old-style kerning, tracking, AAT) does not take this way at all.
void PreparePlainCounting(PrimaryFont& primary, const CControlUI::Style& style, const std::string& family) {
    std::fill(&primary.breaks[0][0], &primary.breaks[0][0] + sizeof primary.breaks, -1);
    PangoContext* context = ContextForThread();
    TextLibraryScope scope;
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family.c_str());
    pango_font_description_set_absolute_size(description,
                                             static_cast<double>(std::max(1, style.fontSize)) * PANGO_SCALE);
    pango_font_description_set_weight(description, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_font_desc_new(description));
    pango_font_description_free(description);
    static const char kSample[] = "\xE4\xB8\x80";  // U+4E00
    GList* items = pango_itemize(context, kSample, 0, 3, attrs, nullptr);
    pango_attr_list_unref(attrs);
    PangoItem* item = items != nullptr && items->next == nullptr ? static_cast<PangoItem*>(items->data) : nullptr;
    bool usable = item != nullptr && item->analysis.font != nullptr && item->analysis.script == PANGO_SCRIPT_HAN &&
                  item->analysis.level % 2 == 0;
    if (usable) {
        PangoFontDescription* got = pango_font_describe(item->analysis.font);
        const char* gotFamily = pango_font_description_get_family(got);
        usable = gotFamily != nullptr && g_ascii_strcasecmp(gotFamily, family.c_str()) == 0;
        pango_font_description_free(got);
    }
    hb_font_t* hb = usable ? pango_font_get_hb_font(item->analysis.font) : nullptr;
    hb_face_t* face = hb != nullptr ? hb_font_get_face(hb) : nullptr;
    usable = face != nullptr;
    for (const hb_tag_t tag : {HB_TAG('k', 'e', 'r', 'n'), HB_TAG('k', 'e', 'r', 'x'), HB_TAG('m', 'o', 'r', 'x'),
                               HB_TAG('m', 'o', 'r', 't'), HB_TAG('t', 'r', 'a', 'k')}) {
        if (!usable) break;
        hb_blob_t* table = hb_face_reference_table(face, tag);
        usable = hb_blob_get_length(table) == 0;
        hb_blob_destroy(table);
    }
    if (usable) {
        hb_segment_properties_t props = HB_SEGMENT_PROPERTIES_DEFAULT;
        props.direction = HB_DIRECTION_LTR;
        props.script = HB_SCRIPT_HAN;
        props.language = hb_language_from_string(pango_language_to_string(item->analysis.language), -1);
        hb_shape_plan_t* plan = hb_shape_plan_create_cached(face, &props, nullptr, 0, nullptr);
        hb_set_t* lookups = hb_set_create();
        primary.contextual = hb_set_create();
        for (const hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS}) {
            hb_set_clear(lookups);
            hb_ot_shape_plan_collect_lookups(plan, table, lookups);
            for (hb_codepoint_t lookup = HB_SET_VALUE_INVALID; hb_set_next(lookups, &lookup);) {
                hb_ot_layout_lookup_collect_glyphs(face, table, lookup, primary.contextual, primary.contextual,
                                                   primary.contextual, nullptr);
            }
        }
        hb_set_destroy(lookups);
        hb_shape_plan_destroy(plan);
        primary.roundPositions = pango_context_get_round_glyph_positions(context);
        primary.han = item;
        item = nullptr;
    }
    for (GList* it = items; it != nullptr; it = it->next) {
        if (it->data != primary.han) pango_item_free(static_cast<PangoItem*>(it->data));
    }
    g_list_free(items);
}

// The primary font of a style, per thread (pango's fonts belong to a thread's font map).
PrimaryFont& PrimaryFontOf(const CControlUI::Style& style) {
    struct Cache {
        std::map<std::tuple<std::wstring, int, bool>, PrimaryFont> fonts;
        ~Cache() {
            TextLibraryScope scope;
            for (auto& entry : fonts) {
                if (entry.second.font != nullptr) g_object_unref(entry.second.font);
                if (entry.second.han != nullptr) pango_item_free(entry.second.han);
                hb_set_destroy(entry.second.contextual);
            }
        }
    };
    thread_local Cache cache;
    // The font asked for last, without building a key: a pop-up asks for the same one
    // several times over (entries are never removed, so the pointer stays good).
    thread_local const std::tuple<std::wstring, int, bool>* lastKey = nullptr;
    thread_local PrimaryFont* last = nullptr;
    if (last != nullptr && std::get<1>(*lastKey) == style.fontSize && std::get<2>(*lastKey) == style.bold &&
        std::get<0>(*lastKey) == style.fontFamily) {
        return *last;
    }
    auto key = std::make_tuple(style.fontFamily, style.fontSize, style.bold);
    auto found = cache.fonts.find(key);
    if (found != cache.fonts.end()) {
        lastKey = &found->first;
        last = &found->second;
        return found->second;
    }
    const std::string family = style.fontFamily.empty() ? DefaultFontFamily() : ToUtf8(style.fontFamily);
    auto made = cache.fonts.emplace(std::move(key), LoadPrimaryFont(style, family)).first;
    PreparePlainCounting(made->second, style, family);
    lastKey = &made->first;
    last = &made->second;
    return made->second;
}

// Characters whose glyph in a font that has them is one glyph of at most the font's widest
// advance, and that never break a line by themselves: printable Latin and the other
// alphabets below the combining marks, and CJK ideographs, kana, Hangul syllables and
// full-width forms. Controls, separators, combining marks, and scripts whose shaping may
// give a character several glyphs are not among them.
bool PlainCharacter(wchar_t c) {
    return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c < 0x300 && c != 0xAD) || (c >= 0x3000 && c < 0xA000) ||
           (c >= 0xAC00 && c < 0xD7A4) || (c >= 0xFF01 && c < 0xFFEF);
}

}  // namespace

// A text certain to take one line at this width, known without laying it out: every
// character plain and in the primary font, and the text no wider than the width even if
// each took the font's widest advance. Pango wraps only a line wider than the width, so
// the answer is exactly its count. Most notification bodies are short; laying one out
// costs tens of microseconds of a pop-up's creation, this a few hundred nanoseconds.
bool SurelyOneLine(const CControlUI::Style& style, const std::wstring& text, int width) {
    if (width <= 0 || style.bold || text.empty()) return false;  // a synthetic bold may widen glyphs
    const PrimaryFont& primary = PrimaryFontOf(style);
    if (primary.maxAdvance <= 0 || text.size() > static_cast<std::size_t>(width / primary.maxAdvance)) return false;
    TextLibraryScope scope;
    for (const wchar_t c : text) {
        if (!PlainCharacter(c) || !pango_font_has_char(primary.font, static_cast<gunichar>(c))) return false;
    }
    return true;
}

namespace {

// Characters a plain CJK text is made of, for counting without a layout: Han ideographs,
// CJK punctuation and full-width forms, in the break classes whose breaks pango decides by
// the two characters around a break alone (no spaces, numbers, quotation marks or
// letters). The emoji among the punctuation are left out: pango may draw them in an emoji
// font.
int PlainCjkBreakClass(gunichar c) {
    const bool inRange = (c >= 0x3001 && c <= 0x303F && c != 0x3030 && c != 0x303D) || (c >= 0x3400 && c <= 0x4DBF) ||
                         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60);
    if (!inRange) return -1;
    const GUnicodeScript script = g_unichar_get_script(c);
    if (script != G_UNICODE_SCRIPT_HAN && script != G_UNICODE_SCRIPT_COMMON) return -1;
    switch (g_unichar_break_type(c)) {
        case G_UNICODE_BREAK_IDEOGRAPHIC:
            return 0;
        case G_UNICODE_BREAK_OPEN_PUNCTUATION:
            return 1;
        case G_UNICODE_BREAK_CLOSE_PUNCTUATION:
            return 2;
        case G_UNICODE_BREAK_CLOSE_PARANTHESIS:
            return 3;
        case G_UNICODE_BREAK_EXCLAMATION:
            return 4;
        case G_UNICODE_BREAK_NON_STARTER:
            return 5;
        default:
            return -1;
    }
}

void AppendUtf8(std::string& out, gunichar c) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

// Pango's answer for a line break between two plain characters, asked once per pair of
// their break classes.
bool BreaksBetween(PrimaryFont& primary, gunichar before, int beforeClass, gunichar after, int afterClass) {
    signed char& known = primary.breaks[beforeClass][afterClass];
    if (known < 0) {
        std::string pair;
        AppendUtf8(pair, before);
        AppendUtf8(pair, after);
        PangoLogAttr attrs[3];
        {
            TextLibraryScope scope;
            pango_get_log_attrs(pair.data(), static_cast<int>(pair.size()), -1, primary.han->analysis.language, attrs,
                                3);
        }
        known = attrs[1].is_line_break ? 1 : 0;
    }
    return known == 1;
}

// Characters of the plain ranges not seen before, shaped together by pango as it shapes
// the font's Han text. No shaping rule of the font looks at their glyphs, so each keeps
// its own glyph and advance in any neighbourhood; one that does not is not plain.
void LearnPlain(PrimaryFont& primary, const std::vector<gunichar>& chars) {
    PangoFont* font = primary.han->analysis.font;
    hb_font_t* hb = nullptr;
    {
        TextLibraryScope scope;
        hb = pango_font_get_hb_font(font);
    }
    std::vector<gunichar> shaped;
    std::vector<hb_codepoint_t> glyphs;
    std::string utf8;
    std::vector<int> offsets;
    for (const gunichar c : chars) {
        PrimaryFont::Plain& entry = primary.plain[c];
        entry.cls = static_cast<signed char>(PlainCjkBreakClass(c));
        entry.han = g_unichar_get_script(c) == G_UNICODE_SCRIPT_HAN;
        hb_codepoint_t glyph = 0;
        bool plain = entry.cls >= 0 && hb != nullptr;
        if (plain) {
            TextLibraryScope scope;
            plain = pango_font_has_char(font, c) && hb_font_get_nominal_glyph(hb, c, &glyph) &&
                    !hb_set_has(primary.contextual, glyph);
        }
        if (!plain) continue;
        shaped.push_back(c);
        glyphs.push_back(glyph);
        offsets.push_back(static_cast<int>(utf8.size()));
        AppendUtf8(utf8, c);
    }
    if (shaped.empty()) return;
    PangoGlyphString* out = nullptr;
    {
        TextLibraryScope scope;
        out = pango_glyph_string_new();
        pango_shape_with_flags(utf8.data(), static_cast<int>(utf8.size()), utf8.data(), static_cast<int>(utf8.size()),
                               &primary.han->analysis, out,
                               primary.roundPositions ? PANGO_SHAPE_ROUND_POSITIONS : PANGO_SHAPE_NONE);
    }
    const bool oneEach = out->num_glyphs == static_cast<int>(shaped.size());
    for (std::size_t i = 0; i < shaped.size(); ++i) {
        const PangoGlyphInfo* info = oneEach ? &out->glyphs[i] : nullptr;
        if (info != nullptr && out->log_clusters[i] == offsets[i] && info->glyph == glyphs[i] &&
            info->geometry.width > 0) {
            primary.plain[shaped[i]].width = info->geometry.width;
        }
    }
    TextLibraryScope scope;
    pango_glyph_string_free(out);
}

// The plain ranges, before anything is looked up: Han ideographs, CJK punctuation and
// full-width forms.
bool InPlainRanges(gunichar c) {
    return (c >= 0x3001 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xFF01 && c <= 0xFF60);
}

}  // namespace

// Pango breaks a wrapped line at the last break opportunity that keeps it within the
// width; when no opportunity does, at the last character that does (at least one
// character a line). A plain CJK text in one font is one item to pango, shaped once, whose
// characters' widths add up; so its lines are found from the characters' widths and the
// pairs' breaks, known after the first time each is seen.
bool CountPlainLines(const CControlUI::Style& style, const std::wstring& text, int width, int* lines) {
    if (width <= 0 || text.empty()) return false;
    for (const wchar_t c : text) {
        if (!InPlainRanges(static_cast<gunichar>(c))) return false;
    }
    PrimaryFont& primary = PrimaryFontOf(style);
    if (primary.han == nullptr) return false;
    std::vector<gunichar> unknown;
    for (const wchar_t c : text) {
        const gunichar u = static_cast<gunichar>(c);
        if (primary.plain.count(u) == 0 && std::find(unknown.begin(), unknown.end(), u) == unknown.end()) {
            unknown.push_back(u);
        }
    }
    if (!unknown.empty()) LearnPlain(primary, unknown);
    thread_local std::vector<const PrimaryFont::Plain*> chars;
    chars.resize(text.size());
    bool han = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        chars[i] = &primary.plain.at(static_cast<gunichar>(text[i]));
        if (chars[i]->width < 0) return false;
        han = han || chars[i]->han;
    }
    // A text of punctuation alone would be shaped as another script's.
    if (!han) return false;
    const long long room = static_cast<long long>(width) * PANGO_SCALE;
    const std::size_t n = text.size();
    int count = 0;
    std::size_t start = 0;
    while (start < n && count <= kCountedLines) {
        ++count;
        long long used = 0;
        std::size_t end = start;
        std::size_t lastBreak = start;  // none yet
        while (end < n && used + chars[end]->width <= room) {
            used += chars[end]->width;
            ++end;
            if (end < n && BreaksBetween(primary, static_cast<gunichar>(text[end - 1]), chars[end - 1]->cls,
                                         static_cast<gunichar>(text[end]), chars[end]->cls)) {
                lastBreak = end;
            }
        }
        if (end == n) break;  // the rest fits
        // At the last word break that fits, else at the last character that fits (one at
        // least).
        start = lastBreak > start ? lastBreak : std::max(end, start + 1);
    }
    *lines = std::min(count, kCountedLines + 1);
    return true;
}

int CountTextLinesByLayout(const CControlUI::Style& style, const std::wstring& text, int width) {
    if (text.empty()) return 0;
    // One line more than is counted, so that the last exact line is never the prefix's own.
    WrappedText laid = LayOutWrapped(style, text, width, kCountedLines + 1);
    {
        TextLibraryScope scope;
        g_object_unref(laid.layout);
    }
    if (laid.whole) return std::min(laid.lines, kCountedLines + 1);
    return std::min(std::max(laid.lines - 1, 1), kCountedLines + 1);
}

int CountTextLines(const CControlUI::Style& style, const std::wstring& text, int width) {
    if (text.empty()) return 0;
    if (SurelyOneLine(style, text, width)) return 1;
    int lines = 0;
    return CountPlainLines(style, text, width, &lines) ? lines : CountTextLinesByLayout(style, text, width);
}


// ---- line counts ahead ---------------------------------------------------------------

// One count: what it was asked for (a copy, so the control may change or go meanwhile)
// and where it stands. Guarded by mutex, a leaf lock.
struct LinesAhead {
    std::wstring text;
    CControlUI::Style font;  // the style's font and alignment: all that the count reads of it
    int width = 0;
    std::mutex mutex;
    std::condition_variable done;
    // Queued; being counted on the text-measuring thread; taken back by its asker, who
    // counts it; answered (by either).
    enum class State { kQueued, kCounting, kTaken, kAnswered } state = State::kQueued;
    int lines = 0;  // once answered; -1: not counted (the process is exiting)

    bool IsFor(const CControlUI::Style& style, const std::wstring& t, int w) const {
        return w == width && t == text && style.fontFamily == font.fontFamily && style.fontSize == font.fontSize &&
               style.bold == font.bold && style.align == font.align;
    }
};

namespace {

// The text-measuring thread: counts lines in the order asked, with a pango context of its
// own, and sleeps while there is nothing to count; nothing on it or on its askers ever
// spins. A count it has not started when it is asked for is taken back and made by the
// asker (so the asker never waits for this thread to wake); one it is making is waited
// for, asleep. It lives for the process, like the UI thread. At exit it stops counting
// before the text libraries free what they keep (their exit handlers, registered while the
// first text was laid out, run after its own); a count it no longer makes is made by
// whoever asks for it. Guarded by mutex_; a leaf lock, as is each count's, and never held
// together with one.
class Measurer {
public:
    static Measurer& Get() {
        static auto* measurer = new Measurer();  // lives for the process
        return *measurer;
    }
    void Ask(std::shared_ptr<LinesAhead> count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            Answer(*count, -1);
            return;
        }
        queue_.push_back(std::move(count));
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        wake_.notify_one();
    }

private:
    static void Close() {
        Measurer& m = Get();
        std::unique_lock<std::mutex> lock(m.mutex_);
        m.closing_ = true;
        m.wake_.notify_all();
        m.idle_.wait(lock, [&m] { return !m.counting_; });
    }

    static void Answer(LinesAhead& count, int lines) {
        {
            std::lock_guard<std::mutex> answer(count.mutex);
            // A count its asker took back is the asker's to answer.
            if (count.state == LinesAhead::State::kTaken || count.state == LinesAhead::State::kAnswered) return;
            count.lines = lines;
            count.state = LinesAhead::State::kAnswered;
        }
        count.done.notify_all();
    }

    void Run() {
        pthread_setname_np(pthread_self(), "text-measure");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (closing_) {
                for (const std::shared_ptr<LinesAhead>& count : queue_) Answer(*count, -1);
                queue_.clear();
                // Sleeps for good: the thread must not end (and tear down its pango context)
                // while the process is exiting.
                wake_.wait(lock, [] { return false; });
            }
            std::shared_ptr<LinesAhead> count = std::move(queue_.front());
            queue_.pop_front();
            counting_ = true;
            lock.unlock();
            bool mine = false;
            {
                std::lock_guard<std::mutex> take(count->mutex);
                // Nobody holds it any more (its control took another text or went), or its
                // asker took it back: not counted here.
                if (count->state == LinesAhead::State::kQueued && count.use_count() > 1) {
                    count->state = LinesAhead::State::kCounting;
                    mine = true;
                }
            }
            if (mine) Answer(*count, CountTextLinesByLayout(count->font, count->text, count->width));
            count.reset();
            lock.lock();
            counting_ = false;
            idle_.notify_all();
            if (!closeAtExit_) {
                closeAtExit_ = true;
                std::atexit(&Measurer::Close);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<LinesAhead>> queue_;
    bool started_ = false;
    bool counting_ = false;
    bool closing_ = false;
    bool closeAtExit_ = false;
};

}  // namespace

std::shared_ptr<LinesAhead> CountTextLinesAhead(const CControlUI::Style& style, const std::wstring& text, int width) {
    // A text known to take one line costs less than the asking would.
    if (text.empty() || SurelyOneLine(style, text, width)) return nullptr;
    auto count = std::make_shared<LinesAhead>();
    count->text = text;
    count->font.fontFamily = style.fontFamily;
    count->font.fontSize = style.fontSize;
    count->font.bold = style.bold;
    count->font.align = style.align;
    count->font.multiline = true;
    count->width = width;
    // A plain CJK text is counted here in less time than the asking would take.
    int lines = 0;
    if (CountPlainLines(style, text, width, &lines)) {
        count->lines = lines;
        count->state = LinesAhead::State::kAnswered;
        return count;
    }
    Measurer::Get().Ask(count);
    return count;
}

int CountTextLinesFrom(const std::shared_ptr<LinesAhead>& ahead, const CControlUI::Style& style,
                       const std::wstring& text, int width) {
    if (ahead && ahead->IsFor(style, text, width)) {
        std::unique_lock<std::mutex> lock(ahead->mutex);
        if (ahead->state == LinesAhead::State::kQueued) {
            // Not started yet: counted here instead, and kept as its answer.
            ahead->state = LinesAhead::State::kTaken;
            lock.unlock();
            const int lines = CountTextLines(style, text, width);
            lock.lock();
            ahead->lines = lines;
            ahead->state = LinesAhead::State::kAnswered;
            lock.unlock();
            ahead->done.notify_all();
            return lines;
        }
        ahead->done.wait(lock, [&] { return ahead->state == LinesAhead::State::kAnswered; });
        if (ahead->lines >= 0) return ahead->lines;
    }
    return CountTextLines(style, text, width);
}

}  // namespace DuiLib
