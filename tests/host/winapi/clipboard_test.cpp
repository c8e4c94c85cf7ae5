// The clipboard's ownership rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "hostapi/win32.h"
#include "hostsim/host_control.h"

namespace {

// Checks who owns a global memory block before, during and after a clipboard session, and who
// hears of a change. TextBlock builds a terminated text block that starts out as the test's own; a
// successful SetClipboardData hands it over, while a refused one leaves it to the test to free.
// ReadText fetches the stored bytes from the host side, so the tests can look at the contents
// after the close. Changes need an open on the calling thread first, and the observer runs during
// the close that ends a changed session.
HGLOBAL TextBlock(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    HGLOBAL mem = GlobalAlloc(GMEM_DDESHARE, size);
    std::memcpy(GlobalLock(mem), text, size);
    GlobalUnlock(mem);
    return mem;
}

std::string ReadText(UINT format) {
    std::vector<unsigned char> bytes;
    if (!hostsim::ClipboardBytes(format, &bytes)) {
        return "<none>";
    }
    return std::string(bytes.begin(), bytes.end());
}

TEST(Clipboard, SetDataTakesTheBlockAndTheNextEmptyFreesIt) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    HGLOBAL first = TextBlock("123456");
    EXPECT_EQ(SetClipboardData(CF_TEXT, first), first);
    EXPECT_EQ(GetClipboardData(CF_TEXT), first);
    // Only the format that was set is offered; the text is not converted for a caller asking for
    // another one.
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_EQ(ReadText(CF_TEXT), std::string("123456", 7));
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    // The block is the clipboard's now: the program cannot free it under it.
    EXPECT_EQ(GlobalFree(first), first);

    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    // The free above was refused, so the count drops from 1 to 0 through EmptyClipboard alone.
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    HGLOBAL second = TextBlock("a");
    HGLOBAL third = TextBlock("b");
    SetClipboardData(CF_TEXT, second);
    SetClipboardData(CF_TEXT, third);  // replaces and frees the second
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_EQ(ReadText(CF_TEXT), std::string("b", 2));
}

TEST(Clipboard, ClosedClipboardRefusesEveryChange) {
    HGLOBAL mem = TextBlock("x");
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(SetClipboardData(CF_TEXT, mem), nullptr);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_FALSE(CloseClipboard());
    EXPECT_EQ(ReadText(CF_TEXT), "<none>");
    EXPECT_EQ(GlobalFree(mem), nullptr);  // still ours: it was refused
}

TEST(Clipboard, BadBlocksAreRefused) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // The address of a local is not a handle from GlobalAlloc.
    int local = 0;
    EXPECT_EQ(SetClipboardData(CF_TEXT, nullptr), nullptr);
    EXPECT_EQ(SetClipboardData(CF_TEXT, &local), nullptr);
    CloseClipboard();
    EXPECT_EQ(ReadText(CF_TEXT), "<none>");
}

TEST(Clipboard, OpenFailsWhileAnotherThreadHoldsIt) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Opens do not nest: the single successful close further down is enough to let another thread
    // in.
    EXPECT_TRUE(OpenClipboard(nullptr));  // the holder itself may open it again
    // Each result starts at the opposite of what is expected, so a value the thread never wrote
    // would fail the test.
    BOOL otherOpen = TRUE;
    BOOL otherEmpty = TRUE;
    BOOL otherClose = TRUE;
    HANDLE otherSet = reinterpret_cast<HANDLE>(1);
    std::thread other([&] {
        otherOpen = OpenClipboard(nullptr);
        otherEmpty = EmptyClipboard();
        HGLOBAL mem = TextBlock("other");
        otherSet = SetClipboardData(CF_TEXT, mem);
        // The refused block still belongs to this thread, which therefore has to free it.
        GlobalFree(mem);
        otherClose = CloseClipboard();
    });
    // Joining first makes it sound to read the plain locals the thread wrote.
    other.join();
    EXPECT_FALSE(otherOpen);
    EXPECT_FALSE(otherEmpty);
    EXPECT_EQ(otherSet, nullptr);
    EXPECT_FALSE(otherClose);
    EXPECT_TRUE(CloseClipboard());

    BOOL afterClose = FALSE;
    std::thread later([&] {
        afterClose = OpenClipboard(nullptr);
        CloseClipboard();
    });
    later.join();
    EXPECT_TRUE(afterClose);
}

}  // namespace

namespace {

// The observer hears of each open-and-close that changed the clipboard, after the close,
// on the closing thread, and of nothing else.
TEST(ClipboardObserver, HearsEachChangeOnceAfterTheClose) {
    std::vector<std::pair<std::string, bool>> heard;  // text then, and whether it was still open
    const std::thread::id self = std::this_thread::get_id();
    hostsim::SetClipboardObserver([&] {
        EXPECT_EQ(std::this_thread::get_id(), self);
        // This open and close changes nothing, so it must not call the observer again from within
        // itself.
        const bool stillOpen = !OpenClipboard(nullptr) ? true : (CloseClipboard(), false);
        heard.emplace_back(ReadText(CF_TEXT), stillOpen);
    });
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_NE(SetClipboardData(CF_TEXT, TextBlock("482915")), nullptr);
    EXPECT_TRUE(heard.empty()) << "heard before the close";
    ASSERT_TRUE(CloseClipboard());
    // Emptying and setting within one session count as a single change.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, std::string("482915") + '\0');
    EXPECT_FALSE(heard[0].second);

    // Reading changes nothing.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_NE(GetClipboardData(CF_TEXT), nullptr);
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(heard.size(), 1u);

    // Emptying is a change; a close that fails (not open) is none.
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
    EXPECT_FALSE(CloseClipboard());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].first, "<none>");

    // The observer refers to locals of this test, so it is removed before they go out of scope.
    hostsim::SetClipboardObserver(nullptr);
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
