// The length-prefixed frame codec.
#include "hostcommon/sockets.h"

#include <sys/socket.h>

#include <cerrno>

namespace hostcommon {
namespace {

// Packs bodies into length-prefixed frames and cuts frames back out of a stream that may arrive in
// pieces. PutFrameLength and LengthAt mirror each other, low byte first: 300 is stored as 2C 01 00
// 00. On the receiving side Feed only stores bytes; Next decides whether the front of the buffer
// is a whole frame.
std::uint32_t LengthAt(std::string_view bytes) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the cast, a byte of 0x80 or more could sign-extend and overwrite the higher
        // bits.
        n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return n;
}

}  // namespace

void PutFrameLength(char* out, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
}

bool SendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string EncodeFrame(std::string_view body) {
    std::string frame(kFrameHeaderBytes, '\0');
    PutFrameLength(frame.data(), static_cast<std::uint32_t>(body.size()));
    frame.append(body.data(), body.size());
    return frame;
}

void FrameReader::Feed(const char* data, std::size_t size) {
    if (!Failed()) {
        buffer_.Append(data, size);
    }
}

std::size_t FrameReader::Announced() const { return Pending() < kFrameHeaderBytes ? 0 : LengthAt(buffer_.View()); }

std::optional<std::string> FrameReader::Next() {
    if (Failed() || Pending() < kFrameHeaderBytes) {
        return std::nullopt;
    }
    const std::uint32_t n = LengthAt(buffer_.View());
    // Tested before the body arrives, so an oversized length fails at once; the header stays
    // buffered for Announced().
    if (n > maxBody_) {
        error_ = "a frame of " + std::to_string(n) + " bytes (at most " + std::to_string(maxBody_) + ")";
        return std::nullopt;
    }
    // Nothing is consumed yet, so a later call reads the same header again.
    if (Pending() < kFrameHeaderBytes + static_cast<std::size_t>(n)) {
        return std::nullopt;
    }
    buffer_.Skip(kFrameHeaderBytes);
    return buffer_.Take(n);
}

}  // namespace hostcommon
