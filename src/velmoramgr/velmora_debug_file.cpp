#include "velmoramgr/velmora_debug_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <mutex>

#include "velmoraplugin/velmora_log_mask.h"

namespace Velmora {

namespace {

constexpr const char* kDebugFile = "jsonData.log";

// The debug copy of the last message. Kept open and rewritten from its start, then cut to
// the length written: the same content after each message as opening it with truncation,
// without what that costs per message (opening, and on ext4 an immediate flush of the data
// when a file truncated to nothing is closed: about half a parse of a 22 KB message). For
// every message the file at the path is looked up: when it is not the one held open (same
// device and inode) or is gone (replaced by a rotation or an editor's save, deleted, or the
// current folder changed), the path is opened afresh. One writer at a time, so that the
// file always holds one whole message.
class DebugFile {
public:
    ~DebugFile() { Close(); }

    void Write(std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat atPath {};
        const bool exists = ::stat(kDebugFile, &atPath) == 0;
        if (fd_ < 0 || !exists || atPath.st_dev != device_ || atPath.st_ino != inode_) {
            if (!Reopen()) {
                return;
            }
            atPath.st_size = 0;
        }
        if (!WriteAll(text)) {
            // A failed write leaves nothing rather than a mix with the older message's tail.
            (void)::ftruncate(fd_, 0);
            Close();
            return;
        }
        // Whatever was there beyond this message (an older, longer one, or a foreign tail).
        if (static_cast<std::uintmax_t>(atPath.st_size) > text.size()) {
            (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
        }
    }

private:
    bool Reopen() {
        Close();
        fd_ = ::open(kDebugFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return false;
        }
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0) {
            Close();
            return false;
        }
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        return true;
    }

    bool WriteAll(std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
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

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::mutex mutex_;  // guards the fields below; alone (12 in velmoraplugin/lock_order.h)
    int fd_ = -1;       // open on the debug file once a message came
    dev_t device_ = 0;  // the identity of the file fd_ is open on
    ino_t inode_ = 0;
};

}  // namespace

void WriteDebugFile(const std::string& message) { WriteDebugFile(message, MayHoldACode(message)); }

void WriteDebugFile(const std::string& message, bool mayHoldACode) {
    try {
        static DebugFile file;
        if (mayHoldACode) {
            file.Write(MaskVerifyCodes(message));
        } else {
            file.Write(message);  // nothing to hide: no copy
        }
    } catch (...) {
    }
}

}  // namespace Velmora
