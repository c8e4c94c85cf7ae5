// PNG pictures decoded through GDI+ (their data inflated ahead of the decoder) against the
// decoder alone: the same pixels for every kind of PNG, the same refusals for broken ones.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostapi/gdiplus.h"
#include "hostapi/win32.h"
#include "png_reference.h"
#include "winapi_control.h"

namespace {

struct Lcg {
    std::uint32_t state;
    unsigned char Next() {
        state = state * 1103515245u + 12345u;
        return static_cast<unsigned char>(state >> 16);
    }
};

void Put32(std::vector<unsigned char>* out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

void Chunk(std::vector<unsigned char>* png, const char* type, const std::vector<unsigned char>& data) {
    Put32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png->size();
    png->insert(png->end(), type, type + 4);
    png->insert(png->end(), data.begin(), data.end());
    Put32(png, libdeflate_crc32(0, png->data() + start, png->size() - start));
}

std::vector<unsigned char> Zlib(const std::vector<unsigned char>& raw, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> out(libdeflate_zlib_compress_bound(c, raw.size()));
    out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// What a picture is made of; every row gets a filter byte of 0..4 (or badFilter on row 1).
struct PngShape {
    const char* what;
    std::uint32_t width;
    std::uint32_t height;
    int colour;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int depth;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk
    int dataChunks = 1;         // the data split over this many IDAT chunks
    int level = 6;              // compression level (0: stored blocks)
    // Faults and oddities.
    bool textBetweenData = false;  // an ancillary chunk between two IDAT chunks
    bool textBeforeData = false;   // an ancillary chunk before the data
    bool paletteInRgb = false;     // a PLTE chunk in a truecolour picture
    bool unknownCritical = false;  // a critical chunk the format does not have
    int badFilter = -1;            // this filter byte on row 1
    int extraBytes = 0;            // data past what the picture needs
    int missingBytes = 0;          // data short of what it needs
    bool badAdler = false;         // the zlib stream's checksum wrong
    bool badCrc = false;           // the data chunk's CRC wrong
    bool noEnd = false;            // no IEND chunk
};

int Samples(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// Filtered bytes of a w x h image (or pass): a filter byte and the packed samples of each row.
std::size_t RowBytes(std::uint32_t w, const PngShape& s) {
    return (std::size_t{w} * Samples(s.colour) * s.depth + 7) / 8;
}

std::vector<unsigned char> Build(const PngShape& s, unsigned seed) {
    Lcg lcg{seed};
    std::vector<unsigned char> raw;
    auto rows = [&](std::uint32_t w, std::uint32_t h) {
        if (w == 0 || h == 0) return;
        for (std::uint32_t y = 0; y < h; ++y) {
            const bool bad = s.badFilter >= 0 && raw.size() > 0 && raw.size() < RowBytes(w, s) + 2;
            raw.push_back(static_cast<unsigned char>(bad ? s.badFilter : lcg.Next() % 5));
            for (std::size_t i = 0; i < RowBytes(w, s); ++i) raw.push_back(lcg.Next());
        }
    };
    if (!s.interlaced) {
        rows(s.width, s.height);
    } else {
        const unsigned pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : pass) {
            rows((s.width - p[0] + p[2] - 1) / p[2], (s.height - p[1] + p[3] - 1) / p[3]);
        }
    }
    for (int i = 0; i < s.extraBytes; ++i) raw.push_back(lcg.Next());
    raw.resize(raw.size() - static_cast<std::size_t>(s.missingBytes));
    std::vector<unsigned char> z = Zlib(raw, s.level);
    if (s.badAdler) z.back() ^= 0x5A;

    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    Put32(&ihdr, s.width);
    Put32(&ihdr, s.height);
    ihdr.insert(ihdr.end(), {static_cast<unsigned char>(s.depth), static_cast<unsigned char>(s.colour), 0, 0,
                             static_cast<unsigned char>(s.interlaced ? 1 : 0)});
    Chunk(&png, "IHDR", ihdr);
    if (s.textBeforeData) Chunk(&png, "tEXt", {'k', 0, 'v'});
    if (s.colour == 3 || s.paletteInRgb) {
        std::vector<unsigned char> palette;
        for (int i = 0; i < 256 * 3; ++i) palette.push_back(lcg.Next());
        Chunk(&png, "PLTE", palette);
    }
    if (s.transparency) {
        std::vector<unsigned char> trns;
        if (s.colour == 3) {
            for (int i = 0; i < 200; ++i) trns.push_back(lcg.Next());
        } else {
            // A transparent colour; random pixels may match it.
            const int n = s.colour == 2 ? 3 : 1;
            for (int i = 0; i < n; ++i) {
                trns.push_back(0);
                trns.push_back(static_cast<unsigned char>(s.depth < 8 ? 1 : raw[1]));
            }
        }
        Chunk(&png, "tRNS", trns);
    }
    if (s.unknownCritical) Chunk(&png, "XYZW", {1, 2, 3});
    const std::size_t per = (z.size() + s.dataChunks - 1) / s.dataChunks;
    for (std::size_t at = 0; at < z.size(); at += per) {
        Chunk(&png, "IDAT", std::vector<unsigned char>(z.begin() + at, z.begin() + std::min(z.size(), at + per)));
        if (s.badCrc) png.back() ^= 1;
        if (s.textBetweenData && at == 0) Chunk(&png, "tEXt", {'k', 0, 'v'});
    }
    if (!s.noEnd) Chunk(&png, "IEND", {});
    return png;
}

struct Decoded {
    Gdiplus::Status status = Gdiplus::InvalidParameter;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

Decoded ThroughGdiplus(const std::vector<unsigned char>& file) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, file.size());
    std::memcpy(GlobalLock(mem), file.data(), file.size());
    GlobalUnlock(mem);
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    Decoded d;
    {
        Gdiplus::Bitmap bitmap(stream, FALSE);
        d.status = bitmap.GetLastStatus();
        HBITMAP handle = nullptr;
        if (d.status == Gdiplus::Ok && bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &handle) == Gdiplus::Ok) {
            hostsim::BitmapPixels(handle, &d.width, &d.height, &d.argb);
            DeleteObject(handle);
        }
    }
    stream->Release();
    return d;
}

// Straight RGBA as a GDI bitmap holds it over a clear background: premultiplied ARGB.
std::vector<std::uint32_t> Premultiplied(const std::vector<unsigned char>& rgba) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const std::uint32_t a = rgba[i + 3];
        auto c = [&](std::size_t k) { return a == 255 ? rgba[i + k] : (rgba[i + k] * a + 127) / 255; };
        out.push_back((a << 24) | (c(0) << 16) | (c(1) << 8) | c(2));
    }
    return out;
}

