// Windows' Win32 face and the desktop model behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "test_window.h"

namespace {

using hostsim::Clock;
using winapi_test::CreateOnUi;
using winapi_test::MessageLog;
namespace desktop = hostsim::desktop;

// Exercises the Win32 window calls and compares three views of the result: the return values, the
// messages logged by the test window procedure, and the state or events of the desktop model.
// Windows are made on the UI thread, while many calls come from the test thread on purpose, to
// check that the work and its messages still reach the UI thread. Posted messages need WaitUiIdle
// before the log is read. The message hook is global, so a test that installs one clears it again.
// Several tests compare the whole window list, so they need a desktop without leftover windows.
// The handle made here stands for a window that does not exist.
HWND Foreign() { return reinterpret_cast<HWND>(0xDEADBEE0); }

TEST(Windows, CreationSendsNcCreateThenCreateOnTheCallingThreadWithTheCreateStruct) {
    winapi_test::RegisterTestClass();
    // These are static so that the hook, a lambda without captures, can use them.
    static const CREATESTRUCTW* seen = nullptr;
    static int param = 42;
    static bool sawParam = false;
    static bool sawName = false;
    // The hook only looks: it leaves the handled flag alone, so its 0 is not taken as the answer
    // to WM_NCCREATE, where 0 would refuse the window.
    winapi_test::CurrentHook() = [](HWND, UINT msg, WPARAM, LPARAM lParam, bool*) -> LRESULT {
        if (msg == WM_NCCREATE) {
            seen = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            sawParam = seen->lpCreateParams == &param;
            // The caller passes CW_USEDEFAULT, yet the struct must already carry the resolved size
            // of 400 by 300 when WM_NCCREATE arrives.
            sawName = std::wstring(seen->lpszName) == L"NotificationDesktopDlg" && seen->style == LONG(WS_POPUP) &&
                      seen->dwExStyle == WS_EX_TOOLWINDOW && seen->cx == 400 && seen->cy == 300;
        }
        return 0;
    };
    HWND hwnd = nullptr;
    hostsim::RunOnUi([&] {
        hwnd =
            CreateWindowExW(WS_EX_TOOLWINDOW, winapi_test::kClass, L"NotificationDesktopDlg", WS_POPUP, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, &param);
    });
    winapi_test::CurrentHook() = nullptr;
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(sawParam);
    EXPECT_TRUE(sawName);
    // The whole sequence is compared, so creation must not log a WM_SIZE, WM_MOVE or WM_SHOWWINDOW
    // as well.
    EXPECT_EQ(MessageLog::Get().Sequence(hwnd), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    for (const auto& m : MessageLog::Get().Of(hwnd, WM_CREATE)) {
        EXPECT_TRUE(m.onUi);
    }
    RECT r{};
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 400);
    EXPECT_EQ(r.bottom, 300);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    auto info = desktop::Info(hwnd);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->className, winapi_test::kClass);
    EXPECT_EQ(info->text, L"NotificationDesktopDlg");
    // The lambda is called on the spot to fetch the UI thread's id, which must be the owner
    // recorded in the model.
    EXPECT_EQ(info->threadId, [] {
        DWORD id = 0;
        hostsim::RunOnUi([&] { id = GetCurrentThreadId(); });
        return id;
    }());
}

