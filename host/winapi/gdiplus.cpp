// GDI+'s bitmap from a stream (decoded with stb) and GDI bitmap handles.
//
// Locks: GdiBitmaps::mutex and DecodedPictures::mutex_, leaves.
#include "hostapi/gdiplus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#pragma GCC visibility push(hidden)  // the decoder is ours alone, not an export
#include <stb/stb_image.h>
#pragma GCC visibility pop

#include "winapi_control.h"
#include "internal.h"

// The picture as decoded, in the form a GDI bitmap of it composited on a clear background
// takes: premultiplied ARGB. Converted once, when decoded; such a bitmap shares the pixels.
struct Gdiplus::Image::Pixels {
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::vector<std::uint32_t>> argb;  // premultiplied, row-major
};

namespace hostsim {
namespace {

std::atomic<std::size_t> g_liveBitmaps{0};

struct GdiBitmap {
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::vector<std::uint32_t>> argb;  // premultiplied; shared with painters
};

struct GdiBitmaps {
    std::mutex mutex;  // guards everything below
    std::map<std::uintptr_t, GdiBitmap> bitmaps;
    std::uintptr_t next = 0x40010;  // never reused
};

GdiBitmaps& B() {
    static GdiBitmaps* bitmaps = new GdiBitmaps();  // lives for the process
    return *bitmaps;
}

// The last few small pictures decoded, by their file's bytes: a phone sends an app's icon
// with every notification of that app, so the same bytes come again and again, and
// decoding them (inflating, unfiltering, premultiplying) was half of a pop-up's creation.
// A picture found here shares the pixels decoded the first time, which nobody changes.
// Icons only (at most kCachedPixels pixels), of as many apps as a phone commonly shows at
// once, within kCachedBytes in all (their files and pixels). Guarded by mutex, a leaf.
class DecodedPictures {
public:
    static constexpr std::size_t kEntries = 32;
    static constexpr std::uint64_t kCachedPixels = 128 * 128;
    static constexpr std::size_t kCachedBytes = std::size_t{2} << 20;

    static DecodedPictures& Get() {
        static auto* pictures = new DecodedPictures();  // lives for the process
        return *pictures;
    }
    bool Find(const unsigned char* data, std::size_t size, int* width, int* height,
              std::shared_ptr<const std::vector<std::uint32_t>>* argb) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.bytes.size() == size && std::memcmp(e.bytes.data(), data, size) == 0) {
                *width = e.width;
                *height = e.height;
                *argb = e.argb;
                std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                            entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);  // the newest first
                return true;
            }
        }
        return false;
    }
    void Keep(const unsigned char* data, std::size_t size, int width, int height,
              const std::shared_ptr<const std::vector<std::uint32_t>>& argb) {
        if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kCachedPixels) return;
        try {
            Entry entry;
            entry.bytes.assign(data, data + size);
            entry.width = width;
            entry.height = height;
            entry.argb = argb;
            const std::size_t bytes = Bytes(entry);
            if (bytes > kCachedBytes) return;
            std::lock_guard<std::mutex> lock(mutex_);
            while (!entries_.empty() && (entries_.size() >= kEntries || held_ + bytes > kCachedBytes)) {
                held_ -= Bytes(entries_.back());
                entries_.pop_back();
            }
            entries_.insert(entries_.begin(), std::move(entry));
            held_ += bytes;
        } catch (const std::bad_alloc&) {
            // Not kept: decoded again next time.
        }
    }

private:
    struct Entry {
        std::vector<unsigned char> bytes;
        int width = 0;
        int height = 0;
        std::shared_ptr<const std::vector<std::uint32_t>> argb;
    };
    static std::size_t Bytes(const Entry& e) {
        return e.bytes.size() + (e.argb ? e.argb->size() * sizeof(std::uint32_t) : 0);
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;  // the most recently used first
    std::size_t held_ = 0;        // Bytes of all entries
};

// Decoding more pixels than this is refused as out of memory.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

// The largest single allocation a decode of a picture of this declared size, from this
// many bytes, may need: the decoder's inflate output (up to 8 bytes a pixel and a byte a
// row, doubled once for an interlaced picture), its gathered data chunks (doubled as they
// grow), padded component planes, plus room for tables. Data that would inflate past it
// fails as out of memory instead of growing without bound.
std::size_t DecodeCap(int width, int height, std::size_t inputBytes) {
    const std::uint64_t padded = (std::uint64_t(width) + 16) * (std::uint64_t(height) + 16);
    return static_cast<std::size_t>(2 * padded * 8 + 2 * std::uint64_t(inputBytes) + (std::uint64_t{1} << 20));
}