// Decoded through GDI+ exactly as the decoder alone decodes it (or refused as it refuses);
// true when the picture was inflated ahead.
bool ExpectSameAsTheDecoder(const std::vector<unsigned char>& file) {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    const bool decodes = png_test::ReferenceDecode(file, &width, &height, &rgba);
    const std::size_t aheadBefore = hostsim::PicturesInflatedAhead();
    const Decoded d = ThroughGdiplus(file);
    const bool ahead = hostsim::PicturesInflatedAhead() > aheadBefore;
    EXPECT_EQ(d.status == Gdiplus::Ok, decodes);
    if (decodes && d.status == Gdiplus::Ok) {
        EXPECT_EQ(d.width, width);
        EXPECT_EQ(d.height, height);
        const std::vector<std::uint32_t> expected = Premultiplied(rgba);
        EXPECT_EQ(d.argb.size(), expected.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < std::min(expected.size(), d.argb.size()); ++i)
            differing += d.argb[i] != expected[i];
        EXPECT_EQ(differing, 0u) << "pixels differ";
    }
    return ahead;
}

PngShape Changed(PngShape s, const char* what, const std::function<void(PngShape&)>& change) {
    s.what = what;
    change(s);
    return s;
}

const PngShape kIcon{"RGBA 8", 40, 30, 6, 8};

