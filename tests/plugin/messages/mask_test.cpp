// Hiding verification codes in texts bound for a log line or the debug file: the value after
// every member named "verifyCode", and every one-time code beside a code word in a text, is
// replaced on the text itself, and nothing else changes.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "velmoraplugin/velmora_log_mask.h"

namespace {

using json = nlohmann::json;
using Velmora::MaskVerifyCodes;

// It has six digits, as many as the mask has stars, and the length check in the last test depends
// on that.
constexpr const char* kCode = "483920";

// Wraps the inner text in that many arrays, so a depth of 2 around 1 gives [[1]]. The depth must
// not be negative, as the cast would turn it into a huge count.
std::string Nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// The content goes in as a string, so dump escapes its quotes and the member name stands one
// escape layer deeper than in a bare payload.
std::string EnvelopeWith(const std::string& dataContent) {
    return json{{"packageName", "com.android.systemui"}, {"nodeId", "n"}, {"dataContent", dataContent}}.dump();
}

// A text wrapped as a JSON string value `layers` times over.
std::string Escaped(std::string text, int layers) {
    // Each round adds outer quotes and escapes the quotes and backslashes already there. A quote
    // of the original text thus has 1 backslash before it after one layer, 3 after two, 7 after
    // three and 63 after six. Zero layers return the text as it is. The text must be valid UTF-8,
    // or dump throws.
    for (int i = 0; i < layers; ++i) {
        text = json(text).dump();
    }
    return text;
}

// The expected text is the whole output, so a case also fails when anything beside the code
// changes.
struct MaskCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(MaskVerifyCodes, ReplacesOnlyTheValueAfterTheName) {
    // The mask is six stars whatever the length of the value. A number, object or array becomes a
    // quoted string, while null stays. In text that is cut short, a string with no closing quote
    // gets none, and an unclosed array is masked up to the end of the text. The duplicate
    // dataContent is inserted by hand after the opening brace, because a json object cannot hold
    // the same name twice.
    const MaskCase cases[] = {
        {"payload member", R"({"bzType":"verifyCode","verifyCode":"483920"})",
         R"({"bzType":"verifyCode","verifyCode":"******"})"},
        {"blanks and order stay", R"({ "verifyCode" : "483920", "bzType" : "verifyCode" })",
         R"({ "verifyCode" : "******", "bzType" : "verifyCode" })"},
        {"escaped member name", R"({"\u0076erifyCode":"483920","bzType":"verifyCode"})",
         R"({"\u0076erifyCode":"******","bzType":"verifyCode"})"},
        {"name escaped in the middle", R"({"verif\u0079Code":"483920"})", R"({"verif\u0079Code":"******"})"},
        {"upper-case hex escape", R"({"verifyC\u006Fde":483920})", R"({"verifyC\u006Fde":"******"})"},
        {"escaped value", R"({"verifyCode":"48\/39\u0032\u0030"})", R"({"verifyCode":"******"})"},
        {"number value", R"({"verifyCode":-483920.5e1,"a":1})", R"({"verifyCode":"******","a":1})"},
        {"object value", R"({"verifyCode":{"digits":"483920"},"a":[1]})", R"({"verifyCode":"******","a":[1]})"},
        {"array value", R"({"verifyCode":["48","3920"]})", R"({"verifyCode":"******"})"},
        {"literal value stays", R"({"verifyCode":null})", R"({"verifyCode":null})"},
        {"nested objects and arrays", R"({"a":[1,{"b":{"c":[{"verifyCode":"483920"}]}}]})",
         R"({"a":[1,{"b":{"c":[{"verifyCode":"******"}]}}]})"},
        {"every duplicate", R"({"verifyCode":"483920","verifyCode":"483920"})",
         R"({"verifyCode":"******","verifyCode":"******"})"},
        {"duplicate parent", R"({"x":{"verifyCode":"483920"},"x":1})", R"({"x":{"verifyCode":"******"},"x":1})"},
        {"duplicate dataContent",
         json::object({{"dataContent", R"({"verifyCode":"483920"})"}}).dump().insert(1, R"("dataContent":"{}",)"),
         R"({"dataContent":"{}","dataContent":"{\"verifyCode\":\"******\"}"})"},
        {"inside dataContent", EnvelopeWith(R"({"bzType":"verifyCode","verifyCode":"483920"})"),
         EnvelopeWith(R"({"bzType":"verifyCode","verifyCode":"******"})")},
        {"number inside dataContent", EnvelopeWith(R"({"verifyCode":483920})"),
         EnvelopeWith(R"({"verifyCode":"******"})")},
        {"escaped name inside dataContent", EnvelopeWith(R"({"\u0076erifyCode":"483920"})"),
         EnvelopeWith(R"({"\u0076erifyCode":"******"})")},
        {"three layers down", Escaped(R"({"verifyCode":483920})", 3), Escaped(R"({"verifyCode":"******"})", 3)},
        {"six layers down, escaped name", Escaped(R"({"verif\u0079Code":"483920"})", 6),
         Escaped(R"({"verif\u0079Code":"******"})", 6)},
        {"a key that is itself JSON", R"({"verifyCode":"483920"})", R"({"verifyCode":"******"})"},
        {"not JSON: cut short", R"({"bzType":"verifyCode","verifyCode":"483920")",
         R"({"bzType":"verifyCode","verifyCode":"******")"},
        {"not JSON: value cut short", R"({"verifyCode":"4839)", R"({"verifyCode":"******)"},
        {"not JSON: composite cut short", R"({"verifyCode":[483920, 1)", R"({"verifyCode":"******")"},
        {"not JSON: bytes before it", R"(key=0|a|{"verifyCode":"483920"}|x)", R"(key=0|a|{"verifyCode":"******"}|x)"},
        {"not JSON: escaped dataContent cut short", R"({"dataContent":"{\"\\u0076erifyCode\":\"483920\"}")",
         R"({"dataContent":"{\"\\u0076erifyCode\":\"******\"}")"},
        {"invalid UTF-8 beside the code", std::string(R"({"verifyCode":"483920","t":")") + "\xff\"}",
         std::string(R"({"verifyCode":"******","t":")") + "\xff\"}"},
        {"deep nesting", Nested(300, R"({"verifyCode":"483920"})"), Nested(300, R"({"verifyCode":"******"})")},
        {"raw UTF-8 and spacing kept", R"({"title":"验证码","verifyCode":"483920","z":[1, 2]})",
         R"({"title":"验证码","verifyCode":"******","z":[1, 2]})"},
        {"surrogate pair before it", R"({"e":"\ud83d\ude00","verifyCode":"483920"})",
         R"({"e":"\ud83d\ude00","verifyCode":"******"})"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing exact bytes rules out a solution that parses and dumps again, which would lose
        // blanks, duplicates and the original escapes.
        EXPECT_EQ(MaskVerifyCodes(c.input), c.expected);
    }
}

// A text that merely holds the word, or the name in a place that is not a member name,
// comes back byte for byte.
TEST(MaskVerifyCodes, LeavesTextWithoutACodeByteForByte) {
    const std::string cases[] = {
        R"({ "bzType" : "add", "sbnKey" : "0|com.app|1", "contentTitle" : "你好" })",
        R"({"bzType":"verifyCode"})",  // the type alone holds no code
        R"({"b\u007aType":"remove","sbnKeys":["a\/b"]})",
        EnvelopeWith(R"({"bzType":"add","smallIcon":"aW\/Nv\nbg=="})"),
        "0|com.example.verifyCodeHelper|1|null|10086",
        "Your verifyCode arrives",
        "My verifyCode phone",
        R"({"note":"verifyCode=483920"})",
        R"({"verifyCodeList":["483920"]})",  // another member's name
        R"(["verifyCode","483920"])",        // a value, not a name
        R"(x \\\\u0076erifyCode 483920)",
        "plain text 483920 without the member name",
        "broken {\"bzType\":\"add\"",
        "",
        Nested(300, "1"),
        std::string("bytes \xff\xfe here"),
        R"({"\u0076erifyCod":"1","verifyCodeX":2})",
    };
    for (const std::string& text : cases) {
        // The cut keeps the trace short, as the nested case alone is 601 characters long.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(MaskVerifyCodes(text), text);
    }
}

// The fast path looks for the name and for "\u" several bytes at a time: found wherever
// they start, across any boundary, and nothing that merely resembles them is.
TEST(MaskVerifyCodes, FindsTheNameAndTheEscapeAtEveryOffset) {
    for (std::size_t offset = 0; offset <= 70; ++offset) {
        const std::string pad(offset, 'x');
        SCOPED_TRACE(offset);
        EXPECT_EQ(MaskVerifyCodes(pad + R"({"verifyCode":483920})"), pad + R"({"verifyCode":"******"})");
        EXPECT_EQ(MaskVerifyCodes(pad + R"({"\u0076erifyCode":1})"), pad + R"({"\u0076erifyCode":"******"})");
        EXPECT_TRUE(Velmora::MayNameTheCode(pad + "e verifyCode")) << "at the very end";
        for (const std::string& alike :
             {pad + "verifyCod", pad + "veri fyCode", pad + "\\ u", pad + "u\\", pad + "vverifyCodx", pad + "\\"}) {
            EXPECT_FALSE(Velmora::MayNameTheCode(alike)) << alike;
            EXPECT_EQ(MaskVerifyCodes(alike), alike);
        }
    }
}

// Whatever the text, the code of a message built around it never survives, and the text
// around the code does.
TEST(MaskVerifyCodes, NoCodeSurvivesInAnyEnvelopeLayer) {
    for (int layers = 0; layers <= 8; ++layers) {
        SCOPED_TRACE(layers);
        // At eight layers each inner quote has 255 backslashes before it. Zero layers is the plain
        // object.
        const std::string text = Escaped(json{{"verifyCode", kCode}, {"k", "keep"}}.dump(), layers);
        const std::string masked = MaskVerifyCodes(text);
        // Digits and letters are not changed by JSON escaping, so a plain search finds the code,
        // and the word "keep", at every depth.
        EXPECT_EQ(masked.find(kCode), std::string::npos) << masked;
        EXPECT_NE(masked.find("keep"), std::string::npos) << masked;
        // This holds because the code is a string here and its quotes stay. A code given as a
        // number would grow by the two quotes of the mask.
        EXPECT_EQ(masked.size(), text.size());  // six digits for six stars
    }
}

// ---- one-time codes in texts ------------------------------------------------------------------

struct CodeCase {
    const char* text;
    const char* code;  // null: none
};

// Each phrasing class: codes beside a code word in each language of the table, and
// amounts, times, dates, phone numbers, order and card numbers, counts and words alike.
const CodeCase kCodeCases[] = {
    // must match
    {"Your verification code is 483920", "483920"},
    {"483920 is your Google verification code.", "483920"},
    {"G-483920 is your Google verification code", "483920"},
    {"PIN: 1234", "1234"},
    {"Your OTP for login to Example Bank is 928374. Do not share it.", "928374"},
    {"Use code 2024 to sign in", "2024"},
    {"Your code: 1234567890", "1234567890"},
    {"【Example】验证码：483920，5分钟内有效。", "483920"},
    {"您的验证码为483920，请勿泄露", "483920"},
    {"校验码 667788", "667788"},
    {"483920 是您的验证码", "483920"},
    {"Tu código de verificación es 4839", "4839"},
    {"CÓDIGO: 55821", "55821"},
    {"Dein Bestätigungscode lautet 12345678", "12345678"},
    {"Ihre TAN: 908172", "908172"},
    {"Ваш код: 5821", "5821"},
    {"Votre code de connexion : 734512", "734512"},
    {"認証コード：284615", "284615"},
    {"인증번호 [730152]", "730152"},
    {"Card ending 4321: your code is 887766", "887766"},
    {"Hi\nCode: 483920", "483920"},
    {"Hi\\nCode: 483920", "483920"},  // after an escaped line break a word still starts
    // must not match
    {"Passcode\n902211", nullptr},   // a line between them
    {"Passcode\\n902211", nullptr},  // the same, escaped
    {"Passcode\\r\\n902211", nullptr},
    {"Your order 12345678 has shipped", nullptr},
    {"Payment of $1234.56 received, code sent separately", nullptr},
    {"Paid ¥1288 with code below", nullptr},
    {"Your code expires at 23:59", nullptr},
    {"Code valid until 2024-05-01", nullptr},
    {"Code sent to 05/01/2024", nullptr},
    {"Verification code sent to +8613812345678", nullptr},
    {"Call 4001234567 for your code", nullptr},
    {"Call me at 555-1234 about the code", nullptr},
    {"Code 123", nullptr},
    {"Code 12345678901", nullptr},
    {"Your code is 4831 9203", nullptr},
    {"Codec 1234 installed", nullptr},
    {"Pinned 2048 messages", nullptr},
    {"Code A1234 or 1234km", nullptr},
    {"订单号 12345678 的验证码已发送", nullptr},
    {"Balance 5000元, PIN changed", nullptr},
    {"Meeting at 1430, room 2201, bring the code", nullptr},
    {"Storage 95% full: 1234 photos, code review at noon", nullptr},
    {"1234 people liked your photo; no code needed", nullptr},
    {"Verification key: 48203917", nullptr},  // a pairing's key is for the eye
    {"0|com.example.sms|1|null|10086", nullptr},
};

// Each case alone, and after many numbers that are no codes (a long text's code words are
// then found once for the whole text rather than near each number): the same answer.
TEST(OneTimeCodes, FoundBesideACodeWordAndNowhereElse) {
    std::string numbers;
    for (int i = 0; i < 40; ++i) {
        numbers += "x 1111 y ";
    }
    for (const CodeCase& c : kCodeCases) {
        for (const std::string& text : {std::string(c.text), numbers + "\n" + c.text}) {
            SCOPED_TRACE(text);
            const std::optional<std::string> got = Velmora::FindOneTimeCode(text);
            if (c.code == nullptr) {
                EXPECT_FALSE(got) << *got;
                EXPECT_FALSE(Velmora::MayHoldACode(text));
            } else {
                EXPECT_EQ(got.value_or("(none)"), c.code);
            }
        }
    }
}

// text with every run of digits that equals code, standing alone, as the mask writes it.
std::string Hidden(std::string text, const std::string& code) {
    for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
        const std::size_t end = at + code.size();
        if ((at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]))) &&
            (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))) {
            text.replace(at, code.size(), "******");
        }
    }
    return text;
}

