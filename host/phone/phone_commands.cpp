/*
 * Turns one typed line into the JSON text a simulated phone sends, and draws the small picture
 * that one kind of message carries. ParseCommand splits the line, fills a payload for the verb and
 * hands its dumped text to Envelope, so the payload travels as a string inside the outer JSON;
 * BodyOf takes such a string out again. A picture passes through MakePng and then Base64 on its
 * way into the payload. No state is kept between calls and nothing is sent here: the caller acts
 * on the returned Parsed.
 */
#include "phone_commands.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace velmora {
namespace phone {

namespace {

using nlohmann::json;

constexpr const char* kChatPackage = "com.example.app";
constexpr const char* kSmsPackage = "com.example.messages";

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < words.size(); ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        text += words[i];
    }
    return text;
}

Parsed Invalid(const std::string& why) {
    Parsed p;
    p.command = Command::Invalid;
    p.error = why;
    return p;
}

json AddPayload(const std::string& key, const std::string& title, const std::string& text, const char* app) {
    return json{{"bzType", "add"},     {"sbnKey", key},  {"channelId", "default"},
                {"headerAppname", app}, {"style", 0},     {"when", NowMs()},
                {"contentTitle", title}, {"contentText", text}};
}

// Bitwise CRC-32 as PNG uses it, appended high byte first. The bytes are read as unsigned char,
// since a negative char would spread its sign over the upper bits.
void AppendCrc(std::string* out, const std::string& chunk) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : chunk) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // constant is mixed in only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((crc >> shift) & 0xFF));
    }
}

void AppendU32(std::string* out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

// The length counts data only, but the checksum covers type and data. type must point to at least
// four characters. A chunk without data thus takes 12 bytes: length 0, the name and the CRC.
void AppendChunk(std::string* png, const char* type, const std::string& data) {
    AppendU32(png, static_cast<std::uint32_t>(data.size()));
    const std::string chunk = std::string(type, 4) + data;
    *png += chunk;
    AppendCrc(png, chunk);
}

}  // namespace

std::string ExpandKey(const std::string& key, const std::string& package) {
    if (key.find('|') != std::string::npos) {
        return key;
    }
    return "0|" + package + "|" + key + "|null|10086";
}

bool SplitWords(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string word;
        // A quote opens a quoted word only at the start of a word; inside an unquoted one, as in
        // a"b, it is an ordinary character.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                // A backslash before anything else is kept, so \n stays two characters.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    word += line[i++];
                }
            }
            if (!closed) {
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                word += line[i++];
            }
        }
        // An empty pair of quotes still makes a word, which lets a title be empty. A closing quote
        // ends its word at once: "a"b gives a and b.
        words->push_back(word);
    }
    return true;
}

