// A PNG's pixel data inflated by libdeflate ahead of the decoder.
//
// stb's inflate decodes one symbol at a time and is slow on literal-heavy data (photos,
// textured icons): most of a pop-up icon's decoding time. libdeflate inflates the same
// stream several times faster. A phone's icon (8-bit RGBA or RGB, not interlaced, no
// transparency or palette chunk) is then unfiltered here, as the decoder would; any other
// picture goes to the decoder with its data in stored (uncompressed) deflate blocks, which
// it only copies, so every other step (bit depths, palettes, interlacing, transparency)
// is still its own and gives the same pixels. Whatever this path does not take as plainly
// valid goes to the decoder as it was, which answers as it always did.
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal.h"

namespace hostsim {
namespace internal {
namespace {

std::atomic<std::size_t> g_inflated{0};

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kStoredBlock = 65535;  // the most one stored deflate block holds

std::uint32_t Get32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void Put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Bytes of filtered pixel data a picture of this header needs: a filter byte and the
// packed samples of each row, per interlace pass. 0 for a header the decoder refuses.
std::uint64_t FilteredBytes(std::uint32_t width, std::uint32_t height, unsigned depth, unsigned colour,
                            unsigned interlace) {
    unsigned samples = 0;
    switch (colour) {
        case 0: samples = 1; break;  // grey
        case 2: samples = 3; break;  // RGB
        case 3: samples = 1; break;  // palette index
        case 4: samples = 2; break;  // grey and alpha
        case 6: samples = 4; break;  // RGBA
        default: return 0;
    }
    const bool depthFits = colour == 0   ? (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)
                           : colour == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                                         : (depth == 8 || depth == 16);
    if (!depthFits || width == 0 || height == 0 || interlace > 1) {
        return 0;
    }
    const std::uint64_t bits = std::uint64_t{samples} * depth;
    auto rows = [bits](std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
    if (interlace == 0) {
        return rows(width, height);
    }
    static const unsigned kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, dx, dy
    std::uint64_t total = 0;
    for (const auto& p : kPass) {
        total += rows((width - p[0] + p[2] - 1) / p[2], (height - p[1] + p[3] - 1) / p[3]);
    }
    return total;
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One row's filter undone into dst (which may be src), against the row above it (null
// for the first row: zeros). Bpp bytes make one pixel.
template <int Bpp>
void UnfilterScalar(int filter, const unsigned char* src, unsigned char* dst, const unsigned char* prior,
                    std::size_t n) {
    switch (filter) {
        case 0:  // none
            if (dst != src) std::memcpy(dst, src, n);
            return;
        case 1:  // sub
            for (std::size_t i = 0; i < n; ++i) {
                dst[i] = static_cast<unsigned char>(src[i] + (i >= Bpp ? dst[i - Bpp] : 0));
            }
            return;
        case 2:  // up
            for (std::size_t i = 0; i < n; ++i) {
                dst[i] = static_cast<unsigned char>(src[i] + (prior ? prior[i] : 0));
            }
            return;
        case 3:  // average
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned left = i >= Bpp ? dst[i - Bpp] : 0;
                const unsigned up = prior ? prior[i] : 0;
                dst[i] = static_cast<unsigned char>(src[i] + ((left + up) >> 1));
            }
            return;
        default:  // Paeth: the neighbour nearest to left + up - upper left
            for (std::size_t i = 0; i < n; ++i) {
                const int a = i >= Bpp ? dst[i - Bpp] : 0;
                const int b = prior ? prior[i] : 0;
                const int c = i >= Bpp && prior ? prior[i - Bpp] : 0;
                const int pa = std::abs(b - c);
                const int pb = std::abs(a - c);
                const int pc = std::abs(a + b - 2 * c);
                const int predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
                dst[i] = static_cast<unsigned char>(src[i] + predicted);
            }
            return;
    }
}

template <int Bpp>
void UnfilterRow(int filter, const unsigned char* src, unsigned char* dst, const unsigned char* prior, std::size_t n) {
    UnfilterScalar<Bpp>(filter, src, dst, prior, n);
}

#if defined(__SSE2__)
// Four-byte pixels a pixel at a time: each depends on the one before, so the gain is in
// doing a pixel's four bytes at once. The same arithmetic as above, lane by lane.
inline __m128i Load4(const unsigned char* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(unsigned char* p, __m128i v) {
    const std::int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
}

template <>
void UnfilterRow<4>(int filter, const unsigned char* src, unsigned char* dst, const unsigned char* prior,
                    std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    switch (filter) {
        case 1: {  // sub
            __m128i left = zero;
            for (std::size_t i = 0; i + 4 <= n; i += 4) {
                left = _mm_add_epi8(Load4(src + i), left);
                Store4(dst + i, left);
            }
            return;
        }
        case 3: {  // average: floor((left + up) / 2), from the rounding-up average
            __m128i left = zero;
            const __m128i one = _mm_set1_epi8(1);
            for (std::size_t i = 0; i + 4 <= n; i += 4) {
                const __m128i up = prior ? Load4(prior + i) : zero;
                const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
                left = _mm_add_epi8(Load4(src + i), mean);
                Store4(dst + i, left);
            }
            return;
        }
        case 4: {  // Paeth, in 16-bit lanes
            __m128i a = zero;  // left
            __m128i c = zero;  // upper left
            for (std::size_t i = 0; i + 4 <= n; i += 4) {
                const __m128i b = prior ? _mm_unpacklo_epi8(Load4(prior + i), zero) : zero;
                const __m128i bc = _mm_sub_epi16(b, c);
                const __m128i ac = _mm_sub_epi16(a, c);
                const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
                const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
                const __m128i abc = _mm_add_epi16(bc, ac);
                const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
                const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
                // a where pa is the smallest, else b where pb is, else c.
                const __m128i takeA = _mm_cmpeq_epi16(smallest, pa);
                const __m128i takeB = _mm_andnot_si128(takeA, _mm_cmpeq_epi16(smallest, pb));
                const __m128i takeC = _mm_andnot_si128(_mm_or_si128(takeA, takeB), _mm_set1_epi16(-1));
                const __m128i predicted = _mm_or_si128(_mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b)),
                                                       _mm_and_si128(takeC, c));
                const __m128i pixel = _mm_add_epi8(Load4(src + i), _mm_packus_epi16(predicted, zero));
                Store4(dst + i, pixel);
                a = _mm_unpacklo_epi8(pixel, zero);
                c = b;
            }
            return;
        }
        default:  // none and up, which the compiler vectorises as they stand
            UnfilterScalar<4>(filter, src, dst, prior, n);
            return;
    }
}
#endif

// The picture's rows, each a filter byte and its samples, to premultiplied ARGB; false for
// a filter byte the format does not have. Rows of four-byte pixels are unfiltered straight
// into the picture, and each is converted in place once the row below no longer needs it.
bool Unfilter(unsigned char* raw, std::uint32_t width, std::uint32_t height, int bpp,
              std::vector<std::uint32_t>* argb) {
    const std::size_t rowBytes = std::size_t{width} * static_cast<std::size_t>(bpp);
    argb->resize(std::size_t{width} * height);
    unsigned char* prior = nullptr;
    for (std::uint32_t y = 0; y < height; ++y) {
        unsigned char* row = raw + std::size_t{y} * (rowBytes + 1);
        const int filter = row[0];
        if (filter > 4) {
            return false;
        }
        std::uint32_t* words = argb->data() + std::size_t{y} * width;
        if (bpp == 4) {
            auto* out = reinterpret_cast<unsigned char*>(words);
            UnfilterRow<4>(filter, row + 1, out, prior, rowBytes);
            if (prior != nullptr) {
                PremultiplyRgba(prior, reinterpret_cast<std::uint32_t*>(prior), width);
            }
            prior = out;
        } else {
            UnfilterRow<3>(filter, row + 1, row + 1, prior, rowBytes);
            prior = row + 1;
            for (std::uint32_t x = 0; x < width; ++x) {
                words[x] = 0xFF000000u | (std::uint32_t{row[1 + 3 * x]} << 16) | (std::uint32_t{row[2 + 3 * x]} << 8) |
                           row[3 + 3 * x];
            }
        }
    }
    if (bpp == 4 && prior != nullptr) {
        PremultiplyRgba(prior, reinterpret_cast<std::uint32_t*>(prior), width);
    }
    return true;
}

}  // namespace

bool DecodePngAhead(const unsigned char* data, std::size_t size, std::uint64_t maxFiltered, PngAhead* out) {
    // The signature, then IHDR first (a CgBI picture, whose data has no zlib header, is not
    // taken), then one run of IDAT chunks; every chunk whole within the file.
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0 || Get32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    const unsigned char* ihdr = data + 16;
    const std::uint64_t filtered = FilteredBytes(Get32(ihdr), Get32(ihdr + 4), ihdr[8], ihdr[9], ihdr[12]);
    if (filtered == 0 || filtered > maxFiltered || ihdr[10] != 0 || ihdr[11] != 0) {
        return false;
    }
    std::size_t runStart = 0;  // the first IDAT chunk's offset
    std::size_t runEnd = 0;    // just past the run's last chunk
    std::size_t compressed = 0;
    // What the decoder does with the other chunks: it skips ancillary ones but tRNS, and
    // IEND ends its reading. Only with nothing else is a plain picture unfiltered here.
    bool onlySkipped = true;
    bool ended = false;
    for (std::size_t pos = 8; size - pos >= 12;) {
        const std::uint64_t length = Get32(data + pos);
        if (length > size - pos - 12) {
            return false;
        }
        const std::size_t next = pos + 12 + static_cast<std::size_t>(length);
        if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) {
            if (runStart != 0 && runEnd != pos) {
                return false;  // data split by other chunks: the decoder judges that itself
            }
            if (runStart == 0) {
                runStart = pos;
            }
            runEnd = next;
            compressed += static_cast<std::size_t>(length);
        }
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0) {
            ended = true;
            break;
        }
        const bool ancillary = (data[pos + 4] & 0x20) != 0;
        if (pos != 8 && std::memcmp(data + pos + 4, "IDAT", 4) != 0 &&
            (!ancillary || std::memcmp(data + pos + 4, "tRNS", 4) == 0)) {
            onlySkipped = false;
        }
        pos = next;
    }
    if (runStart == 0) {
        return false;
    }
    const std::uint32_t width = Get32(ihdr);
    const std::uint32_t height = Get32(ihdr + 4);
    const bool plain = ended && onlySkipped && ihdr[8] == 8 && (ihdr[9] == 6 || ihdr[9] == 2) && ihdr[12] == 0;
    // The run's data as one zlib stream.
    std::vector<unsigned char> stream;
    const unsigned char* z = data + runStart + 8;
    if (runEnd != runStart + 12 + compressed) {
        stream.reserve(compressed);
        for (std::size_t pos = runStart; pos < runEnd; pos += 12 + Get32(data + pos)) {
            stream.insert(stream.end(), data + pos + 8, data + pos + 8 + Get32(data + pos));
        }
        z = stream.data();
    }

