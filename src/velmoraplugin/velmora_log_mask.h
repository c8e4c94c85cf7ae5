// Hiding verification codes in phone texts bound for a log line, the debug file or an
// answer of the host: a code is never written there in the clear, whether it came as a
// code message or inside the text of a notification. Beside the log statement because
// every line that carries a phone text goes through it. Needs nothing but the standard
// library, so the host program and its KDE Connect link use the same unit.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Velmora {

// The member a verification code travels under (also the "bzType" of its message).
constexpr const char* kVerifyCodeMember = "verifyCode";
// What the value of such a member becomes: a string's content, or a whole number, object
// or array (then written as the string "******").
constexpr const char* kVerifyCodeMask = "******";

// ---- one-time codes inside a text ---------------------------------------------------------
// A phone that sends only the text of the message carrying a code (a KDE Connect phone)
// leaves the PC to find it: a run of 4 to 10 ASCII digits standing alone, with a code word
// of kCodeWords at most kCodeGapBytes before it, or after it when what follows the digits
// starts with a word of kCodeLinks, and nothing between them but words and spaces (no
// digit, no end of a sentence or line): "Your code is 483920", "验证码：483920，5分钟内有效",
// "483920 is your verification code", "483920 是您的验证码" (but not "1234 photos, code
// review"). A run is not a code when it is part of a longer number (an amount 1234.50 or
// 1,234, a time 12:30, a date 2024-05-01 or 05/01, a phone number 555-1234, +86..., or
// digits in groups 4831 9203), stands against a letter (A1234, 1234km), a currency (¥1234,
// $1234, 1234元) or '#', or comes right after a word that names another number:
// kOtherNumberWords ("call 4001234567", "order 12345678", "card ending 4321", "尾号1234").
// The text may be JSON escaped any number of times: a letter right after a backslash is
// an escape ("\n", "\t"), not part of a word, an escaped line break ends the gap, and the
// backslashes of escapes do not count towards it.

struct CodeWord {
    const char* word;  // lower case; a word of letters matches as a whole word, any case
    const char* language;
};

inline constexpr CodeWord kCodeWords[] = {
    {"code", "English, French, German, Dutch"},
    {"otp", "English"},
    {"pin", "English, German"},
    {"passcode", "English"},
    {"verification", "English"},
    {"tan", "German"},
    {"sicherheitscode", "German"},
    {"bestätigungscode", "German"},
    {"zugangscode", "German"},
    {"código", "Spanish, Portuguese"},
    {"codigo", "Spanish, Portuguese"},
    {"код", "Russian, Ukrainian"},
    {"验证码", "Chinese"},
    {"校验码", "Chinese"},
    {"动态码", "Chinese"},
    {"驗證碼", "Chinese (traditional)"},
    {"認証コード", "Japanese"},
    {"確認コード", "Japanese"},
    {"인증번호", "Korean"},
};

// Words right before a number that make it something else than a code ("key": the
// verification key a pairing shows is for the eye, not a secret).
inline constexpr const char* kOtherNumberWords[] = {
    "call",   "tel",  "phone", "fax",     "dial",     "order", "card",   "ending", "account", "acct",
    "no",     "nr",   "ref",   "invoice", "tracking", "room",  "flight", "key",    "尾号",    "订单",
    "订单号", "单号", "电话",  "致电",    "热线",     "账号",  "卡号",   "手机号",
};

// The words that tie a code to a code word after it.
inline constexpr const char* kCodeLinks[] = {"is", "est", "ist", "es", "é", "это", "是", "为", "為", "は", "는"};

constexpr std::size_t kCodeGapBytes = 32;

// The first one-time code in text, or nullopt.
std::optional<std::string> FindOneTimeCode(std::string_view text);

// ---- masking ------------------------------------------------------------------------------

// A copy of a text fit for a log line or the debug file. The text is read token by token
// as JSON: wherever a string token whose content, escapes undone, is "verifyCode" is
// followed by ":", the value token after it is replaced by the mask; in every duplicate,
// at any depth, and inside every string that itself holds JSON text however often escaped
// (the mask is written with that string's escapes). Text that is not valid JSON is read
// the same way: what cannot be a token is passed over. Every other byte stays as it is,
// so a text that merely contains the word comes back unchanged. Besides, at every layer,
// each one-time code (FindOneTimeCode) becomes "******", and so does every other run of
// the same digits standing alone in that layer. Never throws; any thread.
std::string MaskVerifyCodes(std::string_view text);

// False when the text cannot name the member under any escape (neither the name spelled
// out nor a "\u" escape in it). Any thread.
bool MayNameTheCode(std::string_view text);

// False when MaskVerifyCodes gives the text back unchanged: it cannot name the member and
// holds no one-time code. Cheap for a text without a run of four digits. Any thread.
bool MayHoldACode(std::string_view text);

// A phone text streamed into a log line as MaskVerifyCodes gives it, without a copy when
// it cannot hold a code. Wrap each phone text on its own: a text's stray quote must not
// change how the next one is read.
//   VELMORA_LOG(WARN, "[Velmora] dataContentStr:" << LogSafe{text});
struct LogSafe {
    std::string_view text;
    // MayHoldACode(text), when the caller already asked it of this very text: the line
    // then takes its answer instead of reading the text again.
    std::optional<bool> mayHoldACode = std::nullopt;
};

std::ostream& operator<<(std::ostream& out, const LogSafe& loggable);

}  // namespace Velmora
