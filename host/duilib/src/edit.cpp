// Editing in the focused text input, as a Win32 edit control behaves: a caret and a
// selection, typed text replacing the selection, Backspace and Delete, the arrows, Home
// and End, select-all, and cut, copy and paste through the clipboard.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"
#include "hostsim/desktop.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace DuiLib {
namespace {

namespace dt = hostsim::desktop;

// The caret and the selection of an input, in range: [first, last) selected, caret at `at`.
struct Span {
    std::size_t at = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    bool Selected() const { return first < last; }
};

// Turns the stored signed indexes into usable ones on every read, so a caret left beyond a
// shortened text does no harm. With five characters, caret 2 and anchor 4 give [2, 4); caret -1
// and anchor 9 both become 5, which selects nothing.
Span SpanOf(const CControlUI::Style& s) {
    const std::size_t size = s.text.size();
    auto clamp = [size](int i) { return i < 0 ? size : std::min<std::size_t>(static_cast<std::size_t>(i), size); };
    Span span;
    span.at = clamp(s.caret);
    const std::size_t anchor = s.anchor < 0 ? span.at : clamp(s.anchor);
    span.first = std::min(anchor, span.at);
    span.last = std::max(anchor, span.at);
    return span;
}

// Stores both ends without a range check, since SpanOf clamps them when they are read. An anchor
// equal to the caret is stored as -1, the one form for "no selection".
void Place(CControlUI& input, std::size_t caret, std::size_t anchor) {
    CControlUI::Style& s = input.GetStyle();
    s.caret = static_cast<int>(caret);
    s.anchor = anchor == caret ? -1 : static_cast<int>(anchor);
    InvalidateWindow(input.GetManager());
}

// Replaces the selection (or inserts at the caret) and puts the caret after the new text.
void Replace(CControlUI& input, const std::wstring& with) {
    // The span must be taken before SetText, because a new text moves the caret to its end. In
    // "abcd" with [1, 3) selected, typing X gives "aXd" with the caret at 2.
    const Span span = SpanOf(input.GetStyle());
    std::wstring text = input.GetStyle().text;
    text.replace(span.first, span.last - span.first, with);
    input.SetText(text.c_str());
    const std::size_t caret = span.first + with.size();
    Place(input, caret, caret);
}

// Start and end of the text line (between newlines) holding index i.
std::size_t LineStart(const std::wstring& text, std::size_t i) {
    // The search starts at i - 1 so that a newline at i itself still ends the line holding i: in
    // "ab\ncd", 2 gives 0 and 3 gives 3. Index 0 is handled apart because 0 - 1 would wrap round
    // and search the whole text.
    const std::size_t nl = i == 0 ? std::wstring::npos : text.rfind(L'\n', i - 1);
    return nl == std::wstring::npos ? 0 : nl + 1;
}
std::size_t LineEnd(const std::wstring& text, std::size_t i) {
    const std::size_t nl = text.find(L'\n', i);
    return nl == std::wstring::npos ? text.size() : nl;
}

bool PutOnClipboard(const std::wstring& text) {
    if (!OpenClipboard(nullptr)) return false;
    // Drops every format of the previous owner, so that none of the old contents stays beside the
    // new text.
    EmptyClipboard();
    const std::string utf8 = ToUtf8(text);
    bool ok = true;
    if (HGLOBAL wide = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t))) {
        if (void* p = GlobalLock(wide)) {
            std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
            GlobalUnlock(wide);
        }
        // Once SetClipboardData succeeds the block belongs to the system and must not be freed
        // here; only a refused block is still ours.
        if (!SetClipboardData(CF_UNICODETEXT, wide)) {
            GlobalFree(wide);
            ok = false;
        }
    }
    if (HGLOBAL narrow = GlobalAlloc(GMEM_MOVEABLE, utf8.size() + 1)) {
        if (void* p = GlobalLock(narrow)) {
            std::memcpy(p, utf8.c_str(), utf8.size() + 1);
            GlobalUnlock(narrow);
        }
        if (!SetClipboardData(CF_TEXT, narrow)) {
            GlobalFree(narrow);
            ok = false;
        }
    }
    CloseClipboard();
    return ok;
}

