// Internals of the stand-in toolkit shared by its translation units: the style every
// control carries, text conversion, the window registry, text layout and painting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostapi/duilib.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace DuiLib {

struct LinesAhead;

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom };

// What a control looks like and how the box layout treats it. Sizes are device pixels
// (layout attributes are scaled to the display when they are set).
struct CControlUI::Style {
    std::wstring name;
    std::wstring text;
    std::wstring bkImage;  // name of an image in the paint manager's registry
    bool visible = true;
    int fixedWidth = 0;        // 0: takes a share of the parent's free space
    int fixedHeight = 0;       // 0: takes a share of the parent's free space
    int maxWidth = 0;          // 0: no limit
    RECT pos{0, 0, 0, 0};      // client coordinates, from the last layout pass
    RECT padding{0, 0, 0, 0};  // outer margin inside the parent
    RECT inset{0, 0, 0, 0};    // containers: inner margin around the children
    RECT textPadding{0, 0, 0, 0};
    int childPadding = 0;       // containers: gap between visible children
    std::uint32_t bkColor = 0;  // ARGB; alpha 0 paints nothing
    std::uint32_t textColor = 0xFF000000;
    std::uint32_t borderColor = 0;
    int borderSize = 0;
    int borderRound = 0;  // corner radius
    int fontSize = 14;    // pixels
    int lineHeight = 19;  // pixels from one wrapped line to the next: 4/3 of the design font size
    bool bold = false;
    std::wstring fontFamily;  // empty: the toolkit's CJK-capable default
    HAlign align = HAlign::Left;
    VAlign valign = VAlign::Center;
    bool multiline = false;  // wraps at the control's width (rich edits always do)
    bool readOnly = true;    // typed text reaches only edits that are not read-only
    bool mouse = true;       // false: clicks pass through to what lies beneath (children still take them)
    // Text inputs: where typing goes and the other end of the selection, as indexes into
    // text; -1 is the end of the text (a new text puts the caret there), an anchor of -1
    // or equal to the caret selects nothing.
    int caret = -1;
    int anchor = -1;
    // Rich edits: a new text's line count is started on the text-measuring thread as soon
    // as the text is set in a window, and GetLineCount takes it when nothing changed since.
    bool countsLines = false;
    std::shared_ptr<LinesAhead> linesAhead;  // the last one started; shared with that thread
};

// Gives a control and everything below it their manager and parents.
void AdoptTree(CControlUI* control, CPaintManagerUI* manager, CControlUI* parent);

// Text conversion; malformed code points become U+FFFD.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// Window handle -> its paint manager. Guarded by a mutex; the managers themselves are
// used on the UI thread only.
void RegisterManager(HWND hwnd, CPaintManagerUI* manager);
void UnregisterManager(HWND hwnd, CPaintManagerUI* manager);
CPaintManagerUI* LookupManager(HWND hwnd);

// Held around every call into pango and fontconfig. Pango matches fonts on helper threads
// of its own and hands the results back through glib locks built on raw futexes, which the
// thread checker cannot see; while a scope lives, the checker ignores this thread's memory
// accesses, so it does not report those libraries' own hand-offs. Nothing in our code runs
// inside one. No effect outside thread-checked builds.
class TextLibraryScope {
public:
    TextLibraryScope();
    ~TextLibraryScope();
    TextLibraryScope(const TextLibraryScope&) = delete;
    TextLibraryScope& operator=(const TextLibraryScope&) = delete;
};

// The default font family, which has CJK glyphs.
const char* DefaultFontFamily();

// A pango layout of the control's text at the width its text may take (device pixels,
// text padding already taken off; <= 0 lays out without wrapping). A single line never
// shows more than its first kSingleLineChars characters, so only those are laid out.
// The caller unrefs it.
PangoLayout* CreateTextLayout(const CControlUI::Style& style, const std::wstring& text, int width);
constexpr std::size_t kSingleLineChars = 4096;

