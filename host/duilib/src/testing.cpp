// Observation and input helpers for tests and the host program.
#include "duilib_control.h"

#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "internal.h"

namespace duilib_testing {
namespace {

using DuiLib::CContainerUI;
using DuiLib::CControlUI;
using DuiLib::CPaintManagerUI;

// Walks from the control up to the root, so one hidden ancestor is enough to make the answer
// false. A null control skips the loop and gives true, so callers rule out null first.
bool Shown(const CControlUI* control) {
    for (const CControlUI* c = control; c != nullptr; c = c->GetParent()) {
        if (!c->IsVisible()) return false;
    }
    return true;
}

ControlInfo Describe(const CControlUI& control, POINT origin) {
    ControlInfo info;
    info.name = control.GetName().str();
    info.className = control.GetClass();
    info.text = control.GetText().str();
    info.visible = control.IsVisible();
    // Differs from visible, the control's own flag, when a parent is hidden.
    info.shown = Shown(&control);
    const RECT pos = control.GetPos();
    // Moves the rectangle by the window's top-left corner: with origin (100, 50), a control at
    // (10, 20, 60, 40) is reported as (110, 70, 160, 90).
    info.rect = RECT{pos.left + origin.x, pos.top + origin.y, pos.right + origin.x, pos.bottom + origin.y};
    return info;
}

// Depth first, a parent ahead of its children. An unnamed container is left out of the list, but
// its children are still visited.
void Collect(const CControlUI& control, POINT origin, std::vector<ControlInfo>* out) {
    if (!control.GetName().IsEmpty()) out->push_back(Describe(control, origin));
    if (const auto* container = dynamic_cast<const CContainerUI*>(&control)) {
        for (int i = 0; i < container->GetCount(); ++i) Collect(*container->GetItemAt(i), origin, out);
    }
}

POINT WindowOrigin(HWND hwnd) {
    RECT rc{0, 0, 0, 0};
    GetWindowRect(hwnd, &rc);
    return POINT{rc.left, rc.top};
}

// The client-coordinate centre of a shown control, on the UI thread.
std::optional<POINT> ControlCentre(HWND hwnd, const std::wstring& name) {
    std::optional<POINT> centre;
    WithPaintManager(hwnd, [&](CPaintManagerUI& pm) {
        CControlUI* control = pm.FindControl(name.c_str());
        if (control == nullptr || !Shown(control)) return;
        const RECT pos = control->GetPos();
        // An empty rectangle has no point inside it to click.
        if (pos.right <= pos.left || pos.bottom <= pos.top) return;
        centre = POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
    });
    return centre;
}

}  // namespace

// The lookup runs on the calling thread and the pointer does not keep the manager alive; off the
// UI thread, use WithPaintManager.
CPaintManagerUI* PaintManagerOf(HWND hwnd) { return DuiLib::LookupManager(hwnd); }

// False means the window has no manager and fn was not run. The captures by reference need RunOnUi
// to return only after the lambda has finished.
bool WithPaintManager(HWND hwnd, const std::function<void(CPaintManagerUI&)>& fn) {
    bool found = false;
    hostsim::RunOnUi([&] {
        // Looked up on the UI thread, where windows die, so it cannot go away meanwhile.
        if (CPaintManagerUI* pm = DuiLib::LookupManager(hwnd)) {
            found = true;
            fn(*pm);
        }
    });
    return found;
}

std::vector<ControlInfo> NamedControls(HWND hwnd) {
    std::vector<ControlInfo> out;
    WithPaintManager(hwnd, [&](CPaintManagerUI& pm) {
        if (pm.GetRoot() != nullptr) Collect(*pm.GetRoot(), WindowOrigin(hwnd), &out);
    });
    return out;
}

// Unlike ClickControl, also finds hidden or empty controls; their state is in the returned info.
std::optional<ControlInfo> FindNamedControl(HWND hwnd, const std::wstring& name) {
    std::optional<ControlInfo> out;
    WithPaintManager(hwnd, [&](CPaintManagerUI& pm) {
        if (CControlUI* control = pm.FindControl(name.c_str())) out = Describe(*control, WindowOrigin(hwnd));
    });
    return out;
}

// True means that the click was sent, not that the control reacted to it.
bool ClickControl(HWND hwnd, const std::wstring& name) {
    const std::optional<POINT> centre = ControlCentre(hwnd, name);
    if (!centre) return false;
    hostsim::desktop::LeftClick(hwnd, centre->x, centre->y);
    return true;
}

bool TypeIntoControl(HWND hwnd, const std::wstring& name, const std::wstring& text) {
    // The text is sent to the window, not to a named control, so the click has to come first to
    // choose the control.
    if (!ClickControl(hwnd, name)) return false;
    hostsim::desktop::TypeText(hwnd, text);
    return true;
}

std::optional<ImageState> RegisteredImage(HWND hwnd, const std::wstring& name) {
    std::optional<ImageState> out;
    WithPaintManager(hwnd, [&](CPaintManagerUI& pm) {
        if (const CPaintManagerUI::ImageInfo* image = pm.GetImage(name.c_str())) {
            out = ImageState{image->width, image->height, image->bitmap};
        }
    });
    return out;
}

void SetScaledPicturesKept(bool kept) { DuiLib::SetScaledPicturesKept(kept); }

int ScaledPictureCopies(HWND hwnd, const std::wstring& name) {
    // Stays -1 when the window or the image is not found, which keeps that apart from an image
    // with 0 copies.
    int copies = -1;
    WithPaintManager(hwnd, [&](CPaintManagerUI& pm) {
        if (const CPaintManagerUI::ImageInfo* image = pm.GetImage(name.c_str())) {
            copies = static_cast<int>(DuiLib::ScaledPictureCopies(*image));
        }
    });
    return copies;
}

// Skips the shortcuts of CountTextLines, so its result can be compared with LineCountWithoutLayout
// at the same width.
int LineCountByLayout(const DuiLib::CControlUI& control) {
    const CControlUI::Style& style = control.GetStyle();
    return DuiLib::CountTextLinesByLayout(style, style.text, DuiLib::LineCountWidth(style));
}

int LineCountWithoutLayout(const DuiLib::CControlUI& control) {
    const CControlUI::Style& style = control.GetStyle();
    int lines = -1;
    // -1 means the plain counter declined, as it does for a text with a Latin letter. An empty
    // text also gives -1 here, but 0 by layout.
    return DuiLib::CountPlainLines(style, style.text, DuiLib::LineCountWidth(style), &lines) ? lines : -1;
}

std::wstring ResolveSkinFile(const std::wstring& skinFile) { return DuiLib::ResolveSkinPath(skinFile); }

}  // namespace duilib_testing