TEST(PngDecoding, EveryKindOfPictureInflatedAheadHasTheDecodersPixels) {
    const PngShape shapes[] = {
        // The phone's icons: 8-bit RGBA and RGB, in one data chunk or many.
        {"RGBA 8", 69, 69, 6, 8},
        {"RGBA 8, one row", 300, 1, 6, 8},
        {"RGBA 8, one column", 1, 70, 6, 8},
        {"RGBA 8, many data chunks", 40, 33, 6, 8, false, false, 7},
        {"RGBA 8, stored blocks", 50, 20, 6, 8, false, false, 1, 0},
        {"RGBA 8, data over several stored blocks", 300, 170, 6, 8},
        {"RGB 8", 37, 21, 2, 8},
        {"RGBA 16", 23, 17, 6, 16},
        {"RGB 16", 23, 17, 2, 16},
        {"RGB 8, transparent colour", 30, 10, 2, 8, false, true},
        {"RGB 16, transparent colour", 30, 10, 2, 16, false, true},
        {"grey 1", 29, 9, 0, 1},
        {"grey 2", 29, 9, 0, 2},
        {"grey 4", 29, 9, 0, 4},
        {"grey 8", 29, 9, 0, 8},
        {"grey 16", 29, 9, 0, 16},
        {"grey 8, transparent grey", 29, 9, 0, 8, false, true},
        {"grey 4, transparent grey", 29, 9, 0, 4, false, true},
        {"grey + alpha 8", 19, 13, 4, 8},
        {"grey + alpha 16", 19, 13, 4, 16},
        {"palette 1", 33, 7, 3, 1},
        {"palette 2", 33, 7, 3, 2},
        {"palette 4", 33, 7, 3, 4},
        {"palette 8", 33, 7, 3, 8},
        {"palette 8, transparency", 33, 7, 3, 8, false, true},
        {"RGBA 8, interlaced", 45, 31, 6, 8, true},
        {"RGB 8, interlaced, smaller than a pass", 3, 2, 2, 8, true},
        {"palette 2, interlaced", 21, 11, 3, 2, true},
        {"grey 16, interlaced, transparent grey", 21, 11, 0, 16, true, true},
        Changed(kIcon, "RGBA 8, text before the data", [](PngShape& s) { s.textBeforeData = true; }),
        Changed(kIcon, "RGBA 8, a palette chunk too", [](PngShape& s) { s.paletteInRgb = true; }),
        Changed(kIcon, "RGBA 8, data CRC wrong (the decoder reads no CRC)",
                [](PngShape& s) {
                    s.dataChunks = 2;
                    s.badCrc = true;
                }),
    };
    unsigned seed = 1;
    for (const PngShape& s : shapes) {
        SCOPED_TRACE(s.what);
        EXPECT_TRUE(ExpectSameAsTheDecoder(Build(s, seed++)));
    }
}

