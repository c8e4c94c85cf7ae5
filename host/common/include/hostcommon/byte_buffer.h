// Bytes that arrive in pieces and are taken from the front: what the stream readers (the
// frame codec, the KDE Connect line reader) hold of a message not yet whole. Header-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostcommon {

// Taking only moves a mark; what was taken is dropped when more bytes come, all of it when
// everything was taken, else once it passes kKeepTaken, so bytes are seldom moved and the
// buffer stays near one message's size. Bound: what is not taken, kKeepTaken bytes taken,
// and the last Append.
class ByteBuffer {
public:
    static constexpr std::size_t kKeepTaken = 64 * 1024;

    void Append(const char* data, std::size_t size) {
        if (offset_ > 0 && offset_ == bytes_.size()) {
            bytes_.clear();
            offset_ = 0;
        } else if (offset_ > kKeepTaken) {
            bytes_.erase(0, offset_);
            offset_ = 0;
        }
        bytes_.append(data, size);
    }
    // The bytes not taken yet.
    std::string_view View() const { return std::string_view(bytes_).substr(offset_); }
    std::size_t Size() const { return bytes_.size() - offset_; }
    // The first n bytes not taken (n <= Size()), taken.
    std::string Take(std::size_t n) {
        std::string taken = bytes_.substr(offset_, n);
        offset_ += n;
        return taken;
    }
    void Skip(std::size_t n) { offset_ += n; }

private:
    std::string bytes_;
    std::size_t offset_ = 0;  // bytes_[0, offset_) are taken
};

}  // namespace hostcommon
