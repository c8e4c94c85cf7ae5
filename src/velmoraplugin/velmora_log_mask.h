// Hiding verification codes in phone texts bound for a log line or the debug file. Beside
// the log statement because every line that carries a phone text goes through it. Needs
// nothing but the standard library, so the host program can link the same unit.
#pragma once

#include <ostream>
#include <string>

namespace Velmora {

// The member a verification code travels under (also the "bzType" of its message).
constexpr const char* kVerifyCodeMember = "verifyCode";
// What a masked member's value becomes, and what withheld text becomes.
constexpr const char* kVerifyCodeMask = "******";
constexpr const char* kWithheldText = "<withheld: may hold a verification code>";

// A copy of a message text fit for a log line or the debug file. In valid JSON the
// value of every member whose name holds "verifyCode" is replaced by a mask, at any depth,
// including inside string values that are themselves JSON texts. Text that is not
// valid JSON and could hold a code is replaced whole by a fixed placeholder. Text
// with nothing to hide comes back byte for byte. Never throws; any thread.
std::string MaskVerifyCodes(const std::string& message);

// True when the text could name the code member at all (the fast path: false means
// MaskVerifyCodes gives the text back unchanged). Any thread.
bool MayNameTheCode(const std::string& text);

// A phone text streamed into a log line as MaskVerifyCodes gives it, without the copy
// when it holds nothing to hide: whole messages are logged at WARN.
//   VELMORA_LOG(WARN, "[Velmora] dataContentStr:" << LogSafe{text});
struct LogSafe {
    const std::string& text;
};

std::ostream& operator<<(std::ostream& out, const LogSafe& loggable);

}  // namespace Velmora
