// The parser's record building, readers and helpers, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_messages.h"
#include "velmoramgr/velmora_parser.h"

namespace {

using Velmora::AndroidNotificationAction;
using Velmora::Notification;
using Velmora::VelmoraParser;
using velmora_test::AddPayload;
using velmora_test::json;
using velmora_test::Key;
using velmora_test::Lines;

// Gives each test a fresh log recorder around the one shared parser. The tests read results from
// two places, the returned record and the recorded log lines, so a change to a log text in the
// parser can break them as surely as a changed value.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests count DEBUG lines, which a higher threshold would drop before they reach
        // the recorder.
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        hostlog::InstallRecorder();
    }
    // Runs even when an ASSERT has ended the test early, so the recorder never outlives its test.
    void TearDown() override { hostlog::RemoveRecorder(); }

    // A reference to the singleton, not a new parser for each test: anything the parser kept
    // between calls would carry over into the next test.
    VelmoraParser& parser = VelmoraParser::GetInstance();
};

// ---- display type ------------------------------------------------------------------------

struct TypeCase {
    // The warnLine texts leave out the function name that the logger appends; the loop adds it
    // before comparing.
    const char* name;
    json payload;
    Velmora::NotificationType type;
    const char* warnLine;
};

// Takes the payload by value, so the caller's object is unchanged. On equal names the extra member
// wins, which lets a case override what AddPayload supplied, such as channelId. The extra value
// must be an object, since it.key() throws for other types.
json WithMembers(json payload, const json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        payload[it.key()] = it.value();
    }
    return payload;
}

// The cases pin the order of the rules. A locked app is settled by its flag, and alarm and missed
// call come before any look at texts or actions. Then one empty text gives "only title", actions
// give SMS, a picture gives "with picture", and what is left is normal. Moving a rule changes the
// type of payloads that meet two of them: a title with empty text and actions is "only title", not
// SMS.
TEST_F(ParserTest, DisplayTypeFollowsTheFirstRuleThatHolds) {
    // A single action is enough to count; an empty array, tried further down, counts as having
    // none.
    const json actions = json::array({{{"title", "Reply"}, {"intent", 3}, {"remoteInputs", nullptr}}});
    const std::string clock = Key("com.Quarnel.deskclock", 1);
    // Most pairs differ in one member, to show which one decides. The alarm rule needs the clock's
    // package, the exact channel "alarm" and no clone flag, and each is broken once. The SMS rule,
    // by contrast, looks at no package: an unrelated app with both texts and an action is SMS as
    // well.
    const TypeCase cases[] = {
        {"alarm without texts", WithMembers(AddPayload(clock, "", ""), {{"channelId", "alarm"}}), Velmora::TYPE_ALARM,
         "[Velmora] it is a alarm notification."},
        {"alarm wins over actions", WithMembers(AddPayload(clock), {{"channelId", "alarm"}, {"actions", actions}}),
         Velmora::TYPE_ALARM, "[Velmora] it is a alarm notification."},
        {"cloned clock is no alarm",
         WithMembers(AddPayload(clock), {{"channelId", "alarm"}, {"isClonedProfice", true}}), Velmora::TYPE_NORMAL,
         "[Velmora] it is a normal notification."},
        {"alarm channel compares case", WithMembers(AddPayload(clock), {{"channelId", "Alarm"}}), Velmora::TYPE_NORMAL,
         "[Velmora] it is a normal notification."},
        {"alarm channel of another app", WithMembers(AddPayload(Key("com.other", 1)), {{"channelId", "alarm"}}),
         Velmora::TYPE_NORMAL, "[Velmora] it is a normal notification."},
        {"missed call wins over actions and empty text",
         WithMembers(AddPayload(Key("com.android.server.telecom", 2), "Missed", ""),
                     {{"channelId", "TelecomMissedCalls"}, {"actions", actions}}),
         Velmora::TYPE_MISSED_CALL, "[Velmora] it is a missed call notification."},
        {"title, empty text and actions",
         WithMembers(AddPayload(Key("com.sms", 3), "Title", ""), {{"actions", actions}}), Velmora::TYPE_ONLY_TITLE,
         "[Velmora] it is a only title notification."},
        {"text without title", AddPayload(Key("com.app", 4), "", "Text"), Velmora::TYPE_ONLY_TITLE,
         "[Velmora] it is a only title notification."},
        {"both texts and actions, any app", WithMembers(AddPayload(Key("com.any", 5)), {{"actions", actions}}),
         Velmora::TYPE_SMS, "[Velmora] it is a SMS notification."},
        {"actions win over a picture",
         WithMembers(AddPayload(Key("com.any", 6)), {{"actions", actions}, {"largeIcon", "cGlj"}}), Velmora::TYPE_SMS,
         "[Velmora] it is a SMS notification."},
        {"empty actions array counts as none", WithMembers(AddPayload(Key("com.any", 7)), {{"actions", json::array()}}),
         Velmora::TYPE_NORMAL, "[Velmora] it is a normal notification."},
        {"both texts, no picture", AddPayload(Key("com.any", 8)), Velmora::TYPE_NORMAL,
         "[Velmora] it is a normal notification."},
        {"both texts and a picture", WithMembers(AddPayload(Key("com.any", 9)), {{"largeIcon", "cGlj"}}),
         Velmora::TYPE_WITH_PICTURE, "[Velmora] it is a with picture notification."},
        {"locked app with texts", WithMembers(AddPayload(Key("com.locked", 10)), {{"applock", true}}),
         Velmora::TYPE_LOCKED_APP, "[Velmora] it is a app lock notification."},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same line, so without clearing, the count of one below would
        // fail at the second of them.
        hostlog::ClearRecords();
        const Notification record = parser.ParseNotification(c.payload);
        EXPECT_EQ(record.type_, c.type);
        const std::string line = std::string(c.warnLine) + "(Velmora::VelmoraParser::ParseNotification)";
        // The type and its log line are checked separately, because a record could carry the right
        // type while the log names another.
        EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, line), 1u);
    }
}

