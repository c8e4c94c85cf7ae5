// The KDE Connect protocol library: packets and their bounds, identities, keys and the
// notification mapping both ways, the device's credentials and pinned peers, TLS with
// crossed roles, and payloads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kdeconnect/notification.h"
#include "kdeconnect/packet.h"
#include "kdeconnect/payload.h"
#include "kdeconnect/store.h"
#include "kdeconnect/tls.h"
#include "private_network.h"

namespace kdeconnect {
namespace {

using nlohmann::json;

// Owns one fresh folder per object and removes it with all its contents when the scope ends. A
// copy's destructor would delete the folder under the original, so helpers take it by const
// reference.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = ::testing::TempDir() + "kdeconnect-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    // The single quotes keep a path with spaces as one argument to the shell.
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Returns the permission bits alone; the mask drops the file type and the sticky and set-id bits.
// When stat fails, the zeroed struct gives 0, so a comparison with 0700 or 0600 fails as well.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// ---- packets ------------------------------------------------------------------------------

TEST(KdeConnectPacket, RoundTripsWithAndWithoutPayload) {
    // The last two values are the payload size and port, both set here so that the round trip
    // covers them.
    Packet p{kNotification, {{"id", "1"}, {"title", "Anna"}}, 42, 1739};
    std::string line = Serialize(p);
    // The line end is what separates packets on the wire. It is taken off before the search below,
    // which proves that no other one is left inside the JSON, where a line reader would cut the
    // packet in two.
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string error;
    const std::optional<Packet> back = Parse(line, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->type, kNotification);
    EXPECT_EQ(back->body, p.body);
    EXPECT_EQ(back->payloadSize, 42);
    EXPECT_EQ(back->payloadPort, 1739);
    const json wire = json::parse(line);
    // None of the four values above is an id, so Serialize has to add one itself, and as a JSON
    // number rather than a string.
    EXPECT_TRUE(wire["id"].is_number_integer());
    EXPECT_EQ(wire["payloadTransferInfo"], json({{"port", 1739}}));

    // The line end stays on this time: Parse takes it as JSON whitespace. The empty braces leave
    // size and port unset.
    const std::optional<Packet> plain = Parse(Serialize({kPair, {{"pair", true}}, {}, {}}), &error);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->payloadSize);
    // An unset size must be absent from the text, not written as null or 0.
    EXPECT_FALSE(json::parse(Serialize({kPair, {}, {}, {}})).contains("payloadSize"));
}

// Two kinds of bad input are told apart. Text that is no packet gives no value and an error; a
// packet whose payload numbers are unusable is still returned, with -1 in the bad field, so the
// caller can use the rest of it.
TEST(KdeConnectPacket, RefusesWhatIsNotAPacketAndFlagsBadPayloadNumbers) {
    struct Case {
        const char* line;
        bool ok;
        std::int64_t size;  // when ok and a payload is named
        // 0 stands for a port that was not given, -1 for one that is not an integer or does not
        // fit 64 signed bits.
        std::int64_t port;
    };
    // The ports beyond 32 bits are picked so that narrowing would make them look valid:
    // -4294965556 would become 1740. 18446744073709551615 is too large for a signed 64-bit size,
    // and 1e3 is a floating-point number in JSON although its value is whole, so both give -1.
    const Case cases[] = {
        {"not json", false, 0, 0},
        {"[1,2]", false, 0, 0},
        {"{}", false, 0, 0},
        {R"({"type":""})", false, 0, 0},
        {R"({"type":7})", false, 0, 0},
        {R"({"type":"kdeconnect.ping","body":[]})", false, 0, 0},
        {R"({"type":"kdeconnect.ping"})", true, 0, 0},
        {R"({"type":"x","payloadSize":"12","payloadTransferInfo":{"port":1739}})", true, -1, 1739},
        {R"({"type":"x","payloadSize":12,"payloadTransferInfo":{"port":"1739"}})", true, 12, -1},
        {R"({"type":"x","payloadSize":12})", true, 12, 0},
        // Numbers as the peer wrote them, never narrowed (2^32 + 1739 is not 1739).
        {R"({"type":"x","payloadSize":12,"payloadTransferInfo":{"port":4294969035}})", true, 12, 4294969035},
        {R"({"type":"x","payloadSize":12,"payloadTransferInfo":{"port":-4294965556}})", true, 12, -4294965556},
        {R"({"type":"x","payloadSize":18446744073709551615,"payloadTransferInfo":{"port":1739}})", true, -1, 1739},
        {R"({"type":"x","payloadSize":12,"payloadTransferInfo":{"port":1e3}})", true, 12, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const std::optional<Packet> p = Parse(c.line, &error);
        EXPECT_EQ(p.has_value(), c.ok);
        if (!c.ok) {
            // A refusal has to come with a reason the caller can report.
            EXPECT_FALSE(error.empty());
            // Without a packet there are no payload fields to read.
            continue;
        }
        // A size of 0 marks the row without a payload, whose fields are not compared.
        if (c.size != 0) {
            EXPECT_EQ(p->payloadSize, c.size);
            // An absent port reads as 0 here, which is what the row with a size but no transfer
            // info expects.
            EXPECT_EQ(p->payloadPort.value_or(0), c.port);
        }
    }
}

// Passes the bytes with their length, as chunks from a socket come: one call may hold half a line
// or several lines.
void Feed(LineReader& r, const std::string& bytes) { r.Feed(bytes.data(), bytes.size()); }

// The bound counts the bytes of a line without its line end. Next gives no value both when it
// needs more bytes and when a line was too long; Failed tells the two apart.
TEST(KdeConnectLineReader, HoldsAtMostTheBoundOfOneLine) {
    {
        LineReader r(8);
        // The carriage return is dropped and the empty line is skipped, so only two lines come out
        // of this chunk.
        Feed(r, "abc\r\n\n12345678\n");
        EXPECT_EQ(r.Next(), "abc");
        EXPECT_EQ(r.Next(), "12345678");  // exactly the bound
        EXPECT_FALSE(r.Next());
        // Nothing is left over, but the reader can still be fed.
        EXPECT_FALSE(r.Failed());
        // A line split over two chunks is joined: "12" and "3" give "123".
        Feed(r, "12");
        Feed(r, "3\n");
        EXPECT_EQ(r.Next(), "123");
    }
    {
        LineReader r(8);
        // The reader must fail on the ninth byte already. Waiting for the line end would let a
        // peer that never sends one fill the memory.
        Feed(r, "123456789");  // one over, no line end yet
        EXPECT_FALSE(r.Next());
        EXPECT_TRUE(r.Failed());
        // Failure is final: a line end that comes later does not bring the line back.
        Feed(r, "\n");
        EXPECT_FALSE(r.Next());
    }
    {
        LineReader r(8);
        // The good line is still handed out; the failure shows only when the next one is asked
        // for.
        Feed(r, "ok\n123456789\n");  // the long line follows a good one
        EXPECT_EQ(r.Next(), "ok");
        EXPECT_FALSE(r.Next());
        EXPECT_TRUE(r.Failed());
    }
}

TEST(KdeConnectIdentity, ParsesAValidIdentityAndRefusesBadIds) {
    // The fourth value is the protocol version and the fifth the TCP port. The name may hold a
    // space and an apostrophe; the strict character rule applies to the id alone.
    Identity own{"phone_1", "Anna's phone", "phone", 7, 1716, {kNotificationRequest}, {kNotification}};
    std::string error;
    const std::optional<Identity> back = ParseIdentity(IdentityPacket(own), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->deviceId, "phone_1");
    EXPECT_EQ(back->deviceName, "Anna's phone");
    EXPECT_EQ(back->deviceType, "phone");
    EXPECT_EQ(back->protocolVersion, 7);
    EXPECT_EQ(back->incoming, own.incoming);
    EXPECT_EQ(back->outgoing, own.outgoing);
    // A packet of another type is refused even though its device id is valid.
    EXPECT_FALSE(ParseIdentity({kPair, {{"deviceId", "phone_1"}}, {}, {}}, &error));

    // In turn: empty, one character over the limit of 64, a space, path characters, bytes outside
    // ASCII, and a line end after an otherwise good id.
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/../b"),
                                  std::string("caf\xc3\xa9"), std::string("x\n")}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(ValidDeviceId(id));
        // ParseIdentity applies the same rule itself, so callers need not check the id again.
        EXPECT_FALSE(ParseIdentity({kIdentity, {{"deviceId", id}}, {}, {}}, &error));
    }
    // Numbers are range-checked before they are narrowed.
    struct Numbers {
        // Held as JSON so that a row can carry a string, a fraction or an unsigned 64-bit number
        // just as a peer might send it.
        json port, version;
        int tcpPort, protocolVersion;
    };
    // A port outside 1 to 65535 or a version above 1000 becomes 0. Narrowed first, 4294969035
    // would pass as port 1739 and 4294967303 as version 7, since they are 2^32 + 1739 and 2^32 +
    // 7. The text "1716" and the fraction 7.5 are not integers and become 0 too.
    const Numbers numbers[] = {{1716, 7, 1716, 7},
                               {json(4294969035LL), json(4294967303LL), 0, 0},
                               {-1, -1, 0, 0},
                               {65536, 1001, 0, 0},
                               {"1716", 7.5, 0, 0},
                               {json(18446744073709551615ULL), 1000, 0, 1000},
                               {65535, 0, 65535, 0}};
    for (const Numbers& n : numbers) {
        SCOPED_TRACE(n.port.dump() + " " + n.version.dump());
        const std::optional<Identity> parsed =
            ParseIdentity({kIdentity, {{"deviceId", "d"}, {"tcpPort", n.port}, {"protocolVersion", n.version}}, {}, {}},
                          &error);
        // A bad number costs only that field; the identity itself is still accepted.
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->tcpPort, n.tcpPort);
        EXPECT_EQ(parsed->protocolVersion, n.protocolVersion);
    }
    // 64 characters is the longest id allowed. Letters, digits, underscores and hyphens pass, also
    // at the start and end.
    for (const std::string& id : {std::string("a"), std::string(64, 'Z'),
                                  std::string("_4386b791_1090_46ef_9af5_0a61deeb3d4e_"), std::string("a-b_9")}) {
        EXPECT_TRUE(ValidDeviceId(id)) << id;
    }
}

