#include "utils/velmora_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hostapi/gdiplus.h"
#include "hostapi/util.h"
#include "hostapi/win32.h"
#include "velmoraplugin/velmora_log_mask.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

#if defined(__x86_64__)
// The sixteen-byte step below, thirty-two bytes a step where the processor has AVX2, with
// the last written byte no backslash: moves the bytes before the next line feed or
// backslash. Once thirty-two bytes or more were dropped, the bytes before one go in one
// store, and the two a phone's base64 is full of (a line feed every 76 bytes, a "\/" for
// every slash) are dealt with here: a line feed is dropped, and a backslash right before a
// slash goes with it (no backslash was written before it). Stops at anything else, or
// when fewer than thirty-two bytes are left, with the last written byte no backslash.
__attribute__((target("avx2"))) void MovePlainBytesAvx2(char* data, std::size_t size, std::size_t& in,
                                                        std::size_t& out) {
    const __m256i lineFeed = _mm256_set1_epi8('\n');
    const __m256i backslash = _mm256_set1_epi8('\\');
    while (in + 32 <= size) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + in));
        const unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, lineFeed), _mm256_cmpeq_epi8(bytes, backslash))));
        if (hits != 0) {
            if (in - out < 32) {
                return;
            }
            // It writes only over text already read; what it writes past the bytes before
            // the hit is written again (or cut off) later.
            const std::size_t before = static_cast<std::size_t>(__builtin_ctz(hits));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + out), bytes);
            in += before;
            out += before;
            if (data[in] == '\n') {
                ++in;
                continue;
            }
            if (in + 1 < size && data[in + 1] == '/') {
                data[out++] = '/';
                in += 2;
                continue;
            }
            return;  // a backslash before anything else: the step by step way
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + out), bytes);
        in += 32;
        out += 32;
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Drops every line feed (0x0A), carriage returns staying, and undoes JSON's escaped
// slash: every backslash-slash pair becomes a slash, and, as when the pairs are replaced
// again and again from the start of the text once the line feeds are gone, a whole run of
// backslashes in front of a slash goes with it (line feeds inside the run go too): a
// slash takes back the backslashes written just before it. One pass in place: the bytes
// up to the next line feed or backslash move 16 or 32 at a time (a phone's base64 has one
// of them every few dozen bytes), so a large picture costs linear time, near memory
// speed, on the phone-link thread.
void NormaliseBase64(std::string& text) {
    char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t in = 0;
    std::size_t out = 0;
    bool afterBackslash = false;  // the last byte written is a backslash
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i backslash = _mm_set1_epi8('\\');
#endif
    while (in < size) {
        // A slash after a written backslash needs the step below; anything else before the
        // next line feed or backslash is moved as it stands.
#if defined(__x86_64__)
        if (!afterBackslash && HasAvx2()) {
            MovePlainBytesAvx2(data, size, in, out);
        }
#endif
#if defined(__SSE2__)
        if (!afterBackslash) {
            while (in + 16 <= size) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + in));
                const unsigned hits = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lineFeed), _mm_cmpeq_epi8(bytes, backslash))));
                if (hits != 0) {
                    // Once sixteen bytes or more were dropped, the bytes before the hit go in
                    // one store: it writes only over text already read, and what it writes
                    // past them is written again (or cut off) later. Else the loop below
                    // moves them.
                    if (in - out >= 16) {
                        const std::size_t before = static_cast<std::size_t>(__builtin_ctz(hits));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + out), bytes);
                        in += before;
                        out += before;
                    }
                    break;
                }
                // out <= in: all sixteen are read before any is written, and none of the
                // text not read yet is written over.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(data + out), bytes);
                in += 16;
                out += 16;
            }
        }
#endif
        if (!afterBackslash) {
            while (in < size && data[in] != '\n' && data[in] != '\\') {
                data[out++] = data[in++];
            }
            if (in == size) {
                break;
            }
        }
        const char c = data[in++];
        if (c == '\n') {
            continue;
        }
        if (c == '/') {
            while (out > 0 && data[out - 1] == '\\') {
                --out;
            }
        }
        data[out++] = c;
        afterBackslash = c == '\\';
    }
    text.resize(out);
}

// ---- the size a picture declares ------------------------------------------------------------

unsigned Big16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }
unsigned long Big32(const unsigned char* p) {
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) | (unsigned(p[2]) << 8) |
           p[3];
}
unsigned Little16(const unsigned char* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }
long Little32(const unsigned char* p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                     (std::uint32_t(p[3]) << 24));
}

struct DeclaredSize {
    unsigned long long width = 0;
    unsigned long long height = 0;
};

// The frame header of a JPEG: the first start-of-frame segment, found by walking the
// segments from the start of the file.
bool JpegSize(const unsigned char* p, std::size_t size, DeclaredSize& out) {
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (p[at] != 0xFF) {
            return false;
        }
        const unsigned char marker = p[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {  // end of image or of headers: no frame
            return false;
        }
        const std::size_t length = Big16(p + at + 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 9 > size) {
                return false;
            }
            out.height = Big16(p + at + 5);
            out.width = Big16(p + at + 7);
            return true;
        }
        if (length < 2) {
            return false;
        }
        at += 2 + length;
    }
    return false;
}

