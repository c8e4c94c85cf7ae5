// The picture size limit of GetBitmapFromString, at its edges: real PNGs just inside and
// just outside each bound are decoded or refused, a refusal gives back everything, and a
// picture whose cost lies beyond its file's size is refused before it is paid.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostapi/duilib.h"
#include "hostlog_testing.h"
#include "hostsim/host_control.h"
#include "png_fixtures.h"
#include "test_png.h"
#include "utils/velmora_utils.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SEES_ALLOCATIONS 1
// The sanitizers' allocation hook (declared here: GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

using Velmora::VelmoraUtils;

#ifdef VELMORA_SEES_ALLOCATIONS
std::atomic<std::size_t> g_largestAllocation{0};

void NoteAllocation(const volatile void*, std::size_t size) {
    std::size_t seen = g_largestAllocation.load();
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
    }
}
void NoteFree(const volatile void*) {}
#endif

struct SizeCase {
    int width;
    int height;
    bool accepted;
};

// The process's peak resident size so far, in bytes.
std::size_t PeakResident() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(ImageLimit, PicturesAreJudgedByTheirDecodedSize) {
    hostlog::InstallRecorder();
    static_assert(VelmoraUtils::kMaxImageSide == 16384 && VelmoraUtils::kMaxImagePixels == 16384ull * 1024,
                  "the cases below sit at these bounds");
    const SizeCase cases[] = {
        {4097, 2, true},       // wider than an icon, tiny in pixels
        {2897, 2897, true},    // 8.4 Mi pixels
        {4000, 3000, true},    // a phone photo
        {16384, 1024, true},   // the longest side and the most pixels at once
        {16385, 1, false},     // one pixel too wide
        {1, 16385, false},
        {4097, 4097, false},   // just over the pixel bound
    };
    DuiLib::CPaintManagerUI paintManager;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        hostlog::ClearRecords();
        paintManager.RemoveImage(L"notificationPicBitMap", false);
        const std::size_t blocks = hostsim::LiveGlobalBlocks();
        const std::size_t streams = hostsim::LiveStreams();
        const std::size_t bitmaps = hostsim::LiveBitmaps();
        const std::size_t handles = hostsim::LiveHBitmaps();
        std::string text = velmora_test::PngBase64(c.width, c.height, 0x123456);
        const std::size_t peakBefore = PeakResident();
        EXPECT_EQ(VelmoraUtils::GetBitmapFromString(text, paintManager, L"notificationPicBitMap"), c.accepted);
        RecordProperty("peak_growth_bytes " + std::to_string(c.width) + "x" + std::to_string(c.height),
                       std::to_string(PeakResident() - peakBefore));
        EXPECT_EQ(paintManager.GetImage(L"notificationPicBitMap") != nullptr, c.accepted);
        EXPECT_EQ(hostlog::FindContaining("[Velmora] Create Bitmap fail. image too large, width = " +
                                          std::to_string(c.width) + ", height = " + std::to_string(c.height))
                      .size(),
                  c.accepted ? 0u : 1u);
        EXPECT_EQ(hostsim::LiveGlobalBlocks(), blocks);
        EXPECT_EQ(hostsim::LiveStreams(), streams);
        EXPECT_EQ(hostsim::LiveBitmaps(), bitmaps);
        EXPECT_EQ(hostsim::LiveHBitmaps(), handles + (c.accepted ? 1 : 0));
    }
}

// A baseline JPEG of 136 bytes whose frame header declares 8192 x 8192 (64 Mi pixels):
// refused on the header, before anything is allocated for its pixels.
std::string TinyJpegDeclaring(unsigned width, unsigned height) {
    std::string jpeg("\xFF\xD8", 2);
    auto segment = [&jpeg](unsigned char marker, const std::string& body) {
        const std::size_t length = body.size() + 2;
        jpeg += '\xFF';
        jpeg += static_cast<char>(marker);
        jpeg += static_cast<char>(length >> 8);
        jpeg += static_cast<char>(length & 0xFF);
        jpeg += body;
    };
    segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));  // one quantisation table
    const std::string frame = {8,
                               static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                               static_cast<char>(width >> 8), static_cast<char>(width & 0xFF),
                               1, 1, 0x11, 0};
    segment(0xC0, frame);
    // A Huffman table with one code, and the scan header; then entropy bytes to fill it up.
    segment(0xC4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
    segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
    jpeg += std::string(136 - 2 - jpeg.size(), '\0');
    jpeg += "\xFF\xD9";
    return jpeg;
}