// A picture's bytes seen again (an app's icon comes with each of its notifications) give
// the pixels decoded the first time, shared, without decoding again; bytes that differ,
// even of the same length, and a picture too large to keep, are decoded anew.
TEST(PngDecoding, TheSameBytesAgainShareTheFirstDecodesPixels) {
    const PngShape stored{"RGBA 8, stored blocks", 50, 20, 6, 8, false, false, 1, 0};
    const std::vector<unsigned char> first = Build(stored, 101);
    const std::vector<unsigned char> other = Build(stored, 102);
    ASSERT_EQ(first.size(), other.size());
    ASSERT_NE(first, other);
    auto pixelsOf = [](const std::vector<unsigned char>& file, const void** shared) {
        HBITMAP handle = hostsim::BitmapFromImageBytes(file.data(), file.size());
        int w = 0, h = 0;
        const auto pixels = hostsim::BitmapPixelsShared(handle, &w, &h);
        *shared = pixels.get();
        std::vector<std::uint32_t> copy = pixels ? *pixels : std::vector<std::uint32_t>();
        DeleteObject(handle);
        return copy;
    };
    const void* firstPixels = nullptr;
    const void* againPixels = nullptr;
    const void* otherPixels = nullptr;
    const std::vector<std::uint32_t> a = pixelsOf(first, &firstPixels);
    const std::size_t inflated = hostsim::PicturesInflatedAhead();
    const std::vector<std::uint32_t> again = pixelsOf(first, &againPixels);
    EXPECT_EQ(hostsim::PicturesInflatedAhead(), inflated) << "decoded again";
    EXPECT_EQ(again, a);
    EXPECT_EQ(againPixels, firstPixels);
    const std::vector<std::uint32_t> b = pixelsOf(other, &otherPixels);
    EXPECT_EQ(hostsim::PicturesInflatedAhead(), inflated + 1);
    EXPECT_NE(otherPixels, firstPixels);
    EXPECT_NE(b, a);
    // Its own pixels, the decoder's, now from what was kept (not inflated again).
    EXPECT_FALSE(ExpectSameAsTheDecoder(other));

    // Larger than an icon: decoded every time.
    const std::vector<unsigned char> large = Build(PngShape{"RGBA 8", 200, 100, 6, 8}, 103);
    const void* ignored = nullptr;
    pixelsOf(large, &ignored);
    const std::size_t before = hostsim::PicturesInflatedAhead();
    pixelsOf(large, &ignored);
    EXPECT_EQ(hostsim::PicturesInflatedAhead(), before + 1);
}

TEST(PngDecoding, WhatIsNotPlainlyValidIsTheDecodersToJudge) {
    const PngShape grey{"grey 8", 16, 16, 0, 8};
    struct Case {
        PngShape shape;
        bool decodes;  // by the decoder alone, as a check that the case is what it says
        bool ahead;    // inflated ahead all the same, handed to the decoder stored
    } cases[] = {
        {Changed(kIcon, "data split by another chunk", [](PngShape& s) { s.dataChunks = 3, s.textBetweenData = true; }),
         true, false},
        {Changed(kIcon, "an unknown critical chunk", [](PngShape& s) { s.unknownCritical = true; }), false, true},
        {Changed(kIcon, "a filter that does not exist", [](PngShape& s) { s.badFilter = 5; }), false, false},
        {Changed(grey, "a filter that does not exist, grey", [](PngShape& s) { s.badFilter = 7; }), false, true},
        {Changed(kIcon, "data past the picture", [](PngShape& s) { s.extraBytes = 300; }), true, false},
        {Changed(kIcon, "data short of the picture", [](PngShape& s) { s.missingBytes = 40; }), false, false},
        {Changed(kIcon, "the data's checksum wrong", [](PngShape& s) { s.badAdler = true; }), true, false},
        {Changed(kIcon, "no end chunk", [](PngShape& s) { s.noEnd = true; }), false, true},
    };
    unsigned seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.what);
        const std::vector<unsigned char> file = Build(c.shape, seed++);
        int w = 0, h = 0;
        std::vector<unsigned char> rgba;
        EXPECT_EQ(png_test::ReferenceDecode(file, &w, &h, &rgba), c.decodes);
        EXPECT_EQ(ExpectSameAsTheDecoder(file), c.ahead);
    }
    // Cut anywhere: refused or decoded exactly as the decoder does.
    const std::vector<unsigned char> whole = Build(Changed(kIcon, "", [](PngShape& s) { s.dataChunks = 3; }), 7);
    for (std::size_t length = 8; length < whole.size(); length += 37) {
        SCOPED_TRACE(length);
        ExpectSameAsTheDecoder(std::vector<unsigned char>(whole.begin(), whole.begin() + length));
    }
}

}  // namespace