// The width and height a PNG, JPEG, GIF or BMP declares in its header, read without
// decoding anything; false for other bytes (the decoder then judges them).
bool ReadDeclaredSize(const std::string& bytes, DeclaredSize& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 24 && std::memcmp(p, kPng, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
        out.width = Big32(p + 16);
        out.height = Big32(p + 20);
        return true;
    }
    if (size >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        return JpegSize(p, size, out);
    }
    if (size >= 10 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)) {
        out.width = Little16(p + 6);
        out.height = Little16(p + 8);
        return true;
    }
    if (size >= 26 && p[0] == 'B' && p[1] == 'M') {
        if (Little32(p + 14) == 12) {  // the oldest header: 16-bit sides
            out.width = Little16(p + 18);
            out.height = Little16(p + 20);
        } else {
            const long width = Little32(p + 18);
            const long height = Little32(p + 22);  // negative: rows stored top-down
            out.width = static_cast<unsigned long long>(width < 0 ? -static_cast<long long>(width) : width);
            out.height = static_cast<unsigned long long>(height < 0 ? -static_cast<long long>(height) : height);
        }
        return true;
    }
    return false;
}

bool TooLarge(unsigned long long width, unsigned long long height) {
    return width > VelmoraUtils::kMaxImageSide || height > VelmoraUtils::kMaxImageSide ||
           width * height > VelmoraUtils::kMaxImagePixels;
}

}  // namespace

const std::string& VelmoraUtils::FormatBase64(std::string& text) {
    // The icon texts come from the phone: masked like every phone text that is logged.
    VELMORA_LOG(DEBUG, "[Velmora] before format: " << LogSafe{text});
    NormaliseBase64(text);
    VELMORA_LOG(DEBUG, "[Velmora] after format: " << LogSafe{text});
    return text;
}

bool VelmoraUtils::GetBitmapFromString(std::string& text, DuiLib::CPaintManagerUI& paintManager, const wchar_t* name) {
    VELMORA_LOG(DEBUG, "[Velmora] start to generate bitmap from base64 str.");
    if (text.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] input str is empty.");
        return false;
    }
    const std::string bytes = DE::Base64Decode(text);
    if (bytes.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] appIcon is empty");
        return false;
    }
    const std::int32_t size = static_cast<std::int32_t>(bytes.size());
    VELMORA_LOG(DEBUG, "[Velmora] bitmap size = " << size);
    // Judged on what the header declares, before any memory is given to the picture.
    DeclaredSize declared;
    const bool sizeKnown = ReadDeclaredSize(bytes, declared);
    if (sizeKnown && TooLarge(declared.width, declared.height)) {
        VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. image too large, width = " << declared.width << ", height = "
                                                                                     << declared.height);
        return false;
    }

    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(size));
    if (block == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] global is nullptr");
        return false;
    }
    void* target = GlobalLock(block);
    const errno_t copied = target != nullptr
                               ? memcpy_s(target, static_cast<std::size_t>(size), bytes.data(), bytes.size())
                               : VELMORA_EINVAL;
    if (copied != 0) {
        VELMORA_LOG(ERROR, "[Velmora] memcpy_s fail. errorno = " << copied);
        if (target != nullptr) {
            GlobalUnlock(block);
        }
        GlobalFree(block);
        return false;
    }
    GlobalUnlock(block);

    // The stream does not own the block: it is freed here, once, after the stream and the
    // bitmap that read from it are released.
    IStream* stream = nullptr;
    const HRESULT created = CreateStreamOnHGlobal(block, FALSE, &stream);
    if (FAILED(created) || stream == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] CreateStreamOnHGlobal fail. result = " << static_cast<std::int32_t>(created));
        if (stream != nullptr) {
            stream->Release();
        }
        GlobalFree(block);
        return false;
    }

    bool registered = false;
    {
        Gdiplus::Bitmap bitmap(stream, FALSE);
        const Gdiplus::Status status = bitmap.GetLastStatus();
        if (status == Gdiplus::OutOfMemory && sizeKnown) {
            // The data would inflate past what the declared size needs (or the decoder
            // could not hold it): as costly as a picture too large.
            VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. image too large, width = "
                                   << declared.width << ", height = " << declared.height);
        } else if (status != Gdiplus::Ok) {
            VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. sr = " << static_cast<int>(status));
        } else if (TooLarge(bitmap.GetWidth(), bitmap.GetHeight())) {
            // A picture whose header did not say (or said less): still refused before the
            // conversion to a GDI bitmap.
            VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. image too large, width = "
                                   << bitmap.GetWidth() << ", height = " << bitmap.GetHeight());
        } else {
            HBITMAP handle = nullptr;
            bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &handle);
            const int width = static_cast<int>(bitmap.GetWidth());
            const int height = static_cast<int>(bitmap.GetHeight());
            paintManager.RemoveImage(name, false);
            paintManager.AddImage(name, handle, width, height, false, false);
            VELMORA_LOG(DEBUG, "[Velmora] Bitmap width = " << width << ", height = " << height);
            registered = true;
        }
    }
    stream->Release();
    GlobalFree(block);
    return registered;
}

bool VelmoraUtils::CopyToClipboard(const char* text, const int length) {
    if (text == nullptr || length <= 0) {
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, empty input.");
        return false;
    }
    if (!OpenClipboard(nullptr)) {
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard.");
        return false;
    }
    EmptyClipboard();
    const std::size_t blockSize = static_cast<std::size_t>(length) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_DDESHARE, blockSize);
    char* target = block != nullptr ? static_cast<char*>(GlobalLock(block)) : nullptr;
    if (target == nullptr) {
        // The clipboard is closed again whatever failed.
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, no memory.");
        if (block != nullptr) {
            GlobalFree(block);
        }
        CloseClipboard();
        return false;
    }
    if (strcpy_s(target, blockSize, text) == 0) {
        GlobalUnlock(block);
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
        return true;
    }
    VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, strcpy_s failed.");
    GlobalUnlock(block);
    GlobalFree(block);
    CloseClipboard();
    return false;
}

}  // namespace Velmora