// A code in a text is hidden wherever the text goes: alone (a log line of the text), as a
// member of a message, in an envelope's dataContent escaped again and again, and with
// every character beyond ASCII written as a \u escape; a text without one stays byte for
// byte in each of these forms.
TEST(MaskVerifyCodes, HidesOneTimeCodesInEveryFormOfATextAndNothingElse) {
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(c.text);
        const json payload = {{"bzType", "add"}, {"contentTitle", "Bank"}, {"contentText", c.text}};
        std::vector<std::string> forms = {c.text, payload.dump(), payload.dump(-1, ' ', true),
                                          EnvelopeWith(payload.dump(-1, ' ', true))};
        for (int layers = 1; layers <= 3; ++layers) {
            forms.push_back(Escaped(EnvelopeWith(payload.dump()), layers));
            forms.push_back(Escaped(EnvelopeWith(payload.dump(-1, ' ', true)), layers));
        }
        for (const std::string& form : forms) {
            SCOPED_TRACE(form);
            const std::string masked = MaskVerifyCodes(form);
            if (c.code == nullptr) {
                EXPECT_EQ(masked, form);
                if (form.find("\\u") == std::string::npos) {
                    EXPECT_FALSE(Velmora::MayHoldACode(form)) << "a text without a code takes the slow road";
                }
            } else {
                EXPECT_EQ(masked.find(c.code), std::string::npos) << masked;
                EXPECT_TRUE(Velmora::MayHoldACode(form));
            }
        }
        if (c.code != nullptr) {
            EXPECT_EQ(MaskVerifyCodes(c.text), Hidden(c.text, c.code));
            EXPECT_EQ(MaskVerifyCodes(payload.dump()), Hidden(payload.dump(), c.code));
        }
    }
    // Every copy of the code in the same text goes, a longer number holding its digits stays.
    EXPECT_EQ(MaskVerifyCodes("code 1234, again 1234 but not 12345 or 01234"),
              "code ******, again ****** but not 12345 or 01234");
    // A line of the plug-in's, streamed.
    std::ostringstream line;
    line << "contentText_:" << Velmora::LogSafe{"您的验证码为483920，请勿泄露"};
    EXPECT_EQ(line.str(), "contentText_:您的验证码为******，请勿泄露");
}