// A premultiplied pixel over the background (straight ARGB, premultiplied here), rounded as
// the straight source's own blend would be: the premultiplied channels are that blend's
// first step.
std::uint32_t Blend(std::uint32_t premultiplied, std::uint32_t background) {
    const std::uint32_t sa = premultiplied >> 24;
    if (sa == 255) {
        return premultiplied;
    }
    const std::uint32_t ba = background >> 24;
    std::uint32_t out = (sa + (ba * (255 - sa) + 127) / 255) << 24;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const std::uint32_t s = (premultiplied >> shift) & 0xFF;
        const std::uint32_t b = (((background >> shift) & 0xFF) * ba + 127) / 255;
        out |= (s + (b * (255 - sa) + 127) / 255) << shift;
    }
    return out;
}

// One straight RGBA pixel, premultiplied into ARGB.
inline std::uint32_t Premultiply(const unsigned char* p) {
    const std::uint32_t a = p[3];
    if (a == 255) {
        return 0xFF000000u | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
    }
    return (a << 24) | (((p[0] * a + 127) / 255) << 16) | (((p[1] * a + 127) / 255) << 8) | ((p[2] * a + 127) / 255);
}

// The bytes a stream holds from its position on: the block itself for a stream on global
// memory (held locked until the view goes), else a copy read through the stream.
class StreamBytes {
public:
    explicit StreamBytes(IStream* stream) {
        std::uint64_t position = 0;
        std::uint64_t size = 0;
        if (FAILED(stream->Seek(0, STREAM_SEEK_CUR, &position)) || FAILED(stream->Stat(&size)) || size <= position) {
            return;
        }
        const std::uint64_t length = size - position;
        if (length > static_cast<std::uint64_t>(INT_MAX)) {
            tooLarge_ = true;
            return;
        }
        HGLOBAL mem = nullptr;
        if (SUCCEEDED(GetHGlobalFromStream(stream, &mem)) && GlobalSize(mem) >= size) {
            if (auto* data = static_cast<const unsigned char*>(GlobalLock(mem))) {
                locked_ = mem;
                data_ = data + position;
                size_ = static_cast<std::size_t>(length);
            }
            return;
        }
        try {
            copy_.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            tooLarge_ = true;
            return;
        }
        ULONG read = 0;
        if (FAILED(stream->Read(copy_.data(), static_cast<ULONG>(length), &read)) || read != length) {
            return;
        }
        data_ = copy_.data();
        size_ = copy_.size();
    }
    ~StreamBytes() {
        if (locked_ != nullptr) {
            GlobalUnlock(locked_);
        }
    }
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool TooLarge() const { return tooLarge_; }

private:
    HGLOBAL locked_ = nullptr;
    std::vector<unsigned char> copy_;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool tooLarge_ = false;
};

// The decoder sizes its buffer for a PNG's pixel data from each data chunk's declared
// length before it knows the bytes are there, so a few bytes claiming a 2 GiB chunk make it
// allocate 2 GiB. A chunk cannot be longer than what is left of the file: such a file is
// cut or corrupt and is refused before decoding, as the decoder would refuse it after.
bool PngChunksFit(const unsigned char* data, std::size_t size) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
        return true;
    }
    std::size_t pos = sizeof kSignature;
    while (size - pos >= 8) {
        const std::uint64_t length = (std::uint64_t{data[pos]} << 24) | (std::uint64_t{data[pos + 1]} << 16) |
                                     (std::uint64_t{data[pos + 2]} << 8) | data[pos + 3];
        if (length > size - pos - 8) {
            return false;  // more bytes claimed than the file has (its CRC aside)
        }
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0) {
            break;
        }
        pos += 8 + static_cast<std::size_t>(length) + std::min<std::size_t>(4, size - pos - 8 - length);
    }
    return true;
}

}  // namespace

namespace internal {

void PremultiplyRgba(const unsigned char* rgba, std::uint32_t* argb, std::size_t count) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA bytes read as one word, R lowest");
    std::size_t i = 0;
#if defined(__SSE2__)
    // Opaque pixels (most of a photo or an icon) only change byte order, and clear ones
    // become zero: four at a time when all four are one or the other.
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i low = _mm_set1_epi32(0xFF);
    for (; i + 4 <= count; i += 4) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i));
        const __m128i alpha = _mm_and_si128(words, alphaMask);
        const int opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask));
        __m128i out;
        if (opaque == 0xFFFF) {
            out = _mm_or_si128(_mm_and_si128(words, keep),
                               _mm_or_si128(_mm_slli_epi32(_mm_and_si128(words, low), 16),
                                            _mm_and_si128(_mm_srli_epi32(words, 16), low)));
        } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, _mm_setzero_si128())) == 0xFFFF) {
            out = _mm_setzero_si128();
        } else {
            for (std::size_t k = 0; k < 4; ++k) {
                argb[i + k] = Premultiply(rgba + 4 * (i + k));
            }
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(argb + i), out);
    }
