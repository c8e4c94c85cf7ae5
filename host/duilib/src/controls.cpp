// Controls: properties, layout attributes, the box layouts and hit testing.
#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "internal.h"

namespace DuiLib {
namespace {

// Parses layout attributes into each control's Style and turns those styles into rectangles.
// Setters store a value, and those that affect size or place call Invalidate(), which reaches the
// manager's UpdateLayout. SetPos then passes rectangles from a container down to its children, and
// hit testing reads the rectangles stored there. Text controls differ from the base mainly in the
// Style defaults their constructors set, and the rich edit adds a line count that depends on its
// laid-out width.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

std::wstring Trim(const std::wstring& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::iswspace(static_cast<wint_t>(s[b]))) ++b;
    while (e > b && std::iswspace(static_cast<wint_t>(s[e - 1]))) --e;
    // For text that is all spaces b has reached e, so this gives an empty string, which the
    // parsers refuse.
    return s.substr(b, e - b);
}

// A whole decimal integer; false for anything else.
bool ParseInt(const std::wstring& text, int* out) {
    const std::wstring t = Trim(text);
    if (t.empty()) return false;
    wchar_t* end = nullptr;
    const long v = std::wcstol(t.c_str(), &end, 10);
    // Trailing characters are refused, so "12px" fails at the p. An overflowing number comes back
    // from wcstol as the limit of long, which the range test refuses too, and what passes fits an
    // int.
    if (end == t.c_str() || *end != L'\0' || v < -1000000 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

// "#AARRGGBB", "#RRGGBB" (opaque) or the same after "0x".
bool ParseColor(const std::wstring& text, std::uint32_t* out) {
    std::wstring t = Trim(text);
    if (!t.empty() && t[0] == L'#') {
        t = t.substr(1);
    } else if (t.size() > 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X')) {
        // The size test above keeps a bare "0x" out of this branch, so it is refused as having no
        // known prefix.
        t = t.substr(2);
    } else {
        return false;
    }
    if (t.size() != 6 && t.size() != 8) return false;
    std::uint32_t v = 0;
    for (wchar_t c : t) {
        int d;
        if (c >= L'0' && c <= L'9')
            d = c - L'0';
        else if (c >= L'a' && c <= L'f')
            d = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            d = c - L'A' + 10;
        else
            return false;
        // Each digit moves the earlier ones up four bits, and eight digits exactly fill the 32
        // bits. "#FF8000" gives 0x00FF8000 here and becomes 0xFFFF8000 once the opaque alpha is
        // added below.
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    if (t.size() == 6) v |= 0xFF000000u;
    *out = v;
    return true;
}

bool ParseBool(const std::wstring& text, bool* out) {
    const std::wstring t = Lower(Trim(text));
    if (t == L"true" || t == L"1" || t == L"yes") {
        *out = true;
        return true;
    }
    if (t == L"false" || t == L"0" || t == L"no") {
        *out = false;
        return true;
    }
    return false;
}

// "n" (all four sides) or "left,top,right,bottom".
bool ParseRect(const std::wstring& text, RECT* out) {
    std::vector<int> parts;
    std::size_t start = 0;
    // The test is <= so that an empty last piece is still looked at: after "1,2,3," start equals
    // the size, and ParseInt refuses the empty piece. Without a trailing comma start ends at size
    // + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos) comma = text.size();
        int v;
        if (!ParseInt(text.substr(start, comma - start), &v)) return false;
        // The sides are scaled here, so callers store the rectangle as it is and must not scale it
        // again.
        parts.push_back(ScaleDesign(v));
        start = comma + 1;
    }
    if (parts.size() == 1) {
        *out = RECT{parts[0], parts[0], parts[0], parts[0]};
    } else if (parts.size() == 4) {
        *out = RECT{parts[0], parts[1], parts[2], parts[3]};
    } else {
        return false;
    }
    return true;
}

bool Contains(const RECT& rc, POINT pt) {
    // Right and bottom are outside, so a point on the edge shared by two neighbours belongs to
    // just one of them, and a rectangle of no width or height contains nothing.
    return pt.x >= rc.left && pt.x < rc.right && pt.y >= rc.top && pt.y < rc.bottom;
}

}  // namespace

// ---- CControlUI -------------------------------------------------------------------------

CControlUI::CControlUI() : style_(std::make_unique<Style>()) {
    style_->fontSize = ScaleDesign(14);
    style_->lineHeight = ScaleDesign(19);
}

CControlUI::~CControlUI() {
    // The manager must not be left with a focus pointer to a destroyed control.
    if (manager_ != nullptr && manager_->GetFocus() == this) manager_->SetFocus(nullptr);
}

LPCTSTR CControlUI::GetClass() const { return L"Control"; }
CDuiString CControlUI::GetName() const { return style_->name; }
void CControlUI::SetName(LPCTSTR name) { style_->name = name ? name : L""; }
CDuiString CControlUI::GetText() const { return style_->text; }
void CControlUI::SetText(LPCTSTR text) {
    style_->text = text ? text : L"";
    style_->caret = -1;
    style_->anchor = -1;
    // A count started for the old text must not be handed to GetLineCount together with the new
    // one.
    style_->linesAhead.reset();
    // A rich edit in a window is about to be asked for its line count (a pop-up sizes
    // itself by it): it is counted meanwhile on the text-measuring thread.
    if (style_->countsLines && manager_ != nullptr && !style_->text.empty()) {
        style_->linesAhead = CountTextLinesAhead(*style_, style_->text, LineCountWidth(*style_));
    }
    InvalidateWindow(manager_);
}
bool CControlUI::IsVisible() const { return style_->visible; }

void CControlUI::SetVisible(bool visible) {
    // An unchanged flag returns early and asks for no new layout.
    if (style_->visible == visible) return;
    style_->visible = visible;
    if (!visible && manager_ != nullptr && manager_->GetFocus() == this) manager_->SetFocus(nullptr);
    Invalidate();
}

int CControlUI::GetFixedWidth() const { return style_->fixedWidth; }
void CControlUI::SetFixedWidth(int cx) {
    // Negative sizes become 0, which the layouts read as "no fixed size": the control then takes
    // the room that is available.
    style_->fixedWidth = std::max(0, cx);
    Invalidate();
}
int CControlUI::GetFixedHeight() const { return style_->fixedHeight; }
void CControlUI::SetFixedHeight(int cy) {
    style_->fixedHeight = std::max(0, cy);
    Invalidate();
}
int CControlUI::GetMaxWidth() const { return style_->maxWidth; }
void CControlUI::SetMaxWidth(int cx) {
    style_->maxWidth = std::max(0, cx);
    Invalidate();
}
LPCTSTR CControlUI::GetBkImage() const { return style_->bkImage.c_str(); }
void CControlUI::SetBkImage(LPCTSTR imageName) {
    style_->bkImage = imageName ? imageName : L"";
    InvalidateWindow(manager_);
}

// Names match in any letter case. A value that does not parse leaves the earlier setting untouched
// and reports nothing. Attributes take effect in the order of the calls, which matters where one
// sets a value that another also sets.
void CControlUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (name == nullptr || value == nullptr) return;
    const std::wstring key = Lower(name);
    const std::wstring val = value;
    Style& s = *style_;
    int n = 0;
    bool b = false;
    std::uint32_t c = 0;
    RECT r{};
    if (key == L"name") {
        SetName(value);
    } else if (key == L"text") {
        SetText(value);
    } else if (key == L"width") {
        // Attribute lengths are design units and are scaled here, whereas SetFixedWidth itself
        // takes a length that is already scaled.
        if (ParseInt(val, &n)) SetFixedWidth(ScaleDesign(n));
    } else if (key == L"height") {
        if (ParseInt(val, &n)) SetFixedHeight(ScaleDesign(n));
    } else if (key == L"maxwidth") {
        if (ParseInt(val, &n)) SetMaxWidth(ScaleDesign(n));
    } else if (key == L"visible") {
        if (ParseBool(val, &b)) SetVisible(b);
    } else if (key == L"bkimage") {
        SetBkImage(value);
    } else if (key == L"bkcolor") {
        if (ParseColor(val, &c)) s.bkColor = c;
    } else if (key == L"textcolor") {
        if (ParseColor(val, &c)) s.textColor = c;
    } else if (key == L"bordercolor") {
        if (ParseColor(val, &c)) s.borderColor = c;
    } else if (key == L"bordersize") {
        if (ParseInt(val, &n) && n >= 0) s.borderSize = ScaleDesign(n);
    } else if (key == L"borderround") {
        if (ParseInt(val, &n) && n >= 0) s.borderRound = ScaleDesign(n);
    } else if (key == L"fontsize") {
        if (ParseInt(val, &n) && n > 0) {
            s.fontSize = ScaleDesign(n);
            // The line height follows the font size: 14 gives 18.67, rounded to 19, the same pair
            // the constructor starts with. A "lineheight" attribute must therefore come after
            // "fontsize", or it is overwritten here.
            s.lineHeight = ScaleDesign(static_cast<int>(std::lround(n * 4.0 / 3.0)));
        }
    } else if (key == L"lineheight") {
        if (ParseInt(val, &n) && n > 0) s.lineHeight = ScaleDesign(n);
    } else if (key == L"bold") {
        if (ParseBool(val, &b)) s.bold = b;
    } else if (key == L"fontfamily") {
        s.fontFamily = val;
    } else if (key == L"padding") {
        if (ParseRect(val, &r)) {
            // Padding is the margin outside this control and is read by the parent's layout;
            // inset, below, is the space a container keeps inside its own edge.
            s.padding = r;
            Invalidate();
        }
    } else if (key == L"inset") {
        if (ParseRect(val, &r)) {
            s.inset = r;
            Invalidate();
        }
    } else if (key == L"textpadding") {
        if (ParseRect(val, &r)) s.textPadding = r;
    } else if (key == L"childpadding") {
        if (ParseInt(val, &n) && n >= 0) {
            s.childPadding = ScaleDesign(n);
            Invalidate();
        }
    } else if (key == L"align") {
        const std::wstring a = Lower(Trim(val));
        if (a == L"left")
            s.align = HAlign::Left;
        else if (a == L"center")
            s.align = HAlign::Center;
        else if (a == L"right")
            s.align = HAlign::Right;
    } else if (key == L"valign") {
        const std::wstring a = Lower(Trim(val));
        if (a == L"top")
            s.valign = VAlign::Top;
        else if (a == L"center" || a == L"vcenter")
            s.valign = VAlign::Center;
        else if (a == L"bottom")
            s.valign = VAlign::Bottom;
    } else if (key == L"multiline") {
        if (ParseBool(val, &b)) s.multiline = b;
    } else if (key == L"readonly") {
        if (ParseBool(val, &b)) s.readOnly = b;
    } else if (key == L"mouse") {
        if (ParseBool(val, &b)) s.mouse = b;
    }
    // Anything else is not an attribute of this toolkit and is ignored.
}

RECT CControlUI::GetPos() const { return style_->pos; }
void CControlUI::SetPos(RECT rc) { style_->pos = rc; }

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
    manager_ = manager;
    parent_ = parent;
}

