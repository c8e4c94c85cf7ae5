// Base64 decoding: the RFC 4648 vectors, padding, the whitespace rule and invalid input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hostapi/util.h"

namespace {

struct Base64Case {
    const char* name;
    std::string encoded;
    std::string decoded;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, Decodes) {
    const Base64Case& c = GetParam();
    EXPECT_EQ(DE::Base64Decode(c.encoded), c.decoded);
}

const Base64Case kCases[] = {
    // The test vectors of RFC 4648, section 10.
    {"rfc_empty", "", ""},
    {"rfc_f", "Zg==", "f"},
    {"rfc_fo", "Zm8=", "fo"},
    {"rfc_foo", "Zm9v", "foo"},
    {"rfc_foob", "Zm9vYg==", "foob"},
    {"rfc_fooba", "Zm9vYmE=", "fooba"},
    {"rfc_foobar", "Zm9vYmFy", "foobar"},
    // Every digit value, and bytes that are not text.
    {"binary_bytes", "AP8=", std::string("\x00\xFF", 2)},
    {"plus_and_slash", "/+8=", "\xFF\xEF"},
    {"png_signature", "iVBORw0KGgo=", "\x89PNG\r\n\x1A\n"},
    {"whole_alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7"
                 "\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                 48)},
    // Missing padding is accepted where the last group still holds whole bytes.
    {"unpadded_one_byte", "Zg", "f"},
    {"unpadded_two_bytes", "Zm9vYmE", "fooba"},
    // Line breaks, tabs and spaces are skipped wherever they stand.
    {"crlf_wrapped", "Zm9v\r\nYmFy\r\n", "foobar"},
    {"lf_inside_group", "Zm\n9vYg\n==", "foob"},
    {"spaces_and_tabs", " Zm9v\tYmE= ", "fooba"},
    {"only_line_breaks", "\r\n\r\n", ""},
    // Anything else makes the whole text undecodable.
    {"invalid_character", "Zm9v!mFy", ""},
    {"escaped_slash_not_normalised", "Zm9v\\/mFy", ""},
    {"url_safe_alphabet", "-_8=", ""},
    {"nul_byte", std::string("Zm\0v", 4), ""},
    {"high_byte", "Zm9v\xC3\xA9", ""},
    {"single_digit_group", "Z", ""},
    {"single_digit_after_groups", "Zm9vY", ""},
    {"one_padding_short", "Zg=", ""},
    {"three_paddings", "Zg===", ""},
    {"padding_after_one_digit", "Z===", ""},
    {"padding_only", "====", ""},
    {"padding_first", "=Zg=", ""},
    {"data_after_padding", "Zg==Zm9v", ""},
    {"padding_after_full_group", "Zm9v=", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Base64, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Base64Case>& info) { return std::string(info.param.name); });

TEST(Base64Decode, LongInputDecodesEveryByteValue) {
    // 0..255 repeated; encoded by hand-rolled groups of three so the decoder is checked
    // against an independent encoding.
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string raw;
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) raw.push_back(static_cast<char>(b));
    }
    raw.push_back('x');  // leaves a last group of one byte, so "==" padding
    std::string encoded;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, raw.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<unsigned char>(raw[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            encoded.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
        if (i % 57 == 54) encoded += "\r\n";  // wrapped at 76 characters
    }
    EXPECT_EQ(DE::Base64Decode(encoded), raw);
}

}  // namespace

namespace {

// Long texts where the digits run 32 and more at a time, with the characters that stop a
// run (line breaks, padding, a bad character) at every position of a block: each decodes
// as a character-at-a-time reading of the same rules says.
std::string ReferenceDecode(const std::string& text) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t group = 0;
    int digits = 0, padding = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\t' || c == ' ') continue;
        if (c == '=') {
            if (++padding > 2 || digits + padding > 4 || digits < 2) return {};
            continue;
        }
        const std::size_t value = kDigits.find(c);
        if (value == std::string::npos || c == '\0' || padding > 0) return {};
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++digits == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            digits = 0;
        }
    }
    if ((padding > 0 && digits + padding != 4) || digits == 1) return {};
    if (digits == 2) out += static_cast<char>(group >> 4);
    if (digits == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

TEST(Base64Decode, LongTextsDecodeAsOneCharacterAtATime) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string stoppers[] = {"\n", "\r\n", " ", "=", "==", "!", "\xC3\xA9", std::string(1, '\0'), "-", "\\/"};
    std::uint32_t state = 99;
    auto next = [&state](std::uint32_t range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    };
    int decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::uint32_t length = 4 * (8 + next(75));
        for (std::uint32_t i = 0; i < length; ++i) text += kDigits[next(64)];
        // Half the texts stay whole (and decode); the others get one to three stoppers anywhere.
        if (round % 2 == 1) {
            for (std::uint32_t k = 1 + next(3); k > 0; --k) {
                text.insert(next(static_cast<std::uint32_t>(text.size()) + 1), stoppers[next(10)]);
            }
        }
        const std::string expected = ReferenceDecode(text);
        decoded += expected.empty() ? 0 : 1;
        ASSERT_EQ(DE::Base64Decode(text), expected) << text;
    }
    EXPECT_GT(decoded, 2000);  // both outcomes were exercised: some with stoppers decode
    EXPECT_LT(decoded, 4000);
}

// Every byte value at every position of a block of 32 digits (and of the block after it):
// the digits decode, everything else, the neighbours of each range of digits among them
// ("@", "[", "`", "{", "/" and "+" beside ",", ":" and bytes of 0x80 and more), is what a
// character-at-a-time reading makes of it.
TEST(Base64Decode, EveryByteAtEveryPlaceOfABlockDecodesAsOneCharacterAtATime) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base;
    for (int i = 0; i < 96; ++i) base += kDigits[(i * 7 + 3) % 64];
    int decodedWithTheByte = 0;
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t at = 0; at < 64; ++at) {
            std::string text = base;
            text[at] = static_cast<char>(byte);
            const std::string expected = ReferenceDecode(text);
            decodedWithTheByte += expected.empty() ? 0 : 1;
            ASSERT_EQ(DE::Base64Decode(text), expected) << "byte " << byte << " at " << at;
        }
    }
    // Exactly the digits, and the four kinds of space skipped, wherever they stand.
    EXPECT_EQ(decodedWithTheByte, (64 + 4) * 64);
}

}  // namespace