TEST(KdeConnectSockets, SplitsHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // Without a port the default of 1716 applies. Square brackets are stripped and let a port
    // follow an IPv6 address, while the bare "::1" is taken whole as a host because it has several
    // colons. A colon with nothing after it is an error, not a request for the default, and a port
    // has to be a plain number from 1 to 65535.
    const Case cases[] = {{"127.0.0.1", true, "127.0.0.1", 1716},
                          {"127.0.0.1:1800", true, "127.0.0.1", 1800},
                          {"phone.local:1", true, "phone.local", 1},
                          {"[::1]:1717", true, "::1", 1717},
                          {"[::1]", true, "::1", 1716},
                          {"::1", true, "::1", 1716},
                          {"host:", false, "", 0},
                          {"host:0", false, "", 0},
                          {"host:65536", false, "", 0},
                          {"host:12x", false, "", 0},
                          {":1716", false, "", 0},
                          {"[::1", false, "", 0}};
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(SplitHostPort(c.text, 1716, &host, &port), c.ok) << c.text;
        // After a refusal host and port are not looked at, so nothing is promised about them.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// ---- notifications ------------------------------------------------------------------------

TEST(KdeConnectNotification, KeysKeepTheAndroidFormOrAreBuiltInIt) {
    struct Case {
        const char* id;
        const char* app;
        const char* key;
    };
    // An id that already has the form 0|package|number|tag|uid is kept as it is, and its tag may
    // hold bars of its own. Anything else is built into that form from app and id, with their bars
    // turned into underscores so the fields stay apart: id "a|b" of app "X|Y" gives
    // 0|X_Y|a_b|null|10086. An empty app name becomes "app".
    const Case cases[] = {
        {"0|com.whatsapp|1|null|10119", "WhatsApp", "0|com.whatsapp|1|null|10119"},
        {"0|com.chat|-5|a|tag|with|bars|10086", "Chat", "0|com.chat|-5|a|tag|with|bars|10086"},
        {"1", "TestApp", "0|TestApp|1|null|10086"},
        {"a|b", "X|Y", "0|X_Y|a_b|null|10086"},
        {"0|com.chat|1|null", "Chat", "0|Chat|0_com.chat_1_null|null|10086"},          // four fields
        {"0|com.chat|1|null|uid", "Chat", "0|Chat|0_com.chat_1_null_uid|null|10086"},  // uid not a number
        {"0||1|null|10086", "Chat", "0|Chat|0__1_null_10086|null|10086"},              // no package
        {"7", "", "0|app|7|null|10086"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyFor(c.id, c.app), c.key) << c.id;
    }
}

// A notification as a phone sends it, members given by the test.
Packet Notification(json body) { return Packet{kNotification, std::move(body), {}, {}}; }

TEST(KdeConnectNotification, BecomesExactlyThePhonesAddPayload) {
    NotificationBook book;
    std::string error;
    // The three 0xff bytes are the icon. They encode to four slashes in base64, which makes the
    // escaping of slashes visible in the result.
    const auto payloads = book.FromPacket(Notification({{"id", "n1"},
                                                        {"appName", "Chat"},
                                                        {"title", "Anna"},
                                                        {"text", "See you"},
                                                        {"ticker", "x"},
                                                        {"time", "1700000000000"},
                                                        {"requestReplyId", "r1"},
                                                        {"actions", {"Yes", "No"}},
                                                        {"isClearable", true},
                                                        {"silent", false}}),
                                          std::string(3, '\xff'), &error);
    ASSERT_TRUE(payloads) << error;
    ASSERT_EQ(payloads->size(), 1u);
    const std::string* payload = &payloads->front();
    // The value of smallIcon really contains backslashes, one before each slash, and dump escapes
    // them once more. The time arrives as text and leaves as a number. The reply takes intent 1
    // because a requestReplyId is present, which moves "Yes" and "No" to 2 and 3. The ticker goes
    // unused, as title and text are both given.
    const json expected = {
        {"bzType", "add"},
        {"sbnKey", "0|Chat|n1|null|10086"},
        {"applock", false},
        {"channelId", "default"},
        {"headerAppname", "Chat"},
        {"style", 0},
        {"when", 1700000000000LL},
        {"contentTitle", "Anna"},
        {"contentText", "See you"},
        {"smallIcon", "\\/\\/\\/\\/"},
        {"actions",
         {{{"title", "Reply"}, {"intent", 1}, {"isIntentActivity", false}, {"remoteInputs", {{{"label", "Reply"}}}}},
          {{"title", "Yes"}, {"intent", 2}, {"isIntentActivity", true}},
          {{"title", "No"}, {"intent", 3}, {"isIntentActivity", true}}}}};
    // Comparing the parsed values first gives a readable failure when a member is wrong; the text
    // comparison below then covers only the form.
    EXPECT_EQ(json::parse(*payload), expected) << *payload;
    // Written as the phone writes: compact, members sorted.
    EXPECT_EQ(*payload, expected.dump());

    // Icons longer than a line get the phone's line feeds.
    const auto big = book.FromPacket(Notification({{"id", "n2"}, {"title", "t"}}), std::string(60, '\0'), &error);
    ASSERT_TRUE(big && big->size() == 1);
    // 60 zero bytes make 80 base64 characters, all "A": a line feed after the first 76, then the
    // other 4, with no line feed at the end.
    EXPECT_EQ(json::parse(big->front())["smallIcon"], std::string(76, 'A') + "\n" + std::string(4, 'A'));
    // Without a reply id or actions the member is left out, not sent as an empty list.
    EXPECT_FALSE(json::parse(big->front()).contains("actions"));

    // No key can be made without an id, so there is no payload and the error says why.
    EXPECT_FALSE(book.FromPacket(Notification({{"title", "no id"}}), "", &error));
    EXPECT_FALSE(error.empty());
}

TEST(KdeConnectNotification, TakesAMissingTitleOrTextFromTheTicker) {
    struct Case {
        json body;
        const char* title;
        const char* text;
    };
    // The ticker is split at its first ": ", so "A: B: C" gives title "A" and text "B: C". Each
    // half fills in only for a member that is missing. A title or text that is present but empty
    // counts as given, which is why "Not: used" leaves both empty.
    const Case cases[] = {
        {{{"ticker", "Title: Body"}}, "Title", "Body"},
        {{{"ticker", "A: B: C"}}, "A", "B: C"},
        {{{"ticker", "Only a title"}}, "Only a title", ""},
        {{{"title", "Kept"}, {"ticker", "Other: Text"}}, "Kept", "Text"},
        {{{"text", "Kept"}, {"ticker", "Other: Text"}}, "Other", "Kept"},
        {{{"title", ""}, {"text", ""}, {"ticker", "Not: used"}}, "", ""},
        {json::object(), "app", ""},  // contents hidden: the app's name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // The table is const, so the id every notification needs is added to a copy.
        json body = c.body;
        body["id"] = "1";
        // A new book for each row, since all rows use the same id and must not see one another's
        // entries.
        NotificationBook book;
        std::string error;
        const auto payloads = book.FromPacket(Notification(body), "", &error);
        ASSERT_TRUE(payloads && payloads->size() == 1) << error;
        const json p = json::parse(payloads->front());
        EXPECT_EQ(p["contentTitle"], c.title);
        EXPECT_EQ(p["contentText"], c.text);
    }
}

TEST(KdeConnectNotification, CancelRemovesTheKeyItsNotificationGot) {
    NotificationBook book;
    std::string error;
    // This add has to come first. The cancel below has no app name, so the book can know the
    // "Chat" part of the key only from the entry made here.
    ASSERT_TRUE(book.FromPacket(Notification({{"id", "n4"}, {"appName", "Chat"}, {"title", "t"}}), "", &error));
    // A phone's cancel carries only the id.
    using Payloads = std::optional<std::vector<std::string>>;
    EXPECT_EQ(book.FromPacket(Notification({{"id", "n4"}, {"isCancel", true}}), "", &error),
              Payloads({R"({"bzType":"remove","sbnKeys":["0|Chat|n4|null|10086"]})"}));
    // The cancel also drops the entry, so cancelled notifications do not fill the book.
    EXPECT_EQ(book.Size(), 0u);
    // The book has never seen this id, but it is already in the Android form and so serves as the
    // key itself.
    EXPECT_EQ(book.FromPacket(Notification({{"id", "0|com.x|1|null|10086"}, {"isCancel", true}}), "", &error),
              Payloads({R"({"bzType":"remove","sbnKeys":["0|com.x|1|null|10086"]})"}));
}

TEST(KdeConnectNotification, PluginAnswersBecomeCancelReplyAndActionPackets) {
    NotificationBook book;
    std::string error;
    // Sets the click numbers used below: 1 is the reply, because there is a requestReplyId, 2 is
    // "Yes" and 3 is "No".
    ASSERT_TRUE(book.FromPacket(Notification({{"id", "n1"},
                                              {"appName", "Chat"},
                                              {"title", "t"},
                                              {"text", "x"},
                                              {"requestReplyId", "r1"},
                                              {"actions", {"Yes", "No"}}}),
                                "", &error));
    struct Case {
        const char* payload;
        std::vector<json> packets;  // {type, body}
        // Packets and problems do not exclude each other: a remove with one known and one unknown
        // key gives both.
        bool problem;
    };
    // The key sent by the plugin is mapped back to the id the phone knows, n1. Click 1 carries the
    // typed input with the reply id, while click 3 sends the action's own title, "No". All rows
    // share one book and run in order, so the clicks that must give packets stand before the
    // remove.
    const Case cases[] = {
        {R"({"bzType":"click","clickId":1,"input":"On my way","sbnKey":"0|Chat|n1|null|10086"})",
         {{kNotificationReply, {{"requestReplyId", "r1"}, {"message", "On my way"}}}},
         false},
        {R"({"bzType":"click","clickId":3,"input":"","sbnKey":"0|Chat|n1|null|10086"})",
         {{kNotificationAction, {{"key", "n1"}, {"action", "No"}}}},
         false},
        {R"({"bzType":"remove","sbnKeys":["0|Chat|n1|null|10086","0|Chat|gone|null|10086"]})",
         {{kNotificationRequest, {{"cancel", "n1"}}}},
         true},
        {R"({"bzType":"click","clickId":9,"input":"","sbnKey":"0|Chat|n1|null|10086"})", {}, true},
        {R"({"bzType":"click","clickId":1,"input":"x","sbnKey":"0|Chat|other|null|10086"})", {}, true},
        {R"({"bzType":"remove"})", {}, true},
        {R"({"bzType":"verifyCode","verifyCode":"1234"})", {}, true},
        {"not json", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Fresh for each row, so that a problem from an earlier one does not count here.
        std::vector<std::string> problems;
        std::vector<json> got;
        for (const Packet& p : book.ToPackets(c.payload, &problems)) {
            // Type and body are joined into one JSON array, the form in which the table lists the
            // expected packets.
            got.push_back({p.type, p.body});
        }
        EXPECT_EQ(got, c.packets);
        EXPECT_EQ(!problems.empty(), c.problem);
    }
}

TEST(KdeConnectNotification, RemembersAtMostItsBoundOldestFirst) {
    NotificationBook book;
    std::string error;
    // The <= adds one entry more than the book may hold, ids 0 to kMaxEntries, so exactly one has
    // to go.
    for (std::size_t i = 0; i <= NotificationBook::kMaxEntries; ++i) {
        ASSERT_TRUE(book.FromPacket(Notification({{"id", std::to_string(i)}, {"appName", "A"}}), "", &error));
    }
    EXPECT_EQ(book.Size(), NotificationBook::kMaxEntries);
    std::vector<std::string> problems;
    // Id 0 was the oldest and is forgotten, so its remove gives no packet. Id 1, the next oldest,
    // must still be there, which shows that no more than one was dropped.
    EXPECT_TRUE(book.ToPackets(R"({"bzType":"remove","sbnKeys":["0|A|0|null|10086"]})", &problems).empty());
    EXPECT_EQ(book.ToPackets(R"({"bzType":"remove","sbnKeys":["0|A|1|null|10086"]})", &problems).size(), 1u);
}

// ---- credentials and pins -----------------------------------------------------------------

TEST(KdeConnectCredentials, MadeOnceInAPrivateFolderAndStable) {
    TempDir tmp;
    // None of these folders exists yet, so LoadOrCreate has to make the parents too.
    const std::string dir = tmp.path() + "/config/velmora/kdeconnect";
    std::string error;
    // An empty id lets the library make one up; the checks below only ask that it is valid.
    const auto first = Credentials::LoadOrCreate(dir, "", &error);
    ASSERT_TRUE(first) << error;
    EXPECT_TRUE(ValidDeviceId(first->DeviceId()));
    EXPECT_EQ(ModeOf(dir), 0700u);
    // The parent folder made on the way has to be private as well, not just the last one.
    EXPECT_EQ(ModeOf(tmp.path() + "/config/velmora"), 0700u);
    EXPECT_EQ(ModeOf(dir + "/private_key.pem"), 0600u);
    // The certificate carries the device id as its common name, which ties the two together.
    EXPECT_EQ(CommonNameOfPem(first->CertificatePem()), first->DeviceId());
    // The second call has to read the files, not make new ones. Peers pin the certificate, so a
    // changed one would no longer match what they stored.
    const auto again = Credentials::LoadOrCreate(dir, "", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->DeviceId(), first->DeviceId());
    EXPECT_EQ(again->CertificatePem(), first->CertificatePem());
    // Asking for another id than the stored one is an error, not a reason to replace the
    // credentials.
    EXPECT_FALSE(Credentials::LoadOrCreate(dir, "someone-else", &error));
    EXPECT_NE(error.find("is for device " + first->DeviceId()), std::string::npos) << error;

    const auto chosen = Credentials::LoadOrCreate(tmp.path() + "/chosen", "phone1", &error);
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(chosen->DeviceId(), "phone1");
    // A chosen id goes through the same rule as a peer's; a slash is not allowed in it.
    EXPECT_FALSE(Credentials::LoadOrCreate(tmp.path() + "/bad", "no/slashes", &error));
}

TEST(KdeConnectCredentials, RefusesAFolderOrKeyOpenToOthers) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/k";
    std::string error;
    ASSERT_TRUE(Credentials::LoadOrCreate(dir, "", &error)) << error;
    // Readable by group and others: an existing key is checked at every load, not only when it is
    // made.
    chmod((dir + "/private_key.pem").c_str(), 0644);
    EXPECT_FALSE(Credentials::LoadOrCreate(dir, "", &error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    // The key is put right before the folder is opened up, so that the next refusal can only be
    // about the folder.
    chmod((dir + "/private_key.pem").c_str(), 0600);
    chmod(dir.c_str(), 0755);
    EXPECT_FALSE(Credentials::LoadOrCreate(dir, "", &error));
    EXPECT_NE(error.find("make it mode 0700"), std::string::npos) << error;
    // Again one fault at a time: with the modes restored, only the missing certificate is left to
    // refuse.
    chmod(dir.c_str(), 0700);
    unlink((dir + "/certificate.pem").c_str());
    EXPECT_FALSE(Credentials::LoadOrCreate(dir, "", &error));  // half a pair is not made up
}

TEST(KdeConnectTrustStore, KeepsPinsAcrossLoadsAndRefusesABrokenFile) {
    TempDir tmp;
    std::string error;
    // Supplies a real certificate to pin.
    const auto peer = Credentials::LoadOrCreate(tmp.path() + "/peer", "peer1", &error);
    ASSERT_TRUE(peer) << error;
    {
        // This store is gone before the next one loads, so the pin found there can only have come
        // from the disk.
        TrustStore store;
        ASSERT_TRUE(store.Load(tmp.path(), &error)) << error;
        // A folder without a devices file is an empty store, not an error.
        EXPECT_TRUE(store.All().empty());
        ASSERT_TRUE(store.Add("peer1", {"Phone", peer->CertificatePem()}, &error)) << error;
    }
    EXPECT_EQ(ModeOf(tmp.path() + "/devices.json"), 0600u);
    TrustStore store;
    ASSERT_TRUE(store.Load(tmp.path(), &error)) << error;
    ASSERT_TRUE(store.Find("peer1"));
    EXPECT_EQ(store.Find("peer1")->certificatePem, peer->CertificatePem());
    EXPECT_EQ(store.Find("peer1")->name, "Phone");
    ASSERT_TRUE(store.Remove("peer1", &error));
    // A third store shows that Remove wrote the change to the file and did not only drop the pin
    // from memory.
    TrustStore reloaded;
    ASSERT_TRUE(reloaded.Load(tmp.path(), &error));
    EXPECT_FALSE(reloaded.Find("peer1"));

    // In turn: text that is not JSON, a list where an object is expected, and an entry named
    // "other" that holds the certificate of peer1. A broken file is refused rather than read as
    // empty, which would silently forget the pinned peers.
    for (const std::string& text : {std::string("{broken"), std::string("{\"devices\":[]}"),
                                    json{{"devices", {{"other", {{"certificate", peer->CertificatePem()}}}}}}.dump()}) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before Load reads it.
        std::ofstream(tmp.path() + "/devices.json") << text;
        TrustStore broken;
        EXPECT_FALSE(broken.Load(tmp.path(), &error)) << text;
        EXPECT_NE(error.find("move it away"), std::string::npos) << error;
    }
}

// ---- TLS and first lines ------------------------------------------------------------------

struct Pair {
    std::shared_ptr<Credentials> a, b;
};

// Makes credentials for two devices in separate folders under tmp. The check in here cannot end
// the calling test, so callers assert the pointers before they use them.
Pair TwoDevices(const TempDir& tmp) {
    std::string error;
    Pair p{Credentials::LoadOrCreate(tmp.path() + "/a", "device-a", &error),
           Credentials::LoadOrCreate(tmp.path() + "/b", "device-b", &error)};
    EXPECT_TRUE(p.a && p.b) << error;
    return p;
}

TEST(KdeConnectTls, CrossedRolesShowEachOthersCertificate) {
    TempDir tmp;
    const Pair devices = TwoDevices(tmp);
    ASSERT_TRUE(devices.a && devices.b);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<TlsStream> server;
    std::string serverError, clientError;
    // Each side of a handshake waits for the other, so one end needs its own thread. The true here
    // and the false below give the two ends opposite TLS roles.
    std::thread connected(
        [&] { server = TlsStream::Handshake(fds[0], *devices.a, true, std::chrono::seconds(10), &serverError); });
    std::unique_ptr<TlsStream> client =
        TlsStream::Handshake(fds[1], *devices.b, false, std::chrono::seconds(10), &clientError);
    // The thread writes server and serverError, so they may be read only after the join. It also
    // has to come before the assertions, because leaving the scope with a joinable thread would
    // terminate the program.
    connected.join();
    ASSERT_TRUE(server) << serverError;
    ASSERT_TRUE(client) << clientError;
    // Both directions are checked because TLS by itself shows only the server's certificate; the
    // client has to be asked for its own.
    EXPECT_EQ(server->PeerCertificatePem(), devices.b->CertificatePem());
    EXPECT_EQ(client->PeerCertificatePem(), devices.a->CertificatePem());

    ASSERT_TRUE(client->Write("hello\n", std::chrono::seconds(5)));
    char buffer[64];
    const long n = server->Read(buffer, sizeof(buffer), std::chrono::seconds(5));
    // A negative result becomes an empty string here, not a huge length.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "hello\n");
    // With nothing to read and no time to wait the result is -2, which differs from the 0 below
    // for a peer that has finished writing.
    EXPECT_EQ(server->Read(buffer, sizeof(buffer), std::chrono::milliseconds(0)), -2);
    client->CloseWrite();
    EXPECT_EQ(server->Read(buffer, sizeof(buffer), std::chrono::seconds(5)), 0);
}

TEST(KdeConnectSockets, FirstLineIsBoundedInTimeAndSize) {
    struct Case {
        const char* name;
        std::string sent;
        bool close;
        // 1 is a complete line, 0 no line in time, -1 a line over the bound, -2 a peer that closed
        // before the line end. -3 means bytes followed the line: only the line is handed back, so
        // they are reported rather than silently lost.
        int result;
        // Null stands for a line of kMaxLineBytes times "x", which is built at the comparison.
        const char* line;
    };
    const Case cases[] = {
        {"a line", "{\"type\":\"kdeconnect.identity\"}\r\n", false, 1, "{\"type\":\"kdeconnect.identity\"}"},
        {"bytes after the line", "{}\nextra", false, -3, ""},
        {"nothing in time", "", false, 0, ""},
        {"closed first", "{\"half\"", true, -2, ""},
        {"too long", std::string(kMaxLineBytes + 1, 'x'), false, -1, ""},
        {"exactly the bound", std::string(kMaxLineBytes, 'x') + "\n", false, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The longest rows may not fit the socket's buffer, so writing them before anyone reads
        // could block; hence the thread.
        std::thread writer([&] {
            WriteAllPlain(fds[1], c.sent, std::chrono::seconds(5));
            if (c.close) {
                // Closes the writing direction only. The reader still gets the bytes already sent
                // and then the end of the stream.
                shutdown(fds[1], SHUT_WR);
            }
        });
        // Only the silent row uses its deadline up, so it gets 50 ms. The others return as soon as
        // their bytes arrive, and 5 s merely leaves room for a slow machine.
        std::string line;
        // A network deadline on the real clock: the peer's silence is what is tested.
        EXPECT_EQ(ReadFirstLine(fds[0], std::chrono::milliseconds(c.result == 0 ? 50 : 5000), &line), c.result);
        if (c.result == 1) {
            EXPECT_EQ(line, c.line != nullptr ? std::string(c.line) : std::string(kMaxLineBytes, 'x'));
        }
        // After an early refusal the writer may still be blocked with unread bytes; the shutdown
        // wakes it, so the join does not wait for its timeout. The descriptors are closed after
        // the join, when the thread can no longer use them.
        shutdown(fds[0], SHUT_RDWR);
        writer.join();
        close(fds[0]);
        close(fds[1]);
    }
}

// ---- payloads -----------------------------------------------------------------------------

TEST(KdeConnectPayload, RefusesSizesAndPortsOutsideTheBoundsWithoutConnecting) {
    TempDir tmp;
    const Pair devices = TwoDevices(tmp);
    ASSERT_TRUE(devices.a);
    // Every row breaks one rule: a negative size, one byte over the limit, a port far below the
    // range, and the ports just outside 1739 and 1764.
    const std::pair<std::int64_t, int> cases[] = {
        {-1, 1739}, {kMaxPayloadBytes + 1, 1739}, {10, 80}, {10, 1738}, {10, 1765}};
    for (const auto& [size, port] : cases) {
        std::string bytes, error;
        EXPECT_FALSE(FetchPayload("127.0.0.1", port, size, *devices.a, "", std::chrono::seconds(1), &bytes, &error));
        // Nobody is listening, so a connection attempt would fail too. The wording of the error is
        // what shows that the bounds stopped the call first.
        EXPECT_TRUE(error.find("bytes (at most") != std::string::npos ||
                    error.find("(only 1739-1764)") != std::string::npos)
            << error;
    }
}

TEST(KdeConnectPayload, SenderServesTheLinksPeerOnly) {
    // Payload ports are TCP ports of the whole machine: a private network namespace keeps
    // this test to itself (and to loopback).
    std::string why;
    if (!velmora_test::EnterPrivateNetwork(&why)) {
        // Without the right to make a namespace the test is skipped, not failed.
        GTEST_SKIP() << why;
    }
    signal(SIGPIPE, SIG_IGN);  // a refused peer may close while the other side writes
    TempDir tmp;
    const Pair devices = TwoDevices(tmp);
    ASSERT_TRUE(devices.a && devices.b);
    std::string error;
    // A device with valid credentials of its own that is simply not the one the sender expects.
    const auto third = Credentials::LoadOrCreate(tmp.path() + "/c", "device-c", &error);
    ASSERT_TRUE(third) << error;
    // The start holds line ends and a byte above 127, and the rest makes it large, so the bytes
    // must pass unchanged and in more than one small piece.
    const std::string icon = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, 'z');
    for (const bool rightPeer : {true, false}) {
        SCOPED_TRACE(rightPeer ? "the link's peer" : "another device");
        std::unique_ptr<PayloadServer> server = PayloadServer::Open(&error);
        ASSERT_TRUE(server) << error;
        EXPECT_GE(server->Port(), kPayloadPortLow);
        EXPECT_LE(server->Port(), kPayloadPortHigh);
        std::string serveError;
        bool served = false;
        // Serve waits for a peer, so it runs beside the fetch. Nothing makes the fetch wait for
        // this thread, so the port has to take connections from Open on.
        std::thread sender([&] {
            served =
                server->Serve(icon, *devices.a, devices.b->CertificatePem(), std::chrono::seconds(10), &serveError);
        });
        std::string bytes, fetchError;
        const bool fetched = FetchPayload("127.0.0.1", server->Port(), static_cast<std::int64_t>(icon.size()),
                                          rightPeer ? *devices.b : *third, devices.a->CertificatePem(),
                                          std::chrono::seconds(10), &bytes, &fetchError);
        // served and serveError belong to the thread until this join.
        sender.join();
        EXPECT_EQ(served, rightPeer) << serveError;
        // With the wrong device both ends have to report failure: the receiver must not take a
        // refused transfer for a finished one.
        EXPECT_EQ(fetched, rightPeer) << fetchError;
        if (rightPeer) {
            EXPECT_EQ(bytes, icon);
        } else {
            EXPECT_NE(serveError.find("another certificate"), std::string::npos) << serveError;
        }
    }
    // The receiver checks the sender too.
    std::unique_ptr<PayloadServer> server = PayloadServer::Open(&error);
    ASSERT_TRUE(server) << error;
    // Now the sender is the wrong device: it serves with the third device's credentials while the
    // receiver expects those of device-a.
    std::thread sender([&] {
        // The sender's outcome is left open, as it depends on when the receiver hangs up.
        std::string ignored;
        server->Serve(icon, *third, "", std::chrono::seconds(10), &ignored);
    });
    std::string bytes, fetchError;
    EXPECT_FALSE(FetchPayload("127.0.0.1", server->Port(), 10, *devices.b, devices.a->CertificatePem(),
                              std::chrono::seconds(10), &bytes, &fetchError));
    sender.join();
    // The error has to name the certificate, which shows that the fetch did not fail for another
    // reason, such as the size.
    EXPECT_NE(fetchError.find("another certificate"), std::string::npos) << fetchError;
}

}  // namespace
}  // namespace kdeconnect
