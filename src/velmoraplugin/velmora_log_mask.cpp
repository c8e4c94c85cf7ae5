#include "velmoraplugin/velmora_log_mask.h"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace Velmora {

namespace {

using json = nlohmann::json;

// Nesting deeper than this is not walked; such a text is judged as a whole instead.
constexpr int kMaxMaskDepth = 64;
// Escapes undone one layer per pass; a text still changing after this many passes is
// treated as if it could hold a code.
constexpr int kMaxUnescapePasses = 16;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes one layer of JSON string escapes. A "\u" escape of a non-ASCII code unit becomes
// '?': the member name sought is ASCII, so only ASCII results matter. Escapes that are not
// JSON escapes are kept as they stand.
std::string UnescapeOnce(const std::string& text, bool& changed) {
    std::string out;
    out.reserve(text.size());
    changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char decoded = 0;
        std::size_t length = 2;  // bytes of the escape
        bool isEscape = true;
        switch (text[i + 1]) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': {
                int value = 0;
                isEscape = i + 5 < text.size();
                for (std::size_t k = 2; isEscape && k < 6; ++k) {
                    const int digit = HexDigit(text[i + k]);
                    isEscape = digit >= 0;
                    value = value * 16 + digit;
                }
                decoded = value < 0x80 ? static_cast<char>(value) : '?';
                length = 6;
                break;
            }
            default:
                isEscape = false;
                break;
        }
        if (!isEscape) {
            out.push_back(c);
            continue;
        }
        out.push_back(decoded);
        changed = true;
        i += length - 1;
    }
    return out;
}

// True when a text that is not (or not only) valid JSON could carry a verification code:
// the member name appears in it once JSON escapes are undone at some depth. The bare name
// alone (the "bzType" value) holds no code.
bool CouldHoldCode(const std::string& text) {
    std::string current = text;
    for (int pass = 0;; ++pass) {
        if (current != kVerifyCodeMember && current.find(kVerifyCodeMember) != std::string::npos) {
            return true;
        }
        bool changed = false;
        std::string next = UnescapeOnce(current, changed);
        if (!changed) {
            return false;
        }
        if (pass >= kMaxUnescapePasses) {
            return true;
        }
        current = std::move(next);
    }
}

bool MaskText(const std::string& text, int depth, std::string& out, bool& tooDeep);

// Masks the value in place; answers whether anything was replaced.
bool MaskValue(json& value, int depth, bool& tooDeep) {
    if (depth > kMaxMaskDepth) {
        tooDeep = true;
        return false;
    }
    bool changed = false;
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end() && !tooDeep; ++member) {
            // Any member whose name holds the one the code travels under is masked whole.
            if (member.key().find(kVerifyCodeMember) != std::string::npos) {
                *member = kVerifyCodeMask;
                changed = true;
            } else {
                changed = MaskValue(*member, depth + 1, tooDeep) || changed;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            if (tooDeep) {
                break;
            }
            changed = MaskValue(element, depth + 1, tooDeep) || changed;
        }
    } else if (value.is_string()) {
        std::string& content = value.get_ref<std::string&>();
        std::string masked;
        if (MaskText(content, depth + 1, masked, tooDeep)) {
            content = std::move(masked);
            changed = true;
        }
    }
    return changed;
}

// Masks one text; answers true, with the masked text in out, when anything was hidden.
bool MaskText(const std::string& text, int depth, std::string& out, bool& tooDeep) {
    if (depth > kMaxMaskDepth) {
        tooDeep = true;
        return false;
    }
    {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            if (!MaskValue(parsed, depth + 1, tooDeep) || tooDeep) {
                return false;
            }
            out = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
            return true;
        }
    }
    if (CouldHoldCode(text)) {
        out = kWithheldText;
        return true;
    }
    return false;
}

// The high bit of each byte of word that equals c, and no other bit: exact, as no carry
// crosses a byte.
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
inline std::uint64_t BytesEqual(std::uint64_t word, unsigned char c) {
    const std::uint64_t x = word ^ (0x0101010101010101ULL * c);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Calls found(i) for each i where text[i] == first and text[i + 1] == second, until it
// answers true; answers whether it did. Eight bytes a step where the byte order allows.
template <typename Found>
bool FindPairs(const std::string& text, char first, char second, Found found) {
    const std::size_t size = text.size();
    std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t carry = 0;  // the high bit of byte 0 set: the last byte before was `first`
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t firsts = BytesEqual(word, static_cast<unsigned char>(first));
        std::uint64_t pairs = ((firsts << 8) | carry) & BytesEqual(word, static_cast<unsigned char>(second));
        carry = firsts >> 56;
        for (int byte = 0; pairs != 0; ++byte, pairs >>= 8) {
            if ((pairs & 0x80) != 0 && found(i + static_cast<std::size_t>(byte) - 1)) {
                return true;
            }
        }
    }
    if (i > 0 && i < size && text[i - 1] == first && text[i] == second && found(i - 1)) {
        return true;
    }
#endif
    for (; i + 1 < size; ++i) {
        if (text[i] == first && text[i + 1] == second && found(i)) {
            return true;
        }
    }
    return false;
}

// True when the text holds the member name literally or a "\u" escape: exactly when a
// member name in it could decode to the one sought. Every whole message is checked (for
// the log lines and the debug file), and JSON-in-JSON is full of backslashes while base64
// is full of single letters, so both are found by their first two bytes, eight bytes at
// a time, and only a "ve" is compared further.
bool NamesTheCode(const std::string& text) {
    if (FindPairs(text, '\\', 'u', [](std::size_t) { return true; })) {
        return true;
    }
    const std::size_t nameLength = std::strlen(kVerifyCodeMember);
    return FindPairs(text, 'v', 'e', [&text, nameLength](std::size_t at) {
        return text.compare(at, nameLength, kVerifyCodeMember) == 0;
    });
}

// MaskVerifyCodes for a text MayNameTheCode has let through: the walk, without the check.
std::string MaskNamedCodes(const std::string& message) {
    try {
        bool tooDeep = false;
        std::string masked;
        const bool changed = MaskText(message, 0, masked, tooDeep);
        if (tooDeep) {
            // Too deep to walk: judge the raw text as a whole.
            return CouldHoldCode(message) ? std::string(kWithheldText) : message;
        }
        return changed ? masked : message;
    } catch (...) {
        return kWithheldText;
    }
}

}  // namespace

bool MayNameTheCode(const std::string& text) { return NamesTheCode(text); }

std::string MaskVerifyCodes(const std::string& message) {
    return MayNameTheCode(message) ? MaskNamedCodes(message) : message;
}

std::ostream& operator<<(std::ostream& out, const LogSafe& loggable) {
    if (MayNameTheCode(loggable.text)) {
        return out << MaskNamedCodes(loggable.text);
    }
    return out.write(loggable.text.data(), static_cast<std::streamsize>(loggable.text.size()));
}

}  // namespace Velmora
