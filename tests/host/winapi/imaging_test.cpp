// Streams over global memory, GDI+ bitmaps decoded from them, and GDI bitmap handles.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostapi/gdiplus.h"
#include "hostapi/win32.h"
#include "winapi_control.h"

namespace {

// Follows a picture from encoded bytes to pixels. BlockWith copies the bytes into a movable global
// block, CreateStreamOnHGlobal lays a stream over it, Gdiplus::Bitmap decodes from the stream, and
// GetHBITMAP makes handles whose pixels are read back through hostsim. The PNG inputs are made in
// memory, by filling a cairo surface and collecting its output with AppendPng. Blocks, streams,
// bitmaps and handles are counted, and the fixture expects every count to be back at zero, so each
// test must release what it made.
HGLOBAL BlockWith(const std::vector<unsigned char>& bytes) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!bytes.empty()) {
        std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
        GlobalUnlock(mem);
    }
    return mem;
}

// Cairo may deliver the file in several pieces, so each is appended to the vector passed as
// closure. Any status other than success would end the writing.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A 3x2 PNG: opaque red, opaque green, half-transparent blue / transparent, white, black.
std::vector<unsigned char> SmallPng() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    // Cairo wants pending drawing flushed before the pixels are touched directly, and mark_dirty
    // afterwards so that it takes notice of the new values.
    cairo_surface_flush(surface);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    // The stride is in bytes and may include padding; divided by 4 it counts pixels, so
    // data[stride] is the start of the second row.
    const int stride = cairo_image_surface_get_stride(surface) / 4;
    // Cairo stores premultiplied ARGB.
    data[0] = 0xFFFF0000;
    data[1] = 0xFF00FF00;
    // Half-transparent pure blue: the blue channel 0xFF scaled by alpha 0x80 is stored as 0x80.
    data[2] = 0x80000080;
    data[stride + 0] = 0x00000000;
    data[stride + 1] = 0xFFFFFFFF;
    data[stride + 2] = 0xFF000000;
    cairo_surface_mark_dirty(surface);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(surface, AppendPng, &png);
    cairo_surface_destroy(surface);
    return png;
}

// A 2x1 24-bit BMP: blue then red (stored as BGR, rows padded to 4 bytes).
std::vector<unsigned char> SmallBmp() {
    std::vector<unsigned char> b = {'B', 'M', 62, 0, 0, 0, 0, 0, 0,    0,    54, 0, 0,    0,  // file header
                                    40,  0,   0,  0, 2, 0, 0, 0, 1,    0,    0,  0, 1,    0,    24, 0,
                                    0,   0,   0,  0, 8, 0, 0, 0, 0x13, 0x0B, 0,  0, 0x13, 0x0B, 0,  0,
                                    0,   0,   0,  0, 0, 0, 0, 0, 0xFF, 0,    0,  0, 0,    0xFF, 0,  0};
    return b;
}

// The well-known 1x1 GIF with one transparent pixel.
std::vector<unsigned char> SmallGif() {
    return {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
            0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C,
            0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3B};
}

// The checks run after the test body has returned, so a Bitmap that lives on the stack has already
// been destroyed when they count.
class Imaging : public ::testing::Test {
protected:
    void TearDown() override {
        // Every test gives back what it took, exactly once.
        EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
        EXPECT_EQ(hostsim::LiveStreams(), 0u);
        EXPECT_EQ(hostsim::LiveBitmaps(), 0u);
        EXPECT_EQ(hostsim::LiveHBitmaps(), 0u);
    }
};

