// The host's utility library ("Util.dll"): text conversions, base64 and a process check.
// The stand-in host's host/util implements it. All functions are safe on any thread.
#pragma once

#include <string>

#define HOSTUTIL_API __attribute__((visibility("default")))

namespace DE {
// UTF-8 to the platform's wide text; malformed input becomes U+FFFD.
HOSTUTIL_API std::wstring UTF8ToUnicode(const std::string& text);
// Wide text to UTF-8; malformed input (a lone surrogate) becomes U+FFFD.
HOSTUTIL_API std::string UnicodeToUTF8(const std::wstring& text);
// Standard base64 (RFC 4648 alphabet, "=" padding); empty when nothing can be decoded.
HOSTUTIL_API std::string Base64Decode(const std::string& text);
// Nonzero while a process of that executable file name runs.
HOSTUTIL_API int IsProcessExists(const std::wstring& exeName);
}  // namespace DE
