// Global memory with checked handles, and the bounded copies of the C runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostapi/win32.h"
#include "winapi_control.h"

namespace {

// Checks global memory handles from allocation to staleness, then the error codes and side effects
// of memcpy_s and strcpy_s. A handle is looked up on each call, so a freed or foreign one gets a
// failure answer instead of being followed as a pointer. Locks are counted and must be matched by
// unlocks. The copy tests fill the destination with a marker first, which shows what a failed call
// cleared and what it left alone.
TEST(GlobalMemory, MovableBlockLocksCountAndFreesOnce) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    EXPECT_EQ(GlobalSize(mem), 16u);
    void* first = GlobalLock(mem);
    void* second = GlobalLock(mem);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    std::memset(first, 0xAB, 16);
    EXPECT_TRUE(GlobalUnlock(mem));   // still locked once
    EXPECT_FALSE(GlobalUnlock(mem));  // now unlocked
    EXPECT_FALSE(GlobalUnlock(mem));  // not locked at all
    EXPECT_EQ(GlobalFree(mem), nullptr);
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
    // Stale now: every call gives the failure answer.
    EXPECT_EQ(GlobalFree(mem), mem);
    EXPECT_EQ(GlobalLock(mem), nullptr);
    EXPECT_EQ(GlobalSize(mem), 0u);
    EXPECT_FALSE(GlobalUnlock(mem));
}

TEST(GlobalMemory, FlagsChooseFixedOrMovableAndZeroing) {
    struct Case {
        const char* what;
        UINT flags;
        // A fixed block's handle is the address of its memory, while a movable block's handle
        // differs from the address that GlobalLock returns.
        bool handleIsAddress;
        bool zeroed;
    } cases[] = {
        {"fixed", GMEM_FIXED, true, false},
        {"fixed, zeroed", GMEM_FIXED | GMEM_ZEROINIT, true, true},
        {"movable", GMEM_MOVEABLE, false, false},
        {"movable, zeroed (GHND)", GHND, false, true},
        {"shared for the clipboard", GMEM_DDESHARE, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL mem = GlobalAlloc(c.flags, 64);
        ASSERT_NE(mem, nullptr);
        auto* bytes = static_cast<unsigned char*>(GlobalLock(mem));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(static_cast<void*>(bytes) == mem, c.handleIsAddress);
        // Contents are checked only where zeroing was asked for; otherwise nothing may be assumed
        // about them.
        if (c.zeroed) {
            for (int i = 0; i < 64; ++i) {
                EXPECT_EQ(bytes[i], 0);
            }
        }
        bytes[63] = 1;  // the whole size is usable
        GlobalUnlock(mem);
        EXPECT_EQ(GlobalFree(mem), nullptr);
    }
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
}

TEST(GlobalMemory, RejectsBadRequestsAndForeignHandles) {
    // -1 converts to the largest possible size, which must fail cleanly with null.
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(-1)), nullptr);
    EXPECT_EQ(GlobalAlloc(0x8000, 8), nullptr);  // unknown flag
    int local = 0;
    HGLOBAL foreign = &local;
    EXPECT_EQ(GlobalLock(foreign), nullptr);
    // GlobalFree answers null on success and returns the handle it was given on failure.
    EXPECT_EQ(GlobalFree(foreign), foreign);
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
}

TEST(BoundedCopies, MemcpySAnswersTheRuntimeErrorCodes) {
    struct Case {
        const char* what;
        bool nullDest;
        std::size_t destSize;
        bool nullSrc;
        std::size_t count;
        errno_t expected;
        // A failed copy zeroes the destination up to its stated size, provided there is a
        // destination. A count of 0 succeeds before any pointer is looked at.
        bool destCleared;
    } cases[] = {
        {"fits", false, 8, false, 6, 0, false},
        {"exact fit", false, 6, false, 6, 0, false},
        {"nothing to copy, even to null", true, 0, true, 0, 0, false},
        {"null destination", true, 8, false, 6, VELMORA_EINVAL, false},
        {"null source", false, 8, true, 6, VELMORA_EINVAL, true},
        {"destination too small", false, 5, false, 6, VELMORA_ERANGE, true},
    };
    const char src[] = "abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char dest[16];  // larger than every bound, to see that nothing beyond it changes
        std::memset(dest, 'x', sizeof dest);
        // The call is told destSize, not the real 16 bytes, so a write past the stated bound lands
        // in the array where the test can see it.
        const errno_t result = memcpy_s(c.nullDest ? nullptr : dest, c.destSize, c.nullSrc ? nullptr : src, c.count);
        EXPECT_EQ(result, c.expected);
        if (c.expected == 0 && !c.nullDest) {
            EXPECT_EQ(std::memcmp(dest, src, c.count), 0);
        }
        if (c.destCleared) {
            // For the destination that is too small, bytes 0 to 4 become zero and byte 5 still
            // holds the marker.
            for (std::size_t i = 0; i < c.destSize; ++i) {
                EXPECT_EQ(dest[i], 0);
            }
            EXPECT_EQ(dest[c.destSize], 'x');  // nothing beyond the bound
        }
    }
}

TEST(BoundedCopies, StrcpySAnswersTheRuntimeErrorCodes) {
    struct Case {
        const char* what;
        bool nullDest;
        std::size_t destSize;
        const char* src;
        errno_t expected;
        // The size has to include the terminator: "123456" fits in 7 bytes but not in 6. A failure
        // leaves an empty string, not a shortened one; with size 0 there is no room even for that,
        // so the buffer stays untouched.
        const char* result;  // dest afterwards, when dest is valid
    } cases[] = {
        {"fits", false, 7, "123456", 0, "123456"},
        {"empty text", false, 1, "", 0, ""},
        {"one byte short", false, 6, "123456", VELMORA_ERANGE, ""},
        {"null source", false, 7, nullptr, VELMORA_EINVAL, ""},
        {"null destination", true, 7, "123456", VELMORA_EINVAL, nullptr},
        {"zero size", false, 0, "123456", VELMORA_EINVAL, "xxxxxxxxxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char dest[12];
        std::memset(dest, 'x', sizeof dest - 1);
        // Ends the marker text, so that comparing it as a string is valid even when the call
        // writes nothing.
        dest[11] = '\0';
        EXPECT_EQ(strcpy_s(c.nullDest ? nullptr : dest, c.destSize, c.src), c.expected);
        if (c.result) {
            EXPECT_STREQ(dest, c.result);
        }
    }
}

TEST(BoundedCopies, StrcpySReadsNoFurtherThanTheBoundWhenTheSourceHasNoTerminator) {
    // Six bytes without a terminator, right at the end of an allocation: reading past
    // the bound would be caught by AddressSanitizer.
    auto* src = new char[7];
    std::memcpy(src, "1234567", 7);
    char dest[7];
    // All seven bytes are characters, which leaves no room for a terminator: the copy fails and
    // the destination becomes an empty string.
    EXPECT_EQ(strcpy_s(dest, sizeof dest, src), VELMORA_ERANGE);
    EXPECT_EQ(dest[0], '\0');
    delete[] src;
}

}  // namespace
