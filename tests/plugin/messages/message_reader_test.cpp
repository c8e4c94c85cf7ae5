// The message reader against nlohmann's whole DOM on JSON conformance cases: numbers,
// strings and escapes, UTF-8, structure and nesting, duplicate members. Each case is read
// on its own and placed where the parser reads a value, where it skips one, in a list and
// inside an envelope's "dataContent"; every reading must give the parser the same values
// and the same log lines as the whole DOM, and accept or reject what nlohmann does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_messages.h"
#include "reader_differential.h"
#include "velmoramgr/message_reader.h"
#include "json_text.h"

namespace {

using Velmora::MessageReader::Layer;
using velmora_test::json;

// The flag speaks of the text on its own. Once the text is placed inside a larger message the
// outcome can differ, so the placements are compared with the DOM and not with this flag.
struct Case {
    const char* name;
    std::string text;
    bool valid;  // what a conforming parser, and nlohmann, answers
};

// A depth of 2 gives [[]], two bytes for each level.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<Case> ConformanceCases() {
    // Texts with a NUL byte are built with an explicit length, since a plain literal would end at
    // the NUL. The literals for the raw control character and DEL are split before "b", because
    // that letter is a hex digit and would otherwise be taken into the escape. Integers one past
    // the 64-bit limits stay valid, as nlohmann reads them as floating point, while 1e400 is out
    // of range there too and is rejected.
    return {
        // numbers
        {"zero", "0", true},
        {"minus zero", "-0", true},
        {"minus zero with fraction", "-0.0", true},
        {"negative", "-17", true},
        {"fraction", "1.5", true},
        {"exponent", "1e2", true},
        {"signed exponent", "1E+2", true},
        {"negative exponent", "25e-1", true},
        {"largest unsigned 64-bit", "18446744073709551615", true},
        {"past unsigned 64-bit", "18446744073709551616", true},
        {"smallest signed 64-bit", "-9223372036854775808", true},
        {"past signed 64-bit", "-9223372036854775809", true},
        {"thirty digits", "123456789012345678901234567890", true},
        {"underflows to zero", "1e-400", true},
        {"overflows to infinity", "1e400", false},
        {"leading zero", "01", false},
        {"fraction without digits", "1.", false},
        {"fraction without integer", ".5", false},
        {"plus sign", "+1", false},
        {"lone minus", "-", false},
        {"exponent without digits", "1e", false},
        {"hexadecimal", "0x10", false},
        {"NaN", "NaN", false},
        {"Infinity", "Infinity", false},
        // strings and escapes
        {"empty string", R"("")", true},
        {"every short escape", R"("\"\\\/\b\f\n\r\t")", true},
        {"unicode escape", R"("\u0041\u00e9\u4e2d")", true},
        {"escaped NUL", R"("a\u0000b")", true},
        {"surrogate pair", R"("\ud83d\ude00")", true},
        {"lone high surrogate", R"("\ud83d")", false},
        {"lone low surrogate", R"("\ude00")", false},
        {"high surrogate before a letter", R"("\ud83d\u0041")", false},
        {"unknown escape", R"("\x41")", false},
        {"short unicode escape", R"("\u00g1")", false},
        {"raw tab", "\"a\tb\"", false},
        {"raw control character",
         "\"a\x01"
         "b\"",
         false},
        {"raw DEL",
         "\"a\x7f"
         "b\"",
         true},
        {"unterminated", R"("abc)", false},
        {"single quotes", "'abc'", false},
        // UTF-8
        {"two-byte character", "\"\xc3\xa9\"", true},
        {"four-byte character", "\"\xf0\x9f\x98\x80\"", true},
        {"overlong slash", "\"\xc0\xaf\"", false},
        {"encoded surrogate", "\"\xed\xa0\x80\"", false},
        {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", false},
        {"truncated sequence", "\"\xe2\x82\"", false},
        {"lone continuation byte", "\"\x80\"", false},
        {"byte order mark before", "\xef\xbb\xbf{}", true},
        // structure and nesting
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"literals", "[null,true,false]", true},
        {"whitespace around", " \t\r\n{} \n", true},
        {"nothing", "", false},
        {"only whitespace", " ", false},
        {"trailing comma in object", R"({"a":1,})", false},
        {"trailing comma in array", "[1,]", false},
        {"missing colon", R"({"a" 1})", false},
        {"number as name", "{1:2}", false},
        {"missing comma", "[1 2]", false},
        {"two texts", "{} {}", false},
        {"trailing letter", "{}x", false},
        // nlohmann ends a text at a NUL byte outside a string
        {"trailing NUL", std::string("{}\0", 3), true},
        {"NUL then anything", std::string("{}\0{x", 5), true},
        {"NUL before the end", std::string("{\0}", 3), false},
        {"comment", "/*c*/{}", false},
        {"misspelt literal", "nul", false},
        {"capital literal", "True", false},
        {"unclosed", R"({"a":[1)", false},
        {"1000 nested arrays", Nested(1000), true},
        {"3000 nested arrays", Nested(3000), true},
        // duplicate members: nlohmann keeps the last
        {"duplicate bzType", R"({"bzType":"add","bzType":"remove","sbnKeys":["k"]})", true},
        {"duplicate of another type", R"({"bzType":"add","sbnKey":"a","sbnKey":5})", true},
        {"duplicate actions", R"({"bzType":"add","actions":[{"title":"A"}],"actions":"x"})", true},
        {"duplicate inside an action",
         R"({"bzType":"add","actions":[{"title":"A","title":"B","intent":1,"intent":-2}]})", true},
        {"escaped member name", R"({"bz\u0054ype":"remove","sbnKeys":["k"]})", true},
        {"member name with NUL", R"({"sbnKey\u0000":"x","bzType":"add"})", true},
    };
}

