// The debug copy of the last message from the phone, "jsonData.log" in the current folder.
#pragma once

#include <string>

namespace Velmora {

// Replaces the debug file's content with the message, its verification codes masked as
// for a log line. Never throws; any thread, one writer at a time, so the file always
// holds one whole message.
void WriteDebugFile(const std::string& message);
// The same, for a message already looked at with MayHoldACode (mayHoldACode its answer).
void WriteDebugFile(const std::string& message, bool mayHoldACode);

}  // namespace Velmora