CControlUI* CControlUI::FindControl(LPCTSTR name) {
    if (name == nullptr || *name == L'\0') return nullptr;
    // Unlike attribute names, control names are compared with case. An empty name was refused
    // above, so unnamed controls are not found by it.
    return style_->name == name ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(POINT pt) {
    // With mouse off the control reports no hit, so a container goes on to the siblings behind it
    // and then to itself.
    return style_->visible && style_->mouse && Contains(style_->pos, pt) ? this : nullptr;
}

void CControlUI::Invalidate() {
    if (manager_ != nullptr) manager_->UpdateLayout();
}

// ---- containers -------------------------------------------------------------------------

CContainerUI::CContainerUI() = default;
CContainerUI::~CContainerUI() {
    // Children first, while their parent pointer is still good.
    items_.clear();
}

LPCTSTR CContainerUI::GetClass() const { return L"Container"; }

bool CContainerUI::Add(CControlUI* control) {
    if (control == nullptr || control == this) return false;
    // The container owns the control from here on and deletes it, so the same pointer must not be
    // added twice or freed by the caller. After a false return nothing was taken over.
    items_.emplace_back(control);
    AdoptTree(control, manager_, this);
    Invalidate();
    return true;
}

int CContainerUI::GetCount() const { return static_cast<int>(items_.size()); }

CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return items_[static_cast<std::size_t>(index)].get();
}

