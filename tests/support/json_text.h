// JSON written by hand in tests, where the exact bytes matter.
#pragma once

#include <string>

namespace velmora_testing {

// A JSON string literal of text, escaping only what JSON must (the quote and the
// backslash), so raw and even invalid UTF-8 bytes pass into the outer text unchanged.
inline std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace velmora_testing
