#include "velmoramgr/velmora_debug_file.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "velmoraplugin/velmora_log_mask.h"

namespace Velmora {

namespace {

constexpr const char* kDebugFile = "jsonData.log";

// The debug copy of the last message. Kept open and rewritten from its start, then cut to
// the length written: the same content after each message as opening it with truncation,
// without what that costs per message (opening, and on ext4 an immediate flush of the data
// when a file truncated to nothing is closed: about half a parse of a 22 KB message). The
// file is opened afresh whenever the one at the path no longer has the size last written
// (deleted, replaced or cut by someone else, or the current folder changed). One writer
// at a time, so that the file always holds one whole message.
class DebugFile {
public:
    void Write(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code error;
        const std::uintmax_t onDisk = std::filesystem::file_size(kDebugFile, error);
        if (!file_.is_open() || error || onDisk != written_) {
            Reopen();
            if (!file_.is_open()) {
                return;
            }
        }
        file_.seekp(0);
        file_.write(text.data(), static_cast<std::streamsize>(text.size()));
        file_.flush();
        if (!file_) {
            // A failed write leaves nothing rather than a mix with the older message's tail.
            file_.close();
            std::filesystem::resize_file(kDebugFile, 0, error);
            written_ = 0;
            return;
        }
        if (text.size() < written_) {
            std::filesystem::resize_file(kDebugFile, text.size(), error);
        }
        written_ = text.size();
    }

private:
    void Reopen() {
        file_.close();
        file_.clear();
        file_.open(kDebugFile, std::ios::out | std::ios::trunc);
        written_ = 0;
    }

    std::mutex mutex_;           // guards the two fields below; alone (12 in velmoraplugin/lock_order.h)
    std::ofstream file_;         // open on the debug file once a message came
    std::uintmax_t written_ = 0; // the file's length after the last write
};

}  // namespace

void WriteDebugFile(const std::string& message) {
    try {
        static DebugFile file;
        if (MayNameTheCode(message)) {
            file.Write(MaskVerifyCodes(message));
        } else {
            file.Write(message);  // nothing to hide: no copy
        }
    } catch (...) {
    }
}

}  // namespace Velmora
