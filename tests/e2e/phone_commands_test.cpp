// The phone simulator's command language and the socket's frame codec, in process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farlink_socket.h"
#include "phone_commands.h"

namespace {

using nlohmann::json;
using velmora::phone::Command;
using velmora::phone::ParseCommand;

// The payload inside the envelope a command produced, with the envelope checked.
json Payload(const std::string& line) {
    // EXPECT, not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns json. A failed check therefore goes on, and a text that is not JSON
    // makes json::parse throw, which gtest also reports as a failure.
    const velmora::phone::Parsed p = ParseCommand(line, "node-3", "Phone-3");
    EXPECT_EQ(p.command, Command::Send) << p.error;
    const json envelope = json::parse(p.text);
    EXPECT_EQ(envelope["packageName"], "com.android.systemui");
    EXPECT_EQ(envelope["nodeId"], "node-3");
    EXPECT_EQ(envelope["deviceName"], "Phone-3");
    EXPECT_EQ(envelope["msgType"], "NORMAL_MSG");
    // dataContent is a string that itself holds JSON, not a nested object, so it needs a second
    // parse.
    return json::parse(envelope["dataContent"].get<std::string>());
}

TEST(PhoneCommandsTest, AddTakesTheRestOfTheLineAsTextAndExpandsShortKeys) {
    // The text is the remaining words joined by single blanks: the two blanks after "at" come out
    // as one. The quotes make "Lunch today?" a single title word.
    const json add = Payload("add k1 \"Lunch today?\" Noon at  the usual place");
    EXPECT_EQ(add["bzType"], "add");
    EXPECT_EQ(add["sbnKey"], "0|com.example.app|k1|null|10086");
    EXPECT_EQ(add["contentTitle"], "Lunch today?");
    EXPECT_EQ(add["contentText"], "Noon at the usual place");
    EXPECT_EQ(add["style"], 0);
    // Absence is asked with contains, since operator[] on a const json needs the key to exist.
    EXPECT_FALSE(add.contains("actions"));
    // A key that already has the bar-separated form goes through unchanged, while the bare k1
    // above is put into the default app's pattern.
    EXPECT_EQ(Payload("add 0|com.chat|17|null|1 T x")["sbnKey"], "0|com.chat|17|null|1");
}

TEST(PhoneCommandsTest, SmsActionsNumberedAndOnlyTheFirstTakesAReply) {
    // The last word is the action list, split at commas; what stands between the title and it is
    // the text. The quotes keep the blank of "Mark read" inside that one word.
    const json sms = Payload("sms s1 Anna See you at 8? \"Reply,Mark read,Call\"");
    EXPECT_EQ(sms["contentText"], "See you at 8?");
    // ASSERT, because the loop indexes a const array, which must hold these elements.
    ASSERT_EQ(sms["actions"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Intents count from 1 in list order: Reply 1, Mark read 2, Call 3.
        EXPECT_EQ(sms["actions"][i]["intent"], static_cast<int>(i) + 1);
        EXPECT_EQ(sms["actions"][i]["isIntentActivity"], false);
        EXPECT_EQ(sms["actions"][i].contains("remoteInputs"), i == 0);
    }
    EXPECT_EQ(sms["actions"][0]["title"], "Reply");
    EXPECT_EQ(sms["actions"][1]["title"], "Mark read");
    EXPECT_EQ(sms["sbnKey"], "0|com.example.messages|s1|null|10086");
}

TEST(PhoneCommandsTest, PictureCarriesAValidPng) {
    const json picture = Payload("picture p1 Photo A sunset");
    // The command's picture must equal a fresh 48 by 32 one byte for byte, so MakePng has to give
    // the same bytes for the same size.
    const std::string png = velmora::phone::MakePng(48, 32);
    EXPECT_EQ(picture["largeIcon"], velmora::phone::Base64(png));
    // 33 bytes are the 8 of the signature and a whole IHDR chunk: 4 length, 4 type, 13 data, 4
    // checksum. Passing this also keeps the substr calls below in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // A chunk's type follows its 4-byte length, so the first type starts at 8 + 4 = 12.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // IEND has no data, so the file ends with its type and a 4-byte checksum, and the type starts
    // 8 bytes before the end.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(PhoneCommandsTest, OtherPayloads) {
    struct Case {
        const char* line;
        const char* payload;
    };
    const Case cases[] = {
        {"remove k1 k2", R"({"bzType":"remove","sbnKeys":["0|com.example.app|k1|null|10086","0|com.example.app|k2|null|10086"]})"},
        {"removepkg com.chat", R"({"bzType":"removePkg","isClone":false,"pkgName":"com.chat"})"},
        {"removepkg com.chat clone", R"({"bzType":"removePkg","isClone":true,"pkgName":"com.chat"})"},
        {"code 483920", R"({"bzType":"verifyCode","verifyCode":"483920"})"},
        {"switchoff", R"({"bzType":"switchOff"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Comparing parsed values ignores member order but catches an extra or missing member and
        // a wrong type, such as a code sent as a number.
        EXPECT_EQ(Payload(c.line), json::parse(c.payload));
    }
}

TEST(PhoneCommandsTest, RawSendsTheTextAsItIsAndTheCodeIsNotEchoed) {
    const velmora::phone::Parsed raw = ParseCommand("raw  {\"a\": 1}", "n", "d");
    EXPECT_EQ(raw.command, Command::Send);
    // The blanks between the command and the JSON are dropped; the blank inside it stays, as the
    // text is not written anew.
    EXPECT_EQ(raw.text, "{\"a\": 1}");
    EXPECT_EQ(ParseCommand("code 483920", "n", "d").summary.find("483920"), std::string::npos);
}

TEST(PhoneCommandsTest, ControlLines) {
    struct Case {
        const char* line;
        Command command;
    };
    const Case cases[] = {
        {"", Command::None},          {"   ", Command::None}, {"# note", Command::None},
        {"help", Command::Help},      {"quit", Command::Quit}, {"wait remove", Command::Wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParseCommand(c.line, "n", "d").command, c.command);
    }
    const velmora::phone::Parsed wait = ParseCommand("wait click 2.5", "n", "d");
    EXPECT_EQ(wait.text, "click");
    // Seconds may have a fraction and are kept in milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(wait.waitMs, 2500u);
}

TEST(PhoneCommandsTest, InvalidLinesSayWhy) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Each line breaks one rule. "sms k1 T text" fails because its last word is taken as the
    // actions, which leaves no text; "Reply,,Call" splits into three titles with the middle one
    // empty.
    const Case cases[] = {
        {"add k1 Title", "usage: add"},
        {"sms k1 T text", "usage: sms"},
        {"sms k1 T text Reply,,Call", "an action title is empty"},
        {"remove", "usage: remove"},
        {"removepkg com.chat twice", "usage: removepkg"},
        {"code", "usage: code"},
        {"switchoff now", "usage: switchoff"},
        {"raw {broken", "raw needs a JSON text"},
        {"raw", "raw needs a JSON text"},
        {"wait", "usage: wait"},
        {"wait x -1", "seconds of wait"},
        {"add k1 \"open title", "double quote is not closed"},
        {"dance", "unknown command \"dance\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const velmora::phone::Parsed p = ParseCommand(c.line, "n", "d");
        EXPECT_EQ(p.command, Command::Invalid);
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
}

TEST(FrameReaderTest, FramesSplitAnywhereComeOutWhole) {
    const std::string stream = farlink::EncodeFrame("{\"a\":1}") + farlink::EncodeFrame("[2]");
    // The stream is 4 + 7 + 4 + 3 = 18 bytes, so the cut falls inside both headers and both
    // bodies. At 0 and at 18 one of the two feeds is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        farlink::FrameReader reader;
        std::vector<std::string> frames;
        // Next is drained between the feeds, so a reader that gives up or drops bytes on a partial
        // frame would fail here.
        reader.Feed(stream.data(), cut);
        while (auto f = reader.Next()) frames.push_back(*f);
        reader.Feed(stream.data() + cut, stream.size() - cut);
        while (auto f = reader.Next()) frames.push_back(*f);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
        EXPECT_EQ(reader.Pending(), 0u);
        EXPECT_FALSE(reader.Failed());
    }
}

TEST(FrameReaderTest, LengthBoundAndEmptyFrames) {
    struct Case {
        std::uint32_t length;
        bool fails;
    };
    const Case cases[] = {{0, true}, {1, false}, {farlink::kMaxFrameBytes, false}, {farlink::kMaxFrameBytes + 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        farlink::FrameReader reader;
        const std::string header = {static_cast<char>(c.length >> 24), static_cast<char>(c.length >> 16),
                                    static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
        reader.Feed(header.data(), header.size());
        EXPECT_FALSE(reader.Next().has_value());
        EXPECT_EQ(reader.Failed(), c.fails) << reader.Error();
        if (!c.fails) {
            const std::string body(c.length, 'x');
            reader.Feed(body.data(), body.size());
            const auto frame = reader.Next();
            // ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->size(), c.length);
        }
    }
}

}  // namespace
