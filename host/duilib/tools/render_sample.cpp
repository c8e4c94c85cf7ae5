// duilib-render-sample OUT.png [LAYOUT.xml]
// Creates a toolkit window from a sample notification-card layout (CJK texts, an icon
// and a picture), places it at the bottom right of the work area, and renders the
// desktop to OUT.png. A visual check of layout, fonts and images.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "winapi_control.h"
#include "hostapi/duilib.h"
#include "hostapi/gdiplus.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"

namespace {

std::wstring Widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A small picture drawn with cairo, decoded the way the plug-in decodes its images.
HBITMAP MakeBitmap(int w, int h, double r, double g, double b, bool disc) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    if (disc) {
        cairo_arc(cr, w / 2.0, h / 2.0, std::min(w, h) / 2.0, 0, 2 * M_PI);
        cairo_fill(cr);
    } else {
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, 0, h);
        cairo_line_to(cr, w / 2.0, h / 3.0);
        cairo_line_to(cr, w, h);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(surface, AppendPng, &png);
    cairo_surface_destroy(surface);

    return hostsim::BitmapFromImageBytes(png.data(), png.size());
}

class SampleWnd : public DuiLib::WindowImplBase {
public:
    explicit SampleWnd(std::wstring layout) : layout_(std::move(layout)) {}
    DuiLib::CPaintManagerUI& Manager() { return m_pm; }

protected:
    LPCTSTR GetWindowClassName() const override { return L"DuiLibRenderSample"; }
    DuiLib::CDuiString GetSkinFile() override { return layout_; }
    void InitWindow() override {
        if (HBITMAP icon = MakeBitmap(36, 36, 0.16, 0.62, 0.33, true)) m_pm.AddImage(L"appIcon", icon, 36, 36, false);
        if (HBITMAP pic = MakeBitmap(128, 128, 0.35, 0.55, 0.85, false))
            m_pm.AddImage(L"picture", pic, 128, 128, false);
    }

private:
    std::wstring layout_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [LAYOUT.xml]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    // A layout named on the command line is relative to the working folder.
    const std::wstring layout =
        Widen(argc > 2 ? std::filesystem::absolute(argv[2]).lexically_normal().string() : DUILIB_SAMPLE_LAYOUT);

    hostsim::StartUiThread();
    SampleWnd wnd(layout);
    HWND hwnd = nullptr;
    hostsim::RunOnUi([&] {
        hwnd = wnd.Create(nullptr, L"sample", WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, 0, 0, 360, 120);
        if (hwnd == nullptr) return;
        const RECT work = hostsim::desktop::WorkArea();
        const RECT rc = wnd.GetRect();
        MoveWindow(hwnd, work.right - (rc.right - rc.left) - 16, work.bottom - (rc.bottom - rc.top) - 16,
                   rc.right - rc.left, rc.bottom - rc.top, TRUE);
        wnd.ShowWindow(true, false);
    });
    if (hwnd == nullptr) {
        std::fprintf(stderr, "cannot create the sample window\n");
        hostsim::StopUiThread();
        return 1;
    }
    const bool written = hostsim::desktop::RenderToPng(out);
    hostsim::RunOnUi([&] { DestroyWindow(hwnd); });
    hostsim::StopUiThread();
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}