using velmora_testing::Quote;

// The case's text where the parser reads a value, where it skips one, as a list element,
// as an action's member, and as the dataContent of an envelope.
std::vector<std::string> Placements(const std::string& value) {
    // The value is pasted in as raw text with no check. An invalid case may therefore spoil the
    // whole message, and an unterminated string takes in the members after it. The same value goes
    // into members that the parser expects to be text, numbers, flags or lists, so wrong types are
    // covered along with wrong syntax.
    return {
        value,
        R"({"bzType":"add","sbnKey":)" + value + R"(,"contentTitle":"T","contentText":"B"})",
        R"({"bzType":"add","ignored":)" + value + R"(,"sbnKey":"0|com.a|1|null|1"})",
        R"({"bzType":"add","style":)" + value + R"(,"when":)" + value + R"(,"applock":)" + value + "}",
        R"({"bzType":"remove","sbnKeys":[)" + value + R"(,"0|com.a|1|null|1"]})",
        R"({"bzType":"add","actions":[{"title":)" + value + R"(,"intent":)" + value + R"(},)" + value + "]}",
        R"({"packageName":"com.android.systemui","nodeId":)" + value + R"(,"dataContent":)" + Quote(value) + "}",
    };
}

class MessageReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lowest threshold a test here needs: with DEBUG on, the recorder sees the parser's
        // detailed lines as well, so a difference in them is not filtered out before the
        // comparison. The recorder is taken out again in TearDown, so it does not outlive the
        // test.
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        hostlog::InstallRecorder();
    }
    void TearDown() override { hostlog::RemoveRecorder(); }
};

TEST_F(MessageReaderTest, ConformanceCasesReadAsTheWholeDomReadsThem) {
    for (const Case& c : ConformanceCases()) {
        SCOPED_TRACE(c.name);
        // With exceptions switched off, nlohmann returns a discarded value for bad text. This line
        // checks the table itself against nlohmann, so a wrong flag shows up here and not as a
        // fault of the reader.
        EXPECT_EQ(!json::parse(c.text, nullptr, false).is_discarded(), c.valid);
        // The reader has to give the same verdict on the bare text, including values such as 0 or
        // [] that are not objects.
        EXPECT_EQ(!Velmora::MessageReader::Read(c.text, Layer::kPayload).is_discarded(), c.valid);
        for (const std::string& text : Placements(c.text)) {
            // An empty answer means that no difference was found. The text is cut to 200
            // characters in the message because the deepest case is 6000 bytes before it is even
            // placed.
            EXPECT_EQ(velmora_test::ReaderDifference(text), "") << text.substr(0, 200);
        }
    }
}

