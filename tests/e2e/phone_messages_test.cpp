// The phone simulator's payloads and the socket's frame codec, in process.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farlink_socket.h"
#include "host_runner.h"
#include "phone_messages.h"

namespace {

using nlohmann::json;
using velmora::phone::BuildPayload;

// The length is given because the text holds zero bytes, at which a plain literal would end. The
// three 0xff bytes bring slashes into the Base64 text, the characters PhoneBase64 escapes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xff\xff", 19);

class PhoneMessagesTest : public ::testing::Test {
protected:
    // Writes a file into the test's run directory and returns its path for use as an argument.
    // Using the same name again replaces the content.
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.path() + "/" + name;
        // Binary mode keeps the image bytes as they are. The temporary stream closes at the end of
        // this statement, so the file is complete before the path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Builds a payload that must succeed and parses it, so tests compare members and not their
    // order or spacing. On failure the error is reported and null comes back, since there may be
    // nothing to parse.
    json Payload(const std::vector<std::string>& args) {
        const velmora::phone::Built b = BuildPayload(args);
        EXPECT_TRUE(b.ok) << b.error;
        return b.ok ? json::parse(b.payload) : json();
    }
    velmora_e2e::RunDir dir_;
};

TEST_F(PhoneMessagesTest, NotifyOptionsBecomeTheAddPayload) {
    // The options after an --action belong to that action: --reply goes to "Reply", --intent and
    // --activity to "Open".
    const json p = Payload({"notify",
                            "--key",
                            "s1",
                            "--app",
                            "com.example.sms",
                            "--app-name",
                            "Messages",
                            "--title",
                            "Anna",
                            "--text",
                            "See you at 8?",
                            "--when",
                            "1766400000000",
                            "--icon",
                            File("i.png", kPng),
                            "--action",
                            "Reply",
                            "--reply",
                            "--action",
                            "Open",
                            "--intent",
                            "202",
                            "--activity"});
    EXPECT_EQ(p["bzType"], "add");
    // The short key s1 and the package are set into the full key; the remaining parts are fixed.
    EXPECT_EQ(p["sbnKey"], "0|com.example.sms|s1|null|10086");
    EXPECT_EQ(p["applock"], false);
    EXPECT_EQ(p["channelId"], "default");
    EXPECT_EQ(p["headerAppname"], "Messages");
    // No --style was given, so this is the default, as is the channel above.
    EXPECT_EQ(p["style"], 0);
    EXPECT_EQ(p["when"], 1766400000000LL);
    EXPECT_EQ(p["contentTitle"], "Anna");
    EXPECT_EQ(p["contentText"], "See you at 8?");
    EXPECT_EQ(p["smallIcon"], velmora::phone::PhoneBase64(kPng));
    // Members for options that were not given are left out, not sent as null or false.
    EXPECT_FALSE(p.contains("largeIcon"));
    EXPECT_FALSE(p.contains("isClonedProfice"));
    ASSERT_EQ(p["actions"].size(), 2u);
    EXPECT_EQ(p["actions"][0]["title"], "Reply");
    // An action without --intent gets 1, and it is not an activity unless told so.
    EXPECT_EQ(p["actions"][0]["intent"], 1);
    EXPECT_EQ(p["actions"][0]["isIntentActivity"], false);
    EXPECT_TRUE(p["actions"][0].contains("remoteInputs"));
    EXPECT_EQ(p["actions"][1]["intent"], 202);
    EXPECT_EQ(p["actions"][1]["isIntentActivity"], true);
    EXPECT_FALSE(p["actions"][1].contains("remoteInputs"));
}

TEST_F(PhoneMessagesTest, StyleChoosesTheMembersOfTitleAndText) {
    struct Case {
        const char* style;
        const char* titleKey;
        const char* textKey;
    };
    // Title and text move to other members depending on the style: style 2 changes the title's
    // name alone, and style 4 uses the same pair as style 0.
    const Case cases[] = {{"0", "contentTitle", "contentText"},
                          {"1", "bigContentTitle", "bigText"},
                          {"2", "bigContentTitle", "contentText"},
                          {"3", "bigContentTitle", "texts"},
                          {"4", "contentTitle", "contentText"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        const json p = Payload({"notify", "--style", c.style, "--title", "T", "--text", "X"});
        EXPECT_EQ(p[c.titleKey], "T");
        EXPECT_EQ(p[c.textKey], "X");
        // A title or text written under a second name as well would make ten members, which the
        // two checks above would not notice.
        EXPECT_EQ(p.size(), 9u) << p.dump();  // nothing else carries a text
    }
}

TEST_F(PhoneMessagesTest, LockedAppSendsNothingButItsKeyAndCloneIsMarked) {
    // Compares the whole object, so a title or text slipping through for a locked app fails the
    // test. It also shows the defaults: package com.example.app and key 1.
    const json locked = Payload({"notify", "--applock", "--title", "secret", "--text", "secret"});
    EXPECT_EQ(locked, (json{{"bzType", "add"}, {"sbnKey", "0|com.example.app|1|null|10086"}, {"applock", true}}));
    // The picture goes into largeIcon, apart from the small icon of --icon.
    const json clone = Payload({"notify", "--clone", "--picture", File("p.png", kPng), "--channel", "alarm"});
    EXPECT_EQ(clone["isClonedProfice"], true);
    EXPECT_EQ(clone["channelId"], "alarm");
    EXPECT_EQ(clone["largeIcon"], velmora::phone::PhoneBase64(kPng));
}

TEST_F(PhoneMessagesTest, OtherPayloads) {
    // k1 is a short key and gets the default package; the second already has the full form and
    // passes unchanged.
    EXPECT_EQ(Payload({"remove", "k1", "0|com.other|9|null|1"}),
              (json{{"bzType", "remove"}, {"sbnKeys", {"0|com.example.app|k1|null|10086", "0|com.other|9|null|1"}}}));
    // A short key takes --app, wherever it stands, as notify's does; a whole key stays.
    EXPECT_EQ(Payload({"remove", "k1", "--app", "com.example.chat", "0|com.other|9|null|1"}),
              (json{{"bzType", "remove"}, {"sbnKeys", {"0|com.example.chat|k1|null|10086", "0|com.other|9|null|1"}}}));
    // Both commands must build the same key from the same options, or a remove would not name the
    // notification that notify added.
    EXPECT_EQ(Payload({"notify", "--app", "com.example.chat", "--key", "k1"})["sbnKey"],
              Payload({"remove", "--app", "com.example.chat", "k1"})["sbnKeys"][0]);
    EXPECT_EQ(Payload({"remove-app", "com.example.chat", "--clone"}),
              (json{{"bzType", "removePkg"}, {"pkgName", "com.example.chat"}, {"isClone", true}}));
    // isClone is sent as false without the option, whereas notify leaves its clone mark out.
    EXPECT_EQ(Payload({"remove-app", "com.example.chat"})["isClone"], false);
    // The code stays a string, so its digits are kept exactly.
    EXPECT_EQ(Payload({"code", "123456"}), (json{{"bzType", "verifyCode"}, {"verifyCode", "123456"}}));
    EXPECT_EQ(Payload({"switch-off"}), (json{{"bzType", "switchOff"}}));
    const velmora::phone::Built code = BuildPayload({"code", "123456"});
    // The summary must not repeat the code, which the payload itself has to carry.
    EXPECT_EQ(code.summary.find("123456"), std::string::npos) << code.summary;
    // send: the file's text as it is, even when it is not JSON, without the final line break.
    const velmora::phone::Built sent = BuildPayload({"send", File("payload.txt", "{\"bzType\":\"add\"\n")});
    // Uses BuildPayload directly, because Payload would try to parse this unfinished JSON.
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.payload, "{\"bzType\":\"add\"");
}

TEST_F(PhoneMessagesTest, BadArgumentsSayWhy) {
    struct Case {
        std::vector<std::string> args;
        // Part of the expected message; the rest of its wording is left free.
        const char* says;
    };
    // The File calls run while the table is built, so the images named in it exist before the loop
    // starts.
    const Case cases[] = {
        {{}, "no command"},
        {{"fly"}, "unknown command \"fly\""},
        {{"notify", "--title"}, "--title needs a value"},
        {{"notify", "loose"}, "notify takes options"},
        {{"notify", "--colour", "red"}, "unknown notify option \"--colour\""},
        {{"notify", "--reply"}, "--reply belongs to an --action"},
        {{"notify", "--intent", "3"}, "--intent belongs to an --action"},
        {{"notify", "--action", "A", "--intent", "x"}, "--intent takes a whole number"},
        {{"notify", "--style", "1.5"}, "--style takes a whole number"},
        {{"notify", "--when", "-1"}, "--when takes"},
        {{"notify", "--app", "a|b"}, "--app takes a package name"},
        {{"notify", "--icon", "/nonexistent/icon.png"}, "cannot read /nonexistent/icon.png"},
        {{"notify", "--picture", File("text.png", "not an image")}, "is not a PNG or JPEG image"},
        {{"notify", "--icon", File("empty.png", "")}, "is empty"},
        {{"remove"}, "usage: remove KEY"},
        {{"remove", "--app", "com.example.chat"}, "usage: remove KEY... [--app PKG]"},
        {{"remove", "k1", "--app"}, "--app needs a value"},
        {{"remove", "k1", "--app", "a|b"}, "--app takes a package name"},
        {{"remove", "k1", "--clone"}, "unknown remove option \"--clone\"; see velmora-phone remove --help"},
        {{"remove-app"}, "usage: remove-app"},
        {{"remove-app", "p", "--other"}, "usage: remove-app"},
        {{"code"}, "usage: code"},
        {{"switch-off", "now"}, "usage: switch-off"},
        {{"send"}, "usage: send FILE"},
    };
    for (const Case& c : cases) {
        // Bad arguments come back as a result with ok false and a reason, so one loop can go
        // through the whole table.
        const velmora::phone::Built b = BuildPayload(c.args);
        SCOPED_TRACE(c.says);
        EXPECT_FALSE(b.ok);
        EXPECT_NE(b.error.find(c.says), std::string::npos) << b.error;
    }
}

TEST_F(PhoneMessagesTest, NotifySendsTheBundledIconUnlessToldOtherwise) {
    const std::string& bundled = velmora::phone::DefaultIcon();
    // rfind with position 0 tests the beginning of the string alone, a check for the PNG
    // signature.
    ASSERT_EQ(bundled.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "the bundled icon is a PNG";
    struct Case {
        std::vector<std::string> args;
        std::string icon;  // empty: no smallIcon member
    };
    // The order of choice: the icon passed in is used by default, a file given with --icon
    // replaces it, and --no-icon removes the member altogether.
    const Case cases[] = {
        {{"notify", "--title", "T"}, velmora::phone::PhoneBase64(bundled)},
        {{"notify", "--icon", File("own.png", kPng)}, velmora::phone::PhoneBase64(kPng)},
        {{"notify", "--no-icon"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // The second argument is the default icon. The other tests leave it out, which is why
        // their payloads have no smallIcon unless --icon is given.
        const velmora::phone::Built b = BuildPayload(c.args, bundled);
        ASSERT_TRUE(b.ok) << b.error;
        const json p = json::parse(b.payload);
        EXPECT_EQ(p.contains("smallIcon"), !c.icon.empty()) << p.dump();
        if (!c.icon.empty()) {
            EXPECT_EQ(p["smallIcon"], c.icon);
        }
    }
    // A locked app still sends nothing but its key.
    EXPECT_EQ(json::parse(BuildPayload({"notify", "--applock"}, bundled).payload).size(), 3u);
}

TEST_F(PhoneMessagesTest, ErrorsNameTheRealFaultAndHelpGivesTheCommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // In the first two cases the unknown option stands last, where a check for its value could
    // come first and hide the real fault.
    const Case errors[] = {
        {{"notify", "--bogus"}, "unknown notify option \"--bogus\""},
        {{"notify", "--title", "T", "--bogus"}, "unknown notify option \"--bogus\""},
        {{"notify", "--no-icon", "--icon", "x.png"}, "--no-icon and --icon exclude each other"},
        {{"code", "12a4"}, "code takes digits only"},
        {{"code", "-5"}, "code takes digits only"},
        {{"code", "48 29"}, "code takes digits only"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.says);
        const velmora::phone::Built b = BuildPayload(c.args);
        EXPECT_FALSE(b.ok);
        // Tells a mistake from a request for help, since ok is false for both.
        EXPECT_FALSE(b.help);
        EXPECT_NE(b.error.find(c.says), std::string::npos) << b.error;
        // An unknown option at the end must not be reported as one that lacks its value.
        EXPECT_EQ(b.error.find("needs a value"), std::string::npos) << b.error;
    }
    // Leading zeros survive, because the digits are checked but not turned into a number.
    EXPECT_EQ(Payload({"code", "0042"}), (json{{"bzType", "verifyCode"}, {"verifyCode", "0042"}}));

    // Help is also found after other arguments, as in the second case, where a title has already
    // been read.
    const Case helps[] = {
        {{"notify", "--help"}, "notify [options]"},
        {{"notify", "--title", "T", "-h"}, "--no-icon"},
        {{"remove", "--help"}, "remove KEY..."},
        {{"remove-app", "p", "--help"}, "remove-app PKG [--clone]"},
        {{"code", "--help"}, "digits only"},
        {{"switch-off", "--help"}, "usage: velmora-phone [DIR] [--node N] [--device NAME] switch-off"},
        {{"send", "--help"}, "send FILE"},
    };
    for (const Case& c : helps) {
        SCOPED_TRACE(c.says);
        const velmora::phone::Built b = BuildPayload(c.args);
        // No payload is built for help: ok is false, help is true and the usage text comes in
        // error.
        EXPECT_FALSE(b.ok);
        EXPECT_TRUE(b.help);
        EXPECT_NE(b.error.find(c.says), std::string::npos) << b.error;
    }
    // An unknown command has no usage text and gives an empty string.
    EXPECT_EQ(velmora::phone::CommandUsage("fly"), "");
    EXPECT_NE(velmora::phone::CommandUsage("listen").find("listen [--count N]"), std::string::npos);
}

TEST(PhoneBase64Test, LinesOf76AndEscapedSlashes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A line holds 76 characters, which is 57 bytes: 19 groups of three, four characters each.
    // Byte 58 starts a new line with "AA==". No line break follows the last line, so 114 bytes
    // give two full lines with one break between them. A slash is written with a backslash before
    // it.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"\xff\xff\xff", "\\/\\/\\/\\/"},
        {std::string(57, '\0'), std::string(76, 'A')},
        {std::string(58, '\0'), std::string(76, 'A') + "\nAA=="},
        {std::string(114, '\0'), std::string(76, 'A') + "\n" + std::string(76, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velmora::phone::PhoneBase64(c.bytes), c.text);
    }
}

TEST(PhoneListenTest, EachMessageIsOneCompactJsonLine) {
    // Line breaks between the JSON members go, so a listener can read one message per line.
    EXPECT_EQ(velmora::phone::ListenLine("{\n  \"a\": [1, 2]\n}"), "{\"a\":[1,2]}");
    // Text that is not JSON is wrapped as a string; its line break is escaped and the output stays
    // one line.
    EXPECT_EQ(velmora::phone::ListenLine("not json\n"), "{\"raw\":\"not json\\n\"}");
}

TEST(FrameReaderTest, FramesSplitAnywhereComeOutWhole) {
    // With a header of four bytes each, the frames take 11, 4 and 7 bytes: 22 in all. The empty
    // frame in the middle has to come out as a frame, not be taken for no data.
    const std::string stream =
        farlink::EncodeFrame("{\"a\":1}") + farlink::EncodeFrame("") + farlink::EncodeFrame("[2]");
    // Tries each cut from 0 to 22, so the split also falls inside a length header; after a cut at
    // 2 the reader has half a length and must wait.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        farlink::FrameReader reader;
        std::vector<std::string> frames;
        // The frames complete so far are taken out before the rest is fed, so the reader has to
        // keep its partial frame between the calls.
        reader.Feed(stream.data(), cut);
        while (auto f = reader.Next()) frames.push_back(*f);
        reader.Feed(stream.data() + cut, stream.size() - cut);
        while (auto f = reader.Next()) frames.push_back(*f);
        EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "", "[2]"}));
        // Nothing may be left over once the last frame is out.
        EXPECT_EQ(reader.Pending(), 0u);
        EXPECT_FALSE(reader.Failed());
    }
}

