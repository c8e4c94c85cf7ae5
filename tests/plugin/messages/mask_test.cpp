// Hiding verification codes in texts bound for a log line or the debug file: the value after
// every member named "verifyCode" is replaced on the text itself, and nothing else changes.
#include <gtest/gtest.h>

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
    // Offsets 0 to 17 put the start at every position of a block of up to 16 bytes, and beyond its
    // end.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
        const std::string pad(offset, 'x');
        SCOPED_TRACE(offset);
        // From offset 1 on, the padding makes the text invalid JSON, so masking here cannot depend
        // on the whole text parsing. The next line does the same for a name that is visible only
        // through its escape.
        EXPECT_EQ(MaskVerifyCodes(pad + R"({"verifyCode":483920})"), pad + R"({"verifyCode":"******"})");
        EXPECT_EQ(MaskVerifyCodes(pad + R"({"\u0076erifyCode":1})"), pad + R"({"\u0076erifyCode":"******"})");
        // Nothing follows the name, so a search by blocks has to handle the remainder at the end
        // of the text as well.
        EXPECT_TRUE(Velmora::MayNameTheCode(pad + "e verifyCode")) << "at the very end";
        // Near misses: the name one letter short, split by a blank or with a wrong last letter,
        // and the backslash and "u" apart, swapped, or the backslash alone as the last byte. The
        // quick test must turn each one down, and the text must then come back unchanged.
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

}  // namespace