// The payload fills the optional members on purpose: an empty field in the record then means that
// it was skipped, not that there was nothing to read. Even the package name stays empty, although
// the key would yield one.
TEST_F(ParserTest, LockedAppRecordCarriesOnlyItsKey) {
    json payload = AddPayload(Key("com.locked", 1), "Secret title", "Secret text");
    payload["applock"] = true;
    payload["largeIcon"] = "cGlj";
    payload["actions"] = json::array({{{"title", "A"}, {"intent", 1}}});
    payload["isClonedProfice"] = true;
    const Notification record = parser.ParseNotification(payload);
    EXPECT_EQ(record.sbnKey_, Key("com.locked", 1));
    EXPECT_EQ(record.type_, Velmora::TYPE_LOCKED_APP);
    EXPECT_TRUE(record.packageName_.empty());
    EXPECT_TRUE(record.contentTitle_.empty());
    EXPECT_TRUE(record.contentText_.empty());
    EXPECT_TRUE(record.channelId_.empty());
    EXPECT_TRUE(record.smallIcon_.empty());
    EXPECT_TRUE(record.headerAppname_.empty());
    EXPECT_TRUE(record.largeIcon_.empty());
    EXPECT_TRUE(record.actions_.empty());
    EXPECT_FALSE(record.isClonedProfice_);
    // Zero although the payload was built as a full one: the timestamp is left at its default too.
    EXPECT_EQ(record.when_, 0u);
    // Nothing past the lock flag is read.
    EXPECT_TRUE(hostlog::FindContaining("[Velmora] package name").empty());
    // Values alone can't show that a member was never read, so the absence of the reading steps'
    // log lines is checked as well.
    EXPECT_TRUE(hostlog::FindContaining("isClonedProfice").empty());
    EXPECT_TRUE(hostlog::FindContaining("paring content title").empty());
}

