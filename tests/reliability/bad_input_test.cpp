// Hostile input through the real road, as the SDK and the host's IPC hand it to the loaded
// plug-in. Each row expects its clear line (mostly an ERROR), and no row may crash, lose a
// notification already held, or write a verification code to the log. After the table a
// normal notification still shows as a pop-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "png_fixtures.h"
#include "reader_differential.h"
#include "test_png.h"
#include "velmora_harness.h"
#include "json_text.h"

namespace velmora {
namespace testing {
namespace {

using nlohmann::json;

// The "verifyCode is a number" row sends the same digits unquoted, so the log search also covers a
// code that was refused for its type.
constexpr const char* kCode = "864209";  // a verification code: never in a log line

// Notifications the phone posted before the hostile input arrives.
const std::vector<std::string> kHeldKeys = {SbnKey("com.held.one", 1), SbnKey("com.held.two", 2),
                                            SbnKey("com.held.three", 3)};

// Each bad row stays within this one app, so no key built here can match a held one. Id 99 is
// never added, which makes it the key for removals that must find nothing.
std::string BadKey(int id) { return SbnKey("com.bad.app", id); }

using velmora_testing::Quote;

// An envelope written by hand, so its bytes are exactly what the phone sent.
std::string RawEnvelope(const std::string& payloadText) {
    // Needed because nlohmann's dump() throws on invalid UTF-8: a payload with broken bytes could
    // not pass through a json object on its way into the envelope.
    return R"({"packageName":"com.android.systemui","nodeId":"node-1","deviceName":"Phone-1","msgType":"NORMAL_MSG","dataContent":)" +
           Quote(payloadText) + "}";
}

// Builds the text directly, so no json object of that depth has to exist in the test: Nested(2,
// "x") gives "[[x]]", and a depth of 100000 gives 200000 characters.
std::string Nested(int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string Decoded(const std::string& base64) {
    // Only for our own valid base64: the phone's icons are base64 of image files.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : base64) {
        const std::size_t digit = kAlphabet.find(c);
        // Stops at the '=' padding or any other character outside the alphabet; bits still waiting
        // for a full byte are dropped.
        if (digit == std::string::npos) {
            break;
        }
        // Old high bits are never cleared: unsigned shifting pushes them out, and the 0xFF mask
        // below hides the rest. For "TW" the digits are 19 and 22, so value is 1238 with 12 bits;
        // shifting right by 4 gives 77, 'M', and 4 bits wait for the next digit.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

json AddWith(int id, const std::string& member, json value) {
    json payload = AddPayload(BadKey(id), "Title", "Text");
    // operator[] overwrites a member the payload has and inserts one it lacks, so the rest remains
    // an ordinary "add" and only this member can cause the refusal.
    payload[member] = std::move(value);
    return payload;
}

struct Row {
    std::string name;
    std::string bytes;      // what the SDK hands over
    // The marker is -2 because 0 and -1 are themselves lengths under test.
    int length = -2;        // the length it passes; -2: the byte count
    bool nullData = false;  // a null pointer
    std::string expected;   // a line that must be logged
    int level = kLogError;
};

Row Raw(std::string name, std::string bytes, std::string expected, int level = kLogError) {
    Row row;
    row.name = std::move(name);
    row.bytes = std::move(bytes);
    row.expected = std::move(expected);
    row.level = level;
    return row;
}

// Only for payloads that dump() can write; rows with invalid UTF-8 go through Raw and RawEnvelope
// instead.
Row Payload(std::string name, const json& payload, std::string expected, int level = kLogError) {
    return Raw(std::move(name), PluginHost::Envelope(payload.dump()), std::move(expected), level);
}

std::vector<Row> PhoneRows() {
    std::vector<Row> rows;
    // A well-formed removal of a key nobody holds. When it is read in full, its one expected
    // result is the unknownKey warning, so a row that expects this line proves that parsing
    // reached the payload without changing the store.
    const std::string valid = PluginHost::Envelope(json{{"bzType", "remove"}, {"sbnKeys", {BadKey(99)}}}.dump());
    const std::string unknownKey = "[Velmora] The notificaiton does not exist, sbnKey = " + BadKey(99);

    // The SDK's framing: pointer, length and NUL bytes.
    rows.push_back(Raw("not JSON", "hello, phone", "[Velmora] parse json failed."));
    rows.push_back(Raw("empty object", "{}", "[Velmora] json does not contain key packageName"));
    rows.push_back(Raw("truncated", valid.substr(0, valid.size() / 2), "[Velmora] parse json failed."));
    // The NUL has to be built as a one-character string, since a "\0" literal would append
    // nothing. It falls inside the document, so the text before it is incomplete JSON.
    rows.push_back(Raw("NUL within the length", valid.substr(0, 20) + std::string(1, '\0') + valid.substr(20),
                       "[Velmora] parse json failed."));
    {
        Row shorter = Raw("length shorter than the text", valid, "[Velmora] parse json failed.");
        // The bytes past the length stay readable in the buffer, so code that ignored the length
        // would parse the whole message and log the unknown key instead of the expected failure.
        shorter.length = static_cast<int>(valid.size()) - 5;
        rows.push_back(shorter);
        // Here the NUL follows a complete document, so the removal is expected to be carried out
        // and what trails it ignored, unlike the NUL in the middle of the text above.
        Row longer =
            Raw("length longer than the text", valid + std::string(1, '\0') + "trailing bytes", unknownKey, kLogWarn);
        rows.push_back(longer);
        // The bytes are valid in this row and the next, which leaves the length as the only ground
        // for refusal.
        Row zero = Raw("length zero", valid, "[Velmora] Invalid new message from handoff.");
        zero.length = 0;
        rows.push_back(zero);
        Row negative = Raw("negative length", valid, "[Velmora] Invalid new message from handoff.");
        negative.length = -1;
        rows.push_back(negative);
        Row null = Raw("null pointer", "", "[Velmora] Invalid new message from handoff.");
        null.nullData = true;
        // A plausible positive length, so that the null pointer alone must be caught.
        null.length = 16;
        rows.push_back(null);
    }

    // Size and depth.
    rows.push_back(Raw("16 MiB that is not JSON", std::string(16u << 20, 'x'), "[Velmora] parse json failed."));
    // Size alone is no reason to refuse: the unused padding member must not keep the removal from
    // ending as the small one does.
    rows.push_back(
        Payload("16 MiB valid message",
                json{{"bzType", "remove"}, {"sbnKeys", {BadKey(99)}}, {"padding", std::string(16u << 20, 'p')}},
                unknownKey, kLogWarn));
    // Nested arrays are well-formed JSON, so the row expects a refusal for content and not a parse
    // error. A reader that recursed for each level would need 100000 stack frames here.
    rows.push_back(
        Raw("100000 nested arrays as the envelope", Nested(100000), "[Velmora] the data does not belong to Velmora."));
    rows.push_back(
        Raw("100000 nested arrays in the envelope's nodeId",
            R"({"packageName":"com.android.systemui","nodeId":)" + Nested(100000) + R"(,"dataContent":"{}"})",
            "[Velmora] key nodeIdis not a string"));
    rows.push_back(Raw("100000 nested arrays as dataContent", RawEnvelope(Nested(100000)),
                       "[Velmora] json does not contain key bzType"));
    // dump() starts with '{', so inserting at index 1 puts the deep member first in the object,
    // ahead of all the ordinary ones.
    rows.push_back(
        Raw("100000 nested arrays in actions",
            RawEnvelope(AddPayload(BadKey(1), "T", "B").dump().insert(1, R"("actions":)" + Nested(100000) + ",")),
            "[Velmora] json does not contain key title"));
    // The code is accepted in spite of its deep neighbour. The expected text ends at the colon
    // because the digits must not follow it, and this is the row that puts kCode on the clipboard,
    // which the test reads after the table.
    rows.push_back(Raw("100000 nested arrays beside a verification code",
                       RawEnvelope(R"({"bzType":"verifyCode","verifyCode":")" + std::string(kCode) + R"(","x":)" +
                                   Nested(100000) + "}"),
                       "[Velmora] get new verify code:", kLogWarn));

    // Invalid UTF-8 in every text of the envelope and of an "add".
    const std::vector<std::string> badUtf8 = {"\xff",     "\xc3\x28",    "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                              "\xc0\xaf", "\xfe\xfe\xff"};
    // Runs on across both loops: 4 envelope members and 10 payload members take the 7 broken
    // sequences in turn, so each is used exactly twice. "sbnKey", for example, starts at index 4.
    std::size_t next = 0;
    for (const char* member : {"packageName", "nodeId", "deviceName", "msgType"}) {
        json envelope = json::parse(valid);
        envelope[member] = "@";
        std::string text = envelope.dump();
        text.replace(text.find("\"@\""), 3, "\"x" + badUtf8[next++ % badUtf8.size()] + "\"");
        rows.push_back(Raw(std::string("invalid UTF-8 in envelope ") + member, text, "[Velmora] parse json failed."));
    }
    for (const char* member : {"sbnKey", "channelId", "smallIcon", "headerAppname", "contentTitle", "contentText",
                               "bigContentTitle", "bigText", "texts", "largeIcon"}) {
        std::string payload = AddWith(2, member, "@").dump();
        payload.replace(payload.find("\"@\""), 3, "\"x" + badUtf8[next++ % badUtf8.size()] + "\"");
        rows.push_back(
            Raw(std::string("invalid UTF-8 in ") + member, RawEnvelope(payload), "[Velmora] parse json failed."));
    }
    rows.push_back(Raw("invalid UTF-8 in an action title",
                       RawEnvelope("{\"bzType\":\"add\",\"actions\":[{\"title\":\"\xff\xfe\"}]}"),
                       "[Velmora] parse json failed."));

    // Wrong JSON types for every member of every payload.
    struct Mistyped {
        const char* member;
        json value;
        const char* typeText;
    };
    // "style" and "when" appear twice because a number of the wrong kind (2.5, -5) must be refused
    // just as another JSON type is.
    const Mistyped addMembers[] = {
        {"sbnKey", 5, "is not a string"},
        {"applock", "yes", "is not a boolean"},
        {"channelId", json::array(), "is not a string"},
        {"smallIcon", 1.5, "is not a string"},
        {"headerAppname", false, "is not a string"},
        {"style", "1", "is not a integer"},
        {"style", 2.5, "is not a integer"},
        {"when", -5, "is not a unsigned number"},
        {"when", "now", "is not a unsigned number"},
        {"isClonedProfice", 1, "is not a boolean"},
        {"contentTitle", json::object(), "is not a string"},
        {"contentText", nullptr, "is not a string"},
        {"largeIcon", 7, "is not a string"},
    };
    // A fresh id for each "add" keeps the rows from meeting each other's records. Ids 1 and 2 are
    // taken above, and the last row below uses 34, well short of the 99 that must stay unknown.
    int id = 10;
    for (const Mistyped& m : addMembers) {
        // The expected line joins the member name directly to the type text, with no space: "key
        // styleis not a integer".
        rows.push_back(Payload(std::string("add with mistyped ") + m.member, AddWith(id++, m.member, m.value),
                               std::string("[Velmora] key ") + m.member + m.typeText));
    }
    // These members are paired with the style under which their error line is expected, so the
    // style has to be set along with the wrong value.
    for (const auto& styled :
         {std::make_pair(1, "bigText"), std::make_pair(1, "bigContentTitle"), std::make_pair(3, "texts")}) {
        json payload = AddWith(id++, "style", styled.first);
        payload[styled.second] = 42;
        rows.push_back(Payload(std::string("add with mistyped ") + styled.second, payload,
                               std::string("[Velmora] key ") + styled.second + "is not a string"));
    }
    rows.push_back(
        Payload("actions is a string", AddWith(id++, "actions", "tap"), "[Velmora] actions is not type array."));
    rows.push_back(Payload("actions are not objects",
                           AddWith(id++, "actions", json::array({1, "two", nullptr, json::array()})),
                           "[Velmora] json does not contain key title"));
    // All three members are wrong, but the row asks only for the line about "intent".
    rows.push_back(
        Payload("action members mistyped",
                AddWith(id++, "actions", json::array({{{"title", 1}, {"intent", "3"}, {"isIntentActivity", "no"}}})),
                "[Velmora] key intentis not a integer"));
    rows.push_back(Payload("bzType is a number", json{{"bzType", 3}}, "[Velmora] key bzTypeis not a string"));
    // json{} is null and not an empty object, so the payload text is the four letters null.
    rows.push_back(Payload("dataContent is JSON null", json{}, "[Velmora] json does not contain key bzType"));
    {
        json envelope = json::parse(valid);
        envelope["dataContent"] = json{{"bzType", "remove"}};
        rows.push_back(Raw("dataContent holds an object", envelope.dump(), "[Velmora] key dataContentis not a string"));
        envelope["dataContent"] = nullptr;
        rows.push_back(Raw("dataContent is null", envelope.dump(), "[Velmora] key dataContentis not a string"));
        // Parsed afresh before each change, so that a row carries one wrong member and not those
        // of the rows before it.
        envelope = json::parse(valid);
        envelope["packageName"] = 1;
        rows.push_back(
            Raw("packageName is a number", envelope.dump(), "[Velmora] the data does not belong to Velmora."));
        envelope = json::parse(valid);
        envelope["nodeId"] = json::array({"node-1"});
        rows.push_back(Raw("nodeId is an array", envelope.dump(), "[Velmora] key nodeIdis not a string"));
        envelope = json::parse(valid);
        envelope["deviceName"] = 7;
        rows.push_back(Raw("deviceName is a number", envelope.dump(), "[Velmora] key deviceNameis not a string"));
        envelope = json::parse(valid);
        envelope["msgType"] = true;
        rows.push_back(Raw("msgType is a boolean", envelope.dump(), "[Velmora] key msgTypeis not a string"));
    }
    // The string is a key that is really held. Taking it for a one-element list would remove that
    // notification, and ExpectHeldKept would notice.
    rows.push_back(Payload("sbnKeys is a string", json{{"bzType", "remove"}, {"sbnKeys", kHeldKeys[0]}},
                           "[Velmora] sbnKeys is not type array."));
    // Index 3 is the last of the four elements, so the loop has to go on past the earlier bad
    // ones. That element wraps a held key, which must not be unwrapped and removed.
    rows.push_back(Payload(
        "sbnKeys with non-strings",
        json{{"bzType", "remove"}, {"sbnKeys", json::array({1, nullptr, json::object(), json::array({kHeldKeys[0]})})}},
        "[Velmora] sbnKeys element is not a string, index = 3"));
    rows.push_back(Payload("pkgName is a number", json{{"bzType", "removePkg"}, {"pkgName", 12}, {"isClone", false}},
                           "[Velmora] key pkgNameis not a string"));
    rows.push_back(Payload("isClone is a string",
                           json{{"bzType", "removePkg"}, {"pkgName", "com.bad.app"}, {"isClone", "true"}},
                           "[Velmora] key isCloneis not a boolean"));
    rows.push_back(Payload("verifyCode is a number", json{{"bzType", "verifyCode"}, {"verifyCode", 864209}},
                           "[Velmora] key verifyCodeis not a string"));

    // Images: the icon is decoded when the pop-up shows.
    const std::string pngBase64 = velmora_test::PngBase64(8, 8, 0x3366CC);
    // The truncated row needs the image bytes: halving the base64 text could end in a broken group
    // and test the base64 decoder instead of the image decoder.
    const std::string png = Decoded(pngBase64);
    rows.push_back(Payload("base64 that is not base64", AddWith(id++, "smallIcon", "%%% not base64 ***"),
                           "[Velmora] appIcon is empty"));
    rows.push_back(Payload("base64 of bytes that are no image",
                           AddWith(id++, "smallIcon", velmora_test::Base64("plain words, no picture")),
                           "[Velmora] Create Bitmap fail. sr = "));
    rows.push_back(Payload("base64 of a truncated PNG",
                           AddWith(id++, "smallIcon", velmora_test::Base64(png.substr(0, png.size() / 2))),
                           "[Velmora] Create Bitmap fail. sr = "));
    // Only the header is present, yet the declared size would be 400 million pixels, or 1.6 GB at
    // four bytes each. The refusal has to rest on the declared numbers.
    rows.push_back(Payload("base64 of a 20000x20000 PNG header",
                           AddWith(id++, "smallIcon", velmora_test::Base64(velmora_test::PngHeaderOnly(20000, 20000))),
                           "[Velmora] Create Bitmap fail. image too large, width = 20000, height = 20000"));
    rows.push_back(
        Payload("base64 of a PNG whose data chunk claims 1 GiB",
                AddWith(id++, "smallIcon", velmora_test::Base64(velmora_test::PngWithOverlongChunk(1u << 30))),
                "[Velmora] Create Bitmap fail. sr = "));
    // One pixel past the longest allowed side of 16384. A height of 1 keeps the pixel count tiny,
    // so the side limit alone decides.
    rows.push_back(Payload("a real PNG wider than any picture may be",
                           AddWith(id++, "largeIcon", velmora_test::PngBase64(16385, 1, 0xFF0000)),
                           "[Velmora] Create Bitmap fail. image too large, width = 16385, height = 1"));
    return rows;
}

class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& key : kHeldKeys) {
            host_.Deliver(AddPayload(key, "Held", "held text"));
        }
        // The three held notifications leave a single pop-up visible. A fatal failure in SetUp
        // makes gtest skip the test body, so no table runs without its held keys in place.
        ASSERT_EQ(host_.VisiblePopups().size(), 1u);
    }

    // Every held notification is still in the store: the phone's removal finds each.
    void ExpectHeldKept() {
        host_.ClearLog();
        // The check uses up what it checks: it removes the held notifications, so it can run only
        // once per test, after the table.
        host_.Deliver(json{{"bzType", "remove"}, {"sbnKeys", kHeldKeys}});
        for (const std::string& key : kHeldKeys) {
            EXPECT_FALSE(host_.HasLog("[Velmora] The notificaiton does not exist, sbnKey = " + key)) << key;
        }
        // A missing "does not exist" line would also fit a delivery that was ignored; three
        // removals in the freshly cleared log show that it was carried out.
        EXPECT_EQ(host_.FindLog("[Velmora] notify UI manger to remove it.").size(), kHeldKeys.size());
    }

    void ExpectNormalPopupShows() {
        host_.Deliver(AddPayload(SbnKey("com.after.table", 1), "After", "the table"));
        const std::optional<WindowSnapshot> popup = host_.TopmostPopup();
        // Returns from this helper only, before the empty optional is dereferenced; the calling
        // test goes on.
        ASSERT_TRUE(popup.has_value());
        EXPECT_EQ(popup->className, "NotificationNormalDlg");
        EXPECT_EQ(host_.TopmostControl("Velmora_title")->text, "After");
    }

    PluginHost host_;
};

TEST_F(BadInput, PhoneMessagesAreRefusedClearlyAndLoseNothingHeld) {
    const std::vector<Row> rows = PhoneRows();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host_.ClearLog();
        // Resolves the -2 marker. For the "longer" row the byte count includes the NUL and the
        // trailing bytes.
        const int length = row.length == -2 ? static_cast<int>(row.bytes.size()) : row.length;
        host_.DeliverRaw(row.nullData ? nullptr : row.bytes.data(), length);
        // A non-fatal check, so one row without its line does not hide the results of the later
        // rows.
        EXPECT_TRUE(host_.HasLog(row.expected, row.level)) << "expected: " << row.expected;
        for (const LogLine& line : host_.Log()) {
            // Fatal, unlike the check above: a leaked code ends the test at once. The printed part
            // is cut to 200 characters because some rows carry megabytes.
            ASSERT_EQ(line.message.find(kCode), std::string::npos)
                << "a code in the log: " << line.message.substr(0, 200);
        }
        host_.Advance(5000);  // pop-ups of the rows that still made a record time out
    }
    std::cout << "[ bad inputs ] " << rows.size() << " phone messages tried" << std::endl;
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(host_.Clipboard().has_value());
    EXPECT_EQ(host_.Clipboard()->text, kCode) << "the code beside the deep array still reached the clipboard";
    ExpectHeldKept();
    ExpectNormalPopupShows();
}

struct IpcRow {
    std::string name;
    int id;
    std::vector<std::uint8_t> bytes;
    std::string expected;  // a line that must be logged
    int level;
    int switchAfter;  // -1: as before the row
};

// Copies by the string's length, so embedded and final NUL bytes reach the payload.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<IpcRow> IpcRows() {
    std::vector<IpcRow> rows;
    for (int length = 0; length <= 8; ++length) {
        for (const bool nul : {false, true}) {
            // With no bytes there is no last one to turn into a NUL, and text.size() - 1 below
            // would wrap around. That leaves 17 combinations, each giving three rows.
            if (nul && length == 0) {
                continue;
            }
            // "1" padded with blanks (atoi stops there), the last byte a NUL when asked.
            std::string text = std::string("1       ").substr(0, static_cast<std::size_t>(length));
            if (nul) {
                text[text.size() - 1] = '\0';
            }
            const std::string name = std::to_string(length) + (nul ? " bytes with NUL" : " bytes");
            // Apart from length 0 this is true only for one byte with NUL, where the "1" itself
            // was overwritten. Four bytes with NUL are "1", two blanks and the NUL, which still
            // reads as 1.
            const bool empty = text.empty() || text[0] == '\0';
            if (length == 0) {
                rows.push_back({"switch, " + name, kIpcSetSwitch, Bytes(text), "Invalid IPC msg.", kLogError, -1});
            } else {
                rows.push_back({"switch, " + name, kIpcSetSwitch, Bytes(text),
                                empty ? "[Velmora] OnSwitchOff()" : "[Velmora] OnSwitchOn()", kLogDebug,
                                empty ? 0 : 1});
            }
            std::vector<std::uint8_t> center(static_cast<std::size_t>(length), 1);
            if (nul && !center.empty()) {
                center.back() = 0;
            }
            // Only the first byte is expected to count: {1, 1, 0} means shown, and {0} means
            // hidden.
            const bool shown = length > 0 && center[0] == 1;
            rows.push_back({"message center, " + name, kIpcMessageCenterState, center,
                            length == 0 ? "[Velmora] OnMessageCenterUIStateChange, invalid message."
                                        : (shown ? "[Velmora] msg Center Show :1" : "[Velmora] msg Center Show :0"),
                            length == 0 ? kLogError : kLogWarn, -1});
            // The query needs no payload, so whatever bytes come with it must change neither the
            // answer nor the state.
            rows.push_back({"get switch, " + name, kIpcGetSwitch, Bytes(text), "[Velmora] IPCHandler::GetSwitchState()",
                            kLogDebug, -1});
        }
    }
    // Cut to 32 bits, 4294967297 and -4294967295 would become 1 and 4294967296 would become 0,
    // passing for real states; the last text does not fit 64 bits either. All must be refused with
    // the switch left as it was.
    for (const char* text : {"-1", "4294967297", "4294967296", "-4294967295", "99999999999999999999"}) {
        rows.push_back({std::string("switch text ") + text, kIpcSetSwitch, Bytes(std::string(text) + '\0'),
                        "Invalid Velmora switch state.", kLogError, -1});
    }
    rows.push_back({"switch text \" +1\"", kIpcSetSwitch, Bytes(std::string(" +1") + '\0'), "[Velmora] OnSwitchOn()",
                    kLogDebug, 1});
    rows.push_back({"switch text \"1abc\"", kIpcSetSwitch, Bytes(std::string("1abc") + '\0'), "[Velmora] OnSwitchOn()",
                    kLogDebug, 1});
    // Text without a leading number counts as 0, so it turns the switch off and is not refused as
    // the out-of-range numbers are.
    rows.push_back({"switch text \"abc\"", kIpcSetSwitch, Bytes(std::string("abc") + '\0'), "[Velmora] OnSwitchOff()",
                    kLogDebug, 0});
    return rows;
}

// The switch state as the host reads it: one reply per query, four bytes.
int AskSwitch(PluginHost& host) {
    const std::size_t before = host.IpcReceived().size();
    EXPECT_TRUE(host.SendIpc(kIpcGetSwitch, {}));
    EXPECT_TRUE(host.WaitIpcReceived(before + 1));
    const std::vector<IpcRecord> replies = host.IpcReceived();
    EXPECT_EQ(replies.size(), before + 1) << "exactly one reply";
    // ASSERT macros need a void function, so the failure is recorded by hand. The -1 matches
    // neither switch state, so the caller's comparison fails as well.
    if (replies.size() != before + 1 || replies.back().bytes.size() != 4) {
        ADD_FAILURE() << "no four-byte reply";
        return -1;
    }
    return replies.back().bytes[0];
}

// The fast message reader gives the parser what nlohmann's whole DOM gives it on every
// row's text (as the SDK's length cuts it), at both layers and on its "dataContent".
TEST(BadInputReader, EveryPhoneRowReadsAsTheWholeDomReadsIt) {
    hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
    hostlog::InstallRecorder();
    for (const Row& row : PhoneRows()) {
        SCOPED_TRACE(row.name);
        // With -1 skipped here, a negative length further down can only be the -2 marker.
        if (row.nullData || row.length == 0 || row.length == -1) {
            continue;  // refused before any parsing
        }
        const std::string text = row.length < 0 ? row.bytes : row.bytes.substr(0, static_cast<std::size_t>(row.length));
        EXPECT_EQ(velmora_test::ReaderDifference(text), "");
    }
    hostlog::RemoveRecorder();
}

TEST_F(BadInput, IpcPayloadsOfEveryShortLengthAndOddSwitchTexts) {
    const std::vector<IpcRow> rows = IpcRows();
    for (const IpcRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Start from the state the row should not leave behind, so a change shows.
        const int start = row.switchAfter == 1 ? 0 : 1;
        ASSERT_TRUE(host_.SendIpcText(kIpcSetSwitch, std::to_string(start)));
        // Cleared after the start state is set, because setting it logs a switch line of its own
        // that could satisfy the row's expectation.
        host_.ClearLog();
        const std::size_t replies = host_.IpcReceived().size();
        ASSERT_TRUE(host_.SendIpc(row.id, row.bytes));
        host_.Settle();
        EXPECT_TRUE(host_.HasLog(row.expected, row.level)) << "expected: " << row.expected;
        if (row.id == kIpcGetSwitch) {
            ASSERT_TRUE(host_.WaitIpcReceived(replies + 1));
            // Looked at before AskSwitch runs, since that sends a query of its own and adds
            // another reply.
            const IpcRecord reply = host_.IpcReceived().back();
            EXPECT_EQ(reply.id, kIpcSwitchState);
            // The state travels as a four-byte little-endian integer: a start of 1 must arrive as
            // {1, 0, 0, 0}.
            EXPECT_EQ(reply.bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(start), 0, 0, 0}));
        }
        EXPECT_EQ(AskSwitch(host_), row.switchAfter == -1 ? start : row.switchAfter);
    }
    std::cout << "[ bad inputs ] " << rows.size() << " IPC messages tried" << std::endl;
    // The last message-center row begins with a 1 and so reports the center as shown; this sets it
    // back to hidden before a pop-up is expected.
    ASSERT_TRUE(host_.SendIpc(kIpcMessageCenterState, {0}));
    ExpectNormalPopupShows();
}

}  // namespace
}  // namespace testing
}  // namespace velmora
