// Shared test pieces: a recording toolkit window, a fixture that runs the UI thread on
// the manual clock, and a bitmap maker that goes through the same decoding path as the
// plug-in's images.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/duilib.h"

namespace duilib_test {

// Everything the window saw, written on the UI thread and read by the test after the
// UI thread has gone idle (RunOnUi / WaitUiIdle order the accesses).
struct Record {
    int initCount = 0;
    bool initSawHwnd = false;      // GetHWND() and GetPaintWindow() were set in InitWindow
    bool initSawControls = false;  // the layout was built when InitWindow ran
    struct Note {
        std::wstring type;
        std::wstring sender;
        int depth;  // HandleMessage nesting when Notify ran
    };
    std::vector<Note> notes;
    std::vector<std::size_t> notesAtLButtonUpReturn;  // notes.size() when each WM_LBUTTONUP returned
    int hovers = 0;
    int leaves = 0;
    bool sawDestroy = false;
    HWND finalHwnd = nullptr;
    bool hwndClearedAtFinal = false;
    bool destroyedAtFinal = false;  // WM_DESTROY came before OnFinalMessage
};

class TestWnd : public DuiLib::WindowImplBase {
public:
    TestWnd(std::wstring skin, std::wstring className, std::shared_ptr<Record> record)
        : skin_(std::move(skin)), className_(std::move(className)), record_(std::move(record)) {}
    ~TestWnd() override;

    DuiLib::CPaintManagerUI& Manager() { return m_pm; }
    // When set, OnFinalMessage queues the object's deletion, as a pop-up does.
    bool deleteOnFinal = false;
    std::atomic<bool>* deletedFlag = nullptr;

protected:
    LPCTSTR GetWindowClassName() const override { return className_.c_str(); }
    DuiLib::CDuiString GetSkinFile() override { return skin_; }
    void InitWindow() override;
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hwnd) override;
    LRESULT OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
    LRESULT OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    std::wstring skin_;
    std::wstring className_;
    std::shared_ptr<Record> record_;
    int depth_ = 0;
};

// Runs the UI thread on the manual clock; resources resolve from the test layouts.
class DuiLibTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a window from a test layout on the UI thread at (x, y); null on failure.
    HWND Open(const std::wstring& skin, int x = 100, int y = 200, const std::wstring& className = L"DuiLibTestWnd");
    // Runs fn on the UI thread with the window's object.
    void OnUi(const std::function<void()>& fn);
    // The last window opened deletes itself after its window is gone, as a pop-up does;
    // the fixture stops owning it. deleted becomes true in its destructor.
    void MakeSelfDeleting(std::atomic<bool>* deleted);

    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    TestWnd* wnd_ = nullptr;         // the last one opened
    std::vector<TestWnd*> windows_;  // Owned; deleted in TearDown unless they delete themselves.
    std::vector<HWND> opened_;
};

// A rendered desktop read back from its PNG; screen coordinates.
class Rendered {
public:
    explicit Rendered(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Rendered() { cairo_surface_destroy(surface_); }
    Rendered(const Rendered&) = delete;
    Rendered& operator=(const Rendered&) = delete;
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    // 0xRRGGBB of an opaque pixel.
    std::uint32_t At(int x, int y) const {
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
    }
    static bool Dark(std::uint32_t p) {
        return ((p >> 16) & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100;
    }
    int DarkPixelsIn(RECT rc) const {
        int dark = 0;
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) dark += Dark(At(x, y)) ? 1 : 0;
        }
        return dark;
    }

private:
    cairo_surface_t* surface_;
};

// A w x h picture of one opaque colour (0xRRGGBB), as a GDI bitmap handle.
HBITMAP MakeBitmap(int w, int h, std::uint32_t rgb);

}  // namespace duilib_test
