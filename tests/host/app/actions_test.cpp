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

TEST(ActionTable, EveryRowHasAReaderForEachFrontEndThatListsItAndAppearsInItsUsage) {
    const std::string scriptHelp = ScriptActionsHelp();
    const std::string ctlHelp = CtlCommandsHelp();
    std::set<std::string> verbs;
    for (const Action& action : Actions()) {
        SCOPED_TRACE(action.verb);
        EXPECT_TRUE(verbs.insert(action.verb).second) << "a verb is listed twice";
        EXPECT_TRUE(action.InScripts() || action.InCtl());
        ASSERT_NE(action.run, nullptr);
        EXPECT_NE(std::string(action.does), "");
        if (action.InScripts()) {
            EXPECT_NE(action.fromScript, nullptr);
            EXPECT_EQ(std::string(action.scriptForm).rfind("\"" + std::string(action.verb) + "\"", 0), 0u);
            EXPECT_NE(scriptHelp.find(action.scriptForm), std::string::npos);
        } else {
            EXPECT_EQ(scriptHelp.find("\"" + std::string(action.verb) + "\""), std::string::npos);
        }
        if (action.InCtl()) {
            EXPECT_NE(action.fromWords, nullptr);
            EXPECT_EQ(std::string(action.ctlForm).rfind(action.verb, 0), 0u);
            EXPECT_NE(ctlHelp.find("  " + std::string(action.ctlForm) + " "), std::string::npos);
        }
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
    const Case cases[] = {
        {"switch", {"maybe"}},        {"switch", {}},          {"switch", {"on", "off"}},
        {"msgcenter", {}},            {"msgcenter", {"ajar"}}, {"conflict", {"two"}},
        {"conflict", {"2147483648"}}, {"conflict", {}},        {"hover", {"now"}},
        {"click", {}},                {"click", {"a", "b"}},   {"type", {"Velmora_response"}},
        {"snapshot", {""}},           {"snapshot", {}},        {"advance", {"-5"}},
        {"advance", {"soon"}},        {"advance", {"86400001"}}, {"quit", {"now"}},
        {"windows", {"all"}},
    };
    for (const Case& c : cases) {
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
        ASSERT_EQ(script.errors.size(), 1u);
        EXPECT_EQ(script.errors[0].message, std::string("unknown action \"") + verb + "\"");
    }
    for (const char* verb : {"phone", "raw", "ipc", "projection"}) {
        SCOPED_TRACE(verb);
        EXPECT_FALSE(FindAction(verb)->InCtl());
    }
}

}  // namespace
}  // namespace host
}  // namespace velmora