TEST(Windows, CreationFailsForAnUnknownClassOrARefusedNcCreate) {
    EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(CreateWindowExW(0, nullptr, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
    winapi_test::RegisterTestClass();
    // Marking WM_NCCREATE as handled makes the hook's 0 the real answer, which refuses the window.
    winapi_test::CurrentHook() = [](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
        *handled = msg == WM_NCCREATE || msg == WM_CREATE;
        return msg == WM_NCCREATE ? 0 : 0;
    };
    HWND refused = CreateOnUi();
    // Here WM_NCCREATE is not marked handled, so creation gets past it; the -1 counts for
    // WM_CREATE and makes creation fail at that later stage.
    winapi_test::CurrentHook() = [](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
        *handled = msg == WM_CREATE;
        return -1;
    };
    HWND failed = CreateOnUi();
    winapi_test::CurrentHook() = nullptr;
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(failed, nullptr);
    // Neither failure may leave a half-made window in the model.
    EXPECT_TRUE(desktop::Windows().empty());
}

TEST(Windows, VisibilityBeforeCreationAfterShowHideAndDestroy) {
    HWND hwnd = CreateOnUi();
    ASSERT_NE(hwnd, nullptr);
    struct Step {
        const char* what;
        std::function<void()> act;
        HWND asked;
        BOOL visible;
    };
    // The steps run in order on one window, each starting from the state the previous one left.
    // The first two do nothing and ask about handles that have no window.
    const Step steps[] = {
        {"null handle", [] {}, nullptr, FALSE},
        {"foreign handle", [] {}, Foreign(), FALSE},
        {"created, not shown", [] {}, hwnd, FALSE},
        {"shown", [&] { ShowWindow(hwnd, SW_SHOWNOACTIVATE); }, hwnd, TRUE},
        {"hidden", [&] { ShowWindow(hwnd, SW_HIDE); }, hwnd, FALSE},
        {"shown by SetWindowPos",
         [&] { SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW); },
         hwnd, TRUE},
        {"destroyed", [&] { DestroyWindow(hwnd); }, hwnd, FALSE},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The action runs on the UI thread, while visibility is asked from the test thread after
        // it has finished.
        hostsim::RunOnUi(step.act);
        EXPECT_EQ(IsWindowVisible(step.asked), step.visible);
    }
}

TEST(Windows, DestroySendsDestroyThenNcDestroyAndLeavesAStaleHandle) {
    HWND hwnd = CreateOnUi();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(DestroyWindow(hwnd));  // from the test thread: done on the window's thread
    const auto sequence = MessageLog::Get().Sequence(hwnd);
    // Four is the least possible: WM_NCCREATE, WM_CREATE, WM_DESTROY and WM_NCDESTROY. The last
    // two are checked from the end, so messages in between would not matter.
    ASSERT_GE(sequence.size(), 4u);
    EXPECT_EQ(sequence[sequence.size() - 2], WM_DESTROY);
    EXPECT_EQ(sequence.back(), WM_NCDESTROY);
    for (const auto& m : MessageLog::Get().Of(hwnd, WM_NCDESTROY)) {
        EXPECT_TRUE(m.onUi);
    }

    RECT r{};
    // Starts with a character in it so that the check below proves GetWindowTextW wrote an empty
    // string, and did not just return 0.
    wchar_t text[8] = L"x";
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
    EXPECT_FALSE(SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
    EXPECT_FALSE(GetWindowRect(hwnd, &r));
    EXPECT_FALSE(GetClientRect(Foreign(), &r));
    EXPECT_FALSE(MoveWindow(hwnd, 0, 0, 1, 1, TRUE));
    EXPECT_FALSE(UpdateWindow(hwnd));
    EXPECT_FALSE(SetWindowTextW(hwnd, L"a"));
    EXPECT_EQ(GetWindowTextW(hwnd, text, 8), 0);
    EXPECT_EQ(text[0], L'\0');
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 5), 0);
    EXPECT_FALSE(desktop::Info(hwnd).has_value());
}

