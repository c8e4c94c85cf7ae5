// The GDI+ subset the plug-in decodes pictures with: a bitmap made from a stream.
// The stand-in host's host/winapi implements it (decoding with stb).
#pragma once

#include "hostapi/win32.h"

namespace Gdiplus {

// Numbered as GDI+ numbers them.
enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
};

using ARGB = DWORD;

class Color {
public:
    Color() = default;
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_((ARGB(a) << 24) | (ARGB(r) << 16) | (ARGB(g) << 8) | ARGB(b)) {}
    ARGB GetValue() const { return argb_; }

private:
    ARGB argb_ = 0;
};

class WINAPI_EXPORT Image {
public:
    virtual ~Image();
    Status GetLastStatus() const { return status_; }
    UINT GetWidth() const;
    UINT GetHeight() const;

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

protected:
    Image() = default;
    Status status_ = Ok;
    struct Pixels;
    Pixels* pixels_ = nullptr;  // Owned. Decoded RGBA; null when decoding failed.
};

class WINAPI_EXPORT Bitmap : public Image {
public:
    // Decodes PNG, JPEG, BMP or GIF from the stream; GetLastStatus() says whether it worked.
    explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    ~Bitmap() override;
    // A GDI bitmap handle of the picture composited on the background colour. The handle
    // belongs to the caller (or to whoever it is handed to, such as a paint manager).
    Status GetHBITMAP(const Color& background, HBITMAP* bitmap);
};

}  // namespace Gdiplus

// GDI bitmap handles, as the stand-in's toolkit reads them for painting.
WINAPI_EXPORT BOOL DeleteObject(HBITMAP bitmap);
