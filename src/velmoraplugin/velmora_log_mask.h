// Hiding verification codes in phone texts bound for a log line or the debug file. Beside
// the log statement because every line that carries a phone text goes through it. Needs
// nothing but the standard library, so the host program links the same unit.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace Velmora {

// The member a verification code travels under (also the "bzType" of its message).
constexpr const char* kVerifyCodeMember = "verifyCode";
// What the value of such a member becomes: a string's content, or a whole number, object
// or array (then written as the string "******").
constexpr const char* kVerifyCodeMask = "******";

// A copy of a text fit for a log line or the debug file. The text is read token by token
// as JSON: wherever a string token whose content, escapes undone, is "verifyCode" is
// followed by ":", the value token after it is replaced by the mask; in every duplicate,
// at any depth, and inside every string that itself holds JSON text however often escaped
// (the mask is written with that string's escapes). Text that is not valid JSON is read
// the same way: what cannot be a token is passed over. Every other byte stays as it is,
// so a text that merely contains the word comes back unchanged. Never throws; any thread.
std::string MaskVerifyCodes(std::string_view text);

// False when the text cannot name the member under any escape (neither the name spelled
// out nor a "\u" escape in it): then MaskVerifyCodes gives it back unchanged. Any thread.
bool MayNameTheCode(std::string_view text);

// A phone text streamed into a log line as MaskVerifyCodes gives it, without a copy when
// it cannot hold a code. Wrap each phone text on its own: a text's stray quote must not
// change how the next one is read.
//   VELMORA_LOG(WARN, "[Velmora] dataContentStr:" << LogSafe{text});
struct LogSafe {
    std::string_view text;
};

std::ostream& operator<<(std::ostream& out, const LogSafe& loggable);

}  // namespace Velmora