std::string Envelope(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName) {
    const json envelope = {{"packageName", "com.android.systemui"},
                           {"nodeId", nodeId},
                           {"deviceName", deviceName},
                           {"msgType", "NORMAL_MSG"},
                           {"dataContent", payloadText}};
    // The payload is already JSON text, so it is escaped once more as a string value. Bytes that
    // are not UTF-8 become the replacement character here, where the default handler would throw.
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

Parsed ParseCommand(const std::string& line, const std::string& nodeId, const std::string& deviceName) {
    std::vector<std::string> words;
    const std::size_t start = line.find_first_not_of(" \t\r");
    // Past this test the line holds a non-blank character, so a successful split gives at least
    // one word and words[0] exists.
    if (start == std::string::npos || line[start] == '#') {
        return Parsed{};
    }
    if (!SplitWords(line, &words)) {
        return Invalid("a double quote is not closed");
    }
    const std::string verb = words[0];
    const std::size_t n = words.size();
    Parsed p;
    p.command = Command::Send;
    json payload;
    if (verb == "help") {
        p.command = Command::Help;
        return p;
    } else if (verb == "quit" || verb == "exit") {
        p.command = Command::Quit;
        return p;
    } else if (verb == "wait") {
        if (n < 2 || n > 3) {
            return Invalid("usage: wait <text> [seconds]");
        }
        p.command = Command::Wait;
        p.text = words[1];
        if (n == 3) {
            char* end = nullptr;
            const double seconds = std::strtod(words[2].c_str(), &end);
            // The form !(seconds > 0) also refuses a NaN, which strtod accepts, along with zero
            // and negatives; infinity fails the upper bound. An accepted 0.5 becomes 500 ms.
            if (end == words[2].c_str() || *end != '\0' || !(seconds > 0) || seconds > 3600) {
                return Invalid("the seconds of wait must be a number from 0 to 3600");
            }
            p.waitMs = static_cast<std::uint64_t>(seconds * 1000);
        }
        return p;
    } else if (verb == "add" || verb == "picture") {
        if (n < 4) {
            return Invalid("usage: " + verb + " <key> <title> <text>");
        }
        // The text is all the words from the fourth on: add 5 Hi see you has the title Hi and the
        // text "see you".
        payload = AddPayload(ExpandKey(words[1]), words[2], Join(words, 3, n), "Example");
        if (verb == "picture") {
            payload["largeIcon"] = Base64(MakePng(48, 32));
        }
        p.summary = verb + " " + payload["sbnKey"].get<std::string>();
    } else if (verb == "sms") {
        if (n < 5) {
            return Invalid("usage: sms <key> <title> <text> <action1>[,<action2>...]");
        }
        // The last word is the action list, so the text stops before it. In sms 7 Ann on my way
        // Reply,Call the text is "on my way", and the loop below gives Reply intent 1 and Call
        // intent 2.
        payload = AddPayload(ExpandKey(words[1], kSmsPackage), words[2], Join(words, 3, n - 1), "Messages");
        payload["channelId"] = "sms";
        json actions = json::array();
        std::string list = words[n - 1];
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = list.find(',', from);
            const std::string title = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (title.empty()) {
                return Invalid("an action title is empty in \"" + list + "\"");
            }
            json action = {{"title", title}, {"intent", static_cast<int>(actions.size()) + 1}, {"isIntentActivity", false}};
            if (actions.empty()) {
                action["remoteInputs"] = nullptr;  // the first action takes a typed reply
            }
            actions.push_back(action);
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
        payload["actions"] = actions;
        p.summary = "sms " + payload["sbnKey"].get<std::string>();
    } else if (verb == "remove") {
        if (n < 2) {
            return Invalid("usage: remove <key> [<key>...]");
        }
        json keys = json::array();
        for (std::size_t i = 1; i < n; ++i) {
            // Short keys get the default package here, so a message made by sms must be named by
            // its full key with the bars.
            keys.push_back(ExpandKey(words[i]));
        }
        payload = {{"bzType", "remove"}, {"sbnKeys", keys}};
        p.summary = "remove " + keys.dump();
    } else if (verb == "removepkg") {
        if (n < 2 || n > 3 || (n == 3 && words[2] != "clone")) {
            return Invalid("usage: removepkg <pkg> [clone]");
        }
        payload = {{"bzType", "removePkg"}, {"pkgName", words[1]}, {"isClone", n == 3}};
        p.summary = "removePkg " + words[1] + (n == 3 ? " (clone)" : "");
    } else if (verb == "code") {
        if (n != 2) {
            return Invalid("usage: code <digits>");
        }
        payload = {{"bzType", "verifyCode"}, {"verifyCode", words[1]}};
        p.summary = "verifyCode";  // the code itself is not echoed
    } else if (verb == "switchoff") {
        if (n != 1) {
            return Invalid("usage: switchoff");
        }
        payload = {{"bzType", "switchOff"}};
        p.summary = "switchOff";
    } else if (verb == "raw") {
        // Cut from the line and not joined from the words, so the JSON keeps its spacing and
        // quotes. It is returned without Envelope, so nodeId and deviceName play no part.
        const std::size_t at = line.find("raw", start) + 3;
        const std::string text = line.substr(at);
        const json value = json::parse(text, nullptr, false);
        if (text.find_first_not_of(" \t\r") == std::string::npos || value.is_discarded()) {
            return Invalid("raw needs a JSON text (the whole envelope)");
        }
        p.text = text.substr(text.find_first_not_of(" \t\r"));
        p.summary = "raw (" + std::to_string(p.text.size()) + " bytes)";
        return p;
    } else {
        return Invalid("unknown command \"" + verb + "\"; type help");
    }
    p.text = Envelope(payload.dump(-1, ' ', false, json::error_handler_t::replace), nodeId, deviceName);
    return p;
}

std::string BodyOf(const std::string& envelopeText) {
    // With exceptions off, a failed parse gives a discarded value, which is not an object.
    // contains must come before [], because [] on a const object with a missing key is undefined.
    const json envelope = json::parse(envelopeText, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("dataContent") || !envelope["dataContent"].is_string()) {
        return std::string();
    }
    return envelope["dataContent"].get<std::string>();
}

// Builds the file in layers: rows of raw pixels, a zlib stream around them, then PNG chunks. For
// 48 by 32 the rows take 32 * (1 + 48 * 3) = 4640 bytes.
std::string MakePng(int width, int height) {
    std::string raw;  // filter byte 0, then RGB per row
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < width; ++x) {
            // Red runs from 0 at the left to 255 at the right: with width 48, x = 10 gives 2550 /
            // 47 = 54. The test for a width of 1 avoids a division by zero.
            raw.push_back(static_cast<char>(x * 255 / (width > 1 ? width - 1 : 1)));
            raw.push_back(static_cast<char>(y * 255 / (height > 1 ? height - 1 : 1)));
            raw.push_back(static_cast<char>(160));
        }
    }
    // zlib stream of stored blocks: no compression needed for a few kilobytes.
    std::string z = {'\x78', '\x01'};
    std::size_t at = 0;
    // The body runs at least once, so empty pixel data still gets the final block the format
    // needs.
    do {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + len == raw.size();
        z.push_back(last ? '\x01' : '\x00');
        // The 16-bit length, at most 65535, is followed by its complement, both low byte first:
        // 4640 is 0x1220, written 20 12 and then DF ED.
        z.push_back(static_cast<char>(len & 0xFF));
        z.push_back(static_cast<char>(len >> 8));
        z.push_back(static_cast<char>(~len & 0xFF));
        z.push_back(static_cast<char>((~len >> 8) & 0xFF));
        z.append(raw, at, len);
        at += len;
    } while (at < raw.size());
    // Adler-32 over the uncompressed bytes. Both sums stay below 65521, so each fits in 16 bits;
    // the result goes high byte first, unlike the block lengths.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    AppendU32(&z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    AppendU32(&header, static_cast<std::uint32_t>(width));
    AppendU32(&header, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the literal holds zero bytes, at the first of which a
    // plain conversion would stop.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    AppendChunk(&png, "IHDR", header);
    AppendChunk(&png, "IDAT", z);
    AppendChunk(&png, "IEND", std::string());
    return png;
}

std::string Base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One byte left: its 8 bits fill two digits, and == pads to four. M is 0x4D and gives TQ==;
    // the branch below turns Ma into TWE=.
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The key form and the ten seconds repeat what ExpandKey and Parsed hold, so a change there has to
// be made here too.
const char* HelpText() {
    return "commands (words may be \"quoted\"; a key without '|' means 0|com.example.app|KEY|null|10086):\n"
           "  add <key> <title> <text>                 a notification\n"
           "  sms <key> <title> <text> <a1>[,<a2>...]  a message with actions; the first takes a typed reply\n"
           "  picture <key> <title> <text>             a notification with a small generated picture\n"
           "  remove <key> [<key>...]                  the notifications were removed on the phone\n"
           "  removepkg <pkg> [clone]                  every notification of an app was removed\n"
           "  code <digits>                            a verification code arrived\n"
           "  switchoff                                the feature was switched off on the phone\n"
           "  raw <json>                               send this whole envelope as it is\n"
           "  wait <text> [seconds]                    wait for a host message containing text (default 10 s)\n"
           "  help, quit";
}

}  // namespace phone
}  // namespace velmora
