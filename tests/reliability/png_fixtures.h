// Hand-made PNG files for the image tests: a header that declares any size, and a file
// whose data chunk claims more bytes than it has. Real images come from test_png.h.
#pragma once

#include <cstdint>
#include <string>

namespace velmora_test {

inline std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline std::string BigEndian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The signature and an IHDR chunk for width x height RGBA pixels, and nothing after it.
inline std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    const std::string ihdr = "IHDR" + BigEndian(width) + BigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndian(13) + ihdr + BigEndian(Crc32(ihdr));
}

// A 5x5 PNG header, then an IDAT chunk whose length field says claimed bytes while only a
// few follow.
inline std::string PngWithOverlongChunk(std::uint32_t claimed) {
    return PngHeaderOnly(5, 5) + BigEndian(claimed) + "IDAT" + std::string("\x78\x9c\xe3\x60\x50\x0b\x00\x00", 8);
}

}  // namespace velmora_test
