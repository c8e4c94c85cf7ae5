// The one door for peer text into a line: every class of hostile text comes out on one
// line, with nothing a terminal would act on, and no verification code in the clear.
#include <gtest/gtest.h>

#include <string>

#include "hostcommon/peer_text.h"

namespace {

using hostcommon::EscapeLineBreaks;
using hostcommon::EscapePeerText;
using hostcommon::HasLineBreak;
using hostcommon::PeerText;

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(PeerText, EveryClassOfHostileTextIsWrittenOutVisibly) {
    const Case cases[] = {
        {"empty", "", ""},
        {"plain ASCII with quotes and backslashes", R"(Anna's "phone" \ C:\x)", R"(Anna's "phone" \ C:\x)"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"every line break of C0", "a\nb\rc", "a\\x0ab\\x0dc"},
        {"a forged log line", "x\nINFO  velmora-host: FORGED", "x\\x0aINFO  velmora-host: FORGED"},
        {"ANSI colour and clear screen", "\x1b[31mred\x1b[2J", "\\x1b[31mred\\x1b[2J"},
        {"tab, bell, backspace", "\t\a\b", "\\x09\\x07\\x08"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI (U+009B)", "\xc2\x9b" "31m", "\\u009b31m"},
        {"C1 NEL (U+0085)", "a\xc2\x85" "b", "a\\u0085b"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"U+00A0 and later stay", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"three-byte text stays", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"four-byte emoji stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"bytes that never start UTF-8", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut by the end", "ok\xe2\x80", "ok\\xe2\\x80"},
        {"a sequence cut by ASCII", "\xe2\x80" "A", "\\xe2\\x80A"},
        {"an overlong NEL cannot sneak past", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string escaped = EscapePeerText(c.in);
        EXPECT_EQ(escaped, c.out);
        EXPECT_FALSE(HasLineBreak(escaped));
        // Escaped text is plain: escaping it again changes nothing but its backslashes.
        for (const char b : escaped) {
            const unsigned char u = static_cast<unsigned char>(b);
            EXPECT_TRUE(u >= 0x20 && u != 0x7F) << static_cast<int>(u);
        }
    }
}

TEST(PeerText, CodesAreMaskedWhateverQuotesOrControlsSurroundThem) {
    const Case cases[] = {
        {"a CN that is a JSON text", R"(tls {"verifyCode":"123456"})", R"(tls {"verifyCode":"******"})"},
        {"a code behind an escape", "{\"verifyCode\":\"12\x1b" "3456\"}", R"({"verifyCode":"******"})"},
        {"a code as a number", R"({"verifyCode":123456})", R"({"verifyCode":"******"})"},
        {"a code after a forged line break", "ok\n{\"verifyCode\":\"654321\"}", "ok\\x0a{\"verifyCode\":\"******\"}"},
        {"the word alone is not a code", "verifyCode 123456", "verifyCode 123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PeerText(c.in), c.out);
    }
}

TEST(PeerText, TheLogWritersEscapeLineBreaksAndNothingElse) {
    const Case cases[] = {
        {"no break", "plain \x1b[0m \xc2\x9b text", "plain \x1b[0m \xc2\x9b text"},
        {"LF and CR", "a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
        {"NEL and separators", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9", "a\\u0085b\\u2028c\\u2029"},
        {"a cut sequence is left to the line", "a\xc2", "a\xc2"},
        {"other three-byte text stays", "\xe2\x82\xac\xe2\x80\xa6", "\xe2\x82\xac\xe2\x80\xa6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HasLineBreak(c.in), c.in != c.out);
        EXPECT_EQ(EscapeLineBreaks(c.in), c.out);
    }
}

// The search reads 16 or 32 bytes a step: a break is found at every offset of a long text,
// also when its bytes straddle two steps or end the text, and near-breaks (the same lead
// bytes, other code points; a sequence cut by the end) are not taken for one.
TEST(PeerText, ABreakIsFoundAtEveryOffsetOfALongText) {
    const std::string breaks[] = {"\n", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    const std::string nearBreaks[] = {"\xc2\x86", "\xe2\x80\xa6", "\xe2\x82\xac", "\xe4\xbd\xa0"};
    for (std::size_t length = 0; length < 70; ++length) {
        std::string ground;
        for (std::size_t i = 0; i < length; ++i) {
            ground += static_cast<char>('a' + i % 26);
        }
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& mark : breaks) {
                const std::string text = ground.substr(0, at) + mark + ground.substr(at);
                EXPECT_TRUE(HasLineBreak(text)) << "length " << length << " at " << at;
            }
            std::string quiet = ground.substr(0, at);
            for (const std::string& mark : nearBreaks) {
                quiet += mark;
            }
            quiet += ground.substr(at);
            EXPECT_FALSE(HasLineBreak(quiet)) << "length " << length << " at " << at;
        }
        // A lead byte cut off by the end of the text.
        EXPECT_FALSE(HasLineBreak(ground + "\xe2\x80")) << length;
        EXPECT_FALSE(HasLineBreak(ground + "\xc2")) << length;
    }
}

// The escaping copies the text between breaks a run at a time and searches on from each
// break: every break is escaped wherever it falls in a long text, next to another, or
// where a step of the search ends, and the near-breaks and the text between stay.
TEST(PeerText, EveryBreakOfALongTextIsEscapedWhereverItFalls) {
    const Case breaks[] = {{"LF", "\n", "\\x0a"},
                           {"CR", "\r", "\\x0d"},
                           {"NEL", "\xc2\x85", "\\u0085"},
                           {"line separator", "\xe2\x80\xa8", "\\u2028"},
                           {"paragraph separator", "\xe2\x80\xa9", "\\u2029"}};
    const std::string nearBreaks = "\xc2\x86\xe2\x80\xa6\xe4\xbd\xa0";
    for (std::size_t length = 0; length < 70; ++length) {
        std::string ground;
        for (std::size_t i = 0; i < length; ++i) {
            ground += static_cast<char>('a' + i % 26);
        }
        for (std::size_t at = 0; at <= length; ++at) {
            const std::string head = ground.substr(0, at);
            const std::string tail = ground.substr(at);
            for (const Case& first : breaks) {
                for (const Case& second : breaks) {
                    SCOPED_TRACE(std::string(first.what) + " then " + second.what);
                    // Apart, with near-breaks and text between, and side by side at the end.
                    const std::string text = head + first.in + nearBreaks + tail + second.in + first.in;
                    EXPECT_EQ(EscapeLineBreaks(text), head + first.out + nearBreaks + tail + second.out + first.out)
                        << "length " << length << " at " << at;
                }
            }
        }
        EXPECT_EQ(EscapeLineBreaks(ground + "\n" + ground + "\xe2\x80"), ground + "\\x0a" + ground + "\xe2\x80")
            << "a sequence cut by the end stays, length " << length;
    }
}

}  // namespace
