// Hiding verification codes in texts bound for a log line or the debug file.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "velmoraplugin/velmora_log_mask.h"

namespace {

using json = nlohmann::json;
using Velmora::MaskVerifyCodes;

constexpr const char* kCode = "483920";

std::string Mask(const std::string& text) { return MaskVerifyCodes(text); }

std::string Nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

std::string EnvelopeWith(const std::string& dataContent) {
    return json{{"packageName", "com.android.systemui"}, {"nodeId", "n"}, {"dataContent", dataContent}}.dump();
}

// Inputs whose code must not survive. `expected` is the exact result where it is fixed.
struct HiddenCase {
    const char* name;
    std::string input;
    std::string expected;  // empty: only checked for the code's absence and for `kept`
    const char* kept;      // a text that must still be there (the rest stays readable)
};

TEST(MaskVerifyCodes, HidesTheCodeWhereverItStands) {
    const std::string withheld = Velmora::kWithheldText;
    const HiddenCase cases[] = {
        {"payload member", R"({"bzType":"verifyCode","verifyCode":"483920"})",
         R"({"bzType":"verifyCode","verifyCode":"******"})", "bzType"},
        {"payload with blanks, re-serialised compact", R"({ "verifyCode" : "483920", "bzType" : "verifyCode" })",
         R"({"bzType":"verifyCode","verifyCode":"******"})", nullptr},
        {"escaped member name", R"({"\u0076erifyCode":"483920","bzType":"verifyCode"})",
         R"({"bzType":"verifyCode","verifyCode":"******"})", nullptr},
        {"name escaped twice over", R"({"\u0076erify\u0043ode":"483920"})", R"({"verifyCode":"******"})", nullptr},
        {"escaped value", R"({"verifyCode":"48\/39\u0032\u0030"})", R"({"verifyCode":"******"})", nullptr},
        {"number value", R"({"verifyCode":483920})", R"({"verifyCode":"******"})", nullptr},
        {"object value", R"({"verifyCode":{"digits":"483920"}})", R"({"verifyCode":"******"})", nullptr},
        {"a name holding the member name", R"({"verifyCodeList":["483920"]})", R"({"verifyCodeList":"******"})", nullptr},
        {"nested objects and arrays", R"({"a":[1,{"b":{"c":[{"verifyCode":"483920"}]}}]})",
         R"({"a":[1,{"b":{"c":[{"verifyCode":"******"}]}}]})", nullptr},
        {"envelope member", EnvelopeWith("{}").insert(1, R"("verifyCode":"483920",)"), "", "com.android.systemui"},
        {"inside dataContent", EnvelopeWith(R"({"bzType":"verifyCode","verifyCode":"483920"})"),
         EnvelopeWith(R"({"bzType":"verifyCode","verifyCode":"******"})"), "nodeId"},
        {"escaped name inside dataContent", EnvelopeWith(R"({"\u0076erifyCode":"483920"})"),
         EnvelopeWith(R"({"verifyCode":"******"})"), nullptr},
        {"JSON in a string in dataContent",
         EnvelopeWith(json{{"extra", json{{"verifyCode", kCode}}.dump()}}.dump()),
         EnvelopeWith(json{{"extra", R"({"verifyCode":"******"})"}}.dump()), nullptr},
        {"broken text inside valid dataContent", EnvelopeWith(R"({"verifyCode":"483920")"),
         EnvelopeWith(Velmora::kWithheldText), "nodeId"},
        {"free text naming the member", R"({"note":"verifyCode=483920"})",
         json{{"note", Velmora::kWithheldText}}.dump(), "note"},
        {"not JSON", R"({"bzType":"verifyCode","verifyCode":"483920")", withheld, nullptr},
        {"not JSON, escaped name", R"({"\u0076erifyCode":"483920",)", withheld, nullptr},
        {"not JSON, name escaped in escaped text", R"({"dataContent":"{\"\\u0076erifyCode\":\"483920\"}")",
         withheld, nullptr},
        {"not JSON, name escaped three layers down", R"(x \\\\u0076erifyCode 483920)", withheld, nullptr},
        {"not JSON, upper-case hex escape", R"(code is verifyC\u006Fde:483920)", withheld, nullptr},
        {"invalid UTF-8 beside the code", std::string(R"({"verifyCode":"483920","t":")") + "\xff\"}", withheld, nullptr},
        {"too deep to walk", Nested(300, R"({"verifyCode":"483920"})"), withheld, nullptr},
    };
    for (const HiddenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string masked = Mask(c.input);
        EXPECT_EQ(masked.find(kCode), std::string::npos) << masked;
        if (!c.expected.empty()) {
            EXPECT_EQ(masked, c.expected);
        }
        if (c.kept != nullptr) {
            EXPECT_NE(masked.find(c.kept), std::string::npos) << masked;
        }
    }
}

TEST(MaskVerifyCodes, LeavesTextWithoutACodeByteForByte) {
    const std::string cases[] = {
        R"({ "bzType" : "add", "sbnKey" : "0|com.app|1", "contentTitle" : "你好" })",
        R"({"bzType":"verifyCode"})",  // the type alone holds no code
        R"({"b\u007aType":"remove","sbnKeys":["a\/b"]})",
        EnvelopeWith(R"({"bzType":"add","smallIcon":"aW\/Nv\nbg=="})"),
        "plain text 483920 without the member name",
        "broken {\"bzType\":\"add\"",
        "",
        Nested(300, "1"),
        std::string("bytes \xff\xfe here"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(Mask(text), text);
    }
}

// The name and the escape are looked for several bytes at a time: found wherever they
// start, across any boundary, and nothing that merely resembles them is.
TEST(MaskVerifyCodes, FindsTheNameAndTheEscapeAtEveryOffset) {
    const std::string withheld = Velmora::kWithheldText;
    for (std::size_t offset = 0; offset <= 17; ++offset) {
        const std::string pad(offset, 'x');
        SCOPED_TRACE(offset);
        EXPECT_EQ(Mask(pad + "verifyCode 483920"), withheld);
        EXPECT_EQ(Mask(pad + "\\u0076erifyCode 483920"), withheld);
        EXPECT_EQ(Mask(pad + "e verifyCode"), withheld) << "at the very end";
        for (const std::string& alike : {pad + "verifyCod", pad + "veri fyCode", pad + "\\ u", pad + "u\\",
                                         pad + "vverifyCodx", pad + "\\"}) {
            EXPECT_EQ(Mask(alike), alike);
        }
    }
}

TEST(MaskVerifyCodes, MaskedOutputIsCompactAndKeepsRawUtf8) {
    const std::string masked = Mask(R"({"title":"验证码","verifyCode":"483920","z":[1, 2]})");
    EXPECT_EQ(masked, R"({"title":"验证码","verifyCode":"******","z":[1,2]})");
}

}  // namespace
