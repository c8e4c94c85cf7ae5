// FormatBase64 and GetBitmapFromString on arbitrary text, and on arbitrary image bytes
// (base64-encoded here so the decoder sees them). Every call must give back what it
// took: the live counts of global blocks, streams and GDI+ bitmaps return to where they
// were, and at most the one named image stays registered.
//
// Input: mode byte (bit 0: the rest is image bytes, not text), then the rest.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "hostapi/duilib.h"
#include "winapi_control.h"
#include "utils/velmora_utils.h"

namespace {

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "resource check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DuiLib::CPaintManagerUI* paintManager = new DuiLib::CPaintManagerUI();  // lives for the process
    velmora::fuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    std::string text = input.Rest();
    if (mode & 1) {
        text = Base64(text);
    }
    const std::size_t blocks = hostsim::LiveGlobalBlocks();
    const std::size_t streams = hostsim::LiveStreams();
    const std::size_t bitmaps = hostsim::LiveBitmaps();
    paintManager->RemoveImage(L"appIconBitMap", false);
    const std::size_t handles = hostsim::LiveHBitmaps();

    const std::string formatted = Velmora::VelmoraUtils::FormatBase64(text);
    Check(formatted == text, "FormatBase64 answers the text it normalised");
    Check(formatted.find('\n') == std::string::npos, "no line feed is left");
    Check(formatted.find("\\/") == std::string::npos, "no escaped slash is left");
    const bool registered = Velmora::VelmoraUtils::GetBitmapFromString(text, *paintManager, L"appIconBitMap");

    Check(hostsim::LiveGlobalBlocks() == blocks, "global blocks");
    Check(hostsim::LiveStreams() == streams, "streams");
    Check(hostsim::LiveBitmaps() == bitmaps, "GDI+ bitmaps");
    Check(hostsim::LiveHBitmaps() == handles + (registered ? 1 : 0), "GDI handles");
    Check(registered == (paintManager->GetImage(L"appIconBitMap") != nullptr), "registered image");
    return 0;
}