TEST_F(ParserTest, FieldsOfAFullRecord) {
    json payload = AddPayload(Key("com.chat", 7), "Alice", "你好 there");
    // The C++ literal stands for aW\/Nv, a line break and bg==, so both repairs of the normaliser
    // are needed to reach aW/Nvbg==. The large icon needs just the slash repair, which shows that
    // it goes through the same step.
    payload["smallIcon"] = "aW\\/Nv\nbg==";
    payload["largeIcon"] = "cG\\/lj";
    payload["isClonedProfice"] = true;
    // This is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed integer or a
    // double on the way would change it.
    payload["when"] = 18446744073709551615ULL;
    const Notification record = parser.ParseNotification(payload);
    // The key names com.chat; the clone flag adds "-2". Code that compares package names sees the
    // suffixed form for a cloned app.
    EXPECT_EQ(record.packageName_, "com.chat-2");
    EXPECT_TRUE(record.isClonedProfice_);
    EXPECT_EQ(record.channelId_, "chat");
    EXPECT_EQ(record.headerAppname_, "App");
    EXPECT_EQ(record.when_, 18446744073709551615ULL);
    EXPECT_EQ(record.contentTitle_, "Alice");
    // Non-ASCII text must come through byte for byte as UTF-8.
    EXPECT_EQ(record.contentText_, "你好 there");
    // Icons pass through the base64 normaliser: line breaks dropped, "\/" undone.
    EXPECT_EQ(record.smallIcon_, "aW/Nvbg==");
    EXPECT_EQ(record.largeIcon_, "cG/lj");
    EXPECT_EQ(
        hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                            "[Velmora] package name changed to: com.chat-2(Velmora::VelmoraParser::ParseNotification)"),
        1u);
    // The flag is logged as 1, not as "true", because the whole line is compared.
    EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                  "[Velmora] dataContent contains isClonedProfice, value:1"
                                  "(Velmora::VelmoraParser::ParseNotification)"),
              1u);
}

// Separates optional from required members. isClonedProfice, largeIcon and actions may be missing
// at the cost of a DEBUG line each, and the record keeps its empty or false default.
TEST_F(ParserTest, OptionalMembersAbsent) {
    const json payload = AddPayload(Key("com.app", 1));
    const Notification record = parser.ParseNotification(payload);
    EXPECT_TRUE(record.largeIcon_.empty());
    EXPECT_TRUE(record.actions_.empty());
    EXPECT_FALSE(record.isClonedProfice_);
    EXPECT_EQ(record.packageName_, "com.app");
    // ParseActions, called directly, reports the same missing member as an ERROR under its own
    // name. ParseNotification therefore has to look for actions before calling it, or the check
    // for no errors at the end would fail.
    const char* lines[] = {"[Velmora] dataContent does not contain isClonedProfice.",
                           "[Velmora] dataContent does not contain largeIcon.",
                           "[Velmora] dataContent does not contain actions."};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                      std::string(line) + "(Velmora::VelmoraParser::ParseNotification)"),
                  1u);
    }
    // Absent optional members are not errors.
    EXPECT_TRUE(Lines(log4cplus::ERROR_LOG_LEVEL).empty());
}

// A missing key does not stop the parsing. GetString reports it and returns an empty string,
// ParsePackageName then reports that empty string, and the remaining fields are still read. A
// caller gets a filled record with an empty key and has to check for it.
TEST_F(ParserTest, PayloadWithoutKeyStillBuildsARecord) {
    json payload = AddPayload("");
    payload.erase("sbnKey");
    const Notification record = parser.ParseNotification(payload);
    EXPECT_TRUE(record.sbnKey_.empty());
    EXPECT_TRUE(record.packageName_.empty());
    EXPECT_EQ(record.contentTitle_, "Title");
    // Two errors with one cause: this one comes from the reader, the next from the step that was
    // handed the reader's empty answer.
    EXPECT_EQ(hostlog::CountLines(log4cplus::ERROR_LOG_LEVEL,
                                  "[Velmora] json does not contain key sbnKey(Velmora::VelmoraParser::GetString)"),
              1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::ERROR_LOG_LEVEL,
                                  "[Velmora] input sbnKey is empty.(Velmora::VelmoraParser::ParsePackageName)"),
              1u);
}

// ---- title and text by style ---------------------------------------------------------------

