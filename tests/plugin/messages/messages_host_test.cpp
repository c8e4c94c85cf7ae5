// Phone messages as the host sees them: the plug-in loaded through LoadLibraryW, messages
// delivered through the stand-in SDK, and only host-visible results checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_cwd.h"
#include "velmora_harness.h"

namespace {

using velmora::host::Session;
using velmora::testing::AddPayload;
using velmora::testing::kLogError;
using velmora::testing::kLogWarn;
using velmora::testing::PluginHost;
using velmora::testing::SbnKey;
using json = nlohmann::json;

// The path is relative, so the tests that call this first move into their own directory. Binary
// mode keeps the bytes as written, without line-end translation, since callers compare the whole
// content. A file that can't be opened gives an empty string, so an absent file and an empty one
// look the same to callers.
std::string DebugFile() {
    std::ifstream file("jsonData.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The dump is compact and starts with "{" directly followed by the first member, which lets a
// caller insert another member at position 1.
std::string EnvelopeText(const json& envelope) { return envelope.dump(); }

// The payload goes in as a string, not as an object, so its quotes are escaped once more in the
// envelope. Callers can therefore pass text that is not valid JSON and still get a valid envelope
// around it.
json BaseEnvelope(const std::string& dataContent) {
    return json{{"packageName", "com.android.systemui"},
                {"nodeId", "node-1"},
                {"deviceName", "Phone-1"},
                {"msgType", "NORMAL_MSG"},
                {"dataContent", dataContent}};
}

// One code can need several forbidden texts, because the same value is spelled differently once
// decoded, in the payload and in the envelope around it.
struct CodeCase {
    const char* name;
    std::string message;                 // the exact bytes the SDK delivers
    std::vector<std::string> forbidden;  // texts that must appear in no line and not in the file
    const char* clipboard;               // what lands on the clipboard; nullptr: nothing
};

TEST(VerifyCodeHost, CodeReachesTheClipboardAndNoLogLineOrDebugFile) {
    const std::string payload = R"({"bzType":"verifyCode","verifyCode":"739164"})";
    const std::string addPayload = AddPayload(SbnKey("com.app", 1), "T", "B").dump();
    std::string envelopeWithCode = EnvelopeText(BaseEnvelope(addPayload));
    envelopeWithCode.insert(1, R"("verifyCode":"739164",)");
    json nestedAdd = AddPayload(SbnKey("com.app", 2), "T", "B");
    nestedAdd["extra"] = {{"list", json::array({{{"verifyCode", "739164"}}})}};
    json codeAsJsonText = AddPayload(SbnKey("com.app", 3), "T", "B");
    codeAsJsonText["headerAppname"] = payload;
    // A one-time code in the texts of a notification, as a phone that sends no code message
    // delivers it, and with its words written as escapes.
    const json codeInText = AddPayload(SbnKey("com.app", 4), "Example Bank", "Your code is 739164. Do not share it.");
    const json codeInTitle = AddPayload(SbnKey("com.app", 5), "验证码：739164", "5分钟内有效");

    const CodeCase cases[] = {
        {"plain", Session::Envelope(payload), {"739164"}, "739164"},
        {"escaped member name",
         Session::Envelope(R"({"bzType":"verifyCode","\u0076erifyCode":"739164"})"),
         {"739164"},
         "739164"},
        {"escaped slash in the value",
         Session::Envelope(R"({"bzType":"verifyCode","verifyCode":"73\/9164"})"),
         {"73/9164", "73\\/9164", "73\\\\/9164"},
         "73/9164"},
        {"value written as escapes",
         Session::Envelope(R"({"bzType":"verifyCode","verifyCode":"\u0037\u0033\u0039\u0031\u0036\u0034"})"),
         {"739164", "\\u0037\\u0033"},
         "739164"},
        {"envelope member beside an add", envelopeWithCode, {"739164"}, nullptr},
        {"nested in an add payload", Session::Envelope(nestedAdd.dump()), {"739164"}, nullptr},
        {"inside a member that is JSON text", Session::Envelope(codeAsJsonText.dump()), {"739164"}, nullptr},
        {"message cut short",
         Session::Envelope(payload).substr(0, Session::Envelope(payload).size() - 1),
         {"739164"},
         nullptr},
        {"payload cut short", EnvelopeText(BaseEnvelope(payload.substr(0, payload.size() - 1))), {"739164"}, nullptr},
        {"one-time code in a text", Session::Envelope(codeInText.dump()), {"739164"}, nullptr},
        {"one-time code in a title, escaped", Session::Envelope(codeInTitle.dump(-1, ' ', true)), {"739164"}, nullptr},
        {"another package",
         EnvelopeText(json{{"packageName", "com.other"}, {"dataContent", payload}}),
         {"739164"},
         nullptr},
    };
    velmora_test::ScopedTempCwd cwd;
    ASSERT_TRUE(cwd.Ok());
    PluginHost host;
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLog();
        const auto before = host.Clipboard();
        host.DeliverRaw(c.message);
        host.Settle();
        ASSERT_FALSE(host.Log().empty());
        for (const std::string& secret : c.forbidden) {
            for (const auto& line : host.Log()) {
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
            }
            EXPECT_EQ(DebugFile().find(secret), std::string::npos) << DebugFile();
        }
        const auto clipboard = host.Clipboard();
        if (c.clipboard != nullptr) {
            ASSERT_TRUE(clipboard.has_value());
            EXPECT_EQ(clipboard->text, c.clipboard);
            EXPECT_TRUE(host.HasLog("[Velmora] get new verify code:(Velmora::VelmoraParser::ParseNewData)", kLogWarn));
        } else if (before.has_value()) {
            ASSERT_TRUE(clipboard.has_value());
            EXPECT_EQ(clipboard->text, before->text);
        } else {
            EXPECT_FALSE(clipboard.has_value());
        }
    }
}

// Masking works on the text itself: a phone text that merely holds the word is logged and
// written as it is; the value after every member named so is hidden wherever it stands.
constexpr const char* kSecret = "615283";

// The text with each copy of the code replaced as masking replaces a string value.
std::string Hidden(std::string text) {
    // The search resumes at the same position after a replacement. That ends, because the place
    // now holds asterisks and can't match again. The 6 is the length of kSecret and must change
    // with it; six asterisks for six digits keep the text's length.
    for (std::size_t at = text.find(kSecret); at != std::string::npos; at = text.find(kSecret, at)) {
        text.replace(at, 6, "******");
    }
    return text;
}

// Many of the expected lines end in "(", where the logger appends the function name. That pins the
// end of the value, so extra text after it would fail the match.
struct TextCase {
    const char* name;
    std::string message;             // the exact bytes the SDK delivers
    std::vector<std::string> lines;  // each must be (part of) some log line, as written here
};

// Each case is checked from two sides: its expected lines must appear with the harmless words
// intact, and the code must appear nowhere. Hiding too much fails the first check, hiding too
// little the second.
TEST(MaskingHost, PhoneTextsKeepTheirWordsAndLoseTheirCodes) {
    const std::string helperKey = SbnKey("com.example.verifyCodeHelper", 1);
    // The code in the first of two "dataContent" members, and in the first of two "x".
    const std::string innerAdd = AddPayload(SbnKey("com.dup", 1), "T", "B").dump();
    std::string duplicated = Session::Envelope(innerAdd);
    // A parsed object keeps one value per name, so one of the two members is lost in parsing while
    // its text is still in the message. Masking a parsed and re-dumped object would not give the
    // expected line, which shows the first member in its original place.
    duplicated.insert(1, R"("dataContent":"{\"verifyCode\":\"615283\"}",)");
    std::string duplicatedX = AddPayload(SbnKey("com.dupx", 1), "T", "B").dump();
    duplicatedX.insert(1, R"("x":{"verifyCode":"615283"},"x":1,)");
    // A key that is itself JSON holding a code: every line naming the key hides it.
    const std::string jsonKey = R"({"verifyCode":"615283"})";
    const std::string maskedKey = R"({"verifyCode":"******"})";
    const std::string escapedName =
        R"({"bzType":"add","sbnKey":"k1","contentTitle":"T","contentText":"B","verif\u0079Code":"615283"})";
    // A payload member holding an envelope whose dataContent holds the code: three layers.
    json deep = AddPayload(SbnKey("com.deep", 1), "T", "B");
    // Each time the text is carried as a string, its quotes gain backslashes: one, then three,
    // then seven by the time deep is dumped. Masking has to recognise the member at that depth.
    deep["forwarded"] = Session::Envelope(json{{"dataContent", json{{"verifyCode", kSecret}}.dump()}}.dump());
    // The closing brace is missing from the payload while the envelope stays valid, so masking
    // can't depend on the payload being parseable.
    const std::string cut = R"({"bzType":"add","sbnKey":"k2","verifyCode":"615283")";

    // In the first case the word stands in values and not as a member name, so those lines must
    // come out unmasked. The key that is itself JSON is followed through the parser, the database,
    // the message center and the removal sent to the phone.
    const TextCase cases[] = {
        {"the word in package, title and device name",
         Session::Envelope(AddPayload(helperKey, "Your verifyCode arrives", "B").dump(), "node-1",
                           "My verifyCode phone"),
         {"[Velmora] New data from nodeId:node-1, deviceName:My verifyCode phone(",
          "[Velmora] start to add notification, sbnKey=" + helperKey + "(",
          "[Velmora] package name: com.example.verifyCodeHelper(", "[Velmora] contentTitle_:Your verifyCode arrives(",
          "[VelmoraDatabase] AddNotification(), sbnKey = " + helperKey + "(",
          "[Velmora] send notification to messageCenterUI, sbnKey:" + helperKey + "("}},
        {"duplicated dataContent", duplicated, {R"(newMessage: {"dataContent":"{\"verifyCode\":\"******\"}",)"}},
        {"duplicated member of the payload",
         Session::Envelope(duplicatedX),
         {"[Velmora] dataContentStr:" + Hidden(duplicatedX) + "("}},
        {"a key that is itself JSON",
         Session::Envelope(AddPayload(jsonKey, "T", "B").dump()),
         {"[Velmora] start to add notification, sbnKey=" + maskedKey + "(",
          "[VelmoraDatabase] AddNotification(), sbnKey = " + maskedKey + "(",
          "[Velmora] send notification to messageCenterUI, sbnKey:" + maskedKey + "(",
          R"([Velmora] SendMessageToPhone dataContent={"bzType":"remove","sbnKeys":["{\"verifyCode\":\"******\"}"]})"}},
        {"a node id and device name that are JSON",
         Session::Envelope(AddPayload(SbnKey("com.node", 1), "T", "B").dump(), jsonKey, jsonKey),
         {"[Velmora] New data from nodeId:" + maskedKey + ", deviceName:" + maskedKey + "(",
          R"("nodeId":"{\"verifyCode\":\"******\"}")"}},
        {"escaped member names",
         Session::Envelope(escapedName),
         {"[Velmora] dataContentStr:" + Hidden(escapedName) + "("}},
        {"nested escaped dataContent",
         Session::Envelope(deep.dump()),
         {"[Velmora] dataContentStr:" + Hidden(deep.dump()) + "("}},
        {"not valid JSON", Session::Envelope(cut), {Hidden(Session::Envelope(cut))}},
    };
    velmora_test::ScopedTempCwd cwd;
    ASSERT_TRUE(cwd.Ok());
    PluginHost host;
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLog();
        // Once to time out into the message center, once more to be closed by the user, which
        // sends the removal naming the key.
        host.DeliverRaw(c.message);
        host.Advance(5000);
        host.DeliverRaw(c.message);
        // Counted before the click, so the wait below is met by this case's removal and not by one
        // sent earlier.
        const std::size_t sent = host.Sent().size();
        // A case that leaves nothing to hover over goes on without a removal. The JSON key case
        // can't slip through that way, because one of its expected lines is written when the
        // removal is sent.
        if (host.Hover() && host.Click("Velmora_close_btn")) {
            EXPECT_TRUE(host.WaitSent(sent + 1));
            // Waiting for the result line keeps it from arriving after the next case has cleared
            // the log.
            EXPECT_TRUE(host.WaitLog("[Velmora] Sending message result: "));
        }
        host.Settle();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(host.HasLog(line)) << line;
        }
        for (const auto& line : host.Log()) {
            EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
        }
        // The message was delivered twice and the file equals one masked copy, so each delivery
        // replaces the content instead of appending to it.
        EXPECT_EQ(DebugFile(), Hidden(c.message));
    }
}

TEST(VerifyCodeHost, CodeMakesNoPopupAndNoTip) {
    PluginHost host;
    host.Deliver(json{{"bzType", "verifyCode"}, {"verifyCode", "123456"}});
    // Settling comes before the emptiness checks, so that a popup still on its way would be
    // caught.
    host.Settle();
    EXPECT_TRUE(host.Popups().empty());
    EXPECT_TRUE(host.Tips().empty());
    const auto clipboard = host.Clipboard();
    ASSERT_TRUE(clipboard.has_value());
    EXPECT_EQ(clipboard->text, "123456");
    EXPECT_TRUE(host.HasLog("[Velmora] handle new coming verify code.", kLogWarn));
    // The store was not touched: a removal of any key finds nothing and a clean-up has nothing.
    host.ClearLog();
    host.Deliver(json{{"bzType", "switchOff"}});
    EXPECT_TRUE(host.HasLog("[Velmora] start to remove some notifications, number = 0"));
}

TEST(MessagesHost, DebugFileHoldsTheLastMessage) {
    velmora_test::ScopedTempCwd cwd;
    ASSERT_TRUE(cwd.Ok());
    PluginHost host;
    const std::string add = Session::Envelope(AddPayload(SbnKey("com.app", 1), "标题", "B").dump());
    host.DeliverRaw(add);
    EXPECT_EQ(DebugFile(), add);
    // These seven bytes are shorter than the message before, so equality also shows that no tail
    // of the old content is left. Text that is not JSON must be written too.
    host.DeliverRaw("garbage");
    EXPECT_EQ(DebugFile(), "garbage");
    // One error in total: the valid message before "garbage" must not have added another.
    EXPECT_EQ(host.FindLog("[Velmora] parse json failed.", kLogError).size(), 1u);
}

// A file put at the debug file's path by someone else (a rotation, an editor's save) gets
// the next message, even when it has the very size of the last one.
TEST(MessagesHost, DebugFileFollowsAFileReplacedAtItsPath) {
    velmora_test::ScopedTempCwd cwd;
    ASSERT_TRUE(cwd.Ok());
    PluginHost host;
    const std::string first = Session::Envelope(AddPayload(SbnKey("com.app", 1), "T", "A").dump());
    const std::string second = Session::Envelope(AddPayload(SbnKey("com.app", 2), "T", "B").dump());
    // Equal sizes are what the cases rest on: a plug-in that compared sizes to notice a replaced
    // file would see no difference.
    ASSERT_EQ(first.size(), second.size());
    const std::string sameSize(first.size(), 'x');
    // The stream closes when the lambda returns, so the content is on disk before the next message
    // is delivered.
    auto write = [](const char* path, const std::string& content) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
    };
    struct Replacement {
        const char* name;
        // Returns void because ASSERT_EQ needs a void function. A failed assertion leaves the
        // lambda alone, and the loop goes on to its checks.
        std::function<void()> replace;
    };
    const Replacement cases[] = {
        {"renamed over the path",
         [&] {
             write("jsonData.log.new", sameSize);
             ASSERT_EQ(std::rename("jsonData.log.new", "jsonData.log"), 0);
         }},
        {"deleted and written anew",
         [&] {
             // The removal has to succeed while the plug-in is loaded, so it must not keep the
             // file in a way that blocks deletion.
             ASSERT_EQ(std::remove("jsonData.log"), 0);
             write("jsonData.log", sameSize);
         }},
        {"moved away", [&] { ASSERT_EQ(std::rename("jsonData.log", "jsonData.log.1"), 0); }},
    };
    for (const Replacement& c : cases) {
        SCOPED_TRACE(c.name);
        host.DeliverRaw(first);
        // Puts the file into a known state whatever the previous case left behind, and proves that
        // there is something to replace.
        ASSERT_EQ(DebugFile(), first);
        c.replace();
        host.DeliverRaw(second);
        EXPECT_EQ(DebugFile(), second);
    }
    // Just the last case creates this file. Still holding the first message, it shows that the
    // second went to a new file at the path and did not follow the moved one.
    std::ifstream moved("jsonData.log.1", std::ios::binary);
    std::ostringstream away;
    away << moved.rdbuf();
    EXPECT_EQ(away.str(), first) << "the file moved away keeps what it held";
    std::remove("jsonData.log.1");
}

TEST(MessagesHost, RemoveWithoutKeysLeavesThePopup) {
    PluginHost host;
    host.Deliver(AddPayload(SbnKey("com.app", 1), "T", "B"));
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    host.ClearLog();
    // Without sbnKeys the parser reports an error and returns an empty list, and the removal goes
    // on with zero keys. That is why both log lines are expected. A missing list must mean "remove
    // nothing", not "remove everything".
    host.Deliver(json{{"bzType", "remove"}});
    host.Settle();
    EXPECT_TRUE(host.HasLog("[Velmora] dataContent does not contain sbnKeys.", kLogError));
    EXPECT_TRUE(host.HasLog("[Velmora] start to remove notification, sbnKeys number: 0", kLogWarn));
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
}

TEST(MessagesHost, DroppedEnvelopesShowNothing) {
    PluginHost host;
    const std::string payload = AddPayload(SbnKey("com.app", 1), "T", "B").dump();
    // In order: no packageName, no dataContent, and dataContent given as an object where a string
    // is needed. The payload itself is a valid add, so a popup would show that the envelope check
    // had let it through.
    const std::string cases[] = {
        EnvelopeText(json{{"nodeId", "n"}, {"dataContent", payload}}),
        EnvelopeText(json{{"packageName", "com.android.systemui"}, {"nodeId", "n"}}),
        EnvelopeText(json{{"packageName", "com.android.systemui"}, {"dataContent", json::parse(payload)}}),
    };
    for (const std::string& message : cases) {
        // The cases have no names, so the start of the message identifies the one that failed.
        SCOPED_TRACE(message.substr(0, 60));
        host.DeliverRaw(message);
        host.Settle();
        EXPECT_TRUE(host.Popups().empty());
        EXPECT_TRUE(host.Tips().empty());
    }
}

}  // namespace
