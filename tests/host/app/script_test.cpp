// Reading scripts of velmora-host: what becomes a step, at which time, and what is refused.
#include <sstream>

#include <gtest/gtest.h>

#include "velmora_host/script.h"

namespace velmora {
namespace host {
namespace {

// ParseScript reads from a stream; this lets a test give the script as a literal.
Script Parse(const std::string& text) {
    std::istringstream in(text);
    return ParseScript(in);
}

TEST(ScriptParse, SkipsBlankAndCommentLinesAndKeepsLineNumbers) {
    const Script script = Parse(
        "# a comment\n"
        "\n"
        "   \t\n"
        "  # indented comment\n"
        "{\"at\": 5, \"conflict\": 2}\r\n"
        "{\"hover\": {}}\n");
    // The message is evaluated only when the check fails, and then errors has an element 0 to
    // read.
    ASSERT_TRUE(script.errors.empty()) << script.errors[0].message;
    ASSERT_EQ(script.steps.size(), 2u);
    EXPECT_EQ(script.steps[0].line, 5);
    EXPECT_EQ(script.steps[0].action, "conflict");
    EXPECT_EQ(script.steps[0].value, 2);
    EXPECT_EQ(script.steps[1].line, 6);
    EXPECT_EQ(script.steps[1].action, "hover");
}

// A line without "at" takes the time of the line before it, so "c" gets 300 from "b". An equal
// time is accepted, as "d" shows, and the first line has no earlier one and gets 0.
TEST(ScriptParse, MissingAtIsThePreviousLinesAndStartsAtZero) {
    const Script script = Parse(
        "{\"raw\": \"a\"}\n"
        "{\"at\": 300, \"raw\": \"b\"}\n"
        "{\"raw\": \"c\"}\n"
        "{\"at\": 300, \"raw\": \"d\"}\n"
        "{\"at\": 301, \"raw\": \"e\"}\n");
    ASSERT_TRUE(script.errors.empty());
    std::vector<std::uint64_t> times;
    for (const ScriptStep& step : script.steps) {
        times.push_back(step.atMs);
    }
    EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 300, 300, 300, 301}));
}

TEST(ScriptParse, ARefusedLineDoesNotMoveTheClockForTheNext) {
    // Line 2 is refused, so line 3 is compared with line 1's time, not line 2's.
    const Script script = Parse(
        "{\"at\": 100, \"raw\": \"a\"}\n"
        "{\"at\": 900, \"fly\": 1}\n"
        "{\"at\": 200, \"raw\": \"b\"}\n");
    ASSERT_EQ(script.errors.size(), 1u);
    EXPECT_EQ(script.errors[0].line, 2);
    ASSERT_EQ(script.steps.size(), 2u);
    EXPECT_EQ(script.steps[1].atMs, 200u);
}

// The bad lines fail in different ways: no JSON at all, JSON that is not an object, and a known
// action with a value of the wrong type. The good line between them still becomes a step.
TEST(ScriptParse, EveryBadLineIsReportedNotJustTheFirst) {
    const Script script = Parse("nope\n{\"raw\": \"ok\"}\n[]\n{\"click\": 3}\n");
    ASSERT_EQ(script.errors.size(), 3u);
    EXPECT_EQ(script.errors[0].line, 1);
    EXPECT_EQ(script.errors[1].line, 3);
    EXPECT_EQ(script.errors[2].line, 4);
    EXPECT_EQ(script.steps.size(), 1u);
}

TEST(ScriptParse, ValuesAreCheckedPerAction) {
    struct Case {
        const char* line;
        bool ok;
    };
    // Pairs of lines mark the edges of a rule. An id of 4294967296 is 2^32, one more than 32 bits
    // hold; bytes may be 0 and 255 but not -1; "nul" passes next to "text" but not alone; "text"
    // and "bytes" exclude each other.
    const Case cases[] = {
        {"{\"phone\": {\"payload\": {\"bzType\": \"add\"}}}", true},
        {"{\"phone\": {\"payload\": \"not json is fine: the plug-in decides\"}}", true},
        {"{\"phone\": {\"node\": 1, \"payload\": {}}}", false},
        {"{\"phone\": {\"payload\": {}, \"extra\": 1}}", false},
        {"{\"raw\": \"\"}", true},
        {"{\"ipc\": {\"id\": 14024706}}", true},
        {"{\"ipc\": {\"id\": 14024705, \"text\": \"1\", \"nul\": true, \"from\": 5, \"param\": 0}}", true},
        {"{\"ipc\": {\"id\": 720935, \"bytes\": [0, 255]}}", true},
        {"{\"ipc\": {\"id\": 1, \"bytes\": [-1]}}", false},
        {"{\"ipc\": {\"id\": 1, \"nul\": true}}", false},
        {"{\"ipc\": {\"id\": 1, \"text\": \"a\", \"bytes\": []}}", false},
        {"{\"ipc\": {\"id\": 4294967296}}", false},
        {"{\"conflict\": 3}", true},
        {"{\"conflict\": 1.5}", false},
        {"{\"projection\": false}", true},
        {"{\"leave\": {}}", true},
        {"{\"leave\": []}", false},
        {"{\"click\": \"\"}", false},
        {"{\"type\": {\"control\": \"c\", \"text\": \"t\"}}", true},
        {"{\"type\": {\"control\": \"c\", \"text\": \"t\", \"x\": 1}}", false},
        {"{\"snapshot\": \"01-normal.v2\"}", true},
        {"{\"snapshot\": \".hidden\"}", false},
        {"{\"snapshot\": \"\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Script script = Parse(std::string(c.line) + "\n");
        // If a line that should be refused is accepted, errors is empty when this message is
        // built, so element 0 is read only when there is one.
        EXPECT_EQ(script.errors.empty(), c.ok) << (script.errors.empty() ? "" : script.errors[0].message);
        // A refused line must leave no step behind, not even a partly filled one.
        EXPECT_EQ(script.steps.size(), c.ok ? 1u : 0u);
    }
}

TEST(ScriptParse, SnapshotNamesStayInTheirFolder) {
    // A dot is accepted inside a name but not at its start, which rules out ".." as well as hidden
    // files. Both kinds of slash, a space and non-ASCII letters are refused.
    const struct {
        const char* name;
        bool safe;
    } cases[] = {{"a", true},     {"A-b_c.9", true}, {"..", false},   {"../x", false}, {"a/b", false}, {"a\\b", false},
                 {"/abs", false}, {"a b", false},    {".png", false}, {"名字", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSafeSnapshotName(c.name), c.safe);
    }
    // The longest name accepted has 100 characters; one more is refused.
    EXPECT_TRUE(IsSafeSnapshotName(std::string(100, 'x')));
    EXPECT_FALSE(IsSafeSnapshotName(std::string(101, 'x')));
}

}  // namespace
}  // namespace host
}  // namespace velmora