TEST_F(ParserTest, StyleChoosesTitleAndText) {
    struct StyleCase {
        // Held as JSON rather than int so that a case can also supply a style of the wrong type.
        json style;
        const char* title;
        const char* text;
    };
    // Styles 1 to 3 take the title from bigContentTitle and differ in the text: bigText,
    // contentText and texts. Other values, including 4, 0 and -1, use the plain pair. The text "1"
    // is not converted to the number: GetInt answers 0, which means the plain pair again.
    const StyleCase cases[] = {
        {1, "bigContentTitle", "bigText"},    {2, "bigContentTitle", "contentText"},
        {3, "bigContentTitle", "texts"},      {4, "contentTitle", "contentText"},
        {0, "contentTitle", "contentText"},   {-1, "contentTitle", "contentText"},
        {"1", "contentTitle", "contentText"},  // a text is no style: 0
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.style.dump());
        json payload = AddPayload(Key("com.app", 1), "contentTitle", "contentText");
        payload["style"] = c.style;
        // Each member's value is its own name, so the record directly tells which member was read.
        // Both sets are present in each case, so a wrong choice can't hide behind an empty member.
        payload["bigContentTitle"] = "bigContentTitle";
        payload["bigText"] = "bigText";
        payload["texts"] = "texts";
        const Notification record = parser.ParseNotification(payload);
        EXPECT_EQ(record.contentTitle_, c.title);
        EXPECT_EQ(record.contentText_, c.text);
    }
}

// A style that asks for the big title may not deliver one. Empty and missing are treated alike:
// the title is taken from contentTitle after a warning. With style 3 and no bigContentTitle the
// record ends up with "plain".
TEST_F(ParserTest, EmptyTitleFallsBackToContentTitle) {
    struct FallbackCase {
        const char* name;
        json extra;
        const char* title;
        // Checked in both directions: the warning must appear when the fallback ran and must be
        // absent when the big title was there.
        bool fallbackLogged;
    };
    const FallbackCase cases[] = {
        {"style 1, empty big title", {{"style", 1}, {"bigContentTitle", ""}, {"bigText", "b"}}, "plain", true},
        {"style 3, big title missing", {{"style", 3}, {"texts", "t"}}, "plain", true},
        {"style 2, big title present", {{"style", 2}, {"bigContentTitle", "big"}}, "big", false},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        json payload = WithMembers(AddPayload(Key("com.app", 1), "plain", "text"), c.extra);
        const Notification record = parser.ParseNotification(payload);
        EXPECT_EQ(record.contentTitle_, c.title);
        EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                      "[Velmora] content title is empty after parsing."
                                      "(Velmora::VelmoraParser::ParseContentTitleAndText)"),
                  c.fallbackLogged ? 1u : 0u);
    }
    // Style 0 with an empty title: the fallback reads the same member and stays empty.
    json payload = AddPayload(Key("com.app", 1), "", "text");
    // An empty title is therefore a possible result, and callers can't count on the fallback to
    // fill it.
    EXPECT_TRUE(parser.ParseNotification(payload).contentTitle_.empty());
}

// ---- typed readers -------------------------------------------------------------------------

enum class Reader { String, Int, Unsigned, Boolean };

