// The image and clipboard helpers, against the stand-in Win32 world: real PNG decoding,
// resources released exactly once, and the clipboard as a host reads it back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostapi/duilib.h"
#include "hostapi/win32.h"
#include "hostlog_control.h"
#include "winapi_control.h"
#include "replace_all_reference.h"
#include "test_png.h"
#include "utils/velmora_utils.h"

namespace {

using Velmora::VelmoraUtils;

// Looks for the text anywhere in a recorded line, so callers may leave out the function name at
// the end. It needs the recorder that the fixtures install in SetUp.
bool Logged(const std::string& text) { return !hostlog::FindContaining(text).empty(); }

struct FormatCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(FormatBase64, NormalisesLineFeedsAndEscapedSlashes) {
    // In the backslash-run row, three backslashes stand before the slash: dropping one leaves
    // another in front of the slash, and so on until "a/b" remains. In the escape-pair row the
    // line feed goes first, which brings backslash and slash together, and then that backslash
    // goes too. A single look at each pair would miss both.
    const FormatCase cases[] = {
        {"escaped slash and line feed", std::string("a\\/\nb"), "a/b"},
        {"carriage returns stay", "ab\r\ncd\r", "ab\rcd\r"},
        {"plain text unchanged", "iVBORw0KGgo+/=", "iVBORw0KGgo+/="},
        {"run of backslashes before a slash", "a\\\\\\/b", "a/b"},
        {"line feeds inside an escape pair", "x\\\n/y", "x/y"},
        {"backslashes elsewhere stay", "a\\b/\\c\\", "a\\b/\\c\\"},
        {"empty", "", ""},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The call changes its argument, so it gets a copy and the case table stays as written.
        // Return value and argument must then agree.
        std::string text = c.input;
        const std::string answer = VelmoraUtils::FormatBase64(text);
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(text, c.expected) << "normalised in place too";
    }
}

// The one-pass clean-up against the search-from-the-first-byte reference, on the inputs
// where a shortcut would differ: runs of backslashes before a slash, line feeds inside a
// run, a lone backslash, backslashes at the ends, carriage returns.
TEST(FormatBase64, MatchesTheReplaceFromTheStartReference) {
    const std::string tricky[] = {
        "\\/",    "\\\\\\/", "\\",       "/",         "\n",        "\\\n/", "\n\\/",        "\\\n\\\n/",
        "a\\b\\", "\\\\x/",  "//\\\\//", "\r\n\r\\/", "x\\/\\/\\", "\\\n",  "ab\\\n\\c/\n", "\\/\\\\/\\\\\\/\n",
    };
    for (const std::string& input : tricky) {
        SCOPED_TRACE(::testing::PrintToString(input));
        // input is kept as it was for the reference, since text is rewritten by the call under
        // test.
        std::string text = input;
        EXPECT_EQ(VelmoraUtils::FormatBase64(text), velmora::testing::ReferenceFormatBase64(input));
    }
    // Every text of up to six bytes over the bytes that matter (not logged: thousands).
    const log4cplus::LogLevel threshold = hostlog::Threshold();
    // Raises the level for the thousands of calls below; the former level is put back after the
    // loops.
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);
    // An array of single characters has no terminating NUL, so sizeof is exactly the 5 characters
    // to choose from.
    const char alphabet[] = {'a', '\\', '/', '\n', '\r'};
    std::string text;
    for (std::size_t length = 0; length <= 6; ++length) {
        // Becomes 5 to the power of length: 1 for the empty text, 5, 25 and so on up to 15625 for
        // six bytes, 19531 texts in all.
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i) {
            combinations *= sizeof alphabet;
        }
        for (std::size_t n = 0; n < combinations; ++n) {
            std::string input;
            // Reads n as a number in base 5, lowest digit first, so each n gives a different text.
            // For length 2 and n = 7 the digits are 2 and 1, which give a slash and then a
            // backslash.
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= sizeof alphabet) {
                input += alphabet[rest % sizeof alphabet];
            }
            text = input;
            const std::string expected = velmora::testing::ReferenceFormatBase64(input);
            ASSERT_EQ(VelmoraUtils::FormatBase64(text), expected) << ::testing::PrintToString(input);
            ASSERT_EQ(text, expected) << "in place too: " << ::testing::PrintToString(input);
        }
    }
    hostlog::SetThreshold(threshold);
}

