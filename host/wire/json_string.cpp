// Writing a text as a JSON string: see json_string.h.
#include "velmora_wire/json_string.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmora_wire/wire.h"

namespace velmora {
namespace phone {

namespace {

// The length of the UTF-8 sequence that starts at p[0] (a byte of 0x80 or more), or 0 when
// it is not one nlohmann's decoder accepts: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    const auto follows = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        return left >= 2 && follows(p[1]) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return left >= 3 && p[1] >= low && p[1] <= high && follows(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && p[1] >= low && p[1] <= high && follows(p[2]) && follows(p[3]) ? 4 : 0;
    }
    return 0;
}

// The 8 bytes at p with the top bit of each that needs a look set: a control character,
// quote, backslash or byte of 0x80 or more. Only the lowest set bit is exact (a borrow
// may mark bytes above it), which is all the caller asks: where the first one is.
std::uint64_t LookMask(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto anyBelow = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
    return (v & kHighs) | anyBelow(v, 0x20) | anyBelow(v ^ (kOnes * '"'), 1) | anyBelow(v ^ (kOnes * '\\'), 1);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LookMask's lowest bit is the first byte");

// An ASCII byte (c < 0x80) as a JSON string holds it, at w; answers the end.
inline char* WriteAscii(unsigned char c, char* w) {
    if (c >= 0x20 && c != '"' && c != '\\') {
        *w++ = static_cast<char>(c);
        return w;
    }
    *w++ = '\\';
    switch (c) {
        case '"':
        case '\\':
            *w++ = static_cast<char>(c);
            break;
        case '\b':
            *w++ = 'b';
            break;
        case '\t':
            *w++ = 't';
            break;
        case '\n':
            *w++ = 'n';
            break;
        case '\f':
            *w++ = 'f';
            break;
        case '\r':
            *w++ = 'r';
            break;
        default: {
            static const char kHex[] = "0123456789abcdef";
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = kHex[c >> 4];
            *w++ = kHex[c & 0xF];
            break;
        }
    }
    return w;
}

#if defined(__x86_64__)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// s[0, n) as WriteUtf8String writes it, at *w, thirty-two bytes a step while a whole step
// fits: plain bytes are copied (a step's 32 bytes are stored even when one needs a look),
// a control character, quote or backslash is escaped in place and the steps go on after
// it (a phone's base64 has an escaped slash or a line feed every few dozen bytes). Stops
// before a byte of 0x80 or more; answers how many bytes of s were written, *w past them.
__attribute__((target("avx2"))) std::size_t WriteAsciiAvx2(const char* s, std::size_t n, char** w) {
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    char* out = *w;
    std::size_t i = 0;
    while (i + 32 <= n) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        // Signed, 0x20 > v holds for the control characters and every byte of 0x80 or more.
        const __m256i look = _mm256_or_si256(
            _mm256_cmpgt_epi8(space, v), _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(look));
        if (mask == 0) {
            out += 32;
            i += 32;
            continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        out += plain;
        i += plain;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            break;
        }
        out = WriteAscii(c, out);
        ++i;
    }
    *w = out;
    return i;
}
#endif

// The longest a byte of text becomes in a JSON string: a control character, "\\u001f".
constexpr std::size_t kMostPerByte = 6;

// text as a JSON string, quotes included, written at w, which has room for
// 2 + kMostPerByte * text.size() bytes; answers the end, or nullptr when text is not
// UTF-8 (nlohmann's replacement is then the caller's).
char* WriteUtf8String(std::string_view text, char* w) {
    const char* s = text.data();
    const std::size_t n = text.size();
    *w++ = '"';
    std::size_t i = 0;
#if defined(__x86_64__)
    const bool avx2 = HasAvx2();
#endif
    while (i < n) {
        // Most of a log line (base64, ASCII text) needs nothing: 32 or 8 bytes at a time up
        // to the first that does.
#if defined(__x86_64__)
        if (avx2 && i + 32 <= n) {
            i += WriteAsciiAvx2(s + i, n - i, &w);
            if (i == n) {
                break;
            }
        }
#endif
        if (i + 8 <= n) {
            const std::uint64_t look = LookMask(s + i);
            std::memcpy(w, s + i, 8);
            if (look == 0) {
                w += 8;
                i += 8;
                continue;
            }
            const auto plain = static_cast<std::size_t>(__builtin_ctzll(look) / 8);
            w += plain;
            i += plain;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s + i), n - i);
            if (length == 0) {
                return nullptr;
            }
            std::memcpy(w, s + i, length);
            w += length;
            i += length;
            continue;
        }
        ++i;
        w = WriteAscii(c, w);
    }
    *w++ = '"';
    return w;
}

// What nlohmann writes for a string that is not UTF-8, each bad byte replaced.
std::string ReplacedString(std::string_view text) { return Compact(nlohmann::json(std::string(text))); }

}  // namespace

std::size_t JsonStringRoom(std::string_view text) { return 2 + kMostPerByte * text.size(); }

char* WriteJsonString(std::string_view text, char* w) {
    if (char* end = WriteUtf8String(text, w)) {
        return end;
    }
    const std::string replaced = ReplacedString(text);  // a bad byte becomes 3 bytes: it fits
    std::memcpy(w, replaced.data(), replaced.size());
    return w + replaced.size();
}

void AppendJsonString(std::string* out, std::string_view text) {
    // Written into room of its own that is not cleared first (a string's resize would write
    // six times the text in zeros), then appended.
    const std::unique_ptr<char[]> room(new char[JsonStringRoom(text)]);
    const char* const end = WriteJsonString(text, room.get());
    out->append(room.get(), static_cast<std::size_t>(end - room.get()));
}

}  // namespace phone
}  // namespace velmora
