// The host's utility library: UTF-8 <-> wide text, base64 decoding, the process check.
// Stateless; every function is safe on any thread.
#include "hostapi/util.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Value of a base64 digit, -1 for anything outside the standard alphabet.
// Each byte's meaning in base64: a digit's value (0 to 63), or one of the marks below.
constexpr std::uint8_t kBase64Space = 64;  // CR, LF, tab and space
constexpr std::uint8_t kBase64Pad = 65;    // "="
constexpr std::uint8_t kBase64Bad = 255;   // anything else
struct Base64Table {
    std::uint8_t values[256];
    constexpr Base64Table() : values() {
        for (int c = 0; c < 256; ++c) values[c] = kBase64Bad;
        for (int c = 'A'; c <= 'Z'; ++c) values[c] = static_cast<std::uint8_t>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c) values[c] = static_cast<std::uint8_t>(c - 'a' + 26);
        for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::uint8_t>(c - '0' + 52);
        values[static_cast<int>('+')] = 62;
        values[static_cast<int>('/')] = 63;
        values[static_cast<int>('\r')] = values[static_cast<int>('\n')] = kBase64Space;
        values[static_cast<int>(' ')] = values[static_cast<int>('\t')] = kBase64Space;
        values[static_cast<int>('=')] = kBase64Pad;
    }
    constexpr std::uint8_t operator[](unsigned char c) const { return values[c]; }
};
constexpr Base64Table kBase64Table;

std::string BaseName(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of /proc/PID/exe, empty when it cannot be read (gone, denied, kernel thread).
std::string ExeTarget(const std::string& procDir) {
    std::string buffer(4096, '\0');
    ssize_t n = readlink((procDir + "/exe").c_str(), &buffer[0], buffer.size());
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    // An executable replaced or removed while running reads "path (deleted)".
    const std::string deleted = " (deleted)";
    if (buffer.size() > deleted.size() &&
        buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0) {
        buffer.resize(buffer.size() - deleted.size());
    }
    return buffer;
}

// argv[0] from /proc/PID/cmdline, empty when unreadable (gone, zombie, kernel thread).
std::string Argv0(const std::string& procDir) {
    std::FILE* file = std::fopen((procDir + "/cmdline").c_str(), "rb");
    if (!file) return {};
    std::string argv0;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\0' && argv0.size() < 4096) {
        argv0.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return argv0;
}

}  // namespace

namespace DE {

// Each maximal ill-formed subpart becomes one U+FFFD (the replacement practice the Unicode
// standard recommends), so a bad byte never swallows the valid text after it.
std::wstring UTF8ToUnicode(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        int needed = 0;
        char32_t cp = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            // A stray continuation byte, C0/C1 (always overlong) or F5..FF.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < needed; ++k, ++j) {
            if (j >= size) {
                ok = false;
                break;
            }
            const unsigned char c = static_cast<unsigned char>(text[j]);
            const unsigned char lo = k == 0 ? low : 0x80;
            const unsigned char hi = k == 0 ? high : 0xBF;
            if (c < lo || c > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            out.push_back(static_cast<wchar_t>(cp));
        } else {
            // The byte that broke the sequence starts the next attempt.
            out.push_back(static_cast<wchar_t>(kReplacement));
        }
        i = j;
    }
    return out;
}

// One wchar_t is one code point here; a high/low surrogate pair (UTF-16 kept in a wide
// string) is joined, and anything else that is not a scalar value becomes U+FFFD.
std::string UnicodeToUTF8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t unit = static_cast<std::uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < size) {
            const std::uint32_t next = static_cast<std::uint32_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two digits, all of the alphabet, into 24 bytes at out: false (nothing written)
// when one of them is anything else. Each byte is classed by its two halves, looked up in
// tables of sixteen: the high half names a band of codes (the band of "+" and "/", of the
// digits, of A-O and a-o, of P-Z and p-z, or none), the low half the bands in which it is
// not a digit; a byte is one when no band is named by both. Its value is then its code
// plus the band's offset ("/" takes its own, one before its band's).
__attribute__((target("avx2"))) inline bool DecodeBlockAvx2(const unsigned char* in, char* out) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    // Bands: 0x01 "+/" (high 2), 0x02 digits (3), 0x04 A-O, a-o (4, 6), 0x08 P-Z, p-z
    // (5, 7), 0x10 none of them.
    const __m256i bandOfHigh = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i notInBand = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                               0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(bandOfHigh, high), _mm256_shuffle_epi8(notInBand, low))) {
        return false;
    }
    // Offsets by high half: "/" (at 1), "+" 62 - '+', digits 52 - '0', A-Z -'A', a-z 26 - 'a'.
    const __m256i offsets = _mm256_setr_epi8(0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a',
                                             26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
    // Pairs of six bits into twelve, pairs of twelve into 24 per four-byte lane.
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    // Each lane's three bytes, highest first, packed at the start of each half...
    const __m256i packed = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                 14, 13, 12, -1, -1, -1, -1));
    // ...and the two halves' twelve bytes side by side.
    const __m256i bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    return true;
}