    // One per thread: it is a few kilobytes of tables, set up again for every stream anyway.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) {
        return false;
    }
    const std::size_t raw = static_cast<std::size_t>(filtered);
    if (plain) {
        // Written in full by the inflate before it is read: not cleared first.
        const std::unique_ptr<unsigned char[]> inflated(new unsigned char[raw]);
        std::size_t got = 0;
        if (libdeflate_zlib_decompress(decompressor.get(), z, compressed, inflated.get(), raw, &got) !=
                LIBDEFLATE_SUCCESS ||
            got != raw || !Unfilter(inflated.get(), width, height, ihdr[9] == 6 ? 4 : 3, &out->argb)) {
            return false;  // too little, too much, no valid stream or a bad filter: the decoder's answer
        }
        out->width = static_cast<int>(width);
        out->height = static_cast<int>(height);
        out->stored.clear();
        g_inflated.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // The new file: what stands before the run, one IDAT chunk of stored blocks, the rest.
    const std::size_t blocks = (raw + kStoredBlock - 1) / kStoredBlock;
    const std::size_t idatData = 2 + 5 * blocks + raw + 4;  // zlib header, blocks, Adler-32
    if (idatData > 0x7FFFFFFFu) {
        return false;
    }
    std::vector<unsigned char>& png = out->stored;
    png.resize(runStart + 8 + idatData + 4 + (size - runEnd));
    std::memcpy(png.data(), data, runStart);
    unsigned char* chunk = png.data() + runStart;
    Put32(chunk, static_cast<std::uint32_t>(idatData));
    std::memcpy(chunk + 4, "IDAT", 4);
    unsigned char* zlib = chunk + 8;
    // Inflated where the last block's data ends up, then each block moved down to its
    // place, the first first, so that no second buffer of the picture's size is needed.
    unsigned char* inflated = zlib + 2 + 5 * blocks;
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(decompressor.get(), z, compressed, inflated, raw, &got) != LIBDEFLATE_SUCCESS ||
        got != raw) {
        return false;  // too little, too much or no valid stream: the decoder's own answer
    }
    const std::uint32_t adler = libdeflate_adler32(1, inflated, raw);
    zlib[0] = 0x78;  // deflate, 32 KiB window
    zlib[1] = 0x01;  // no dictionary; the header's check bits
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t offset = b * kStoredBlock;
        const std::size_t length = std::min(kStoredBlock, raw - offset);
        unsigned char* header = zlib + 2 + 5 * b + offset;
        std::memmove(header + 5, inflated + offset, length);
        header[0] = static_cast<unsigned char>(b + 1 == blocks ? 1 : 0);  // BFINAL on the last; stored
        header[1] = static_cast<unsigned char>(length);
        header[2] = static_cast<unsigned char>(length >> 8);
        header[3] = static_cast<unsigned char>(~length);
        header[4] = static_cast<unsigned char>(~length >> 8);
    }
    Put32(zlib + idatData - 4, adler);
    Put32(zlib + idatData, libdeflate_crc32(0, chunk + 4, 4 + idatData));
    std::memcpy(zlib + idatData + 4, data + runEnd, size - runEnd);
    out->argb.clear();
    g_inflated.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace internal

std::size_t PicturesInflatedAhead() { return internal::g_inflated.load(std::memory_order_relaxed); }

}  // namespace hostsim