TEST_F(Imaging, StreamReadsSeeksAndStatsItsBlock) {
    HGLOBAL mem = BlockWith({1, 2, 3, 4, 5});
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, FALSE, &stream), S_OK);
    EXPECT_EQ(hostsim::LiveStreams(), 1u);
    std::uint64_t size = 0;
    EXPECT_EQ(stream->Stat(&size), S_OK);
    EXPECT_EQ(size, 5u);
    unsigned char buffer[8] = {};
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(buffer[2], 3);
    // Eight bytes are asked for and two are left: the call still succeeds, and only the count
    // tells that the end was reached.
    EXPECT_EQ(stream->Read(buffer, 8, &read), S_OK);  // a short read at the end
    EXPECT_EQ(read, 2u);
    // The first byte is 4, so the second read went on where the first one stopped.
    EXPECT_EQ(buffer[0], 4);
    std::uint64_t position = 99;
    // Counted from the end: 5 - 2 = 3. The relative seek that follows moves on to 4.
    EXPECT_EQ(stream->Seek(-2, STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(stream->Seek(1, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position, 4u);
    // A position before the start is refused, and so is an origin that is none of the three known
    // ones.
    EXPECT_EQ(stream->Seek(-1, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Seek(0, 7, &position), STG_E_INVALIDFUNCTION);
    // The new position is optional: null is accepted when the caller doesn't need it.
    EXPECT_EQ(stream->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    // Written at the start, this replaces bytes 1 and 2 and leaves 3, 4 and 5 as they were.
    EXPECT_EQ(stream->Write("ab", 2, nullptr), S_OK);
    EXPECT_EQ(stream->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    EXPECT_EQ(stream->Write("xyz", 3, nullptr), S_OK);  // grows the movable block
    // Three bytes written at offset 5 make the block 8 long, and the caller's handle still names
    // it after the growth.
    EXPECT_EQ(GlobalSize(mem), 8u);
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(mem));
    EXPECT_EQ(std::string(bytes, bytes + 8), std::string("ab\3\4\5xyz"));
    GlobalUnlock(mem);

    HGLOBAL back = nullptr;
    // The stream gives back the very handle it was made from, not a copy of the block.
    EXPECT_EQ(GetHGlobalFromStream(stream, &back), S_OK);
    EXPECT_EQ(back, mem);
    EXPECT_EQ(stream->Release(), 0u);
    // Not deleted on release: the block is still the caller's to free.
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    EXPECT_EQ(GlobalFree(mem), nullptr);
}

TEST_F(Imaging, DeleteOnReleaseFreesTheBlockWithTheLastReference) {
    HGLOBAL mem = BlockWith({1, 2, 3});
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    EXPECT_EQ(stream->AddRef(), 2u);
    void* again = nullptr;
    // QueryInterface hands out the same object and takes a reference of its own, so the count goes
    // 1, 2, 3 and needs three releases.
    EXPECT_EQ(stream->QueryInterface(nullptr, &again), S_OK);
    EXPECT_EQ(again, stream);
    EXPECT_EQ(stream->Release(), 2u);
    EXPECT_EQ(stream->Release(), 1u);
    // The block has to last as long as one reference is left; it goes only when the count reaches
    // 0.
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 0u);
    EXPECT_EQ(GlobalFree(mem), mem);  // already gone: stale
}

TEST_F(Imaging, StreamWithoutABlockMakesItsOwn) {
    IStream* stream = nullptr;
    // With no block given the stream allocates one, and since it was made to delete on release,
    // nobody else has to free it.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(hostsim::LiveGlobalBlocks(), 1u);
    EXPECT_EQ(stream->Write("hello", 5, nullptr), S_OK);
    std::uint64_t size = 0;
    stream->Stat(&size);
    EXPECT_EQ(size, 5u);
    stream->Release();
}

TEST_F(Imaging, StreamCreationRejectsBadArguments) {
    // Starts as a non-null value to show that a failed call overwrites it with null, leaving no
    // stray pointer behind.
    IStream* stream = reinterpret_cast<IStream*>(1);
    int local = 0;
    EXPECT_EQ(CreateStreamOnHGlobal(&local, FALSE, &stream), E_INVALIDARG);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
    HGLOBAL mem = nullptr;
    EXPECT_EQ(GetHGlobalFromStream(nullptr, &mem), E_INVALIDARG);
}

// A stream that is not one of ours.
struct ForeignStream : IStream {
    HRESULT QueryInterface(const void*, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Seek(std::int64_t, DWORD, std::uint64_t*) override { return E_FAIL; }
    HRESULT Stat(std::uint64_t*) override { return E_FAIL; }
};

TEST_F(Imaging, ForeignStreamsAreToldApart) {
    ForeignStream foreign;
    HGLOBAL mem = reinterpret_cast<HGLOBAL>(1);
    // Having the IStream interface is not enough: the handle can only come from a stream made by
    // CreateStreamOnHGlobal, and on refusal the output is set to null.
    EXPECT_EQ(GetHGlobalFromStream(&foreign, &mem), E_INVALIDARG);
    EXPECT_EQ(mem, nullptr);
    Gdiplus::Bitmap bitmap(&foreign);  // a stream that fails to seek is no picture
    EXPECT_EQ(bitmap.GetLastStatus(), Gdiplus::InvalidParameter);
}

TEST_F(Imaging, AStreamWhoseBlockWasFreedReadsAsAnError) {
    HGLOBAL mem = BlockWith({1, 2, 3});
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, FALSE, &stream), S_OK);
    // The stream was made without delete-on-release, so the caller may free the block while the
    // stream still refers to it. Later calls must notice the stale handle and report failure.
    GlobalFree(mem);
    unsigned char buffer[4];
    // Starts at 7 so that the check below proves a failed Read sets the count to 0.
    ULONG read = 7;
    EXPECT_TRUE(FAILED(stream->Read(buffer, 3, &read)));
    EXPECT_EQ(read, 0u);
    std::uint64_t size = 0;
    EXPECT_TRUE(FAILED(stream->Stat(&size)));
    stream->Release();
}

// Plain values copied out of the bitmap, so they can be compared after the bitmap, its stream and
// the block are gone.
struct Decoded {
    Gdiplus::Status status;
    UINT width;
    UINT height;
};

Decoded Decode(const std::vector<unsigned char>& bytes) {
    HGLOBAL mem = BlockWith(bytes);
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(mem, FALSE, &stream), S_OK);
    Decoded result{};
    {
        // The inner scope destroys the bitmap before its stream is released and the block freed.
        Gdiplus::Bitmap bitmap(stream, FALSE);
        // Holds for undecodable bytes too: a failed bitmap is still a live object until its
        // destructor runs.
        EXPECT_EQ(hostsim::LiveBitmaps(), 1u);
        result = {bitmap.GetLastStatus(), bitmap.GetWidth(), bitmap.GetHeight()};
    }
    stream->Release();
    GlobalFree(mem);
    return result;
}

TEST_F(Imaging, BitmapStatusTellsPicturesFromOtherBytes) {
    // Kept in a variable because the truncated case reuses its first 40 bytes. The PNG signature
    // and header chunk take 33 of them, so the picture's size is present, and yet a failed decode
    // must report 0 by 0.
    const auto png = SmallPng();
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        Gdiplus::Status status;
        UINT width;
        UINT height;
    } cases[] = {
        {"PNG", png, Gdiplus::Ok, 3, 2},
        {"BMP", SmallBmp(), Gdiplus::Ok, 2, 1},
        {"GIF", SmallGif(), Gdiplus::Ok, 1, 1},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, Gdiplus::InvalidParameter, 0, 0},
        {"empty", {}, Gdiplus::InvalidParameter, 0, 0},
        {"truncated PNG", std::vector<unsigned char>(png.begin(), png.begin() + 40), Gdiplus::InvalidParameter, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Decode(c.bytes);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
    }
}