// Takes the narrow form only when there is no wide one. On false *text is left untouched. The
// handles stay the clipboard's property, so they are unlocked but never freed.
bool ReadClipboard(std::wstring* text) {
    if (!OpenClipboard(nullptr)) return false;
    bool found = false;
    if (HANDLE wide = GetClipboardData(CF_UNICODETEXT)) {
        const SIZE_T size = GlobalSize(wide) / sizeof(wchar_t);
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(wide))) {
            // Stops at the first null or at the block's end, whichever comes first: a block may be
            // larger than its text, and may lack a terminator.
            text->assign(p, std::find(p, p + size, L'\0'));
            GlobalUnlock(wide);
            found = true;
        }
    } else if (HANDLE narrow = GetClipboardData(CF_TEXT)) {
        const SIZE_T size = GlobalSize(narrow);
        if (const auto* p = static_cast<const char*>(GlobalLock(narrow))) {
            *text = FromUtf8(std::string(p, strnlen(p, size)));
            GlobalUnlock(narrow);
            found = true;
        }
    }
    CloseClipboard();
    return found;
}

// Answers true even for characters that change nothing, so EditMessage reports each WM_CHAR as
// handled once an input has accepted the focus checks.
bool Typed(CControlUI& input, wchar_t ch) {
    const CControlUI::Style& s = input.GetStyle();
    const Span span = SpanOf(s);
    if (ch == L'\b') {
        if (span.Selected()) {
            Replace(input, L"");
        } else if (span.at > 0) {
            // Backspace without a selection selects the character before the caret and then
            // deletes it like any selection: "abc" with the caret at 2 selects [1, 2) and becomes
            // "ac" with the caret at 1.
            Place(input, span.at, span.at - 1);
            Replace(input, L"");
        }
        return true;
    }
    if (ch == L'\r' || ch == L'\n') {
        // Enter starts a line only in a multi-line rich edit; an edit leaves it to its window.
        if (s.multiline && dynamic_cast<CEditUI*>(&input) == nullptr) Replace(input, L"\n");
        return true;
    }
    // The cast matters where wchar_t is signed: a negative value would otherwise pass for a
    // control character.
    if (static_cast<std::uint32_t>(ch) < 0x20 || ch == 0x7F) return true;  // other control characters type nothing
    Replace(input, std::wstring(1, ch));
    return true;
}

// Movement keys only work out a target in `to` and share the Place at the end, which also drops
// the selection. Delete edits and returns early; an unknown key returns false and changes nothing.
bool Key(CControlUI& input, WPARAM key) {
    const std::wstring& text = input.GetStyle().text;
    const Span span = SpanOf(input.GetStyle());
    std::size_t to = span.at;
    switch (key) {
        case dt::VK_LEFT:
            // With a selection, Left and Right go to its near edge instead of stepping one
            // character from the caret.
            to = span.Selected() ? span.first : (span.at > 0 ? span.at - 1 : 0);
            break;
        case dt::VK_RIGHT:
            to = span.Selected() ? span.last : std::min(span.at + 1, text.size());
            break;
        case dt::VK_HOME:
            to = LineStart(text, span.at);
            break;
        case dt::VK_END:
            to = LineEnd(text, span.at);
            break;
        case dt::VK_UP:
        case dt::VK_DOWN: {
            const std::size_t start = LineStart(text, span.at);
            // The column counts characters from the last newline, so Up and Down move between
            // newline-separated lines, not wrapped rows. It is worked out afresh at each key
            // press, so passing through a short line loses the wider column.
            const std::size_t column = span.at - start;
            if (key == dt::VK_UP) {
                if (start == 0) {
                    to = 0;
                } else {
                    const std::size_t previous = LineStart(text, start - 1);
                    // start - 1 is the newline ending the previous line, the furthest the caret
                    // may go there. In "ab\ncdef" with the caret at 6, the column is 3 and the
                    // target is min(0 + 3, 2) = 2.
                    to = std::min(previous + column, start - 1);
                }
            } else {
                const std::size_t end = LineEnd(text, span.at);
                if (end == text.size()) {
                    to = text.size();
                } else {
                    to = std::min(end + 1 + column, LineEnd(text, end + 1));
                }
            }
            break;
        }
        case dt::VK_DELETE:
            if (!span.Selected()) {
                if (span.at >= text.size()) return true;
                // Selects the character after the caret so that the Replace below removes it; the
                // caret keeps its index.
                Place(input, span.at, span.at + 1);
            }
            Replace(input, L"");
            return true;
        default:
            return false;
    }
    Place(input, to, to);
    return true;
}

}  // namespace

