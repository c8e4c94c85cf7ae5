// A window class for the tests that records every message its windows get.
#pragma once

#include <algorithm>
#include <atomic>
#include <iterator>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hostapi/win32.h"
#include "hostsim/clock.h"
#include "hostsim/ui_thread.h"

namespace winapi_test {

struct Message {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool onUi;
    std::uint64_t atMs;
};

class MessageLog {
public:
    // Never destroyed: the UI thread may still deliver messages while the process exits.
    static MessageLog& Get() {
        static MessageLog* log = new MessageLog();
        return *log;
    }
    void Add(const Message& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(m);
        cv_.notify_all();
    }
    std::vector<Message> Of(HWND hwnd, UINT msg) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(out),
                     [&](const Message& m) { return m.hwnd == hwnd && m.msg == msg; });
        return out;
    }
    std::vector<UINT> Sequence(HWND hwnd) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<UINT> out;
        for (const auto& m : messages_) {
            if (m.hwnd == hwnd) {
                out.push_back(m.msg);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
};

// Optional per-message hook, run after the message is logged (UI-thread tests only).
using Hook = LRESULT (*)(HWND, UINT, WPARAM, LPARAM, bool* handled);
inline std::atomic<Hook>& CurrentHook() {
    static std::atomic<Hook> hook{nullptr};
    return hook;
}

inline LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    MessageLog::Get().Add(Message{hwnd, msg, wParam, lParam, hostsim::IsUiThread(), hostsim::Clock::Get().NowMs()});
    if (Hook hook = CurrentHook()) {
        bool handled = false;
        LRESULT r = hook(hwnd, msg, wParam, lParam, &handled);
        if (handled) {
            return r;
        }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

constexpr wchar_t kClass[] = L"WinapiTestWindow";

inline void RegisterTestClass() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = RecordingProc;
    cls.lpszClassName = kClass;
    RegisterClassW(&cls);
}

// Creates a test window on the UI thread, as the toolkit creates its windows.
inline HWND CreateOnUi(const wchar_t* name = L"test", DWORD exStyle = 0, int x = 10, int y = 20, int w = 300,
                       int h = 200) {
    RegisterTestClass();
    HWND hwnd = nullptr;
    hostsim::RunOnUi([&] {
        hwnd = CreateWindowExW(exStyle, kClass, name, WS_POPUP, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    });
    return hwnd;
}

}  // namespace winapi_test