// Blocks of 32 digits from in, as many as the length holds, up to the first with anything
// but digits of the alphabet in it (which the caller reads a character at a time): how many
// were decoded, 24 bytes each at out.
__attribute__((target("avx2"))) std::size_t DecodeBlocksAvx2(const unsigned char* in, std::size_t length, char* out) {
    std::size_t blocks = 0;
    for (; length >= 32 && DecodeBlockAvx2(in, out); length -= 32, in += 32, out += 24) {
        ++blocks;
    }
    return blocks;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
std::size_t DecodeBlocksAvx2(const unsigned char*, std::size_t, char*) { return 0; }
bool HasAvx2() { return false; }
#endif

}  // namespace

// CR, LF, tab and space are skipped anywhere (line-wrapped input). Padding is optional,
// but where present it must complete the last group of four. Any other character, a
// character after the padding, or a length that leaves a single digit in the last group
// makes the whole input undecodable: the answer is empty rather than partial bytes.
std::string Base64Decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    char* o = &out[0];
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    std::uint32_t group = 0;
    int digits = 0;   // digits in the current group of four
    int padding = 0;  // "=" seen so far
    const bool avx2 = HasAvx2();
    while (p < end) {
        if (digits == 0 && padding == 0) {
            // Whole groups of four digits, as most of a picture is: 32 digits a step where
            // the processor allows, else a group a step.
            if (avx2) {
                const std::size_t blocks = DecodeBlocksAvx2(p, static_cast<std::size_t>(end - p), o);
                o += 24 * blocks;
                p += 32 * blocks;
            }
            while (end - p >= 4) {
                const std::uint32_t a = kBase64Table[p[0]], b = kBase64Table[p[1]], c = kBase64Table[p[2]],
                                    d = kBase64Table[p[3]];
                if ((a | b | c | d) >= 64) break;
                const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                o[0] = static_cast<char>(v >> 16);
                o[1] = static_cast<char>(v >> 8);
                o[2] = static_cast<char>(v);
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const std::uint8_t value = kBase64Table[*p++];
        if (value == kBase64Space) continue;
        if (value == kBase64Pad) {
            ++padding;
            if (padding > 2 || digits + padding > 4 || digits < 2) return {};
            continue;
        }
        if (value == kBase64Bad || padding > 0) return {};
        group = (group << 6) | value;
        if (++digits == 4) {
            o[0] = static_cast<char>((group >> 16) & 0xFF);
            o[1] = static_cast<char>((group >> 8) & 0xFF);
            o[2] = static_cast<char>(group & 0xFF);
            o += 3;
            group = 0;
            digits = 0;
        }
    }
    if (padding > 0 && digits + padding != 4) return {};
    if (digits == 1) return {};
    if (digits == 2) {
        *o++ = static_cast<char>((group >> 4) & 0xFF);
    } else if (digits == 3) {
        *o++ = static_cast<char>((group >> 10) & 0xFF);
        *o++ = static_cast<char>((group >> 2) & 0xFF);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

// A process matches when the file name of its executable, or of its argv[0], equals the
// name exactly (case-sensitive, as file names are here). comm is not used: the kernel cuts
// it at 15 characters. Processes that end during the walk or deny access are skipped.
int IsProcessExists(const std::wstring& exeName) {
    if (exeName.empty()) return 0;
    const std::string name = UnicodeToUTF8(exeName);
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* entry = readdir(proc)) {
        const char* p = entry->d_name;
        if (*p == '\0') continue;
        bool numeric = true;
        for (const char* q = p; *q; ++q) {
            if (*q < '0' || *q > '9') {
                numeric = false;
                break;
            }
        }
        if (!numeric) continue;
        const std::string dir = std::string("/proc/") + p;
        const std::string exe = ExeTarget(dir);
        if (!exe.empty() && BaseName(exe) == name) {
            found = 1;
            break;
        }
        const std::string argv0 = Argv0(dir);
        if (!argv0.empty() && BaseName(argv0) == name) {
            found = 1;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace DE