#endif
    for (; i < count; ++i) {
        argb[i] = Premultiply(rgba + 4 * i);
    }
}

}  // namespace internal

std::size_t LiveBitmaps() { return g_liveBitmaps.load(); }

std::size_t LiveHBitmaps() {
    std::lock_guard<std::mutex> lock(B().mutex);
    return B().bitmaps.size();
}

bool BitmapPixels(HBITMAP bitmap, int* width, int* height, std::vector<std::uint32_t>* argb) {
    std::lock_guard<std::mutex> lock(B().mutex);
    auto it = B().bitmaps.find(reinterpret_cast<std::uintptr_t>(bitmap));
    if (it == B().bitmaps.end()) {
        return false;
    }
    if (width) {
        *width = it->second.width;
    }
    if (height) {
        *height = it->second.height;
    }
    if (argb) {
        *argb = *it->second.argb;
    }
    return true;
}

std::shared_ptr<const std::vector<std::uint32_t>> BitmapPixelsShared(HBITMAP bitmap, int* width, int* height) {
    std::lock_guard<std::mutex> lock(B().mutex);
    auto it = B().bitmaps.find(reinterpret_cast<std::uintptr_t>(bitmap));
    if (it == B().bitmaps.end()) {
        return nullptr;
    }
    *width = it->second.width;
    *height = it->second.height;
    return it->second.argb;
}

}  // namespace hostsim

namespace Gdiplus {

Image::~Image() { delete pixels_; }

UINT Image::GetWidth() const { return pixels_ ? static_cast<UINT>(pixels_->width) : 0; }

UINT Image::GetHeight() const { return pixels_ ? static_cast<UINT>(pixels_->height) : 0; }

Bitmap::Bitmap(IStream* stream, BOOL) {
    ++hostsim::g_liveBitmaps;
    if (!stream) {
        status_ = InvalidParameter;
        return;
    }
    // GDI+ reads the picture from the stream's current position to its end.
    const hostsim::StreamBytes bytes(stream);
    if (bytes.TooLarge()) {
        status_ = OutOfMemory;
        return;
    }
    if (bytes.data() == nullptr) {
        status_ = InvalidParameter;
        return;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    const int count = static_cast<int>(bytes.size());
    {
        std::shared_ptr<const std::vector<std::uint32_t>> argb;
        if (hostsim::DecodedPictures::Get().Find(bytes.data(), bytes.size(), &width, &height, &argb)) {
            auto* pixels = new (std::nothrow) Pixels();
            if (!pixels) {
                status_ = OutOfMemory;
                return;
            }
            pixels->width = width;
            pixels->height = height;
            pixels->argb = std::move(argb);
            pixels_ = pixels;
            status_ = Ok;
            return;
        }
    }
    if (!hostsim::PngChunksFit(bytes.data(), bytes.size())) {
        status_ = InvalidParameter;
        return;
    }
    if (!stbi_info_from_memory(bytes.data(), count, &width, &height, &channels) || width <= 0 || height <= 0) {
        status_ = InvalidParameter;
        return;
    }
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > hostsim::kMaxPixels) {
        status_ = OutOfMemory;
        return;
    }
    auto* pixels = new (std::nothrow) Pixels();
    if (!pixels) {
        status_ = OutOfMemory;
        return;
    }
    const std::size_t cap = hostsim::DecodeCap(width, height, bytes.size());
    // A PNG's data inflated ahead (the decoder's own inflate is the slow part), bounded by
    // what the declared size needs; otherwise the decoder reads the file as it stands.
    hostsim::internal::PngAhead ahead;
    const unsigned char* data = bytes.data();
    int length = count;
    bool decodedAhead = false;
    try {
        decodedAhead = hostsim::internal::DecodePngAhead(bytes.data(), bytes.size(), cap, &ahead);
    } catch (const std::bad_alloc&) {
        delete pixels;
        status_ = OutOfMemory;
        return;
    }
    if (decodedAhead) {
        if (!ahead.argb.empty()) {
            pixels->width = ahead.width;
            pixels->height = ahead.height;
            try {
                pixels->argb = std::make_shared<const std::vector<std::uint32_t>>(std::move(ahead.argb));
            } catch (const std::bad_alloc&) {
                delete pixels;
                status_ = OutOfMemory;
                return;
            }
            pixels_ = pixels;
            status_ = Ok;
            hostsim::DecodedPictures::Get().Keep(bytes.data(), bytes.size(), pixels->width, pixels->height,
                                                 pixels->argb);
            return;
        }
        if (ahead.stored.size() <= INT_MAX) {
            data = ahead.stored.data();
            length = static_cast<int>(ahead.stored.size());
        }
    }
    const std::size_t previousCap = hostsim::internal::SetDecodeAllocationCap(cap);
    unsigned char* rgba = stbi_load_from_memory(data, length, &pixels->width, &pixels->height, &channels, 4);
    hostsim::internal::SetDecodeAllocationCap(previousCap);
    if (!rgba) {
        delete pixels;
        const char* reason = stbi_failure_reason();
        status_ = reason && std::strcmp(reason, "outofmem") == 0 ? OutOfMemory : InvalidParameter;
        return;
    }
    try {
        auto argb = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(pixels->width) *
                                                                 static_cast<std::size_t>(pixels->height));
        hostsim::internal::PremultiplyRgba(rgba, argb->data(), argb->size());
        pixels->argb = std::move(argb);
    } catch (const std::bad_alloc&) {
        stbi_image_free(rgba);
        delete pixels;
        status_ = OutOfMemory;
        return;
    }
    stbi_image_free(rgba);
    pixels_ = pixels;
    status_ = Ok;
    hostsim::DecodedPictures::Get().Keep(bytes.data(), bytes.size(), pixels->width, pixels->height, pixels->argb);
}