TEST_F(Imaging, NullStreamIsAnInvalidParameter) {
    Gdiplus::Bitmap bitmap(nullptr);
    EXPECT_EQ(bitmap.GetLastStatus(), Gdiplus::InvalidParameter);
    // Non-null at first, to show that the failing call resets the handle to null.
    HBITMAP handle = reinterpret_cast<HBITMAP>(1);
    EXPECT_NE(bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &handle), Gdiplus::Ok);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Imaging, GetHbitmapCompositesPremultipliedOverTheBackground) {
    HGLOBAL mem = BlockWith(SmallPng());
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    // Made with new so that it can be deleted before the handles are examined.
    auto* bitmap = new Gdiplus::Bitmap(stream);
    ASSERT_EQ(bitmap->GetLastStatus(), Gdiplus::Ok);

    HBITMAP clear = nullptr;
    HBITMAP onWhite = nullptr;
    // A background with alpha 0 adds nothing, so transparency survives in this handle; the opaque
    // white one below makes every pixel opaque.
    ASSERT_EQ(bitmap->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &clear), Gdiplus::Ok);
    ASSERT_EQ(bitmap->GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &onWhite), Gdiplus::Ok);
    EXPECT_NE(clear, onWhite);
    delete bitmap;
    stream->Release();  // frees the block: the handles keep their own pixels

    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    ASSERT_TRUE(hostsim::BitmapPixels(clear, &width, &height, &pixels));
    ASSERT_EQ(width, 3);
    ASSERT_EQ(height, 2);
    // Pixels come row by row from the top: indices 0 to 2 are the first row and 3 to 5 the second.
    ASSERT_EQ(pixels.size(), 6u);
    EXPECT_EQ(pixels[0], 0xFFFF0000u);
    EXPECT_EQ(pixels[1], 0xFF00FF00u);
    EXPECT_EQ(pixels[2] >> 24, 0x80u);            // half transparent...
    // PNG stores colours unpremultiplied, so the value is divided by alpha when written and
    // multiplied again when decoded. The tolerance of 1 allows for that rounding.
    EXPECT_NEAR(int(pixels[2] & 0xFF), 0x80, 1);  // ...premultiplied blue
    EXPECT_EQ(pixels[3], 0x00000000u);
    EXPECT_EQ(pixels[4], 0xFFFFFFFFu);
    EXPECT_EQ(pixels[5], 0xFF000000u);

    // Width and height are optional outputs here.
    ASSERT_TRUE(hostsim::BitmapPixels(onWhite, nullptr, nullptr, &pixels));
    EXPECT_EQ(pixels[3], 0xFFFFFFFFu);  // transparent shows the background
    EXPECT_EQ(pixels[2] >> 24, 0xFFu);
    // White shows through by 255 - 128 = 127, which is 0x7F in red. Blue gets its own 128 plus
    // that 127, which is 255.
    EXPECT_NEAR(int((pixels[2] >> 16) & 0xFF), 0x7F, 1);  // half white, half blue
    EXPECT_EQ(pixels[2] & 0xFF, 0xFFu);

    // Both handles are counted although the bitmap is gone: each one is the caller's to delete,
    // once.
    EXPECT_EQ(hostsim::LiveHBitmaps(), 2u);
    EXPECT_TRUE(DeleteObject(clear));
    EXPECT_FALSE(DeleteObject(clear));
    EXPECT_FALSE(hostsim::BitmapPixels(clear, &width, &height, &pixels));
    EXPECT_TRUE(DeleteObject(onWhite));
    // A value that was not returned by GetHBITMAP is refused just like a handle already deleted.
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HBITMAP>(0x99)));
}

