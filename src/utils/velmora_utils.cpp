#include "utils/velmora_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hostapi/gdiplus.h"
#include "hostapi/util.h"
#include "hostapi/win32.h"
#include "velmoraplugin/velmora_log_mask.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

// True when one of the eight bytes of word equals c.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline bool HasByte(std::uint64_t word, unsigned char c) {
    const std::uint64_t x = word ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// Drops every line feed (0x0A), carriage returns staying, and undoes JSON's escaped
// slash: every backslash-slash pair becomes a slash, and, as when the pairs are replaced
// again and again from the start of the text once the line feeds are gone, a whole run of
// backslashes in front of a slash goes with it (line feeds inside the run go too): a
// slash takes back the backslashes written just before it. One pass in place, eight
// bytes at a time where they hold neither a line feed nor a backslash, so a large picture
// costs linear time, near memory speed, on the phone-link thread.
void NormaliseBase64(std::string& text) {
    char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t in = 0;
    std::size_t out = 0;
    bool afterBackslash = false;  // the last byte written is a backslash
    while (in < size) {
        // A slash after a written backslash needs the step below; anything else before the
        // next line feed or backslash is moved as it stands.
        if (!afterBackslash && in + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + in, 8);
            if (!HasByte(word, '\n') && !HasByte(word, '\\')) {
                std::memcpy(data + out, &word, 8);  // out <= in: read before written
                in += 8;
                out += 8;
                continue;
            }
            while (data[in] != '\n' && data[in] != '\\') {  // ends within the eight bytes
                data[out++] = data[in++];
            }
        }
        const char c = data[in++];
        if (c == '\n') {
            continue;
        }
        if (c == '/') {
            while (out > 0 && data[out - 1] == '\\') {
                --out;
            }
        }
        data[out++] = c;
        afterBackslash = c == '\\';
    }
    text.resize(out);
}

}  // namespace

std::string VelmoraUtils::FormatBase64(std::string& text) {
    // The icon texts come from the phone: masked like every phone text that is logged.
    VELMORA_LOG(DEBUG, "[Velmora] before format: " << LogSafe{text});
    NormaliseBase64(text);
    VELMORA_LOG(DEBUG, "[Velmora] after format: " << LogSafe{text});
    return text;
}

bool VelmoraUtils::GetBitmapFromString(std::string& text, DuiLib::CPaintManagerUI& paintManager,
                                       const wchar_t* name) {
    VELMORA_LOG(DEBUG, "[Velmora] start to generate bitmap from base64 str.");
    if (text.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] input str is empty.");
        return false;
    }
    const std::string bytes = DE::Base64Decode(text);
    if (bytes.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] appIcon is empty");
        return false;
    }
    const std::int32_t size = static_cast<std::int32_t>(bytes.size());
    VELMORA_LOG(DEBUG, "[Velmora] bitmap size = " << size);

    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(size));
    if (block == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] global is nullptr");
        return false;
    }
    void* target = GlobalLock(block);
    const errno_t copied = target != nullptr ? memcpy_s(target, static_cast<std::size_t>(size), bytes.data(),
                                                        bytes.size())
                                             : VELMORA_EINVAL;
    if (copied != 0) {
        VELMORA_LOG(ERROR, "[Velmora] memcpy_s fail. errorno = " << copied);
        if (target != nullptr) {
            GlobalUnlock(block);
        }
        GlobalFree(block);
        return false;
    }
    GlobalUnlock(block);

    // The stream does not own the block: it is freed here, once, after the stream and the
    // bitmap that read from it are released.
    IStream* stream = nullptr;
    const HRESULT created = CreateStreamOnHGlobal(block, FALSE, &stream);
    if (FAILED(created) || stream == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] CreateStreamOnHGlobal fail. result = " << static_cast<std::int32_t>(created));
        if (stream != nullptr) {
            stream->Release();
        }
        GlobalFree(block);
        return false;
    }

    bool registered = false;
    {
        Gdiplus::Bitmap bitmap(stream, FALSE);
        const Gdiplus::Status status = bitmap.GetLastStatus();
        const unsigned long long pixels = static_cast<unsigned long long>(bitmap.GetWidth()) * bitmap.GetHeight();
        if (status != Gdiplus::Ok) {
            VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. sr = " << static_cast<int>(status));
        } else if (bitmap.GetWidth() > kMaxImageSide || bitmap.GetHeight() > kMaxImageSide ||
                   pixels > kMaxImagePixels) {
            // Checked before the conversion, which is where a GDI bitmap of that size would be
            // allocated.
            VELMORA_LOG(ERROR, "[Velmora] Create Bitmap fail. image too large, width = "
                                   << bitmap.GetWidth() << ", height = " << bitmap.GetHeight());
        } else {
            HBITMAP handle = nullptr;
            bitmap.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &handle);
            const int width = static_cast<int>(bitmap.GetWidth());
            const int height = static_cast<int>(bitmap.GetHeight());
            paintManager.RemoveImage(name, false);
            paintManager.AddImage(name, handle, width, height, false, false);
            VELMORA_LOG(DEBUG, "[Velmora] Bitmap width = " << width << ", height = " << height);
            registered = true;
        }
    }
    stream->Release();
    GlobalFree(block);
    return registered;
}

bool VelmoraUtils::CopyToClipboard(const char* text, const int length) {
    if (text == nullptr || length <= 0) {
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, empty input.");
        return false;
    }
    if (!OpenClipboard(nullptr)) {
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard.");
        return false;
    }
    EmptyClipboard();
    const std::size_t blockSize = static_cast<std::size_t>(length) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_DDESHARE, blockSize);
    char* target = block != nullptr ? static_cast<char*>(GlobalLock(block)) : nullptr;
    if (target == nullptr) {
        // The clipboard is closed again whatever failed.
        VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, no memory.");
        if (block != nullptr) {
            GlobalFree(block);
        }
        CloseClipboard();
        return false;
    }
    if (strcpy_s(target, blockSize, text) == 0) {
        GlobalUnlock(block);
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
        return true;
    }
    VELMORA_LOG(ERROR, "[Velmora] Failed to copy data to clipboard, strcpy_s failed.");
    GlobalUnlock(block);
    GlobalFree(block);
    CloseClipboard();
    return false;
}

}  // namespace Velmora