Bitmap::~Bitmap() { --hostsim::g_liveBitmaps; }

Status Bitmap::GetHBITMAP(const Color& background, HBITMAP* bitmap) {
    if (!bitmap) {
        return InvalidParameter;
    }
    *bitmap = nullptr;
    if (!pixels_) {
        return status_ != Ok ? status_ : InvalidParameter;
    }
    hostsim::GdiBitmap gdi;
    gdi.width = pixels_->width;
    gdi.height = pixels_->height;
    const std::uint32_t bg = background.GetValue();
    if ((bg >> 24) == 0) {
        // Over a clear background the picture stays as it is: the handle shares its pixels.
        gdi.argb = pixels_->argb;
    } else {
        std::shared_ptr<std::vector<std::uint32_t>> argb;
        try {
            argb = std::make_shared<std::vector<std::uint32_t>>(pixels_->argb->size());
        } catch (const std::bad_alloc&) {
            return OutOfMemory;
        }
        std::transform(pixels_->argb->begin(), pixels_->argb->end(), argb->begin(),
                       [bg](std::uint32_t pixel) { return hostsim::Blend(pixel, bg); });
        gdi.argb = std::move(argb);
    }
    std::lock_guard<std::mutex> lock(hostsim::B().mutex);
    const std::uintptr_t handle = hostsim::B().next;
    hostsim::B().next += 0x10;
    hostsim::B().bitmaps.emplace(handle, std::move(gdi));
    *bitmap = reinterpret_cast<HBITMAP>(handle);
    return Ok;
}

}  // namespace Gdiplus

BOOL DeleteObject(HBITMAP bitmap) {
    std::shared_ptr<const std::vector<std::uint32_t>> pixels;  // freed after the lock
    std::lock_guard<std::mutex> lock(hostsim::B().mutex);
    auto it = hostsim::B().bitmaps.find(reinterpret_cast<std::uintptr_t>(bitmap));
    if (it == hostsim::B().bitmaps.end()) {
        return FALSE;
    }
    pixels.swap(it->second.argb);
    hostsim::B().bitmaps.erase(it);
    return TRUE;
}

namespace hostsim {

HBITMAP BitmapFromImageBytes(const void* data, std::size_t size) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
    if (mem == nullptr) {
        return nullptr;
    }
    std::memcpy(GlobalLock(mem), data, size);
    GlobalUnlock(mem);
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(mem, TRUE, &stream))) {
        GlobalFree(mem);
        return nullptr;
    }
    HBITMAP bitmap = nullptr;
    {
        Gdiplus::Bitmap decoded(stream);
        if (decoded.GetLastStatus() == Gdiplus::Ok) {
            decoded.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &bitmap);
        }
    }
    stream->Release();
    return bitmap;
}

}  // namespace hostsim