// The readers share one contract: a member of the right type gives its value and no error. A
// missing member, a wrong type or data that is no object gives "", 0 or false with one ERROR line
// and no exception. A caller can't tell a default from a real 0 by the answer alone.
TEST_F(ParserTest, TypedReadersAnswerValueOrDefaultWithErrorLine) {
    struct ReaderCase {
        const char* name;
        Reader reader;
        json data;
        json expected;
        const char* error;  // nullptr: no ERROR line
    };
    // Types are strict: 1.0, "1" and true are not integers, and 1 is no boolean. Range is not:
    // GetInt cuts 4294967295 (2^32 - 1) to 32 bits and answers -1 without an error. For
    // GetUnsignedInt the sign decides, not the way the number is stored: a signed 5 is accepted,
    // while -5 gives 0 and an error instead of a huge value.
    const ReaderCase cases[] = {
        {"string", Reader::String, {{"k", "v"}}, "v", nullptr},
        {"string missing",
         Reader::String,
         {{"x", "v"}},
         "",
         "[Velmora] json does not contain key k(Velmora::VelmoraParser::GetString)"},
        {"string of a number",
         Reader::String,
         {{"k", 5}},
         "",
         "[Velmora] key kis not a string(Velmora::VelmoraParser::GetString)"},
        {"string of null",
         Reader::String,
         {{"k", nullptr}},
         "",
         "[Velmora] key kis not a string(Velmora::VelmoraParser::GetString)"},
        {"string from an array", Reader::String, json::array({"k"}), "",
         "[Velmora] json does not contain key k(Velmora::VelmoraParser::GetString)"},
        {"int", Reader::Int, {{"k", -3}}, -3, nullptr},
        {"int unsigned", Reader::Int, {{"k", 7u}}, 7, nullptr},
        {"int wraps to 32 bits", Reader::Int, {{"k", 4294967295ULL}}, -1, nullptr},
        {"int of a float",
         Reader::Int,
         {{"k", 1.0}},
         0,
         "[Velmora] key kis not a integer(Velmora::VelmoraParser::GetInt)"},
        {"int of a text",
         Reader::Int,
         {{"k", "1"}},
         0,
         "[Velmora] key kis not a integer(Velmora::VelmoraParser::GetInt)"},
        {"int of a boolean",
         Reader::Int,
         {{"k", true}},
         0,
         "[Velmora] key kis not a integer(Velmora::VelmoraParser::GetInt)"},
        {"int missing", Reader::Int, json::object(), 0,
         "[Velmora] json does not contain key k(Velmora::VelmoraParser::GetInt)"},
        {"unsigned", Reader::Unsigned, {{"k", 1700000000000ULL}}, 1700000000000ULL, nullptr},
        {"unsigned held as signed", Reader::Unsigned, {{"k", std::int64_t{5}}}, 5u, nullptr},
        {"unsigned of a negative",
         Reader::Unsigned,
         {{"k", -5}},
         0,
         "[Velmora] key kis not a unsigned number(Velmora::VelmoraParser::GetUnsignedInt)"},
        {"unsigned of a float",
         Reader::Unsigned,
         {{"k", 2.5}},
         0,
         "[Velmora] key kis not a unsigned number(Velmora::VelmoraParser::GetUnsignedInt)"},
        {"unsigned missing", Reader::Unsigned, json::object(), 0,
         "[Velmora] json does not contain key k(Velmora::VelmoraParser::GetUnsignedInt)"},
        {"boolean", Reader::Boolean, {{"k", true}}, true, nullptr},
        {"boolean of 1",
         Reader::Boolean,
         {{"k", 1}},
         false,
         "[Velmora] key kis not a boolean(Velmora::VelmoraParser::GetBoolean)"},
        {"boolean of a text",
         Reader::Boolean,
         {{"k", "true"}},
         false,
         "[Velmora] key kis not a boolean(Velmora::VelmoraParser::GetBoolean)"},
        {"boolean from a scalar", Reader::Boolean, json(3), false,
         "[Velmora] json does not contain key k(Velmora::VelmoraParser::GetBoolean)"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        // Kept as JSON so that one comparison serves four return types. Signed and unsigned
        // numbers compare by value there, so an expected 0 matches an unsigned 0. A boolean never
        // equals a number, so GetBoolean's default must be a real false.
        json answer;
        switch (c.reader) {
            case Reader::String:
                answer = parser.GetString(c.data, "k");
                break;
            case Reader::Int:
                answer = parser.GetInt(c.data, "k");
                break;
            case Reader::Unsigned:
                answer = parser.GetUnsignedInt(c.data, "k");
                break;
            case Reader::Boolean:
                answer = parser.GetBoolean(c.data, "k");
                break;
        }
        EXPECT_EQ(answer, c.expected);
        const std::vector<std::string> errors = Lines(log4cplus::ERROR_LOG_LEVEL);
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty());
        } else {
            // The whole list is compared, so a second error line would fail the case just as a
            // missing one would.
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
        }
    }
}

// Follows the readers' defaults into a record. A style of 1.5 must not be cut to 1, which would
// choose "big" as the title; it becomes 0, and the title stays "Title". A timestamp of -1 becomes
// 0 and does not wrap to 2^64 - 1.
TEST_F(ParserTest, NegativeWhenAndFloatStyleReadAsZeroInARecord) {
    json payload = AddPayload(Key("com.app", 1));
    payload["when"] = -1;
    payload["style"] = 1.5;
    payload["bigContentTitle"] = "big";
    const Notification record = parser.ParseNotification(payload);
    EXPECT_EQ(record.when_, 0u);
    EXPECT_EQ(record.style_, 0);
    EXPECT_EQ(record.contentTitle_, "Title");  // style 0: "contentTitle"
    // The order counts in this comparison: style is read before when, so swapping the two reads in
    // the parser fails here.
    const std::vector<std::string> expected = {
        "[Velmora] key styleis not a integer(Velmora::VelmoraParser::GetInt)",
        "[Velmora] key whenis not a unsigned number(Velmora::VelmoraParser::GetUnsignedInt)",
    };
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL), expected);
}

