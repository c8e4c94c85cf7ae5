// The one reader of the envelope the plug-in sends, against the one builder beside it.
#include <gtest/gtest.h>

#include "velmora_wire/wire.h"

namespace {

using velmora::phone::Envelope;
using velmora::phone::Outbound;
using velmora::phone::ReadOutbound;

// Each text is read twice, without and with the optional second argument, and both readings must
// give the same node and body. Asking for the parsed value must not change the result.
TEST(ReadOutbound, NodeAndBodyOfEveryShapeOfText) {
    struct Case {
        const char* name;
        std::string text;
        std::string node, body;
        bool json;  // whether the kept envelope is a parsed value (not null)
    };
    const std::string reply = R"({"bzType":"click","clickId":101,"input":"On my way"})";
    // The first case feeds the builder's own output to the reader, which ties the two together. In
    // the others a member that is absent or not a string reads as empty: a nodeId of 7 gives "",
    // not "7". The body is handed over as text and not parsed, so "{cut" comes through unchanged.
    const std::vector<Case> cases = {
        {"what the builder writes", Envelope(reply, "node-3", "Phone-3"), "node-3", reply, true},
        {"members in any order, escapes", R"({"dataContent":"{\"a\":\"\u00e9\"}","nodeId":"n\/1"})", "n/1",
         "{\"a\":\"é\"}", true},
        {"body that is no JSON is still its text", R"({"nodeId":"n","dataContent":"{cut"})", "n", "{cut", true},
        {"members of the wrong type", R"({"nodeId":7,"dataContent":{"bzType":"remove"}})", "", "", true},
        {"no members", "{}", "", "", true},
        {"an array", R"(["nodeId","n"])", "", "", true},
        {"no JSON", "{\"nodeId\":\"n\"", "", "", false},
        {"empty", "", "", "", false},
        {"bytes that are not UTF-8", "{\"nodeId\":\"\xff\"}", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outbound read = ReadOutbound(c.text);
        EXPECT_EQ(read.nodeId, c.node);
        EXPECT_EQ(read.body, c.body);
        // Starts as a string and not as null, so a null afterwards shows that the reader has
        // overwritten it.
        nlohmann::json kept = "untouched";
        const Outbound again = ReadOutbound(c.text, &kept);
        EXPECT_EQ(again.nodeId, c.node);
        EXPECT_EQ(again.body, c.body);
        // Null means that the text did not parse. An array or an object without members did parse,
        // so it is kept although node and body are empty.
        EXPECT_EQ(!kept.is_null(), c.json) << kept.dump();
        if (c.json) {
            EXPECT_EQ(kept, nlohmann::json::parse(c.text));
        }
    }
}

}  // namespace

// The builders that write JSON text directly write what the JSON writer writes.
namespace written {

using nlohmann::json;
using velmora::phone::Compact;

TEST(AppendJsonString, WritesWhatTheJsonWriterWrites) {
    // An array and not a pointer, because the text holds a NUL in its middle. Its size is passed
    // on, less one for the closing NUL; a string made from the pointer alone would end at the
    // inner one.
    static const char kControls[] = "controls \x01\x1f\b\f\n\r\t and NUL \0 end";
    // The later entries are broken UTF-8 of different kinds, such as a three-byte character cut
    // after two bytes. The last two put a quote and the end of the text next to an invalid byte,
    // where a scanner could skip too far.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        std::string(kControls, sizeof(kControls) - 1),
        "DEL \x7f stays",
        "明天上午十点在三楼会议室开项目评审会",
        "emoji \xf0\x9f\x98\x80 and U+10FFFF \xf4\x8f\xbf\xbf",
        "U+FFFD \xef\xbf\xbd, U+2028 \xe2\x80\xa8",
        "lone continuation \x80 here",
        "cut short \xe6\x98",
        "overlong \xc0\xaf and \xe0\x80\xaf",
        "surrogate \xed\xa0\x80",
        "past U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
        "\xff\xfe",
        "invalid then \" escaped \xc3",
    };
    for (const std::string& text : texts) {
        // The label is dumped with replacement because the JSON library's default is to throw on
        // invalid UTF-8, which would end the test before the comparison.
        SCOPED_TRACE(json(text).dump(-1, ' ', true, json::error_handler_t::replace));
        // Text already in the output must survive, since the function appends and does not assign.
        std::string out = "kept:";
        velmora::phone::AppendJsonString(&out, text);
        EXPECT_EQ(out, "kept:" + Compact(json(text)));
    }
}

// The direct text builder is held to the object builder byte for byte, so a change to the payload
// has to be made in both.
TEST(AddPayloadText, IsTheCompactAddPayloadOfEveryShape) {
    using velmora::phone::Notification;
    // Applies one change to a fully filled notification, so a case differs from the plain one only
    // in what it sets.
    const auto with = [](auto change) {
        Notification n;
        n.sbnKey = "0|com.chat|7|null|10086";
        n.title = "Ann \"A\"";
        n.text = "see\nyou";
        n.appName = "Chat";
        n.when = 1700000000123;
        change(n);
        return n;
    };
    // The library turns a braced list of name and value pairs into an object. The outer lists are
    // spelled json::array so that they cannot be taken for one.
    const json actions = json::array({{{"title", "Reply"}, {"intent", 1}, {"isIntentActivity", false},
                                       {"remoteInputs", json::array({{{"label", "Reply"}}})}},
                                      {{"title", "Mark read"}, {"intent", 2}, {"isIntentActivity", true}}});
    const std::vector<std::pair<const char*, Notification>> cases = {
        {"plain", with([](Notification&) {})},
        {"bigText", with([](Notification& n) { n.style = 1; })},
        {"contentText under bigContentTitle", with([](Notification& n) { n.style = 2; })},
        {"texts", with([](Notification& n) { n.style = 3; })},
        {"another style", with([](Notification& n) { n.style = 7; })},
        {"a negative style and time", with([](Notification& n) { n.style = -1; n.when = -5; })},
        {"icon, picture, clone, actions", with([&](Notification& n) {
             // The literal holds one backslash before the slash, and both builders have to treat
             // it alike.
             n.icon = "aWNv\\/bg==";
             n.picture = "cGlj";
             n.clone = true;
             n.channel = "missed_call";
             n.actions = actions;
         })},
        {"an empty list of actions", with([](Notification& n) { n.actions = json::array(); })},
        {"locked app", with([&](Notification& n) {
             // Actions and an icon are set as well, so the two builders must agree on what a
             // locked app's payload does with them.
             n.applock = true;
             n.actions = actions;
             n.icon = "aWNv";
         })},
        {"empty texts", with([](Notification& n) { n.title.clear(); n.text.clear(); n.appName.clear(); })},
        {"bytes that are not UTF-8", with([](Notification& n) { n.title = "\xff\xc3"; n.sbnKey = "k\x80"; })},
    };
    for (const auto& [name, n] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(velmora::phone::AddPayloadText(n), Compact(velmora::phone::AddPayload(n)));
    }
}

TEST(Envelope, IsTheCompactEnvelopeObject) {
    const std::vector<std::vector<std::string>> cases = {
        {R"({"bzType":"add","contentText":"a \"b\" \\ c"})", "node-1", "Phone-1"},
        {"", "", ""},
        {"\n\t\x01", "n\"1", "Ph\xc3\xb6ne \xff"},
    };
    for (const auto& c : cases) {
        // The library keeps members sorted by name, so the order written here is not the order
        // compared: dataContent comes first and packageName last. The content is a string inside
        // the object, so its quotes are escaped once more: \" in the first case becomes \\\" in
        // the envelope.
        const json object = {{"packageName", "com.android.systemui"},
                             {"nodeId", c[1]},
                             {"deviceName", c[2]},
                             {"msgType", "NORMAL_MSG"},
                             {"dataContent", c[0]}};
        EXPECT_EQ(Envelope(c[0], c[1], c[2]), Compact(object));
    }
}

}  // namespace written
