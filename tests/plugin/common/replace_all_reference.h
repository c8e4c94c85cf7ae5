// The base64 clean-up as first described, searched from the first byte after every
// replacement: the reference that the one-pass FormatBase64 must match, byte for byte.
// Quadratic on purpose; for tests and benchmarks only.
#pragma once

#include <string>

namespace velmora {
namespace testing {

// Replaces the first occurrence of what by by, then searches again from the first byte,
// until no occurrence is left.
inline void ReplaceAllFromStart(std::string& text, const std::string& what, const std::string& by) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what)) {
        text.replace(at, what.size(), by);
    }
}

// Line feeds removed, then every backslash-slash pair made a slash.
inline std::string ReferenceFormatBase64(std::string text) {
    ReplaceAllFromStart(text, "\n", "");
    ReplaceAllFromStart(text, "\\/", "/");
    return text;
}

}  // namespace testing
}  // namespace velmora