// Texts long enough for the bytes between line feeds and backslashes to move many at a
// time: runs of ordinary bytes of every length up to 40 (across any block boundary) between
// the bytes that matter, as in a phone's base64, from a fixed seed.
TEST(FormatBase64, LongTextsMatchTheReference) {
    const log4cplus::LogLevel threshold = hostlog::Threshold();
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);
    const char special[] = {'\\', '/', '\n', '\r'};
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        const std::uint32_t pieces = 1 + next(12);
        for (std::uint32_t piece = 0; piece < pieces; ++piece) {
            const std::uint32_t run = next(41);
            for (std::uint32_t i = 0; i < run; ++i) {
                input += static_cast<char>('A' + next(26));
            }
            for (std::uint32_t i = next(4); i > 0; --i) {
                input += special[next(sizeof special)];
            }
        }
        std::string text = input;
        const std::string expected = velmora::testing::ReferenceFormatBase64(input);
        ASSERT_EQ(VelmoraUtils::FormatBase64(text), expected) << ::testing::PrintToString(input);
        ASSERT_EQ(text, expected) << "in place too: " << ::testing::PrintToString(input);
    }
    // A picture's base64: a line feed after every width characters, with "\/" now and then,
    // so that many bytes are dropped before most hits (the bytes before a hit then move in
    // one store) and the text can end right after one.
    for (std::uint32_t width = 1; width <= 80; ++width) {
        for (const std::uint32_t length : {40u, 600u, 4099u}) {
            std::string input;
            for (std::uint32_t i = 0; i < length; ++i) {
                if (next(23) == 0) {
                    input += "\\/";
                } else {
                    input += static_cast<char>('A' + next(26));
                }
                if ((i + 1) % width == 0) {
                    input += '\n';
                }
            }
            std::string text = input;
            const std::string expected = velmora::testing::ReferenceFormatBase64(input);
            ASSERT_EQ(VelmoraUtils::FormatBase64(text), expected) << "width " << width << ", length " << length;
        }
    }
    // The same lines with every mix of the special bytes now and then, each coming after
    // many dropped bytes: runs of backslashes before a slash, a line feed inside such a
    // run, a backslash before a letter or at the very end.
    const char* const mixes[] = {"\\/", "\\\\/", "\\\n/", "\\\n\\/", "\\", "\\\\", "\r", "\\\r/", "/"};
    for (std::uint32_t width = 60; width <= 80; ++width) {
        for (int round = 0; round < 20; ++round) {
            std::string input;
            for (std::uint32_t i = 0; i < 4099; ++i) {
                if (next(17) == 0) {
                    input += mixes[next(std::size(mixes))];
                } else {
                    input += static_cast<char>('A' + next(26));
                }
                if ((i + 1) % width == 0) {
                    input += '\n';
                }
            }
            if (round % 2 == 1) {
                input += mixes[next(std::size(mixes))];
            }
            std::string text = input;
            const std::string expected = velmora::testing::ReferenceFormatBase64(input);
            ASSERT_EQ(VelmoraUtils::FormatBase64(text), expected) << ::testing::PrintToString(input);
        }
    }
    hostlog::SetThreshold(threshold);
}

// Counts of the stand-in's resources, to show each is given back exactly once.
struct Resources {
    // The initialisers read the counters when an object is made, so declaring a Resources takes
    // the snapshot. Where before and after are declared therefore decides what is measured.
    std::size_t blocks = hostsim::LiveGlobalBlocks();
    std::size_t streams = hostsim::LiveStreams();
    std::size_t bitmaps = hostsim::LiveBitmaps();
    // Counted apart from the GDI+ bitmaps above, because a successful load frees the bitmap object
    // but leaves its handle with the paint manager.
    std::size_t handles = hostsim::LiveHBitmaps();
};

class BitmapFromString : public ::testing::Test {
protected:
    void SetUp() override { hostlog::InstallRecorder(); }
    // The framework makes a new fixture for each test, so an image registered in one test is not
    // found in the next.
    DuiLib::CPaintManagerUI pm_;
};

TEST_F(BitmapFromString, RegistersARealPngUnderTheName) {
    std::string png = velmora_test::PngBase64(24, 16, 0x3478F6);
    // Taken after the PNG text is ready and right before the load, so the difference belongs to
    // the load alone.
    const Resources before;
    ASSERT_TRUE(VelmoraUtils::GetBitmapFromString(png, pm_, L"appIconBitMap"));
    const DuiLib::CPaintManagerUI::ImageInfo* image = pm_.GetImage(L"appIconBitMap");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 24);
    EXPECT_EQ(image->height, 16);
    int w = 0, h = 0;
    std::vector<std::uint32_t> pixels;
    // Reads the size back from the handle itself. The width and height above are what the manager
    // recorded, and would not show that the handle is a usable bitmap.
    ASSERT_TRUE(hostsim::BitmapPixels(image->bitmap, &w, &h, &pixels));
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 16);
    EXPECT_TRUE(Logged("[Velmora] Bitmap width = 24, height = 16"));
    // Block, stream and GDI+ bitmap are gone; only the handle the manager took remains.
    const Resources after;
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.streams, before.streams);
    EXPECT_EQ(after.bitmaps, before.bitmaps);
    EXPECT_EQ(after.handles, before.handles + 1);
}

