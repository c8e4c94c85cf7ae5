// Observation and input for tests and the host program: a window's paint manager, its
// named controls, its images, and clicks and typing aimed at a named control. Every
// function may be called from any thread except the UI thread itself where noted; the
// work runs on the UI thread (hostsim::RunOnUi).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/duilib.h"

namespace duilib_testing {

// The paint manager of a toolkit window, or null. Use the pointer on the UI thread only
// (WithPaintManager does that for you). Any thread.
DuiLib::CPaintManagerUI* PaintManagerOf(HWND hwnd);
// Runs fn with the window's paint manager on the UI thread and waits; false when hwnd is
// not a live toolkit window. Any thread (inline on the UI thread).
bool WithPaintManager(HWND hwnd, const std::function<void(DuiLib::CPaintManagerUI&)>& fn);

struct ControlInfo {
    std::wstring name;
    std::wstring className;  // the layout element name: "Button", "RichEdit", ...
    std::wstring text;
    bool visible = false;   // the control's own visibility flag (IsVisible)
    bool shown = false;     // visible and inside visible containers
    RECT rect{0, 0, 0, 0};  // screen coordinates
};
// Every control that has a name, in tree order; empty for an unknown window. Any thread.
std::vector<ControlInfo> NamedControls(HWND hwnd);
// One named control, or nothing. Any thread.
std::optional<ControlInfo> FindNamedControl(HWND hwnd, const std::wstring& name);

// A left click (button down and up) at the centre of the named control, through the
// desktop's input. False when the control is missing or not shown. Not on the UI thread.
bool ClickControl(HWND hwnd, const std::wstring& name);
// Clicks the named control to focus it, then types the text into it. False when the
// control is missing or not shown. Not on the UI thread.
bool TypeIntoControl(HWND hwnd, const std::wstring& name, const std::wstring& text);

struct ImageState {
    int width = 0;  // as registered with AddImage
    int height = 0;
    HBITMAP bitmap = nullptr;
};
// The image registered under that name in the window's paint manager, or nothing.
// Any thread.
std::optional<ImageState> RegisteredImage(HWND hwnd, const std::wstring& name);
// Whether pictures are painted from the scaled copies the painter keeps (the default) or
// filtered again at every paint, as tests compare them; and how many copies of a
// registered image are kept (-1: no such image). Any thread.
void SetScaledPicturesKept(bool kept);
int ScaledPictureCopies(HWND hwnd, const std::wstring& name);

// The lines the control's text takes when laid out at its line-count width, always by
// pango's layout (GetLineCount answers a text that cannot fill a line without one), so
// tests can hold the two to agree. UI thread.
int LineCountByLayout(const DuiLib::CControlUI& control);

// The lines a plain CJK text takes at the control's line-count width as counted without a
// layout, or -1 when its text does not take that way. UI thread.
int LineCountWithoutLayout(const DuiLib::CControlUI& control);

// The file a skin name resolves to against the current resource path.
std::wstring ResolveSkinFile(const std::wstring& skinFile);

// Every layout the toolkit could not load so far ("cannot load layout PATH: no such
// file"), oldest first; each is also printed on standard error. Any thread.
std::vector<std::string> LayoutErrors();

}  // namespace duilib_testing