TEST(Windows, DefWindowProcClosesAWindowOnWmClose) {
    HWND hwnd = CreateOnUi();
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    // The close is only queued by the post, so the UI thread must work it off before the handle is
    // checked.
    hostsim::WaitUiIdle();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST(Windows, SendFromAnotherThreadRunsOnTheUiThreadAndPostRunsLater) {
    HWND hwnd = CreateOnUi();
    winapi_test::CurrentHook() = [](HWND, UINT msg, WPARAM w, LPARAM, bool* handled) -> LRESULT {
        *handled = msg == WM_USER;
        return static_cast<LRESULT>(w * 2);
    };
    // The answer 21 * 2 = 42 is computed in the window procedure on the UI thread and must travel
    // back to the sending thread.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 21, 0), 42);
    bool postedBeforeReturn = true;
    // While this task runs the UI thread is busy, so a posted message cannot be handled yet. The
    // log is read inside the task; a post that acted like a send would already show there.
    hostsim::RunOnUi([&] {
        PostMessageW(hwnd, WM_USER + 1, 0, 0);
        postedBeforeReturn = !MessageLog::Get().Of(hwnd, WM_USER + 1).empty();
    });
    hostsim::WaitUiIdle();
    winapi_test::CurrentHook() = nullptr;
    EXPECT_FALSE(postedBeforeReturn);
    auto sent = MessageLog::Get().Of(hwnd, WM_USER);
    auto posted = MessageLog::Get().Of(hwnd, WM_USER + 1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(sent[0].onUi);
    EXPECT_TRUE(posted[0].onUi);
}

TEST(Windows, TopmostBandStaysAboveOrdinaryWindows) {
    HWND a = CreateOnUi(L"a");
    HWND b = CreateOnUi(L"b");
    HWND c = CreateOnUi(L"c");
    // Builds a picture of the z-order from the bottom up, with a star after each topmost window:
    // "bca*" means a is on top and topmost, b is lowest.
    auto order = [] {
        std::wstring names;
        for (const auto& w : desktop::Windows()) {
            names += w.text + (w.topmost ? L"*" : L"");
        }
        return names;
    };
    EXPECT_EQ(order(), L"abc");
    struct Step {
        const char* what;
        HWND hwnd;
        HWND after;
        const wchar_t* expected;
    };
    // Each step starts from the order the previous one left. For example, from "ba*c*" making a
    // topmost again lifts it over c, giving "bc*a*". In the last step the window passed as the
    // position is the one to end up above, so a goes directly under c: "abc" becomes "bac".
    const Step steps[] = {
        {"a topmost", a, HWND_TOPMOST, L"bca*"},
        {"b to the top of the ordinary band", b, HWND_TOP, L"cba*"},
        {"c topmost above a", c, HWND_TOPMOST, L"ba*c*"},
        {"a topmost again: top of the band", a, HWND_TOPMOST, L"bc*a*"},
        {"c no longer topmost: top of the ordinary band", c, HWND_NOTOPMOST, L"bca*"},
        {"b not topmost already: no change", b, HWND_NOTOPMOST, L"bca*"},
        {"a to the bottom: loses topmost", a, HWND_BOTTOM, L"abc"},
        {"a below c", a, c, L"bac"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        RECT before{};
        GetWindowRect(step.hwnd, &before);
        // Position and size are passed as zeros, and the flags must make the call ignore them; the
        // rectangles are compared to show that reordering did not move or shrink the window.
        EXPECT_TRUE(SetWindowPos(step.hwnd, step.after, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
        EXPECT_EQ(order(), step.expected);
        RECT after{};
        GetWindowRect(step.hwnd, &after);
        EXPECT_EQ(after.left, before.left);
        EXPECT_EQ(after.right, before.right);
        EXPECT_EQ(after.bottom, before.bottom);
    }
    SetWindowPos(c, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    HWND d = CreateOnUi(L"d");  // a new ordinary window goes under the topmost band
    EXPECT_EQ(order(), L"badc*");
    EXPECT_FALSE(SetWindowPos(a, Foreign(), 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));

    // TopmostVisible looks only at visible windows, by class when asked.
    EXPECT_EQ(desktop::TopmostVisible(), nullptr);
    ShowWindow(d, SW_SHOWNOACTIVATE);
    ShowWindow(c, SW_SHOWNOACTIVATE);
    EXPECT_EQ(desktop::TopmostVisible(), c);
    // A window qualifies if its class is one of those listed, so a list without the test class
    // finds nothing.
    EXPECT_EQ(desktop::TopmostVisible({L"Other"}), nullptr);
    EXPECT_EQ(desktop::TopmostVisible({L"Other", winapi_test::kClass}), c);
}

TEST(Windows, MoveAndResizeChangeTheRectsAndTellTheWindow) {
    HWND hwnd = CreateOnUi(L"w", 0, 10, 20, 300, 200);
    hostsim::RunOnUi([&] { EXPECT_TRUE(MoveWindow(hwnd, 100, 50, 320, 240, TRUE)); });
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 50);
    // Edges, not sizes: 100 + 320 = 420 and 50 + 240 = 290. The client rectangle below starts at 0
    // and has the full 320 by 240, so no frame is taken off.
    EXPECT_EQ(r.right, 420);
    EXPECT_EQ(r.bottom, 290);
    GetClientRect(hwnd, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 320);
    EXPECT_EQ(r.bottom, 240);
    auto sizes = MessageLog::Get().Of(hwnd, WM_SIZE);
    // Exactly one, so the size given at creation was not announced with a WM_SIZE.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(LOWORD(sizes[0].lParam), 320);
    EXPECT_EQ(HIWORD(sizes[0].lParam), 240);
    EXPECT_EQ(MessageLog::Get().Of(hwnd, WM_MOVE).size(), 1u);

    // Called off the UI thread, the notification is posted rather than sent.
    EXPECT_TRUE(SetWindowPos(hwnd, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER));
    hostsim::WaitUiIdle();
    sizes = MessageLog::Get().Of(hwnd, WM_SIZE);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_TRUE(sizes[1].onUi);
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    // SWP_NOMOVE keeps the left edge at 100 although 0 was passed, so the right edge is 100 + 100
    // = 200.
    EXPECT_EQ(r.right, 200);
}

TEST(Windows, UpdateWindowPaintsOnlyWhatWasInvalidated) {
    HWND hwnd = CreateOnUi();
    // Showing leaves the window in need of painting; the first update paints it and the second
    // finds nothing to do. Both run in one UI task, so the message loop gets no turn between them.
    hostsim::RunOnUi([&] {
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
        UpdateWindow(hwnd);
    });
    EXPECT_EQ(MessageLog::Get().Of(hwnd, WM_PAINT).size(), 1u);
    hostsim::RunOnUi([&] {
        InvalidateRect(hwnd, nullptr, TRUE);
        UpdateWindow(hwnd);
    });
    EXPECT_EQ(MessageLog::Get().Of(hwnd, WM_PAINT).size(), 2u);
}

TEST(Windows, UserDataAndText) {
    HWND hwnd = CreateOnUi(L"first");
    // The call returns the previous value, so 0 means nothing was stored before, and the next call
    // must return 1234.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 5678), 1234);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 5678);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, 12345), 0);

    EXPECT_TRUE(SetWindowTextW(hwnd, L"hello"));
    wchar_t buffer[4] = {};
    // A buffer of 4 holds three characters and the terminator, and the result counts the
    // characters copied, not the length of the title.
    EXPECT_EQ(GetWindowTextW(hwnd, buffer, 4), 3);  // truncated, still terminated
    EXPECT_EQ(std::wstring(buffer), L"hel");
    wchar_t full[16] = {};
    EXPECT_EQ(GetWindowTextW(hwnd, full, 16), 5);
    EXPECT_EQ(std::wstring(full), L"hello");
    EXPECT_EQ(GetWindowTextW(hwnd, full, 0), 0);
    EXPECT_EQ(desktop::Info(hwnd)->text, L"hello");
}

struct EnumState {
    std::vector<HWND> seen;
    // Larger than the number of windows made here, so by default the enumeration runs to its end.
    std::size_t stopAfter = 100;
};

// Gets its state back through lParam and returns FALSE once stopAfter windows are collected, which
// ends the enumeration.
BOOL CALLBACK Collect(HWND hwnd, LPARAM lParam) {
    auto* state = reinterpret_cast<EnumState*>(lParam);
    state->seen.push_back(hwnd);
    return state->seen.size() < state->stopAfter ? TRUE : FALSE;
}

TEST(Windows, EnumThreadWindowsFindsTheWindowsOfThatThread) {
    HWND a = CreateOnUi(L"a");
    HWND b = CreateOnUi(L"b");
    DWORD uiThread = 0;
    hostsim::RunOnUi([&] { uiThread = GetCurrentThreadId(); });
    // If both ids were equal, the last part, which expects no windows for the test thread, would
    // prove nothing.
    ASSERT_NE(uiThread, GetCurrentThreadId());

    EnumState all;
    EXPECT_TRUE(EnumThreadWindows(uiThread, Collect, reinterpret_cast<LPARAM>(&all)));
    EXPECT_EQ(all.seen, (std::vector<HWND>{b, a}));  // top of the z-order first

    EnumState first;
    first.stopAfter = 1;
    // FALSE here reports that the callback stopped the enumeration; in the last case it reports
    // that the thread has no windows.
    EXPECT_FALSE(EnumThreadWindows(uiThread, Collect, reinterpret_cast<LPARAM>(&first)));
    EXPECT_EQ(first.seen.size(), 1u);

    EnumState none;
    EXPECT_FALSE(EnumThreadWindows(GetCurrentThreadId(), Collect, reinterpret_cast<LPARAM>(&none)));
    EXPECT_TRUE(none.seen.empty());
}

TEST(Windows, WorkAreaComesFromTheDesktopModel) {
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.right, 1920);
    EXPECT_EQ(work.bottom, 1040);
    EXPECT_EQ(desktop::ScreenRect().bottom, 1080);
    // The third number is the height taken off the bottom of the screen: 720 - 48 = 672, with the
    // top left at 0.
    desktop::SetScreen(1280, 720, 48);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.left, 0);
    EXPECT_EQ(work.top, 0);
    EXPECT_EQ(work.right, 1280);
    EXPECT_EQ(work.bottom, 672);
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
    EXPECT_FALSE(SystemParametersInfoW(0x1234, 0, &work, 0));
}

TEST(Windows, ListenersHearEachChangeWithTheClockTime) {
    Clock::Get().SetManual(true);
    Clock::Get().Advance(1500);
    std::mutex m;
    std::vector<std::pair<desktop::EventKind, std::uint64_t>> events;
    // The lambda takes a lock because events can be raised on the UI thread while the vector
    // belongs to the test.
    const int id = desktop::AddListener([&](const desktop::Event& e, const desktop::WindowInfo& info) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(e.hwnd, info.hwnd);
        events.emplace_back(e.kind, e.atMs);
    });
    HWND hwnd = CreateOnUi();
    ShowWindow(hwnd, SW_SHOW);
    // Separates the events in time: creation and showing carry 1500, the later ones 2000.
    Clock::Get().Advance(500);
    MoveWindow(hwnd, 5, 5, 50, 50, FALSE);
    ShowWindow(hwnd, SW_HIDE);
    DestroyWindow(hwnd);
    // The window created after this must add nothing to the list, which is why the exact list is
    // compared at the end.
    desktop::RemoveListener(id);
    CreateOnUi();
    hostsim::WaitUiIdle();
    using K = desktop::EventKind;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(events,
              (std::vector<std::pair<K, std::uint64_t>>{
                  {K::Created, 1500}, {K::Shown, 1500}, {K::Moved, 2000}, {K::Hidden, 2000}, {K::Destroyed, 2000}}));
}

TEST(Windows, InputArrivesAsWindowMessagesOnTheUiThread) {
    HWND hwnd = CreateOnUi(L"w", 0, 0, 0, 200, 100);
    desktop::Hover(hwnd);
    desktop::LeftClick(hwnd, 30, 40);
    // With a 32-bit wchar_t the emoji is one character, so three WM_CHAR messages are expected,
    // the last carrying 0x1F600 whole and not as a surrogate pair.
    desktop::TypeText(hwnd, L"hi\U0001F600");
    desktop::Leave(hwnd);
    std::vector<UINT> input;
    // The log also holds the creation messages, so the input ones are picked out before the order
    // is compared.
    for (UINT msg : MessageLog::Get().Sequence(hwnd)) {
        if (msg == WM_MOUSEHOVER || msg == WM_MOUSELEAVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ||
            msg == WM_CHAR) {
            input.push_back(msg);
        }
    }
    EXPECT_EQ(input, (std::vector<UINT>{WM_MOUSEHOVER, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_CHAR, WM_CHAR, WM_CHAR,
                                        WM_MOUSELEAVE}));
    auto up = MessageLog::Get().Of(hwnd, WM_LBUTTONUP);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(up[0].lParam), 30);
    EXPECT_EQ(GET_Y_LPARAM(up[0].lParam), 40);
    EXPECT_TRUE(up[0].onUi);
    auto chars = MessageLog::Get().Of(hwnd, WM_CHAR);
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(chars[0].wParam, WPARAM(L'h'));
    EXPECT_EQ(chars[2].wParam, WPARAM(0x1F600));
}

// Four threads query and reorder a window while the UI thread shows, hides and finally destroys
// it. Little is asserted: the point is that the calls neither crash nor deadlock, and that
// ThreadSanitizer has something to watch.
TEST(Windows, VisibilityAndPlacementAreSafeFromManyThreads) {
    HWND hwnd = CreateOnUi();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                IsWindowVisible(hwnd);
                SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
                desktop::Windows();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        hostsim::RunOnUi([&] { ShowWindow(hwnd, i % 2 ? SW_HIDE : SW_SHOWNOACTIVATE); });
    }
    hostsim::RunOnUi([&] { DestroyWindow(hwnd); });
    // Set after the window is destroyed, so the threads may go on calling with a stale handle for
    // a while, which the calls must tolerate.
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_FALSE(IsWindowVisible(hwnd));
}

}  // namespace