TEST_F(BitmapFromString, SecondLoadUnderOneNameReplacesTheFirst) {
    // The two sizes differ in both directions, 8 by 8 and 12 by 6, so the size found under the
    // name tells which image is there.
    std::string first = velmora_test::PngBase64(8, 8, 0xE5484D);
    std::string second = velmora_test::PngBase64(12, 6, 0x30A46C);
    const Resources before;
    ASSERT_TRUE(VelmoraUtils::GetBitmapFromString(first, pm_, L"notificationPicBitMap"));
    ASSERT_TRUE(VelmoraUtils::GetBitmapFromString(second, pm_, L"notificationPicBitMap"));
    const DuiLib::CPaintManagerUI::ImageInfo* image = pm_.GetImage(L"notificationPicBitMap");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 12);
    EXPECT_EQ(image->height, 6);
    // The first handle was freed once, when it was replaced; nothing else leaked.
    const Resources after;
    EXPECT_EQ(after.handles, before.handles + 1);
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.streams, before.streams);
    EXPECT_EQ(after.bitmaps, before.bitmaps);
}

struct BadImageCase {
    const char* name;
    std::string text;
    // Matched as part of a line. The last case stops before the status number, so the test does
    // not depend on which error GDI+ reports.
    const char* errorLine;
};

TEST_F(BitmapFromString, BadTextsRegisterNothingAndReleaseEverything) {
    // The cases fail at successive stages: before decoding, after decoding has given no bytes, and
    // when the decoded bytes are read as an image. The later a load fails, the more it has to give
    // back.
    const BadImageCase cases[] = {
        {"empty text", "", "[Velmora] input str is empty."},
        {"decodes to nothing", "!!!!", "[Velmora] appIcon is empty"},
        {"bytes that are no image", velmora_test::Base64("this is plainly not a picture"),
         "[Velmora] Create Bitmap fail. sr = "},
    };
    for (const BadImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        std::string text = c.text;
        const Resources before;
        EXPECT_FALSE(VelmoraUtils::GetBitmapFromString(text, pm_, L"appIconBitMap"));
        EXPECT_EQ(pm_.GetImage(L"appIconBitMap"), nullptr);
        std::vector<hostlog::LogRecord> errors = hostlog::FindContaining(c.errorLine);
        // Has to be an ASSERT, as the next line reads the first element. With the records cleared
        // on each turn, exactly one line also means that a failure is not reported twice.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, log4cplus::ERROR_LOG_LEVEL);
        const Resources after;
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.streams, before.streams);
        EXPECT_EQ(after.bitmaps, before.bitmaps);
        // No handle is added here, unlike the successful load, where the count rises by one.
        EXPECT_EQ(after.handles, before.handles);
    }
}

TEST_F(BitmapFromString, AFailedLoadKeepsNoImageOfThatNameFromThisCall) {
    std::string good = velmora_test::PngBase64(8, 8, 0x8E59FF);
    ASSERT_TRUE(VelmoraUtils::GetBitmapFromString(good, pm_, L"appIconBitMap"));
    // This is valid base64 and begins with a real image signature, so it passes the empty checks
    // and is refused when the bitmap is created.
    std::string bad = velmora_test::Base64("GIF89a but not really");
    EXPECT_FALSE(VelmoraUtils::GetBitmapFromString(bad, pm_, L"appIconBitMap"));
    // The older image is the one left (the failure happens before any replacement).
    const DuiLib::CPaintManagerUI::ImageInfo* image = pm_.GetImage(L"appIconBitMap");
    ASSERT_NE(image, nullptr);
    // A width of 8 is that of the good image.
    EXPECT_EQ(image->width, 8);
}

// ---- clipboard ----------------------------------------------------------------------------