// The digits are looked for several bytes at a time: a code is found wherever it starts,
// and a text full of digits and code words that never stand together keeps every byte.
TEST(MaskVerifyCodes, FindsACodeAtEveryOffsetAndPassesOverDigitsThatAreNone) {
    // Past two steps of thirty-two bytes, the widest the look takes.
    for (std::size_t offset = 0; offset <= 70; ++offset) {
        const std::string pad(offset, 'x');
        SCOPED_TRACE(offset);
        EXPECT_EQ(MaskVerifyCodes(pad + " code 483920"), pad + " code ******");
        EXPECT_EQ(MaskVerifyCodes(pad + " code 4839"), pad + " code ******");
        EXPECT_EQ(MaskVerifyCodes(pad + " code 483"), pad + " code 483");
        EXPECT_FALSE(Velmora::MayHoldACode(pad + " 483 92 0 code"));
        // A run of digits that is no code does not hide a name or a code after it.
        EXPECT_EQ(MaskVerifyCodes(pad + "12345678 " + pad + R"({"verifyCode":1})"),
                  pad + "12345678 " + pad + R"({"verifyCode":"******"})");
        EXPECT_EQ(MaskVerifyCodes(pad + " order 1234 " + pad + " PIN 5678"),
                  pad + " order 1234 " + pad + " PIN ******");
    }
    std::string noisy;
    for (int i = 0; noisy.size() < 100000; ++i) {
        noisy += "aW\\/Nv" + std::to_string(1000 + i) + "bGcode+pin" + std::to_string(i) + "x/";
    }
    EXPECT_EQ(MaskVerifyCodes(noisy), noisy);
}

}  // namespace