CControlUI* CContainerUI::FindControl(LPCTSTR name) {
    // The container's own name is tried first, then its children depth first, so of several
    // controls with the same name the first in tree order is found.
    if (CControlUI* self = CControlUI::FindControl(name)) return self;
    for (auto& item : items_) {
        if (CControlUI* found = item->FindControl(name)) return found;
    }
    return nullptr;
}

CControlUI* CContainerUI::FindControlAt(POINT pt) {
    // This ends the search for the whole subtree: a child of a hidden container, or the part of a
    // child that sticks out of its container, is not hit.
    if (!style_->visible || !Contains(style_->pos, pt)) return nullptr;
    // Later children paint over earlier ones, so they are hit first.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (CControlUI* found = (*it)->FindControlAt(pt)) return found;
    }
    // Turning mouse off on a container affects only the container itself; its children were
    // already tried above.
    return style_->mouse ? this : nullptr;
}

// A plain container stacks its children in its inner rectangle, each at the top left
// with its fixed size (or the whole inner size).
void CContainerUI::SetPos(RECT rc) {
    // The base version stores the rectangle that FindControlAt tests against, so it has to run as
    // well as the placing of the children.
    CControlUI::SetPos(rc);
    const RECT& in = style_->inset;
    const RECT inner{rc.left + in.left, rc.top + in.top, rc.right - in.right, rc.bottom - in.bottom};
    for (auto& item : items_) {
        const Style& cs = item->GetStyle();
        const int l = inner.left + cs.padding.left;
        const int t = inner.top + cs.padding.top;
        // With rc from 0 to 200, an inset of 10 and a padding of 5 on each side, l is 15 and a
        // child without a fixed width gets 190 - 5 - 15 = 170.
        int w = cs.fixedWidth > 0 ? cs.fixedWidth : inner.right - cs.padding.right - l;
        if (cs.maxWidth > 0) w = std::min(w, cs.maxWidth);
        const int h = cs.fixedHeight > 0 ? cs.fixedHeight : inner.bottom - cs.padding.bottom - t;
        // Negative room, as in a window smaller than its margins, becomes a size of 0 rather than
        // an inverted rectangle.
        item->SetPos(RECT{l, t, l + std::max(0, w), t + std::max(0, h)});
    }
}