std::optional<std::vector<unsigned char>> ClipboardText() {
    std::vector<unsigned char> bytes;
    // nullopt says that there is no CF_TEXT at all, which differs from an empty text. The bytes
    // come back raw, with the NUL included, so a test can check the size of the block.
    if (!hostsim::ClipboardBytes(CF_TEXT, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// Puts a marker on the clipboard, so a test can show a failure left it untouched.
void PutMarker() {
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Clears what an earlier test left, and must come before SetClipboardData, which adds to the
    // open clipboard.
    EmptyClipboard();
    // Six letters and the NUL make 7 bytes. SetClipboardData requires a block allocated as
    // moveable, so it has to be locked to be written and unlocked before it is handed over.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 7);
    std::memcpy(GlobalLock(block), "marker", 7);
    GlobalUnlock(block);
    // On success the block belongs to the system, so it is not freed here.
    SetClipboardData(CF_TEXT, block);
    CloseClipboard();
}

class CopyToClipboard : public ::testing::Test {
protected:
    void SetUp() override { hostlog::InstallRecorder(); }
};

TEST_F(CopyToClipboard, SixDigitsLandAsCfTextInASevenByteBlock) {
    ASSERT_TRUE(VelmoraUtils::CopyToClipboard("123456", 6));
    std::optional<std::vector<unsigned char>> bytes = ClipboardText();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 7u);
    // The explicit length 7 is needed: built from the literal alone, the string would end before
    // the NUL and the comparison would not cover it.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string("123456\0", 7));
    // Closed again: anyone can open it now.
    ASSERT_TRUE(OpenClipboard(nullptr));
    CloseClipboard();
}

TEST_F(CopyToClipboard, EmptyInputsLeaveTheClipboardUntouched) {
    PutMarker();
    const struct {
        const char* name;
        const char* text;
        // Each row spoils one argument and leaves the other usable, so null text and a length of
        // zero or less are shown to be refused independently.
        int length;
    } cases[] = {{"null text", nullptr, 6}, {"zero length", "123456", 0}, {"negative length", "123456", -3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        EXPECT_FALSE(VelmoraUtils::CopyToClipboard(c.text, c.length));
        EXPECT_EQ(
            hostlog::CountLines(
                log4cplus::ERROR_LOG_LEVEL,
                "[Velmora] Failed to copy data to clipboard, empty input.(Velmora::VelmoraUtils::CopyToClipboard)"),
            1u);
        // The refusal has to come before the clipboard is emptied, or the marker would be gone
        // even though the call answered false.
        std::optional<std::vector<unsigned char>> bytes = ClipboardText();
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data())), "marker");
    }
}

TEST_F(CopyToClipboard, FailsAtOnceWhileAnotherThreadHoldsItOpen) {
    PutMarker();
    std::mutex m;
    std::condition_variable cv;
    bool opened = false, release = false;
    // The clipboard is held from a second thread so that the call under test meets another holder.
    // That thread also closes it, since closing belongs to the one that opened it.
    std::thread holder([&] {
        const BOOL ok = OpenClipboard(nullptr);
        {
            // The flag is set under the lock that the waiting test uses, so the notification
            // cannot slip in between its check and its sleep.
            std::lock_guard<std::mutex> lock(m);
            opened = ok != 0;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        if (ok) {
            CloseClipboard();
        }
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a holder that is done before this wait begins as well as a spurious
        // wake-up. The limit of ten seconds keeps a failed open from hanging the test.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return opened; });
    }
    ASSERT_TRUE(opened);
    EXPECT_FALSE(VelmoraUtils::CopyToClipboard("123456", 6));
    EXPECT_TRUE(Logged("[Velmora] Failed to copy data to clipboard.(Velmora::VelmoraUtils::CopyToClipboard)"));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Joined before the clipboard is read, so the holder has closed it by then. The marker is
    // still there because the copy never got as far as emptying it.
    holder.join();
    std::optional<std::vector<unsigned char>> bytes = ClipboardText();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data())), "marker");
}

TEST_F(CopyToClipboard, NoNulWithinLengthPlusOneLeavesItEmptyAndClosed) {
    PutMarker();
    // Length 6 asks for a 7-byte block, and the first 7 characters hold no NUL, so the text does
    // not fit with its terminator. The array has 8 elements, so those 7 lie within it.
    const char text[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};  // no NUL anywhere near
    EXPECT_FALSE(VelmoraUtils::CopyToClipboard(text, 6));
    EXPECT_TRUE(Logged("[Velmora] Failed to copy data to clipboard, strcpy_s failed."));
    // Unlike the refusals above, this failure comes after the clipboard was emptied, so the marker
    // is lost and no CF_TEXT remains. It must still be closed, or the next open would fail.
    EXPECT_FALSE(ClipboardText().has_value()) << "emptied, and nothing was set";
    ASSERT_TRUE(OpenClipboard(nullptr)) << "closed again";
    CloseClipboard();
}

}  // namespace
