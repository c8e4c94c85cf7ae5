// The message box: a real window that blocks its thread until it is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"

namespace {

namespace desktop = hostsim::desktop;

constexpr std::uint64_t kBound = 10000;  // real-time bound for another thread's work

// Holds one box on a thread of its own, because MessageBoxW does not return until the box is
// closed. The atomics are written on that thread and read by the test.
struct BoxThread {
    std::atomic<bool> returned{false};
    std::atomic<int> answer{0};
    std::atomic<DWORD> threadId{0};
    std::thread thread;

    // The thread keeps the bare pointers, so both strings must outlive it; the tests pass
    // literals.
    void Start(const wchar_t* text, const wchar_t* caption) {
        thread = std::thread([this, text, caption] {
            // Stored before the blocking call, so the id is already there once the box is seen to
            // be up.
            threadId = GetCurrentThreadId();
            answer = MessageBoxW(nullptr, text, caption, MB_OK);
            // Set last: whoever reads true also finds the answer stored.
            returned = true;
        });
    }
    // A std::thread destroyed while joinable ends the program, hence the join. It waits for as
    // long as the box is open, so a test must get its box closed before leaving the scope.
    ~BoxThread() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// lParam carries the address of the caller's HWND. Returning FALSE ends the enumeration at the
// first window; with no window the caller's null stays.
BOOL CALLBACK FindFirst(HWND hwnd, LPARAM lParam) {
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return FALSE;
}

TEST(MessageBox, BlocksItsThreadIsRecordedAndClosesOnWmClose) {
    hostsim::Clock::Get().SetManual(true);
    hostsim::Clock::Get().Advance(1234);
    BoxThread box;
    box.Start(L"Open the phone app", L"Velmora");
    // Start returns before the box is up, and records[0] below needs an entry to exist.
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(1, kBound));
    EXPECT_FALSE(box.returned.load());

    const auto records = hostsim::MessageBoxes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, L"Open the phone app");
    EXPECT_EQ(records[0].caption, L"Velmora");
    EXPECT_EQ(records[0].atMs, 1234u);
    EXPECT_TRUE(records[0].open);
    const HWND hwnd = records[0].hwnd;

    auto info = desktop::Info(hwnd);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->className, L"#32770");
    EXPECT_EQ(info->text, L"Velmora");
    EXPECT_TRUE(info->visible);
    EXPECT_TRUE(info->topmost);
    EXPECT_EQ(info->threadId, box.threadId.load());
    EXPECT_EQ(desktop::TopmostVisible(), hwnd);

    HWND found = nullptr;
    EnumThreadWindows(box.threadId.load(), FindFirst, reinterpret_cast<LPARAM>(&found));
    EXPECT_EQ(found, hwnd);

    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    // After the join the thread's last writes are done, so the checks below need no wait.
    box.thread.join();
    EXPECT_TRUE(box.returned.load());
    EXPECT_EQ(box.answer.load(), IDOK);
    EXPECT_FALSE(IsWindow(hwnd));
    // Asked for anew, since records was taken while the box was open. A closed box keeps its
    // entry, with open turned false.
    EXPECT_FALSE(hostsim::MessageBoxes()[0].open);
    EXPECT_EQ(hostsim::CloseAllMessageBoxes(), 0);
}

TEST(MessageBox, CloseAllClosesEveryOpenBoxAndWaitsForThem) {
    BoxThread first;
    BoxThread second;
    first.Start(L"one", L"A");
    second.Start(L"two", L"B");
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(2, kBound));
    EXPECT_EQ(hostsim::CloseAllMessageBoxes(), 2);
    // Checked before the joins, so it is the close call itself that must have waited for the
    // windows to go.
    for (const auto& record : hostsim::MessageBoxes()) {
        EXPECT_FALSE(record.open);
        EXPECT_FALSE(IsWindow(record.hwnd));
    }
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(first.answer.load(), IDOK);
    EXPECT_EQ(second.answer.load(), IDOK);
}

TEST(MessageBox, AClickOnTheBoxClosesIt) {
    BoxThread box;
    box.Start(L"text", L"caption");
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(1, kBound));
    const HWND hwnd = hostsim::MessageBoxes()[0].hwnd;
    desktop::LeftClick(hwnd, 350, 130);
    box.thread.join();
    EXPECT_EQ(box.answer.load(), IDOK);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST(MessageBox, AWaivedBoxIsAnsweredWithoutAWindowOrClosedWhenItIsOpenAlready) {
    // Waived before it comes: answered at once, recorded as shown and closed, no window.
    hostsim::WaiveMessageBox(L"mirror");
    // Called on the test's own thread: if the waiver did not answer it, the test would block here.
    EXPECT_EQ(MessageBoxW(nullptr, L"mirror", L"M", MB_OK), IDOK);
    ASSERT_EQ(hostsim::MessageBoxes().size(), 1u);
    EXPECT_FALSE(hostsim::MessageBoxes()[0].open);
    EXPECT_EQ(hostsim::MessageBoxes()[0].hwnd, nullptr);
    EXPECT_EQ(desktop::TopmostVisible(), nullptr);

    // The waiver was for one box of that text only.
    BoxThread other, mirror;
    other.Start(L"other", L"O");
    // The count includes closed entries, so the waived box is the first and this one the second.
    // Waiting before the next start fixes the order: records[1] is other, records[2] is mirror.
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(2, kBound));
    mirror.Start(L"mirror", L"M");
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(3, kBound));
    EXPECT_FALSE(mirror.returned.load());
    // Waived while open: that box closes; the other stays.
    hostsim::WaiveMessageBox(L"mirror");
    mirror.thread.join();
    EXPECT_EQ(mirror.answer.load(), IDOK);
    const auto records = hostsim::MessageBoxes();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1].open);
    EXPECT_FALSE(records[2].open);
    EXPECT_FALSE(other.returned.load());
    // Only other is still open; closing it also lets its destructor's join finish.
    EXPECT_EQ(hostsim::CloseAllMessageBoxes(), 1);
}

TEST(MessageBox, OnTheUiThreadItRunsTheUiQueueUntilClosed) {
    std::atomic<bool> queuedRan{false};
    // Posted, not run with RunOnUi, which waits for its task and would be held up by the open box.
    hostsim::PostToUi([] { MessageBoxW(nullptr, L"modal", L"UI", MB_OK); });
    ASSERT_TRUE(hostsim::WaitForMessageBoxes(1, kBound));
    // The UI thread keeps handling its queue while the box is up.
    hostsim::RunOnUi([&] { queuedRan = true; });
    EXPECT_TRUE(queuedRan.load());
    EXPECT_EQ(hostsim::CloseAllMessageBoxes(), 1);
    hostsim::WaitUiIdle();
    EXPECT_FALSE(hostsim::MessageBoxes()[0].open);
}

}  // namespace
