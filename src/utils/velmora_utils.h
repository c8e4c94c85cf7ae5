// Image and clipboard helpers of the pop-ups and the notifications manager. No state.
#pragma once

#include <string>

#include "hostapi/duilib.h"

namespace Velmora {

class VelmoraUtils {
public:
    // Drops line feeds and unescapes "\/" in a base64 text, in place; answers the text.
    static const std::string& FormatBase64(std::string& text);
    // Decodes a base64 image and registers it under `name` in that paint manager,
    // replacing an image of that name. UI thread. True when registered.
    static bool GetBitmapFromString(std::string& text, DuiLib::CPaintManagerUI& paintManager, const wchar_t* name);
    // The largest picture GetBitmapFromString decodes, judged on the size its header
    // declares before any pixel is decoded: a phone photo fits; a bigger one, or one whose
    // data would inflate past what that size needs, is refused rather than allocated.
    static constexpr unsigned kMaxImageSide = 16384;                 // pixels, width or height
    static constexpr unsigned long long kMaxImagePixels = 1u << 24;  // 64 MiB as 32-bit pixels
    // Puts the text (length bytes, NUL right after them) on the clipboard as CF_TEXT.
    static bool CopyToClipboard(const char* text, const int length);
};

}  // namespace Velmora