// Wrapped text laid out only as far as it is needed: the first `wanted` lines (or the
// whole text when it has fewer). Pango's cost grows with the text, and faster than
// linearly for one long word, so a text is laid out a prefix at a time, growing until it
// yields more than `wanted` lines. Every line but the prefix's last is a line of the whole
// text (breaking is greedy, so text after the cut can change only the line it falls in).
struct WrappedText {
    PangoLayout* layout = nullptr;  // the caller unrefs it; null for an empty text
    std::string utf8;               // the text laid out, which byte offsets in the layout index
    int lines = 0;                  // lines of the layout
    bool whole = true;              // the layout holds the whole text
};
WrappedText LayOutWrapped(const CControlUI::Style& style, const std::wstring& text, int width, int wanted);

// The lines a wrapped text takes at that width: exact up to kCountedLines; a longer text
// answers kCountedLines + 1. 0 for an empty text.
constexpr int kCountedLines = 100;
int CountTextLines(const CControlUI::Style& style, const std::wstring& text, int width);
// The same, always by laying the text out (CountTextLines answers 1 without a layout for
// a text that cannot fill a line); for the tests that hold the two to agree.
int CountTextLinesByLayout(const CControlUI::Style& style, const std::wstring& text, int width);

// The same for a plain CJK text (Han ideographs, CJK punctuation and full-width forms, all
// in the style's font, whose shaping rules leave their glyphs alone), from the characters'
// widths and pango's breaks between them, without a layout; false, with *lines untouched,
// for any other text. Exact: the tests hold it to CountTextLinesByLayout.
bool CountPlainLines(const CControlUI::Style& style, const std::wstring& text, int width, int* lines);

// The width a rich edit's text wraps at: its laid-out width, else its fixed or largest
// width, less its text padding; <= 0 when it has none.
int LineCountWidth(const CControlUI::Style& style);
// CountTextLines of a copy of the text and font, on the text-measuring thread (a thread of
// the toolkit's own, started with the first; it only lays text out); null, with nothing
// started, for a text known to take one line without a layout. Any thread.
std::shared_ptr<LinesAhead> CountTextLinesAhead(const CControlUI::Style& style, const std::wstring& text, int width);
// The count started ahead when it was started for this text, font and width: taken back
// and made here when that thread has not started it, else waited for (asleep). Otherwise
// counted here and now. Either way exactly CountTextLines(style, text, width).
int CountTextLinesFrom(const std::shared_ptr<LinesAhead>& ahead, const CControlUI::Style& style,
                       const std::wstring& text, int width);
// Edits and rich edits that are not read-only take typing.
bool TakesTyping(CControlUI* control);
// Visible itself and inside visible containers.
bool IsShown(CControlUI* control);
// The focused text input's editing: WM_CHAR, WM_KEYDOWN (arrows, Home, End, Delete),
// EM_SETSEL, WM_CUT, WM_COPY and WM_PASTE (the clipboard's CF_UNICODETEXT, else CF_TEXT
// as UTF-8). False when the message is not one of these or no shown input has the focus.
bool EditMessage(CPaintManagerUI& manager, UINT msg, WPARAM wParam, LPARAM lParam);
// A text input in rc: its whole text (never cut with "…": what is typed stays reachable),
// scrolled so that the caret shows, and, while it has the focus, the selection's band and
// the caret.
void PaintEdit(cairo_t* cr, const CControlUI& edit, const RECT& rc, bool focused);
// The window that shows the manager's tree may need painting again.
void InvalidateWindow(const CPaintManagerUI* manager);

// Paints a window's control tree; the context's origin is the window's top-left corner.
void PaintTree(cairo_t* cr, const CPaintManagerUI& manager, int width, int height);
// How many scaled copies of an image the painter keeps (tests).
std::size_t ScaledPictureCopies(const CPaintManagerUI::ImageInfo& image);
// Pictures painted from kept scaled copies (true, the default) or filtered every time.
void SetScaledPicturesKept(bool kept);

// Layout-file support.
int ScaleDesign(int value);
// Resolves a skin file against the resource path, lexically normalised.
std::wstring ResolveSkinPath(const std::wstring& skinFile);
// Builds the tree of a layout file. The root is never null: a file that cannot be read or
// parsed gives an empty vertical layout and a reason in *error. *width and *height get
// the window size the file asks for, or 0.
CControlUI* LoadLayout(const std::wstring& path, int* width, int* height, std::string* error);

}  // namespace DuiLib
