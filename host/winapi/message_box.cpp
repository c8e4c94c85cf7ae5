// user32's message box: a real stand-in window of class "#32770" on the calling thread,
// which runs the box's own message loop until the box is closed.
//
// Closing: WM_CLOSE (posted or sent), a left click on the box, Enter, Space or Escape
// typed into it, DestroyWindow, or hostsim::CloseAllMessageBoxes(). A box the host waived
// (hostsim::WaiveMessageBox) is answered without being shown. The box only has an
// OK button, so every way of closing it answers IDOK, as Win32 answers for an OK-only box.
//
// Locks: Boxes::mutex, then only the clock's lock (to stamp a record); BoxLoop::mutex,
// a leaf. Neither is held while a window procedure or a window function runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "hostsim/clock.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "internal.h"

namespace hostsim {
namespace {

// The message loop of a message box on a thread other than the UI thread.
class BoxLoop : public internal::Loop {
public:
    BoxLoop() : owner_(std::this_thread::get_id()) {}

    bool Post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !fn) {
            return false;
        }
        queue_.push_back(std::move(fn));
        wake_.notify_one();
        return true;
    }

    bool IsCurrent() const override { return owner_ == std::this_thread::get_id(); }

    // On the owning thread: runs posted functions until done() answers true.
    void RunUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done()) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }

    // No more posts; what is queued still runs (so no sender waits for ever).
    void CloseAndDrain() {
        std::deque<std::function<void()>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            left.swap(queue_);
        }
        for (auto& fn : left) {
            fn();
        }
    }

private:
    const std::thread::id owner_;
    std::mutex mutex_;  // guards queue_ and closed_
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
};

struct BoxState {
    HWND hwnd = nullptr;
    std::shared_ptr<internal::Loop> loop;
    std::atomic<bool> done{false};
    std::size_t record = 0;  // index into Boxes::records
    std::wstring text;
};

struct Boxes {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<MessageBoxRecord> records;
    std::map<HWND, std::shared_ptr<BoxState>> open;
    // By text, for WaiveMessageBox: boxes being made (not open yet), boxes to close as soon
    // as they are made, and boxes still to answer without a window.
    std::map<std::wstring, int> starting, closeOnOpen, waived;
};

// Takes one from a count of the map; false when there was none.
bool TakeOne(std::map<std::wstring, int>& counts, const std::wstring& text) {
    const auto it = counts.find(text);
    if (it == counts.end()) {
        return false;
    }
    if (--it->second == 0) {
        counts.erase(it);
    }
    return true;
}

Boxes& X() {
    static Boxes* boxes = new Boxes();  // lives for the process
    return *boxes;
}

constexpr wchar_t kBoxClass[] = L"#32770";
constexpr int kBoxWidth = 400;
constexpr int kBoxHeight = 160;

void Finish(HWND hwnd) {
    std::lock_guard<std::mutex> lock(X().mutex);
    auto it = X().open.find(hwnd);
    if (it != X().open.end()) {
        it->second->done.store(true);
    }
}

LRESULT BoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE:
        case WM_LBUTTONUP:
        case WM_DESTROY:
            Finish(hwnd);
            return 0;
        case WM_CHAR:
            if (wParam == L'\r' || wParam == L' ' || wParam == 0x1B) {
                Finish(hwnd);
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

void RegisterBoxClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW cls{};
        cls.lpfnWndProc = BoxProc;
        cls.lpszClassName = kBoxClass;
        RegisterClassW(&cls);
    });
}

}  // namespace

std::vector<MessageBoxRecord> MessageBoxes() {
    std::lock_guard<std::mutex> lock(X().mutex);
    return X().records;
}

int CloseAllMessageBoxes() {
    std::vector<std::shared_ptr<BoxState>> boxes;
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        for (auto& entry : X().open) {
            boxes.push_back(entry.second);
        }
    }
    for (auto& box : boxes) {
        PostMessageW(box->hwnd, WM_CLOSE, 0, 0);
    }
    // Returns once every box is gone, except a box this very thread runs.
    std::unique_lock<std::mutex> lock(X().mutex);
    for (auto& box : boxes) {
        if (box->loop->IsCurrent()) {
            continue;
        }
        X().changed.wait(lock, [&] { return X().open.count(box->hwnd) == 0; });
    }
    return static_cast<int>(boxes.size());
}

