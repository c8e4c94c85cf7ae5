// The one reader of the envelope the plug-in sends, against the one builder beside it.
#include <gtest/gtest.h>

#include "velmora_wire/wire.h"

namespace {

using velmora::phone::Envelope;
using velmora::phone::Outbound;
using velmora::phone::ReadOutbound;

TEST(ReadOutbound, NodeAndBodyOfEveryShapeOfText) {
    struct Case {
        const char* name;
        std::string text;
        std::string node, body;
        bool json;  // whether the kept envelope is a parsed value (not null)
    };
    const std::string reply = R"({"bzType":"click","clickId":101,"input":"On my way"})";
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
        nlohmann::json kept = "untouched";
        const Outbound again = ReadOutbound(c.text, &kept);
        EXPECT_EQ(again.nodeId, c.node);
        EXPECT_EQ(again.body, c.body);
        EXPECT_EQ(!kept.is_null(), c.json) << kept.dump();
        if (c.json) {
            EXPECT_EQ(kept, nlohmann::json::parse(c.text));
        }
    }
}

}  // namespace