namespace {

// One axis of the box layout. "Main" is the stacking direction. Invisible children get
// the cross size they would have and no main size, so a hidden text still knows the
// width it would wrap at.
template <bool Vertical>
void LayOut(std::vector<std::unique_ptr<CControlUI>>& items, const CControlUI::Style& parent, RECT rc) {
    const RECT& in = parent.inset;
    const RECT inner{rc.left + in.left, rc.top + in.top, rc.right - in.right, rc.bottom - in.bottom};
    auto mainFixed = [](const CControlUI::Style& s) { return Vertical ? s.fixedHeight : s.fixedWidth; };
    auto mainMargin = [](const CControlUI::Style& s) {
        return Vertical ? s.padding.top + s.padding.bottom : s.padding.left + s.padding.right;
    };
    const int mainSize = Vertical ? inner.bottom - inner.top : inner.right - inner.left;

    // The first pass adds up what the visible children need and counts those without a fixed main
    // size. Only then is the free space known that the second pass hands out while placing them.
    int used = 0;
    int flexible = 0;
    int visibleCount = 0;
    for (auto& item : items) {
        const auto& s = item->GetStyle();
        if (!s.visible) continue;
        ++visibleCount;
        used += mainMargin(s) + mainFixed(s);
        if (mainFixed(s) == 0) ++flexible;
    }
    if (visibleCount > 1) used += parent.childPadding * (visibleCount - 1);
    // When the fixed sizes already exceed the room, flexible children get 0 and the fixed ones run
    // past the inner edge; they are not shrunk.
    const int freeSpace = std::max(0, mainSize - used);
    const int share = flexible > 0 ? freeSpace / flexible : 0;
    // The pixels left over by the division go one each to the first flexible children: 100 shared
    // by three gives 34, 33 and 33, so no gap remains at the end.
    int extra = flexible > 0 ? freeSpace % flexible : 0;

    int cursor = Vertical ? inner.top : inner.left;
    bool first = true;
    for (auto& item : items) {
        const auto& s = item->GetStyle();
        // Cross axis: fixed size or the whole inner size, less the margins.
        int crossStart, crossSize;
        if (Vertical) {
            crossStart = inner.left + s.padding.left;
            crossSize = s.fixedWidth > 0 ? s.fixedWidth : inner.right - s.padding.right - crossStart;
            if (s.maxWidth > 0) crossSize = std::min(crossSize, s.maxWidth);
        } else {
            crossStart = inner.top + s.padding.top;
            crossSize = s.fixedHeight > 0 ? s.fixedHeight : inner.bottom - s.padding.bottom - crossStart;
        }
        crossSize = std::max(0, crossSize);
        int mainLen = 0;
        int mainStart = cursor + (Vertical ? s.padding.top : s.padding.left);
        if (s.visible) {
            // The gap goes before each visible child but the first, which matches the visibleCount
            // - 1 gaps counted in the first pass.
            if (!first) mainStart += parent.childPadding;
            mainLen = mainFixed(s);
            if (mainLen == 0) {
                mainLen = share + (extra > 0 ? 1 : 0);
                if (extra > 0) --extra;
            }
            // The cap comes after the sharing, so width cut off here is not given to the other
            // children; those that follow just move left.
            if (!Vertical && s.maxWidth > 0) mainLen = std::min(mainLen, s.maxWidth);
            first = false;
        } else if (!Vertical) {
            // In a row the main size is the width, so a hidden child keeps its fixed width for
            // wrapping its text.
            mainLen = s.fixedWidth;
        }
        const RECT pos = Vertical ? RECT{crossStart, mainStart, crossStart + crossSize, mainStart + mainLen}
                                  : RECT{mainStart, crossStart, mainStart + mainLen, crossStart + crossSize};
        item->SetPos(pos);
        if (s.visible) {
            // Only visible children move the cursor; a hidden one is placed at the current spot
            // and takes no room from the next.
            cursor = mainStart + mainLen + (Vertical ? s.padding.bottom : s.padding.right);
        }
    }
}

}  // namespace

