// The host program's action table: every row is usable by the front ends that list it,
// and the ctl words become the same arguments a script line gives.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "velmora_host/actions.h"
#include "velmora_host/script.h"

namespace velmora {
namespace host {
namespace {

using nlohmann::json;

// Checks the host's action table and the encoding of answers by calling the functions directly,
// with no host started. The first four tests take rows from Actions() or FindAction and try them
// from both sides: ctl words go through fromWords, script values through fromScript or
// ParseScript, and both must end as the same JSON arguments. The AnswerSize tests follow text on
// its way out, first through CutText, then through EncodeAnswer, which limits the size and hides
// codes. Cases sit in local tables, with SCOPED_TRACE naming the one that failed.
TEST(ActionTable, EveryRowHasAReaderForEachFrontEndThatListsItAndAppearsInItsUsage) {
    const std::string scriptHelp = ScriptActionsHelp();
    const std::string ctlHelp = CtlCommandsHelp();
    std::set<std::string> verbs;
    for (const Action& action : Actions()) {
        SCOPED_TRACE(action.verb);
        // insert().second is false when the verb is already in the set, which is how a duplicate
        // row shows up.
        EXPECT_TRUE(verbs.insert(action.verb).second) << "a verb is listed twice";
        EXPECT_TRUE(action.InScripts() || action.InCtl());
        ASSERT_NE(action.run, nullptr);
        EXPECT_NE(std::string(action.does), "");
        if (action.InScripts()) {
            EXPECT_NE(action.fromScript, nullptr);
            // rfind with position 0 can match at the start only, so this is a prefix test: a
            // script form has to open with its own verb in quotes.
            EXPECT_EQ(std::string(action.scriptForm).rfind("\"" + std::string(action.verb) + "\"", 0), 0u);
            EXPECT_NE(scriptHelp.find(action.scriptForm), std::string::npos);
        } else {
            // The quoted verb may not turn up anywhere in the script help, so another row's
            // description cannot mention it in quotes either.
            EXPECT_EQ(scriptHelp.find("\"" + std::string(action.verb) + "\""), std::string::npos);
        }
        if (action.InCtl()) {
            EXPECT_NE(action.fromWords, nullptr);
            EXPECT_EQ(std::string(action.ctlForm).rfind(action.verb, 0), 0u);
            // The two leading spaces and the trailing one pin the whole form as an entry of the
            // listing, so a longer form that merely begins the same does not count.
            EXPECT_NE(ctlHelp.find("  " + std::string(action.ctlForm) + " "), std::string::npos);
        }
        // Compares addresses, not contents: FindAction has to return a pointer into the same table
        // Actions() hands out, not to a copy.
        EXPECT_EQ(FindAction(action.verb), &action);
    }
    EXPECT_EQ(FindAction("fly"), nullptr);
}

// The same input given both ways reaches the run as the same arguments.
TEST(ActionTable, CtlWordsAndScriptValuesOfTheSameInputGiveTheSameArguments) {
    struct Case {
        const char* verb;
        std::vector<std::string> words;
        json value;
    };
    // The words after the control's name are joined with single spaces, so "On", "my", "way"
    // becomes "On my way". -2147483648 is the smallest 32-bit int and must still be accepted; the
    // LL keeps the literal in a type that holds it.
    const Case cases[] = {
        {"conflict", {"2"}, 2},
        {"conflict", {"-2147483648"}, -2147483648LL},
        {"hover", {}, json::object()},
        {"leave", {}, json::object()},
        {"click", {"Velmora_close_btn"}, "Velmora_close_btn"},
        {"type", {"Velmora_response", "On", "my", "way"}, {{"control", "Velmora_response"}, {"text", "On my way"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        const Action* action = FindAction(c.verb);
        ASSERT_NE(action, nullptr);
        json fromWords, fromScript;
        // The two readers report differently: fromWords returns true on success, fromScript
        // returns an error text that is empty on success.
        ASSERT_TRUE(action->fromWords(c.words, &fromWords));
        ASSERT_EQ(action->fromScript(c.value, &fromScript), "");
        EXPECT_EQ(fromWords, fromScript);
    }
}

TEST(ActionTable, CtlWordsThatDoNotFitTheFormAreRefused) {
    struct Case {
        const char* verb;
        std::vector<std::string> words;
    };
    // Covers too few words, too many, and words of the wrong kind. 2147483648 is one above the
    // largest 32-bit int, and an empty word for "snapshot" is refused just as a missing one is.
    const Case cases[] = {
        {"switch", {"maybe"}},     {"switch", {}},        {"switch", {"on", "off"}},    {"msgcenter", {}},
        {"msgcenter", {"ajar"}},   {"conflict", {"two"}}, {"conflict", {"2147483648"}}, {"conflict", {}},
        {"hover", {"now"}},        {"click", {}},         {"click", {"a", "b"}},        {"type", {"Velmora_response"}},
        {"snapshot", {""}},        {"snapshot", {}},      {"advance", {"-5"}},          {"advance", {"soon"}},
        {"advance", {"86400001"}}, {"quit", {"now"}},     {"windows", {"all"}},
    };
    for (const Case& c : cases) {
        // Several cases share a verb, so the trace adds the word count to tell them apart.
        SCOPED_TRACE(std::string(c.verb) + " with " + std::to_string(c.words.size()) + " word(s)");
        const Action* action = FindAction(c.verb);
        ASSERT_NE(action, nullptr);
        json args;
        EXPECT_FALSE(action->fromWords(c.words, &args));
    }
}

// A verb of one front end only is unknown to the other.
TEST(ActionTable, EachFrontEndKnowsOnlyItsOwnVerbs) {
    for (const char* verb : {"windows", "quit", "switch", "advance"}) {
        SCOPED_TRACE(verb);
        std::istringstream line(std::string("{\"") + verb + "\": {}}\n");
        const Script script = ParseScript(line);
        // Has to be an ASSERT: the next line reads errors[0], which does not exist if the parser
        // accepted the verb.
        ASSERT_EQ(script.errors.size(), 1u);
        EXPECT_EQ(script.errors[0].message, std::string("unknown action \"") + verb + "\"");
    }
    for (const char* verb : {"phone", "raw", "ipc", "projection"}) {
        SCOPED_TRACE(verb);
        EXPECT_FALSE(FindAction(verb)->InCtl());
    }
}

TEST(AnswerSize, LongTextsAreCutWithAMarkOfWhatWasLeftOut) {
    struct Case {
        const char* name;
        std::string text;
        // Counts the bytes of text kept, not the mark added behind them, so a cut result can be
        // longer than the limit.
        std::size_t limit;
        std::string expected;
    };
    // In the character case the text has 6 bytes and the limit 3 falls inside "é"; the cut moves
    // back to 2, leaving 4 bytes to report. The literals are split before "cd" because c and d are
    // hex digits and would otherwise be read as part of the \xA9 escape.
    const Case cases[] = {
        {"short", "abc", 3, "abc"},
        {"empty", "", 0, ""},
        {"long", "abcdef", 4, "abcd... [2 more bytes]"},
        // "é" is two bytes; the cut falls between them and moves before it.
        {"inside a character",
         "ab\xC3\xA9"
         "cd",
         3, "ab... [4 more bytes]"},
        {"at a character's end",
         "ab\xC3\xA9"
         "cd",
         4,
         "ab\xC3\xA9"
         "... [2 more bytes]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutText(c.text, c.limit), c.expected);
    }
    // Without a second argument the limit is kAnswerFieldBytes.
    EXPECT_EQ(CutText(std::string(16 * 1024 * 1024, 'x')), std::string(kAnswerFieldBytes, 'x') + "... [" +
                                                               std::to_string(16 * 1024 * 1024 - kAnswerFieldBytes) +
                                                               " more bytes]");
}

TEST(AnswerSize, AnAnswerFitsTheLimitOrBecomesAnErrorSayingSo) {
    const json small = json::parse(EncodeAnswer({true, "on", false}, 100));
    EXPECT_EQ(small, (json{{"ok", true}, {"text", "on"}}));

    // A whole answer is cut to kAnswerTextBytes, and then fits.
    const std::string big = EncodeAnswer({true, std::string(3 * kAnswerTextBytes, 'x'), false}, 2 * kAnswerTextBytes);
    const json cut = json::parse(big);
    EXPECT_EQ(cut["ok"], true);
    EXPECT_EQ(cut["text"].get<std::string>().rfind(std::string(kAnswerTextBytes, 'x') + "... [", 0), 0u);
    EXPECT_LE(big.size(), 2 * kAnswerTextBytes);

    // Control characters take six bytes each once escaped: too long even when cut.
    const std::string escaped =
        EncodeAnswer({true, std::string(kAnswerTextBytes, '\x01'), false}, 2 * kAnswerTextBytes);
    // The text is exactly kAnswerTextBytes long, so nothing is cut from it, but escaped it needs
    // six times that against a limit of two times. The reply must still be valid JSON, now with ok
    // false.
    const json refused = json::parse(escaped);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["text"].get<std::string>().find("over the limit of " + std::to_string(2 * kAnswerTextBytes)),
              std::string::npos)
        << refused["text"];
    // The refusal has to keep to the same limit as the answer it replaces.
    EXPECT_LE(escaped.size(), 2 * kAnswerTextBytes);
}

// What a pop-up or a tip shows is a phone's text: an answer hides its codes as a log line
// does, and keeps every other number.
TEST(AnswerSize, AnAnswerHidesTheCodesOfThePhonesTexts) {
    const std::string windows =
        "pop-up 1: NotificationNormalDlg \"\" visible at 1500,900 360x120\n"
        "  Velmora_content = \"验证码：483920，5分钟内有效\" at 1510,940 340x40\n"
        "  Velmora_title = \"Order 12345678\" at 1510,910 340x20";
    const json answer = json::parse(EncodeAnswer({true, windows, false}, 100000));
    // Six digits give way to six asterisks, so everything else must match byte for byte: the
    // positions, the sizes, the 5 in the same sentence and the eight-digit order number.
    std::string expected = windows;
    expected.replace(expected.find("483920"), 6, "******");
    EXPECT_EQ(answer["text"], expected);
}

}  // namespace
}  // namespace host
}  // namespace velmora
