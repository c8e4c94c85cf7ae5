// The picture size limit of GetBitmapFromString, at its edges: real PNGs just inside and
// just outside each bound are decoded or refused, and a refusal gives back everything.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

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

TEST(ImageLimit, PicturesBeyondEitherBoundAreRefusedBeforeConversion) {
    hostlog::InstallRecorder();
    static_assert(VelmoraUtils::kMaxImageSide == 4096 && VelmoraUtils::kMaxImagePixels == 4096ull * 2048,
                  "the cases below sit at these bounds");
    const SizeCase cases[] = {
        {4096, 1, true},     // the longest side
        {4097, 1, false},
        {1, 4097, false},
        {4096, 2048, true},  // the most pixels
        {2049, 4096, false},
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
        EXPECT_EQ(VelmoraUtils::GetBitmapFromString(text, paintManager, L"notificationPicBitMap"), c.accepted);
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