void WaiveMessageBox(const std::wstring& text) {
    HWND newest = nullptr;
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        // A box being made now is the likeliest one; then the newest open one.
        if (X().starting.count(text) != 0) {
            ++X().closeOnOpen[text];
            return;
        }
        std::size_t newestRecord = 0;
        for (const auto& [hwnd, box] : X().open) {
            if (box->text == text && !box->done.load() && (newest == nullptr || box->record > newestRecord)) {
                newest = hwnd;
                newestRecord = box->record;
            }
        }
        if (newest == nullptr) {
            ++X().waived[text];
            return;
        }
    }
    PostMessageW(newest, WM_CLOSE, 0, 0);
}

bool WaitForMessageBoxes(std::size_t count, std::uint64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(X().mutex);
    return X().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return X().records.size() >= count; });
}

}  // namespace hostsim

int MessageBoxW(HWND, LPCWSTR textIn, LPCWSTR captionIn, UINT) {
    using namespace hostsim;
    const std::wstring text = textIn ? textIn : L"", caption = captionIn ? captionIn : L"";
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        if (TakeOne(X().waived, text)) {
            X().records.push_back(MessageBoxRecord{Clock::Get().NowMs(), text, caption, nullptr, false});
            X().changed.notify_all();
            return IDOK;
        }
        ++X().starting[text];
    }
    RegisterBoxClass();
    const bool onUi = IsUiThread();
    std::shared_ptr<BoxLoop> boxLoop;
    std::shared_ptr<internal::Loop> loop;
    if (onUi) {
        loop = internal::UiLoop();  // a modal loop nested in the UI thread's
    } else {
        boxLoop = std::make_shared<BoxLoop>();
        loop = boxLoop;
    }
    const RECT work = desktop::WorkArea();
    const int x = work.left + std::max(0, (work.right - work.left - kBoxWidth) / 2);
    const int y = work.top + std::max(0, (work.bottom - work.top - kBoxHeight) / 2);
    HWND hwnd = nullptr;
    {
        internal::CreationLoopScope scope(loop);
        hwnd = CreateWindowExW(WS_EX_TOPMOST, kBoxClass, caption.c_str(), WS_POPUP, x, y, kBoxWidth, kBoxHeight,
                               nullptr, nullptr, nullptr, nullptr);
    }
    if (!hwnd) {
        std::lock_guard<std::mutex> lock(X().mutex);
        TakeOne(X().starting, text);
        TakeOne(X().closeOnOpen, text);  // the box it was for never came
        return 0;
    }
    internal::SetWindowBodyText(hwnd, text);
    auto state = std::make_shared<BoxState>();
    state->hwnd = hwnd;
    state->loop = loop;
    state->text = text;
    bool waived = false;
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        X().open.emplace(hwnd, state);  // from here on a close finds it
        TakeOne(X().starting, text);
        waived = TakeOne(X().closeOnOpen, text);
        if (waived) {
            state->done.store(true);  // answered already: never shown
        }
    }
    if (!waived) {
        SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    }
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        state->record = X().records.size();
        X().records.push_back(MessageBoxRecord{Clock::Get().NowMs(), text, caption, waived ? nullptr : hwnd, !waived});
        X().changed.notify_all();
    }
    auto done = [&] { return state->done.load(); };
    if (onUi) {
        internal::UiWorker().RunNestedUntil(done);
    } else {
        boxLoop->RunUntil(done);
    }
    DestroyWindow(hwnd);
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        X().records[state->record].open = false;
        X().open.erase(hwnd);
        X().changed.notify_all();
    }
    if (boxLoop) {
        boxLoop->CloseAndDrain();
    }
    return IDOK;
}
