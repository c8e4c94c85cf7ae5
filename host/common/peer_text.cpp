#include "hostcommon/peer_text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmoraplugin/velmora_log_mask.h"

namespace hostcommon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void ByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void CodePointEscape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0xF];
    }
}

// The length of the valid UTF-8 sequence at text[at] (2 to 4) and its code point; 0 when
// the bytes there are not one.
std::size_t Sequence(std::string_view text, std::size_t at, std::uint32_t* cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t value = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(k) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *cp = value;
    return length;
}

bool IsLineBreak(std::uint32_t cp) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string EscapePeerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                ByteEscape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = Sequence(text, i, &cp);
        if (length == 0) {
            ByteEscape(out, c);
            ++i;
        } else if (cp <= 0x9F || IsLineBreak(cp)) {
            CodePointEscape(out, cp);
            i += length;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

std::string PeerText(std::string_view text) { return Velmora::MaskVerifyCodes(EscapePeerText(text)); }

namespace {

// Whether the byte at text[i] starts a line break: '\n', '\r', or the UTF-8 of U+0085,
// U+2028 or U+2029 (which start with 0xC2 or 0xE2).
bool LineBreakAt(std::string_view text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
        return true;
    }
    std::uint32_t cp = 0;
    return (c == 0xC2 || c == 0xE2) && i + 1 < text.size() && Sequence(text, i, &cp) != 0 && IsLineBreak(cp);
}

#if defined(__x86_64__)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// FindLineBreak's steps, thirty-two bytes a step where the processor has AVX2, from *i:
// the break's place, or npos with *i where they stopped (fewer than 32 bytes before the
// end).
__attribute__((target("avx2"))) std::size_t FindLineBreakAvx2(std::string_view text, std::size_t* i) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i c2 = _mm256_set1_epi8(static_cast<char>(0xC2));
    const __m256i e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
    for (; *i + 32 <= text.size(); *i += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + *i));
        const __m256i hits =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(block, lf), _mm256_cmpeq_epi8(block, cr)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(block, c2), _mm256_cmpeq_epi8(block, e2)));
        for (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            const std::size_t at = *i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (LineBreakAt(text, at)) {
                return at;
            }
        }
    }
    return std::string_view::npos;
}
#endif

// The place of the first line break at or after from, or npos. Every log line passes
// here, a whole phone message among them: 16 or 32 bytes a step, looking closer only at a
// byte that can start a break.
std::size_t FindLineBreak(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__x86_64__)
    if (HasAvx2()) {
        const std::size_t at = FindLineBreakAvx2(text, &i);
        if (at != std::string_view::npos) {
            return at;
        }
    }
#endif
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, c2), _mm_cmpeq_epi8(block, e2)));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (LineBreakAt(text, at)) {
                return at;
            }
        }
    }
#endif
    for (; i < text.size(); ++i) {
        if (LineBreakAt(text, i)) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool HasLineBreak(std::string_view text) { return FindLineBreak(text, 0) != std::string_view::npos; }

std::string EscapeLineBreaks(std::string_view text) {
    std::size_t at = FindLineBreak(text, 0);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    // The text between breaks is copied a run at a time (a phone's base64 breaks every 76
    // bytes or so, and the runs between are most of it).
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (at != std::string_view::npos) {
        out.append(text.data() + i, at - i);
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::uint32_t cp = 0;
        if (c == '\n' || c == '\r') {
            ByteEscape(out, c);
            i = at + 1;
        } else {
            i = at + Sequence(text, at, &cp);  // LineBreakAt found a whole sequence there
            CodePointEscape(out, cp);
        }
        at = FindLineBreak(text, i);
    }
    out.append(text.data() + i, text.size() - i);
    return out;
}

}  // namespace hostcommon