TEST(FrameReaderTest, LengthIsLittleEndianAndBoundedAt16MiB) {
    // 0x0102 is 258 bytes, written low byte first as 02 01 00 00. The length 4 is given because
    // the expected text holds zero bytes.
    EXPECT_EQ(farlink::EncodeFrame(std::string(0x0102, 'x')).substr(0, 4), std::string("\x02\x01\0\0", 4));
    EXPECT_EQ(farlink::kMaxFrameBytes, 16u * 1024u * 1024u);
    struct Case {
        std::uint32_t length;
        bool fails;
    };
    // The limit itself is allowed and one byte more is not. The largest 32-bit value checks that a
    // length is not taken as a negative number and let through.
    const Case cases[] = {
        {1, false}, {farlink::kMaxFrameBytes, false}, {farlink::kMaxFrameBytes + 1, true}, {0xFFFFFFFFu, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        farlink::FrameReader reader;
        // Built by hand, since the oversized lengths are wanted without a body of that size. 16
        // MiB is 0x01000000 and gives the bytes 00 00 00 01.
        const std::string header = {static_cast<char>(c.length), static_cast<char>(c.length >> 8),
                                    static_cast<char>(c.length >> 16), static_cast<char>(c.length >> 24)};
        reader.Feed(header.data(), header.size());
        // A header alone yields no frame in either case; Failed then tells a length that is too
        // large from a body still to come.
        EXPECT_FALSE(reader.Next().has_value());
        EXPECT_EQ(reader.Failed(), c.fails) << reader.Error();
        if (!c.fails) {
            // The length is known before the body has arrived.
            EXPECT_EQ(reader.Announced(), c.length);
            // Sends exactly the announced bytes, 16 MiB in the second case, to show that the
            // largest frame really comes through.
            const std::string body(c.length, 'x');
            reader.Feed(body.data(), body.size());
            const auto frame = reader.Next();
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->size(), c.length);
        }
    }
}

}  // namespace