TEST_F(MessageReaderTest, PhoneMessagesAreAnsweredFastAndTheRestByTheDom) {
    // The last field tells which path has to give the answer. It is no verdict on the text:
    // several rows marked false are valid JSON.
    struct Row {
        const char* name;
        std::string text;
        Layer layer;
        bool fast;
    };
    const std::string add = velmora_test::AddPayload(velmora_test::Key("com.a", 1)).dump();
    // Whether a number needs the DOM depends on who reads it. A style of 1.0 falls back, while an
    // ignored ratio of 1.5 stays fast. A style of 0 is fast and -0 is not. Depth, an array as the
    // whole text and broken JSON fall back too.
    const Row rows[] = {
        {"an envelope", velmora_test::Envelope(json::parse(add)), Layer::kEnvelope, true},
        {"an add", add, Layer::kPayload, true},
        {"a remove", R"({"bzType":"remove","sbnKeys":["a","b",3]})", Layer::kPayload, true},
        {"a fraction the parser reads", R"({"bzType":"add","style":1.0})", Layer::kPayload, false},
        {"a fraction nobody reads", R"({"bzType":"add","ratio":1.5})", Layer::kPayload, true},
        {"a zero the parser reads", R"({"bzType":"add","style":0})", Layer::kPayload, true},
        {"a minus zero the parser reads", R"({"bzType":"add","style":-0})", Layer::kPayload, false},
        {"an integer past 64 bits", R"({"bzType":"add","when":18446744073709551616})", Layer::kPayload, false},
        {"an array as the whole text", R"(["bzType"])", Layer::kPayload, false},
        {"deeper than the fast parser goes", "{\"x\":" + Nested(3000) + "}", Layer::kPayload, false},
        {"not JSON", "hello", Layer::kPayload, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from the opposite of the expected answer makes the row fail if ReadFast leaves
        // the flag unset.
        bool fast = !row.fast;
        const json read = Velmora::MessageReader::ReadFast(row.text, row.layer, &fast);
        EXPECT_EQ(fast, row.fast);
        // The values must equal the DOM reading whichever path answered, so falling back may cost
        // time but may not change the result.
        EXPECT_TRUE(velmora_test::SameJson(read, Velmora::MessageReader::ReadWithDom(row.text, row.layer)));
        EXPECT_EQ(velmora_test::ReaderDifference(row.text), "");
    }
}

TEST_F(MessageReaderTest, KeepsOnlyTheMembersTheParserReads) {
    // Each member shows one rule: "extra" is unknown, "texts" is a known name holding a list,
    // "sbnKeys" mixes containers with a string, and "actions" holds one object with an unknown
    // member and one array.
    const std::string text =
        R"({"bzType":"add","extra":{"deep":[1,2]},"texts":["a","b"],"sbnKeys":[["x"],{"y":1},"k"],)"
        R"("actions":[{"title":"A","icon":"big","remoteInputs":[{"label":"L"}]},[1]],"style":3})";
    // Unknown members vanish whole, at the top level and inside an action. A container in a place
    // where its content is not read stays as an empty one of the same kind, so ["x"] becomes []
    // and {"y":1} becomes {}. Keeping these shells preserves the type and the position of every
    // element, and "k" is still the third key.
    const json expected = json::parse(
        R"({"bzType":"add","texts":[],"sbnKeys":[[],{},"k"],"actions":[{"title":"A","remoteInputs":[]},[]],"style":3})");
    EXPECT_TRUE(velmora_test::SameJson(Velmora::MessageReader::Read(text, Layer::kPayload), expected))
        << Velmora::MessageReader::Read(text, Layer::kPayload).dump();
    // The reduced value differs from the full DOM, so this second check is needed to show that the
    // parser gets the same out of both.
    EXPECT_EQ(velmora_test::ReaderDifference(text), "");
}

}  // namespace