// A 1x1 RGBA PNG whose one data chunk inflates to `inflated` bytes of zeros, a thousand
// times what the two bytes of its one row need.
std::string PngInflatingTo(std::size_t inflated) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string compressed;
    std::string buffer(1 << 16, '\0');
    for (std::size_t done = 0; done < inflated; done += zeros.size()) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        const int flush = done + zeros.size() >= inflated ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            compressed.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in != 0));
    }
    deflateEnd(&z);
    const std::string idat = "IDAT" + compressed;
    const std::string iend = "IEND";
    return velmora_test::PngHeaderOnly(1, 1) + velmora_test::BigEndian(static_cast<std::uint32_t>(compressed.size())) +
           idat + velmora_test::BigEndian(velmora_test::Crc32(idat)) + velmora_test::BigEndian(0) + iend +
           velmora_test::BigEndian(velmora_test::Crc32(iend));
}

// The two pictures whose cost lay far beyond their size: each is refused as too large,
// and the process's peak memory grows by far less than either would have cost.
TEST(ImageLimit, CostlyPicturesAreRefusedWithMemoryBounded) {
    hostlog::InstallRecorder();
#ifdef VELMORA_SEES_ALLOCATIONS
    __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree);
#endif
    struct Costly {
        const char* name;
        std::string bytes;
        const char* line;
    };
    const std::string jpeg = TinyJpegDeclaring(8192, 8192);
    ASSERT_EQ(jpeg.size(), 136u);
    const Costly cases[] = {
        {"136-byte JPEG declaring 8192x8192", jpeg, "[Velmora] Create Bitmap fail. image too large, width = 8192, height = 8192"},
        {"1x1 PNG inflating to 1 GiB", PngInflatingTo(std::size_t{1} << 30),
         "[Velmora] Create Bitmap fail. image too large, width = 1, height = 1"},
    };
    DuiLib::CPaintManagerUI paintManager;
    for (const Costly& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        std::string text = velmora_test::Base64(c.bytes);
        const std::size_t peakBefore = PeakResident();
#ifdef VELMORA_SEES_ALLOCATIONS
        g_largestAllocation = 0;
#endif
        EXPECT_FALSE(VelmoraUtils::GetBitmapFromString(text, paintManager, L"notificationPicBitMap"));
        EXPECT_EQ(hostlog::FindContaining(c.line).size(), 1u);
        EXPECT_EQ(paintManager.GetImage(L"notificationPicBitMap"), nullptr);
        // Before: 840 MiB for the JPEG, 1 GiB for the PNG.
        const std::size_t growth = PeakResident() - peakBefore;
        RecordProperty(std::string("peak_growth_bytes ") + c.name, std::to_string(growth));
        EXPECT_LT(growth, std::size_t{64} << 20);
#ifdef VELMORA_SEES_ALLOCATIONS
        EXPECT_LT(g_largestAllocation.load(), std::size_t{16} << 20);
#endif
    }
}

// A few bytes whose data chunk claims 1 GiB once made the decoder allocate that much
// before finding the bytes missing (found by the image fuzz target).
TEST(ImageLimit, AChunkLongerThanTheFileIsRefusedWithoutAllocatingItsClaim) {
    hostlog::InstallRecorder();
#ifdef VELMORA_SEES_ALLOCATIONS
    __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree);
#endif
    DuiLib::CPaintManagerUI paintManager;
    std::string text = velmora_test::Base64(velmora_test::PngWithOverlongChunk(1u << 30));
#ifdef VELMORA_SEES_ALLOCATIONS
    g_largestAllocation = 0;
#endif
    EXPECT_FALSE(VelmoraUtils::GetBitmapFromString(text, paintManager, L"appIconBitMap"));
    EXPECT_FALSE(hostlog::FindContaining("[Velmora] Create Bitmap fail. sr = ").empty());
    EXPECT_EQ(paintManager.GetImage(L"appIconBitMap"), nullptr);
#ifdef VELMORA_SEES_ALLOCATIONS
    EXPECT_LT(g_largestAllocation.load(), std::size_t{64} << 20);
#endif
}

}  // namespace