// Pixels converted four at a time where all four are opaque or all clear, one by one
// otherwise: every way gives each pixel the same value.
TEST_F(Imaging, GetHbitmapGivesAPixelTheSameValueWhereverItStands) {
    // Premultiplied ARGB as cairo keeps it: opaque red, clear, half-transparent blue.
    const std::uint32_t kinds[3] = {0xFFFF0000, 0x00000000, 0x80000080};
    // Eight opaque, eight clear, eight mixed, then one of each past the last group.
    std::vector<std::uint32_t> row;
    for (int i = 0; i < 8; ++i) row.push_back(kinds[0]);
    for (int i = 0; i < 8; ++i) row.push_back(kinds[1]);
    // Red, clear, blue, red, clear and so on: neither group of four here is all opaque or all
    // clear, so these pixels have to go one by one.
    for (int i = 0; i < 8; ++i) row.push_back(kinds[i % 3]);
    // 24 pixels come before these three, so they cannot fill a group of four and serve as the
    // reference values for each kind.
    for (int k = 0; k < 3; ++k) row.push_back(kinds[k]);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(row.size()), 1);
    cairo_surface_flush(surface);
    // One copy is enough because the picture has a single row, so padding between rows plays no
    // part.
    std::memcpy(cairo_image_surface_get_data(surface), row.data(), row.size() * 4);
    cairo_surface_mark_dirty(surface);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(surface, AppendPng, &png);
    cairo_surface_destroy(surface);

    for (const Gdiplus::Color& background : {Gdiplus::Color(0, 0, 0, 0), Gdiplus::Color(255, 255, 255, 255)}) {
        SCOPED_TRACE(background.GetValue());
        HGLOBAL mem = BlockWith(png);
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
        HBITMAP handle = nullptr;
        {
            Gdiplus::Bitmap bitmap(stream);
            ASSERT_EQ(bitmap.GetLastStatus(), Gdiplus::Ok);
            ASSERT_EQ(bitmap.GetHBITMAP(background, &handle), Gdiplus::Ok);
        }
        stream->Release();
        std::vector<std::uint32_t> out;
        ASSERT_TRUE(hostsim::BitmapPixels(handle, nullptr, nullptr, &out));
        DeleteObject(handle);
        ASSERT_EQ(out.size(), row.size());
        const std::size_t tail = row.size() - 3;
        for (std::size_t i = 0; i < tail; ++i) {
            // Finds which of the three kinds the source pixel was, then compares its result with
            // the reference pixel of that kind at the end of the row.
            const int kind = row[i] == kinds[0] ? 0 : row[i] == kinds[1] ? 1 : 2;
            EXPECT_EQ(out[i], out[tail + static_cast<std::size_t>(kind)]) << "pixel " << i;
        }
        const bool clear = background.GetValue() == 0;
        // The comparisons above only show that equal pixels agree; these fixed values show that
        // what they agree on is right.
        EXPECT_EQ(out[tail], 0xFFFF0000u);
        EXPECT_EQ(out[tail + 1], clear ? 0u : 0xFFFFFFFFu);
        // Half-transparent blue keeps alpha 0x80 over a clear background and becomes opaque over
        // white.
        EXPECT_EQ(out[tail + 2] >> 24, clear ? 0x80u : 0xFFu);
    }
}