// ---- package name --------------------------------------------------------------------------

TEST_F(ParserTest, PackageNameIsTheSecondField) {
    struct KeyCase {
        const char* key;
        const char* package;
    };
    // The name is what stands between the first and the second "|". Without any "|" the whole key
    // is taken, as with "com.app". An empty second field, as in "0||x" or "0|", is returned as
    // empty; the third field is not tried instead.
    const KeyCase cases[] = {
        {"0|com.app|12|null|10086", "com.app"},
        {"0|com.app", "com.app"},
        {"com.app", "com.app"},
        {"|com.app|", "com.app"},
        {"0||x", ""},
        {"0|", ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        hostlog::ClearRecords();
        EXPECT_EQ(parser.ParsePackageName(c.key), c.package);
        // An empty name is still logged, with nothing after the colon. It is a result like the
        // others and not an error.
        EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, std::string("[Velmora] package name: ") + c.package +
                                                                     "(Velmora::VelmoraParser::ParsePackageName)"),
                  1u);
    }
    hostlog::ClearRecords();
    // An empty key is the one input reported as an error; it also returns an empty name, so just
    // the log tells it from "0|".
    EXPECT_EQ(parser.ParsePackageName(""), "");
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{"[Velmora] input sbnKey is empty.(Velmora::VelmoraParser::ParsePackageName)"});
}

// ---- actions -------------------------------------------------------------------------------

TEST_F(ParserTest, ActionsInOrderWithTheirFlags) {
    json payload = AddPayload(Key("com.sms", 1));
    // The third action leaves out both flags, and the fourth element is no object at all.
    // 2147483647 is the largest 32-bit signed value and has to survive unchanged.
    payload["actions"] = json::array({
        {{"title", "回复"}, {"intent", 7}, {"isIntentActivity", false}, {"remoteInputs", nullptr}},
        {{"title", "Open"}, {"intent", -1}, {"isIntentActivity", true}, {"remoteInputs", false}},
        {{"title", "Mark read"}, {"intent", 2147483647}},
        "not an object",
    });
    const std::vector<AndroidNotificationAction> actions = parser.ParseActions(payload);
    // The bad element keeps its place, so an action's index stays the same as in the phone's
    // array. The assertion also guards the indexing below.
    ASSERT_EQ(actions.size(), 4u);
    // Titles are converted from the payload's UTF-8 to wide strings, while the log line further
    // down shows the same title as UTF-8.
    EXPECT_EQ(actions[0].title, L"回复");
    EXPECT_EQ(actions[0].intent, 7);
    EXPECT_FALSE(actions[0].isIntentActivity);
    EXPECT_TRUE(actions[0].remoteInputs);  // present, even as null
    EXPECT_EQ(actions[1].title, L"Open");
    EXPECT_EQ(actions[1].intent, -1);
    EXPECT_TRUE(actions[1].isIntentActivity);
    EXPECT_TRUE(actions[1].remoteInputs);  // present, even as false
    EXPECT_EQ(actions[2].intent, 2147483647);
    // Absence is what makes this flag false; the value of the member is never asked for.
    EXPECT_FALSE(actions[2].remoteInputs);
    // The element that is no object becomes an action with the readers' defaults: empty title,
    // intent 0 and both flags false.
    EXPECT_TRUE(actions[3].title.empty());
    EXPECT_EQ(actions[3].intent, 0);
    EXPECT_FALSE(actions[3].isIntentActivity);
    EXPECT_FALSE(actions[3].remoteInputs);
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  "[Velmora] actions number: 4(Velmora::VelmoraParser::ParseActions)"),
              1u);
    // Actions are numbered from 0 and flags printed as 0 or 1. The 1 for remoteInputs records that
    // the member was there, although its value was null.
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  "[Velmora] Action 0, title:回复, intent:7, isIntentActivity:0, remoteInputs:1"
                                  "(Velmora::VelmoraParser::ParseActions)"),
              1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  "[Velmora] Action 1, title:Open, intent:-1, isIntentActivity:1, remoteInputs:1"
                                  "(Velmora::VelmoraParser::ParseActions)"),
              1u);
}

