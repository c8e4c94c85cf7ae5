// One-time codes in a notification's text. A KDE Connect phone sends the text of the text
// message that carries a code, never the code by itself, so the PC finds it: a run of 4 to
// 10 ASCII digits standing alone, with a code word of kCodeWords at most kCodeGapBytes
// before it, or after it when what follows the digits starts with a word of kCodeLinks,
// and nothing between them but words and spaces (no digit, no end of a sentence): "Your
// code is 483920", "验证码：483920，5分钟内有效", "483920 is your verification code",
// "483920 是您的验证码" (but not "1234 photos, code review"). A run is not a code when it is part of a longer number
// (an amount 1234.50 or 1,234, a time 12:30, a date 2024-05-01 or 05/01, a phone number
// 555-1234, +86..., or digits in groups 4831 9203), stands against a letter (A1234,
// 1234km), a currency (¥1234, $1234, 1234元) or '#', or comes right after a word that
// names another number: kOtherNumberWords ("call 4001234567", "order 12345678",
// "card ending 4321", "尾号1234").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kdeconnect {

struct CodeWord {
    const char* word;  // lower case; a word of letters matches as a whole word, any case
    const char* language;
};

constexpr CodeWord kCodeWords[] = {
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

// Words right before a number that make it something else than a code.
constexpr const char* kOtherNumberWords[] = {
    "call", "tel",    "phone", "fax",  "dial",    "order",    "card", "ending", "account",
    "acct", "no",     "nr",    "ref",  "invoice", "tracking", "room", "flight", "尾号",
    "订单", "订单号", "单号",  "电话", "致电",    "热线",     "账号", "卡号",   "手机号",
};

// The words that tie a code to a code word after it.
constexpr const char* kCodeLinks[] = {"is", "est", "ist", "es", "é", "это", "是", "为", "為", "は", "는"};

constexpr std::size_t kCodeGapBytes = 32;

// The first code in text, or nullopt.
std::optional<std::string> FindOneTimeCode(std::string_view text);

// text with every run of digits that equals code written kHiddenCode instead.
constexpr const char* kHiddenCode = "******";
std::string HideCode(const std::string& text, const std::string& code);

}  // namespace kdeconnect