// Over a clear background a handle is the picture as decoded: such handles share its one
// copy of the pixels, which stays as long as any of them does, after the bitmap is gone.
TEST_F(Imaging, HandlesOverAClearBackgroundShareOneCopyOfThePixels) {
    HGLOBAL mem = BlockWith(SmallPng());
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    HBITMAP first = nullptr;
    HBITMAP second = nullptr;
    HBITMAP onWhite = nullptr;
    {
        Gdiplus::Bitmap bitmap(stream);
        ASSERT_EQ(bitmap.GetLastStatus(), Gdiplus::Ok);
        ASSERT_EQ(bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &first), Gdiplus::Ok);
        // Alpha alone decides whether a background is clear, so the white channels must not lead
        // to a second copy.
        ASSERT_EQ(bitmap.GetHBITMAP(Gdiplus::Color(0, 255, 255, 255), &second), Gdiplus::Ok);  // clear white
        ASSERT_EQ(bitmap.GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &onWhite), Gdiplus::Ok);
    }
    stream->Release();
    int width = 0;
    int height = 0;
    const auto firstPixels = hostsim::BitmapPixelsShared(first, &width, &height);
    ASSERT_NE(firstPixels, nullptr);
    // Compares the pointers, not the contents: both handles must refer to the same buffer.
    EXPECT_EQ(hostsim::BitmapPixelsShared(second, &width, &height), firstPixels);
    // Blending with white yields different pixels, so this handle needs a buffer of its own.
    EXPECT_NE(hostsim::BitmapPixelsShared(onWhite, &width, &height), firstPixels);
    // Copies the values, so that they can be compared after the first handle is deleted.
    const std::vector<std::uint32_t> before = *firstPixels;

    EXPECT_TRUE(DeleteObject(first));
    std::vector<std::uint32_t> after;
    ASSERT_TRUE(hostsim::BitmapPixels(second, &width, &height, &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(after[3], 0x00000000u);  // clear stays clear, whatever the clear colour's channels
    EXPECT_TRUE(DeleteObject(second));
    EXPECT_TRUE(DeleteObject(onWhite));
}

TEST_F(Imaging, FailedBitmapGivesNoHandle) {
    HGLOBAL mem = BlockWith({'n', 'o', 'p', 'e'});
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    {
        Gdiplus::Bitmap bitmap(stream);
        EXPECT_EQ(bitmap.GetLastStatus(), Gdiplus::InvalidParameter);
        HBITMAP handle = nullptr;
        // The handle request repeats the status of the failed decode and sets the output to null.
        // Passing no output at all gives the same status.
        EXPECT_EQ(bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &handle), Gdiplus::InvalidParameter);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), nullptr), Gdiplus::InvalidParameter);
    }
    stream->Release();
}

}  // namespace