bool TakesTyping(CControlUI* control) {
    return control != nullptr && !control->GetStyle().readOnly &&
           (dynamic_cast<CEditUI*>(control) != nullptr || dynamic_cast<CRichEditUI*>(control) != nullptr);
}

// A null control passes as shown because the loop never runs, so callers must rule out null first,
// as EditMessage does through TakesTyping.
bool IsShown(CControlUI* control) {
    for (CControlUI* c = control; c != nullptr; c = c->GetParent()) {
        if (!c->IsVisible()) return false;
    }
    return true;
}

void InvalidateWindow(const CPaintManagerUI* manager) {
    if (manager != nullptr && manager->GetPaintWindow() != nullptr) {
        ::InvalidateRect(manager->GetPaintWindow(), nullptr, FALSE);
    }
}

bool EditMessage(CPaintManagerUI& manager, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_CHAR && msg != WM_KEYDOWN && msg != dt::EM_SETSEL && msg != dt::WM_CUT && msg != dt::WM_COPY &&
        msg != dt::WM_PASTE) {
        return false;
    }
    CControlUI* focus = manager.GetFocus();
    if (!TakesTyping(focus) || !IsShown(focus)) return false;
    CControlUI& input = *focus;
    switch (msg) {
        case WM_CHAR:
            return Typed(input, static_cast<wchar_t>(wParam));
        case WM_KEYDOWN:
            return Key(input, wParam);
        case dt::EM_SETSEL: {
            const std::size_t size = input.GetStyle().text.size();
            // Narrowing to int first keeps -1 negative, and a negative index means the end of the
            // text. So 0 and -1 on five characters put the anchor at 0 and the caret at 5, which
            // selects everything.
            const auto start = static_cast<long long>(static_cast<int>(wParam));
            const auto end = static_cast<long long>(static_cast<int>(lParam));
            auto clamp = [size](long long i) {
                return i < 0 ? size : std::min<std::size_t>(static_cast<std::size_t>(i), size);
            };
            Place(input, clamp(end), clamp(start));
            return true;
        }
        case dt::WM_COPY:
        case dt::WM_CUT: {
            const Span span = SpanOf(input.GetStyle());
            if (!span.Selected()) return true;
            const bool copied = PutOnClipboard(input.GetStyle().text.substr(span.first, span.last - span.first));
            // The text is removed only after the copy is reported as made, so a clipboard that
            // cannot be opened does not cost the user the selection.
            if (copied && msg == dt::WM_CUT) Replace(input, L"");
            return true;
        }
        case dt::WM_PASTE: {
            std::wstring text;
            if (ReadClipboard(&text)) {
                // "a\r\nb" is pasted as "a\nb" into a multi-line input and as "ab" into a
                // single-line one.
                if (!input.GetStyle().multiline) text.erase(std::remove(text.begin(), text.end(), L'\n'), text.end());
                text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
                Replace(input, text);
            }
            return true;
        }
        default:
            return false;
    }
}