LPCTSTR CVerticalLayoutUI::GetClass() const { return L"VerticalLayout"; }
void CVerticalLayoutUI::SetPos(RECT rc) {
    CControlUI::SetPos(rc);
    LayOut<true>(items_, *style_, rc);
}

LPCTSTR CHorizontalLayoutUI::GetClass() const { return L"HorizontalLayout"; }
void CHorizontalLayoutUI::SetPos(RECT rc) {
    CControlUI::SetPos(rc);
    LayOut<false>(items_, *style_, rc);
}

// ---- text controls ----------------------------------------------------------------------

CLabelUI::CLabelUI() = default;
LPCTSTR CLabelUI::GetClass() const { return L"Label"; }

CButtonUI::CButtonUI() { style_->align = HAlign::Center; }
LPCTSTR CButtonUI::GetClass() const { return L"Button"; }

LPCTSTR COptionUI::GetClass() const { return L"Option"; }

CRichEditUI::CRichEditUI() {
    style_->multiline = true;
    style_->valign = VAlign::Top;
    // This flag makes SetText start a count ahead of time once the control has a manager.
    style_->countsLines = true;
}
LPCTSTR CRichEditUI::GetClass() const { return L"RichEdit"; }

int LineCountWidth(const CControlUI::Style& s) {
    // The laid-out width wins. Before the first layout the fixed width stands in, capped by the
    // maximum, or the maximum alone if nothing is fixed: with a maximum of 300 and text padding of
    // 10 on both sides the result is 280. If none is set the result is 0 or less.
    int width = s.pos.right - s.pos.left;
    if (width <= 0) {
        width = s.fixedWidth;
        if (s.maxWidth > 0 && (width == 0 || width > s.maxWidth)) width = s.maxWidth;
    }
    // At least 1 is kept, so a width used up by the text padding is not mistaken for an unknown
    // one.
    if (width > 0) width = std::max(1, width - s.textPadding.left - s.textPadding.right);
    return width;
}

int CRichEditUI::GetLineCount() const {
    const Style& s = *style_;
    // SetText starts no count for empty text either, so this case is answered here without
    // measuring.
    if (s.text.empty()) return 0;
    // A rich edit always wraps, whatever its layout says; the wrapping is all that the
    // count takes of the style besides the font.
    return CountTextLinesFrom(s.linesAhead, s, s.text, LineCountWidth(s));
}

CEditUI::CEditUI() {
    style_->readOnly = false;
    style_->bkColor = 0xFFFFFFFF;
    style_->borderColor = 0xFFC8C8C8;
    style_->borderSize = ScaleDesign(1);
    const int inner = ScaleDesign(6);
    // The text keeps clear of the border at the left and right only; top and bottom get no
    // padding.
    style_->textPadding = RECT{inner, 0, inner, 0};
}
LPCTSTR CEditUI::GetClass() const { return L"Edit"; }

}  // namespace DuiLib
