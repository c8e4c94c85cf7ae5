/*
 * Drives toolkit windows on a simulated UI thread and records what they see. SetUp switches to the
 * manual clock before starting the thread; Open builds windows there, and their handlers write
 * into the fixture's shared Record. TearDown destroys the windows, waits for queued work and only
 * then frees the objects. MakeBitmap stands apart: it paints one colour, encodes it as PNG and
 * decodes that into a bitmap handle.
 */
#include "duilib_fixture.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "winapi_control.h"
#include "hostapi/gdiplus.h"
#include "hostsim/clock.h"
#include "hostsim/ui_thread.h"

namespace duilib_test {

TestWnd::~TestWnd() {
    if (deletedFlag != nullptr) deletedFlag->store(true);
}

void TestWnd::InitWindow() {
    ++record_->initCount;
    record_->initSawHwnd = GetHWND() != nullptr && m_pm.GetPaintWindow() == GetHWND();
    record_->initSawControls = m_pm.GetRoot() != nullptr && m_pm.GetRoot()->GetClass() != nullptr;
}

LRESULT TestWnd::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DESTROY) record_->sawDestroy = true;
    ++depth_;
    // A notification sent while the base class handles a message is recorded with depth 1 or more,
    // nested messages counting further; one sent outside any message gets 0.
    const LRESULT result = WindowImplBase::HandleMessage(msg, wParam, lParam);
    --depth_;
    if (msg == WM_LBUTTONUP) record_->notesAtLButtonUpReturn.push_back(record_->notes.size());
    return result;
}

void TestWnd::OnFinalMessage(HWND hwnd) {
    WindowImplBase::OnFinalMessage(hwnd);
    record_->finalHwnd = hwnd;
    record_->hwndClearedAtFinal = GetHWND() == nullptr;
    record_->destroyedAtFinal = record_->sawDestroy;
    if (deleteOnFinal) {
        // The object is still inside its own member function, so its deletion is queued rather
        // than done here.
        TestWnd* self = this;
        DuiLib::UIMainQueue::getInstance().dispatch([self] { delete self; });
    }
}

LRESULT TestWnd::OnMouseHover(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    ++record_->hovers;
    return WindowImplBase::OnMouseHover(msg, wParam, lParam, handled);
}

LRESULT TestWnd::OnMouseLeave(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    ++record_->leaves;
    return WindowImplBase::OnMouseLeave(msg, wParam, lParam, handled);
}

void TestWnd::Notify(DuiLib::TNotifyUI& msg) {
    record_->notes.push_back(
        Record::Note{msg.sType.str(), msg.pSender != nullptr ? msg.pSender->GetName().str() : L"", depth_});
}

void DuiLibTest::SetUp() {
    hostsim::Clock::Get().SetManual(true);
    hostsim::StartUiThread();
    DuiLib::CResourceManager::GetInstance()->SetResourcePath(L"" DUILIB_TEST_LAYOUTS);
}

void DuiLibTest::TearDown() {
    hostsim::RunOnUi([&] {
        for (HWND h : opened_) {
            if (IsWindow(h)) DestroyWindow(h);
        }
    });
    // Deletions queued by OnFinalMessage run here, before the remaining objects are freed and the
    // thread stops.
    hostsim::WaitUiIdle();
    hostsim::RunOnUi([&] {
        for (TestWnd* w : windows_) delete w;
    });
    windows_.clear();
    wnd_ = nullptr;
    hostsim::StopUiThread();
}

HWND DuiLibTest::Open(const std::wstring& skin, int x, int y, const std::wstring& className) {
    wnd_ = new TestWnd(skin, className, record_);
    windows_.push_back(wnd_);
    HWND hwnd = nullptr;
    hostsim::RunOnUi([&] { hwnd = wnd_->Create(nullptr, L"test", WS_POPUP, WS_EX_TOPMOST, x, y, 50, 50); });
    if (hwnd != nullptr) opened_.push_back(hwnd);
    return hwnd;
}

void DuiLibTest::OnUi(const std::function<void()>& fn) { hostsim::RunOnUi(fn); }

void DuiLibTest::MakeSelfDeleting(std::atomic<bool>* deleted) {
    hostsim::RunOnUi([&] {
        wnd_->deleteOnFinal = true;
        wnd_->deletedFlag = deleted;
    });
    // Keeps TearDown from deleting the object a second time. Its handle stays in opened_, so a
    // window still open is destroyed there and then deletes itself.
    windows_.erase(std::remove(windows_.begin(), windows_.end(), wnd_), windows_.end());
}

namespace {
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

HBITMAP MakeBitmap(int w, int h, std::uint32_t rgb) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    // Splits 0xRRGGBB into channels from 0 to 1: 0x00C000 gives 0, 192/255 (about 0.75) and 0.
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(surface, AppendPng, &png);
    cairo_surface_destroy(surface);

    return hostsim::BitmapFromImageBytes(png.data(), png.size());
}

}  // namespace duilib_test
