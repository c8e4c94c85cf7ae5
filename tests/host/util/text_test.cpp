// UTF-8 <-> wide text: round trips of all of Unicode and replacement of malformed input.
#include <gtest/gtest.h>

#include <string>

#include "hostapi/util.h"

namespace {

// U+FFFD, the replacement character, stands in the expected texts wherever input is malformed.
constexpr wchar_t kBad = 0xFFFD;

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, Converts) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(DE::UTF8ToUnicode(c.utf8), c.wide);
}

// A cut-off sequence gives one replacement for the bytes that could still have begun a character,
// so E4 B8 at the end yields one. ED A0 80 yields three, because A0 may not follow ED and each
// byte then fails alone. A broken sequence must not swallow what follows: E4 C3 A9 gives a
// replacement and then U+00E9.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", L""},
    {"ascii", "Hello", L"Hello"},
    {"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"two_byte", "\xC3\xA9", {wchar_t(0xE9)}},
    {"three_byte", "\xE4\xB8\xAD\xE6\x96\x87", {wchar_t(0x4E2D), wchar_t(0x6587)}},
    {"four_byte_emoji", "\xF0\x9F\x98\x80", {wchar_t(0x1F600)}},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", {wchar_t(0x10FFFF)}},
    {"last_before_surrogates", "\xED\x9F\xBF", {wchar_t(0xD7FF)}},
    {"stray_continuation", "\x80", {kBad}},
    {"bytes_ff_fe", "\xFF\xFE", {kBad, kBad}},
    {"overlong_two_byte_slash", "\xC0\xAF", {kBad, kBad}},
    {"overlong_c1", "\xC1\xBF", {kBad, kBad}},
    {"overlong_three_byte", "\xE0\x80\xAF", {kBad, kBad, kBad}},
    {"overlong_four_byte", "\xF0\x80\x80\xAF", {kBad, kBad, kBad, kBad}},
    {"surrogate_high", "\xED\xA0\x80", {kBad, kBad, kBad}},
    {"surrogate_low", "\xED\xBF\xBF", {kBad, kBad, kBad}},
    {"above_10ffff", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
    {"lead_f5", "\xF5\x80\x80\x80", {kBad, kBad, kBad, kBad}},
    {"truncated_at_end", "\xE4\xB8", {kBad}},
    {"truncated_four_byte", "\xF0\x9F\x98", {kBad}},
    {"lone_lead_at_end", "ok\xC3", {L'o', L'k', kBad}},
    {"truncated_then_text",
     "a\xE4\xB8"
     "b",
     {L'a', kBad, L'b'}},
    {"truncated_then_valid", "\xE4\xC3\xA9", {kBad, wchar_t(0xE9)}},
    {"bad_between_good", "\xC3\xA9\x80\xC3\xA9", {wchar_t(0xE9), kBad, wchar_t(0xE9)}},
};

// The row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToWide, ::testing::ValuesIn(kUtf8Cases),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

struct WideCase {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

class WideToUtf8 : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideToUtf8, Converts) {
    const WideCase& c = GetParam();
    EXPECT_EQ(DE::UnicodeToUTF8(c.wide), c.utf8);
}

// This is U+FFFD in UTF-8. It has to stand before the table, since objects in one file are
// initialised in order and the rows copy it.
const std::string kBadUtf8 = "\xEF\xBF\xBD";

// Surrogates are given as numbers because a literal cannot name them with a universal escape. A
// high and a low one in that order join: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. Alone or reversed, each becomes its own replacement.
const WideCase kWideCases[] = {
    {"empty", L"", ""},
    {"ascii", L"reply", "reply"},
    {"two_byte", {wchar_t(0xE9)}, "\xC3\xA9"},
    {"three_byte", {wchar_t(0x4E2D)}, "\xE4\xB8\xAD"},
    {"outside_bmp", {wchar_t(0x1F600)}, "\xF0\x9F\x98\x80"},
    {"highest", {wchar_t(0x10FFFF)}, "\xF4\x8F\xBF\xBF"},
    {"surrogate_pair_joined", {wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
    {"lone_high_surrogate", {wchar_t(0xD800)}, kBadUtf8},
    {"lone_low_surrogate", {wchar_t(0xDC00), L'x'}, kBadUtf8 + "x"},
    {"high_then_text", {wchar_t(0xDBFF), L'a'}, kBadUtf8 + "a"},
    {"reversed_pair", {wchar_t(0xDE00), wchar_t(0xD83D)}, kBadUtf8 + kBadUtf8},
    {"above_10ffff", {wchar_t(0x110000)}, kBadUtf8},
    {"negative", {wchar_t(-1)}, kBadUtf8},
};

INSTANTIATE_TEST_SUITE_P(Cases, WideToUtf8, ::testing::ValuesIn(kWideCases),
                         [](const ::testing::TestParamInfo<WideCase>& info) { return std::string(info.param.name); });

TEST(TextConversion, EveryScalarValueRoundTrips) {
    std::wstring all;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are left out because each would turn into U+FFFD and not come back. The gap
        // also means that D7FF is followed directly by E000, so nothing in the text can join as a
        // pair.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        all.push_back(static_cast<wchar_t>(cp));
    }
    const std::string utf8 = DE::UnicodeToUTF8(all);
    // 128 one-byte, 1920 two-byte, 61440 three-byte, 1048576 four-byte forms.
    EXPECT_EQ(utf8.size(), 128u * 1 + 1920u * 2 + 61440u * 3 + 1048576u * 4);
    // Comparing the whole text also catches a wrong character whose encoded form happens to have
    // the right length, which the size check would miss.
    EXPECT_EQ(DE::UTF8ToUnicode(utf8), all);
}

TEST(TextConversion, MixedTextWithEmojiRoundTrips) {
    const std::string text = "Mum \xF0\x9F\x93\xB1: \xE5\x9B\x9E\xE5\xAE\xB6\xE5\x90\x83\xE9\xA5\xAD \xF0\x9F\x8D\x9A!";
    const std::wstring wide = DE::UTF8ToUnicode(text);
    // Each emoji must count as one wide character: 4 for "Mum ", 1 emoji, 2 for the colon and
    // space, 4 Chinese characters, a space, 1 emoji and the final mark make 14. The first emoji
    // therefore sits at index 4.
    EXPECT_EQ(wide.size(), 14u);
    EXPECT_EQ(wide[4], wchar_t(0x1F4F1));
    EXPECT_EQ(DE::UnicodeToUTF8(wide), text);
}

}  // namespace