void PaintEdit(cairo_t* cr, const CControlUI& edit, const RECT& rc, bool focused) {
    const CControlUI::Style& s = edit.GetStyle();
    const RECT text{rc.left + s.textPadding.left, rc.top + s.textPadding.top, rc.right - s.textPadding.right,
                    rc.bottom - s.textPadding.bottom};
    const int w = text.right - text.left;
    const int h = text.bottom - text.top;
    if (w <= 0 || h <= 0 || (s.text.empty() && !focused)) return;
    // The whole text, wrapped at the width for a multi-line input, else on one line.
    PangoLayout* layout = CreateTextLayout(s, s.text, s.multiline ? w : -1);
    TextLibraryScope scope;
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    const Span span = SpanOf(s);
    const std::string laidOut = pango_layout_get_text(layout);
    auto byteAt = [&](std::size_t i) {
        // Pango indexes UTF-8 bytes, not characters: after two Han characters the index is 6. The
        // limit is needed because a single line may be laid out only in part, and a caret beyond
        // that part is then placed at its end.
        return static_cast<int>(std::min(ToUtf8(s.text.substr(0, i)).size(), laidOut.size()));
    };
    PangoRectangle caret{};
    pango_layout_index_to_pos(layout, byteAt(span.at), &caret);
    const double caretX = static_cast<double>(caret.x) / PANGO_SCALE;
    const double caretY = static_cast<double>(caret.y) / PANGO_SCALE;
    const double caretH = std::max(1.0, static_cast<double>(caret.height) / PANGO_SCALE);
    // Scrolled just far enough that the caret shows: a text taller (or, on one line, wider)
    // than the field keeps the caret's line in view instead of being cut.
    double top = text.top;
    if (lh <= h) {
        if (s.valign == VAlign::Center)
            top += (h - lh) / 2.0;
        else if (s.valign == VAlign::Bottom)
            top += h - lh;
    } else {
        // With a text 100 high, a field of 40 and a caret line from 60 to 80, the text moves up by
        // 40 and the caret sits on the bottom edge. The upper limit keeps the text's end from
        // rising above that edge.
        top -= std::clamp(caretY + caretH - h, 0.0, static_cast<double>(lh - h));
    }
    top = std::floor(top);
    double left = text.left;
    // The extra 1 is room for the caret's own column. A text 150 wide in a field of 100, caret at
    // its end, shifts by 51, which puts the caret at 99, the last visible column.
    if (lw + 1 > w) left -= std::floor(std::clamp(caretX + 1 - w, 0.0, static_cast<double>(lw + 1 - w)));
    cairo_save(cr);
    cairo_rectangle(cr, text.left, text.top, w, h);
    cairo_clip(cr);
    auto setTextColor = [&] {
        cairo_set_source_rgba(cr, ((s.textColor >> 16) & 0xFF) / 255.0, ((s.textColor >> 8) & 0xFF) / 255.0,
                              (s.textColor & 0xFF) / 255.0, ((s.textColor >> 24) & 0xFF) / 255.0);
    };
    // The band is painted before the text so that the glyphs lie over it. A selection can cross
    // several lines, so each line adds its own rectangles to one path, filled once after the loop.
    if (focused && span.Selected()) {
        const int first = byteAt(span.first);
        const int last = byteAt(span.last);
        cairo_set_source_rgba(cr, 0.2, 0.45, 0.9, 0.3);
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            int y0 = 0, y1 = 0;
            pango_layout_iter_get_line_yrange(iter, &y0, &y1);
            int* ranges = nullptr;
            int count = 0;
            // Returns pairs of left and right edges in pango units; a line mixing writing
            // directions can give more than one pair. The array is allocated for the caller, hence
            // the g_free.
            pango_layout_line_get_x_ranges(line, first, last, &ranges, &count);
            for (int i = 0; i < count; ++i) {
                const double x0 = left + static_cast<double>(ranges[2 * i]) / PANGO_SCALE;
                const double x1 = left + static_cast<double>(ranges[2 * i + 1]) / PANGO_SCALE;
                cairo_rectangle(cr, x0, top + static_cast<double>(y0) / PANGO_SCALE, x1 - x0,
                                static_cast<double>(y1 - y0) / PANGO_SCALE);
            }
            g_free(ranges);
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
        cairo_fill(cr);
    }
    setTextColor();
    cairo_move_to(cr, left, top);
    pango_cairo_show_layout(cr, layout);
    if (focused) {
        // Held to the last column inside the clip, where it would otherwise vanish when the text
        // fills the width. It uses the text colour set above.
        cairo_rectangle(cr, std::min(std::floor(left + caretX), static_cast<double>(text.right - 1)), top + caretY, 1,
                        caretH);
        cairo_fill(cr);
    }
    cairo_restore(cr);
    g_object_unref(layout);
}

}  // namespace DuiLib
