// The phone simulator's command language: one line in, the phone message it stands for out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace phone {

enum class Command { None, Invalid, Help, Quit, Wait, Send };

struct Parsed {
    Command command = Command::None;
    std::string error;    // Invalid: what is wrong
    std::string text;     // Send: the whole envelope; Wait: the text waited for
    std::string summary;  // Send: a short description for the "sent ..." line
    std::uint64_t waitMs = 10000;
};

// A key without '|' stands for a notification of the example app: 0|com.example.app|KEY|null|10086.
std::string ExpandKey(const std::string& key, const std::string& package = "com.example.app");
// Words of a line: blank-separated, or in double quotes (with \" and \\ inside).
// False when a quote is left open.
bool SplitWords(const std::string& line, std::vector<std::string>* words);
// The envelope a phone sends for this payload.
std::string Envelope(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName);
// Blank lines and lines starting with '#' are None.
Parsed ParseCommand(const std::string& line, const std::string& nodeId, const std::string& deviceName);
// The "dataContent" text of a host message; empty when it has none.
std::string BodyOf(const std::string& envelopeText);
// A small generated picture (a colour gradient), as PNG bytes.
std::string MakePng(int width, int height);
std::string Base64(const std::string& bytes);
const char* HelpText();

}  // namespace phone
}  // namespace velmora
