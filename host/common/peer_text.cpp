#include "hostcommon/peer_text.h"

#include <cstdint>
#include <cstring>

#include "velmoraplugin/velmora_log_mask.h"

namespace hostcommon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void ByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void CodePointEscape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0xF];
    }
}

// The length of the valid UTF-8 sequence at text[at] (2 to 4) and its code point; 0 when
// the bytes there are not one.
std::size_t Sequence(std::string_view text, std::size_t at, std::uint32_t* cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t value = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(k) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *cp = value;
    return length;
}

bool IsLineBreak(std::uint32_t cp) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string EscapePeerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                ByteEscape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = Sequence(text, i, &cp);
        if (length == 0) {
            ByteEscape(out, c);
            ++i;
        } else if (cp <= 0x9F || IsLineBreak(cp)) {
            CodePointEscape(out, cp);
            i += length;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

std::string PeerText(std::string_view text) { return Velmora::MaskVerifyCodes(EscapePeerText(text)); }

bool HasLineBreak(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            return true;
        }
        if ((c == 0xC2 || c == 0xE2) && i + 1 < text.size()) {
            std::uint32_t cp = 0;
            if (Sequence(text, i, &cp) != 0 && IsLineBreak(cp)) {
                return true;
            }
        }
    }
    return false;
}

std::string EscapeLineBreaks(std::string_view text) {
    if (!HasLineBreak(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (c == '\n' || c == '\r') {
            ByteEscape(out, c);
            ++i;
        } else if ((c == 0xC2 || c == 0xE2) && (length = Sequence(text, i, &cp)) != 0 && IsLineBreak(cp)) {
            CodePointEscape(out, cp);
            i += length;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

}  // namespace hostcommon