// Each way of having no usable list has its own error, and each gives an empty vector, so a caller
// can loop over the result without checking first. An empty array counts as an error here, while
// DisplayTypeFollowsTheFirstRuleThatHolds shows the record as a whole still coming out as a normal
// notification.
TEST_F(ParserTest, MalformedActionsGiveAnEmptyList) {
    struct ActionsCase {
        const char* name;
        json payload;
        const char* error;
    };
    const ActionsCase cases[] = {
        {"absent", json::object(), "[Velmora] dataContent does not contain actions."},
        {"not an array", {{"actions", {{"title", "A"}}}}, "[Velmora] actions is not type array."},
        {"empty", {{"actions", json::array()}}, "[Velmora] actions array is empty."},
    };
    for (const ActionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        EXPECT_TRUE(parser.ParseActions(c.payload).empty());
        EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL),
                  std::vector<std::string>{std::string(c.error) + "(Velmora::VelmoraParser::ParseActions)"});
    }
}

// Records are copied by value, the list of actions included. If actions_ were shared between
// copies, an edit to one would show up in the other.
TEST_F(ParserTest, CopiedRecordsAreIndependent) {
    json payload = AddPayload(Key("com.sms", 1));
    payload["actions"] = json::array({{{"title", "A"}, {"intent", 1}}});
    const Notification original = parser.ParseNotification(payload);
    Notification copy = original;
    copy.actions_.push_back(AndroidNotificationAction{L"B", 2, false, false});
    // Changing an element that existed at the time of the copy is the stricter check: a copy that
    // shared its elements could still pass on the size alone.
    copy.actions_[0].title = L"changed";
    copy.contentTitle_ = "changed";
    ASSERT_EQ(original.actions_.size(), 1u);
    EXPECT_EQ(original.actions_[0].title, L"A");
    EXPECT_EQ(original.contentTitle_, "Title");
}

// ---- removal keys --------------------------------------------------------------------------

TEST_F(ParserTest, SbnKeysSkipsElementsThatAreNoText) {
    // Unlike ParseActions, which keeps a place for a bad element, this list drops it: five
    // elements give two keys. A placeholder with an empty text would be passed on as a key to
    // remove.
    const json payload = {{"bzType", "remove"}, {"sbnKeys", json::array({"k1", 5, "k2", nullptr, {{"a", 1}}})}};
    EXPECT_EQ(parser.ParseSbnKeysVector(payload), (std::vector<std::string>{"k1", "k2"}));
    // The index is the position in the received array, not in the result. That is why "k2", second
    // in the result, is logged further down with index 2 after the skipped 5.
    const std::vector<std::string> errors = {
        "[Velmora] sbnKeys element is not a string, index = 1(Velmora::VelmoraParser::ParseSbnKeysVector)",
        "[Velmora] sbnKeys element is not a string, index = 3(Velmora::VelmoraParser::ParseSbnKeysVector)",
        "[Velmora] sbnKeys element is not a string, index = 4(Velmora::VelmoraParser::ParseSbnKeysVector)",
    };
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL), errors);
    // The number logged is the size of the received array, 5, not the 2 keys that were kept.
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  "[Velmora] sbnKeys number: 5(Velmora::VelmoraParser::ParseSbnKeysVector)"),
              1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                  "[Velmora] index = 2, sbnKey = k2(Velmora::VelmoraParser::ParseSbnKeysVector)"),
              1u);
}

// Same contract as for malformed actions: one error that names the reason and an empty list. A
// single key given as a plain text is not taken as a list of one.
TEST_F(ParserTest, MalformedSbnKeysGiveAnEmptyList) {
    struct KeysCase {
        const char* name;
        json payload;
        const char* error;
    };
    const KeysCase cases[] = {
        {"absent", {{"bzType", "remove"}}, "[Velmora] dataContent does not contain sbnKeys."},
        {"not an array", {{"sbnKeys", "k1"}}, "[Velmora] sbnKeys is not type array."},
        {"empty", {{"sbnKeys", json::array()}}, "[Velmora] sbnKeys array is empty."},
    };
    for (const KeysCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        EXPECT_TRUE(parser.ParseSbnKeysVector(c.payload).empty());
        // Comparing the full list shows that parsing stops at the first problem: an absent member
        // does not also get reported as not being an array.
        EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL),
                  std::vector<std::string>{std::string(c.error) + "(Velmora::VelmoraParser::ParseSbnKeysVector)"});
    }
}

}  // namespace
