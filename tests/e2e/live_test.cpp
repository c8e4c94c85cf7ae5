// The live host with phone processes: velmora-host --live, velmora-host ctl and
// velmora-phone talking over the sockets of one private folder.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>

#include "hostapi/ipc_message.h"
#include "ipcmessage_control.h"
#include "live_runner.h"
#include "velmora_host/live.h"
#include "velmora_wire/wire.h"

namespace velmora_e2e {
namespace {

using nlohmann::json;
namespace phone = velmora::phone;

// The sbnKey that comes back for a notification sent with "--key k1" and no --app: the package and
// the key are its second and third fields. With "--app com.example.messages --key s1" the same
// pattern gives "0|com.example.messages|s1|null|10086". One test below writes this value again by
// hand inside a raw envelope, so change both together.
const char* kKey = "0|com.example.app|k1|null|10086";

// Gives each test a private folder with a running host in it, then lets the test play the phones
// and the user through short-lived processes. Phones put messages in, ctl looks at the desktop and
// acts on it, and a `listen` phone shows what came back. These are separate processes, so a test
// waits for a line of the host's output before it relies on an effect. googletest builds a new
// fixture per test, so no host or count carries over.
class LiveTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps googletest from running the test body, so the tests may use
    // host_ without checking it.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        liveDir_ = dir_.path() + "/live";
        host_ = StartLiveHost(dir_, liveDir_);
        ASSERT_TRUE(host_->Started());
    }

    // Puts the folder, node and device ahead of the command's own words and returns without
    // waiting for the process to end. The device name follows from the node, "node-7" giving
    // "Phone-node-7"; Listen and the pop-up test expect that pattern.
    std::unique_ptr<Process> Phone(const std::string& node, const std::vector<std::string>& command) {
        std::vector<std::string> args = {liveDir_, "--node", node, "--device", "Phone-" + node};
        args.insert(args.end(), command.begin(), command.end());
        return std::make_unique<Process>(kPhone, args, dir_.path());
    }
    // A phone process that sends one message and ends.
    void Send(const std::string& node, const std::vector<std::string>& command) {
        // A status of 0 tells that the phone process did its part, not that a pop-up is up. The
        // host may even refuse the message, as the thread test shows, so callers look at the host
        // next.
        auto phone = Phone(node, command);
        EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    }
    // A `listen` of node, once the host has bound it.
    std::unique_ptr<Process> Listen(const std::string& node, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> command = {"listen"};
        command.insert(command.end(), extra.begin(), extra.end());
        auto listener = Phone(node, command);
        const std::string line = "phone " + node + " (Phone-" + node + ") connected";
        // A new entry of the map starts at 0, so the first listen of a node waits for one such
        // line and a second listen for two. Without the count, a second listen would be satisfied
        // by the line of the first and the test could send too early.
        EXPECT_TRUE(host_->WaitFor(line, ++connected_[node])) << host_->Output();
        return listener;
    }
    // The qualified name is needed: inside the class a plain Ctl finds this one-argument member,
    // which hides the free function.
    CtlResult Ctl(const std::vector<std::string>& words) { return velmora_e2e::Ctl(liveDir_, words, dir_.path()); }
    void CtlOk(const std::vector<std::string>& words) {
        const CtlResult r = Ctl(words);
        EXPECT_EQ(r.status, 0) << words[0] << ": " << r.output << "\n" << host_->Output();
    }

    // Ends the host through ctl and checks that it unloaded the plug-in cleanly.
    void QuitHost() {
        // The order matters: ctl asks, Finish waits for the process to end, and then the output is
        // searched, because the unload line may come as late as the host's last moments. No ctl
        // call can be answered after this.
        CtlOk({"quit"});
        EXPECT_EQ(host_->Finish(), 0) << host_->Output();
        EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host_->Output();
    }

    // Members are destroyed in reverse order, so dir_, declared first, outlives the host process
    // that works inside it.
    RunDir dir_;
    std::string liveDir_;
    std::unique_ptr<Process> host_;
    std::map<std::string, std::size_t> connected_;
};

TEST_F(LiveTest, NotifyBecomesAPopupAndItsCloseButtonReachesListenAsARemove) {
    // With "--count 1" the listener ends by itself after one message. That lets Finish below serve
    // as the wait for the answer while the host is still running.
    auto listener = Listen("node-7", {"--count", "1"});
    Send("node-7", {"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    // The wait has to come before the hover: with no pop-up on the desktop, ctl hover is refused
    // with exit status 1.
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    // Resting on the pop-up holds its 5 s close timer for good.
    CtlOk({"hover"});
    const CtlResult windows = Ctl({"windows"});
    EXPECT_NE(windows.output.find("pop-ups: 1"), std::string::npos) << windows.output;
    EXPECT_NE(windows.output.find("Velmora_title = \"Lunch?\""), std::string::npos) << windows.output;
    EXPECT_NE(windows.output.find("Velmora_content = \"Noon at the usual place\""), std::string::npos)
        << windows.output;
    EXPECT_NE(windows.output.find("Phone-node-7"), std::string::npos) << windows.output;

    CtlOk({"click", "Velmora_close_btn"});
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(messages[0]["nodeId"], "node-7");
    EXPECT_EQ(messages[0]["packageName"], "com.android.systemui");
    // The whole body is compared, so an extra or missing field fails as well. sbnKeys is an array
    // even for one key. The notification's own app, com.example.app, is found inside the key,
    // while the packageName around the body is com.android.systemui.
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "remove"}, {"sbnKeys", {kKey}}})) << messages[0];
    EXPECT_NE(Ctl({"windows"}).output.find("pop-ups: 0"), std::string::npos) << host_->Output();
    QuitHost();
}

TEST_F(LiveTest, TypedReplyReachesListenAsAClick) {
    auto listener = Listen("node-1", {"--count", "1"});
    // "--intent 101" belongs to the Reply action given before it, and this number must return as
    // clickId. Having a reply action also brings up NotificationSMSDlg in place of the
    // NotificationNormalDlg of the test above.
    Send("node-1", {"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text",
                    "See you at 8?", "--action", "Reply", "--reply", "--intent", "101", "--action", "Call"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationSMSDlg")) << host_->Output();
    CtlOk({"hover"});
    const CtlResult windows = Ctl({"windows"});
    EXPECT_NE(windows.output.find("Velmora_button1 = \"Reply\""), std::string::npos) << windows.output;
    EXPECT_NE(windows.output.find("Velmora_button2 = \"Call\""), std::string::npos) << windows.output;
    // Three steps make one answer: Reply is pressed, the text is typed, then it is sent. The
    // listener takes a single message, so if the first press already sent one, the listener would
    // end with that and the comparison of "input" below would fail.
    CtlOk({"click", "Velmora_button1"});
    CtlOk({"type", "Velmora_response", "On my way"});
    CtlOk({"click", "Velmora_button_send"});
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "click"},
                                       {"clickId", 101},
                                       {"input", "On my way"},
                                       {"sbnKey", "0|com.example.messages|s1|null|10086"}}))
        << messages[0];
    QuitHost();
}

TEST_F(LiveTest, AnswersGoOnlyToTheNodeTheNotificationCameFrom) {
    // Both phones are connected before anything is sent, so an answer to the wrong node would have
    // somewhere to arrive. This one gets no --count and therefore stays until the host closes the
    // connection. That is why QuitHost must run before its Finish; the other way round the test
    // would wait on a listener with nothing to end it.
    auto other = Listen("node-B");
    auto sender = Listen("node-A", {"--count", "1"});
    Send("node-A", {"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    // The shorter text matches whichever notification dialog is shown, as its kind does not matter
    // here.
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_close_btn"});
    EXPECT_EQ(sender->Finish(), 0) << sender->Output();
    ASSERT_EQ(Messages(sender->Output()).size(), 1u) << sender->Output();
    QuitHost();
    // The other phone saw nothing before the host closed its connection.
    EXPECT_EQ(other->Finish(), 0) << other->Output();
    EXPECT_TRUE(Messages(other->Output()).empty()) << other->Output();
}

TEST_F(LiveTest, AnUntouchedPopupClosesWhenTheClockReachesFiveSeconds) {
    // No hover here, since that would hold the very timer under test. The clock is moved by ctl:
    // 4999 ms leaves the pop-up standing, and 1 ms more makes 5000 and closes it, which pins the
    // limit to the millisecond.
    Send("node-7", {"notify", "--title", "Lunch?", "--text", "Noon"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    CtlOk({"advance", "4999"});
    EXPECT_NE(Ctl({"windows"}).output.find("pop-ups: 1"), std::string::npos) << host_->Output();
    CtlOk({"advance", "1"});
    EXPECT_NE(Ctl({"windows"}).output.find("pop-ups: 0"), std::string::npos) << host_->Output();
    QuitHost();
}

// The cases run in order against one host, so each starts from the state the one before it left:
// the first "switch get" says off, "switch on" changes it, and the next get says on. "conflict 0"
// likewise puts back what "conflict 3" set. A new case that changes state belongs where the later
// ones can bear it.
TEST_F(LiveTest, CtlRequestsAnswerOrSayWhy) {
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* says;
    };
    // Bad arguments are ctl's own to refuse (exit 2); the host's refusals exit 1.
    const Case cases[] = {
        {{"switch", "get"}, 0, "off"},
        {{"switch", "on"}, 0, "switch on"},
        {{"switch", "get"}, 0, "on"},
        {{"switch", "maybe"}, 2, "usage: switch on|off|get"},
        {{"msgcenter"}, 2, "usage: msgcenter open|closed"},
        {{"msgcenter", "closed"}, 0, "message center closed"},
        {{"conflict", "two"}, 2, "usage: conflict N"},
        {{"conflict", "3"}, 0, "conflict 3"},
        {{"conflict", "0"}, 0, "conflict 0"},
        {{"hover"}, 1, "no pop-up is showing"},
        {{"click", "Velmora_close_btn"}, 1, "no visible control \"Velmora_close_btn\""},
        {{"type", "Velmora_response"}, 2, "usage: type NAME TEXT"},
        {{"clipboard"}, 1, "the clipboard holds no text"},
        {{"advance", "-5"}, 2, "usage: advance MS"},
        {{"advance", "soon"}, 2, "usage: advance MS"},
        {{"snapshot", "/nonexistent-folder/desk.png"}, 1, "cannot write /nonexistent-folder/desk.png"},
        {{"snapshot", "desk.png"}, 0, "snapshot "},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
    };
    for (const Case& c : cases) {
        // Names the case by its first two words, or by one where there is no second, so that a
        // failure in the loop can be told apart.
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        const CtlResult r = Ctl(c.words);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // A relative snapshot name is the ctl's own folder's.
    struct stat st {};
    EXPECT_EQ(stat((dir_.path() + "/desk.png").c_str(), &st), 0);
    QuitHost();
}

TEST_F(LiveTest, VerificationCodeAndMessageCenterShowThroughCtl) {
    Send("node-1", {"code", "482915"});
    // The line proves that the host has dealt with the code without holding the code itself, so
    // the clipboard can be read next.
    ASSERT_TRUE(host_->WaitFor("handle new coming verify code")) << host_->Output();
    const CtlResult clip = Ctl({"clipboard"});
    EXPECT_EQ(clip.status, 0) << clip.output;
    EXPECT_EQ(clip.output, "482915\n");
    // Checked after the clipboard was seen to hold the code: by then the host has handled it, so a
    // log line carrying the digits would have had its chance to appear.
    EXPECT_EQ(host_->Output().find("482915"), std::string::npos) << "the code reached the log";

    // With the message center open the notification goes to the tips and not to a pop-up. The wait
    // is therefore for the "bzType:add" line, and the absence of "pop-up shown" is checked further
    // down.
    CtlOk({"msgcenter", "open"});
    Send("node-1", {"notify", "--key", "m1", "--title", "Invoice", "--text", "Ready"});
    ASSERT_TRUE(host_->WaitFor("bzType:add")) << host_->Output();
    const CtlResult tips = Ctl({"tips"});
    ASSERT_EQ(tips.status, 0) << tips.output;
    // The last argument turns off parse exceptions: bad text gives a discarded value, for which
    // is_object() is false, and the test then fails with the text printed.
    const json tip = json::parse(tips.output, nullptr, false);
    ASSERT_TRUE(tip.is_object()) << tips.output;
    // The default makes a missing title an empty string, so a tip with no title fails here just
    // like one with an empty title.
    EXPECT_FALSE(tip.value("title", std::string()).empty()) << tips.output;
    EXPECT_TRUE(tip.contains("close_delay")) << tips.output;
    EXPECT_EQ(host_->Output().find("pop-up shown"), std::string::npos) << host_->Output();
    QuitHost();
}

TEST_F(LiveTest, BadFramesAndAVanishedPhoneLeaveTheHostServing) {
    auto listener = Listen("node-1", {"--count", "1"});

    // Not JSON: the plug-in judges it, and the connection stays usable.
    const int garbled = ConnectRaw(liveDir_);
    ASSERT_GE(garbled, 0);
    // Three frames go out in one send, so the host has to split them by their lengths. A frame is
    // a 4-byte length and then the body; Length(0) alone is thus a complete frame with nothing in
    // it. The hello comes first because the expected "empty frame" line names the phone by it.
    ASSERT_TRUE(SendBytes(
        garbled, Frame(R"({"hello":{"nodeId":"node-x","deviceName":"Phone-x"}})") + Frame("{not json") + Length(0)));
    EXPECT_TRUE(host_->WaitFor("[Velmora] parse json failed.")) << host_->Output();
    EXPECT_TRUE(host_->WaitFor("phone node-x (Phone-x) sent an empty frame; skipped")) << host_->Output();

    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // The first case announces 16 * 1024 * 1024 + 1 = 16777217 bytes, one over the limit, but
    // sends a single byte of body: the refusal must come from the length alone. The second passes
    // an explicit size of 2 because its last byte is zero and would end a C string early. The
    // third promises 100 bytes and delivers 10.
    const Case cases[] = {
        {"over 16 MiB", Length(16u * 1024u * 1024u + 1u) + "{",
         "sent a frame of 16777217 bytes (at most 16777216); refused, closing it"},
        {"closed in the length", std::string("\x10\x00", 2),
         "closed the connection in the middle of a frame (2 of the 4 length bytes)"},
        {"closed in the body", Length(100) + std::string(10, 'x'),
         "closed the connection in the middle of a frame (10 of 100 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ConnectRaw(liveDir_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendBytes(fd, c.bytes));
        // An over-long frame is the host's to end: recv blocks until the host closes, and 0 means
        // an orderly end of the stream. In the other cases the test must end the stream itself, or
        // the host would go on waiting for the rest.
        if (std::string(c.name) == "over 16 MiB") {
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the host closed it
        } else {
            // Ending just the sending side is enough for the host to read an end of stream. The
            // descriptor stays open until the host's line was seen and is closed at the foot of
            // the loop.
            shutdown(fd, SHUT_WR);  // the phone vanishes mid-frame
        }
        EXPECT_TRUE(host_->WaitFor(c.line)) << host_->Output();
        close(fd);
    }

    // The connection that sent garbage still delivers, and the other phones are served.
    const std::string envelope =
        R"({"packageName":"com.android.systemui","nodeId":"node-1","deviceName":"Phone-1","msgType":"NORMAL_MSG",)"
        R"("dataContent":"{\"bzType\":\"add\",\"sbnKey\":\"0|com.example.app|k1|null|10086\",\"contentTitle\":\"Still\",\"contentText\":\"here\"}"})";
    // dataContent is JSON text inside a JSON string, hence the escaped quotes. This connection
    // said hello as node-x but the envelope names node-1, so the remove that follows goes to the
    // node-1 listener: the answer's way is set by the envelope's nodeId.
    ASSERT_TRUE(SendBytes(garbled, Frame(envelope)));
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    // The sending connection is gone before the pop-up is closed, so the answer below depends on
    // the listener's connection alone.
    close(garbled);
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_close_btn"});
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    ASSERT_EQ(Messages(listener->Output()).size(), 1u) << listener->Output();
    EXPECT_EQ(Body(Messages(listener->Output())[0])["bzType"], "remove");
    QuitHost();
}

// A phone's own texts reach the host's lines as they are, save a code's value: a node id
// that is itself JSON holding a code, and a device name that merely holds the word.
TEST(LivePhoneTextTest, ConnectedLinesHideACodeAndKeepTheRest) {
    RunDir dir;
    const std::string liveDir = dir.path() + "/live";
    auto host = StartLiveHost(dir, liveDir);
    ASSERT_TRUE(host->Started());
    Process listener(kPhone,
                     {liveDir, "--node", R"({"verifyCode":"530917"})", "--device", "My verifyCode phone", "listen"},
                     dir.path());
    // The six digits become six stars while the rest of the node id stays readable. The device
    // name holds the word verifyCode but no value, so it must come through unchanged.
    EXPECT_TRUE(host->WaitFor(R"(phone {"verifyCode":"******"} (My verifyCode phone) connected)")) << host->Output();
    EXPECT_EQ(host->Output().find("530917"), std::string::npos) << host->Output();
    ASSERT_EQ(kill(host->Pid(), SIGTERM), 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
    // Searched a second time after the host has ended, because lines written while it shuts down
    // may name the phone too.
    EXPECT_EQ(host->Output().find("530917"), std::string::npos) << host->Output();
    listener.Finish();
}

// A hand-made process on the ctl socket (broker.sock) that joins an id and then never
// reads: what it sends to its own id piles up in the host for it.
class StalledIpcPeer {
public:
    // Nothing is thrown or asserted here: a failure at any step leaves connected_ false, and the
    // test has to ask connected() before it goes on.
    StalledIpcPeer(const std::string& liveDir, std::int32_t id) : id_(id) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = liveDir + "/broker.sock";
        // The extra byte copies the closing zero. The folder's path and "/broker.sock" must
        // together fit into sun_path, so the run folder needs a short path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        // The body is 5 bytes: one byte 1 for the kind, then the id in 4 bytes. The && keeps a
        // failed connect from being followed by a send.
        connected_ = connected_ && SendBytes(fd_, Length(5) + '\x01' + Int(id_));  // join
    }
    ~StalledIpcPeer() { close(fd_); }
    bool connected() const { return connected_; }
    // Posts `count` messages of `bytes` bytes to itself; false once the host closed it.
    bool Flood(int count, std::size_t bytes) {
        const std::string payload(bytes, 'z');
        // One byte for the kind, seven 4-byte numbers and one zero byte make 30 bytes ahead of the
        // payload, so a payload of 1048576 bytes gives a body of 1048606. The first two numbers
        // are both id_, which addresses the message to its own sender, and the last is the
        // payload's length. The zero is written as a char because an empty-looking "\x00" literal
        // would append nothing.
        std::string body = "\x03" + Int(id_) + Int(id_) + Int(1) + Int(0) + Int(-1) + Int(0) +
                           Int(static_cast<std::int32_t>(bytes)) + '\x00' + payload;
        const std::string frame = Length(static_cast<std::uint32_t>(body.size())) + body;
        for (int i = 0; i < count; ++i) {
            // The frame is built once and sent again and again. A send that fails ends the loop
            // early, which is how the caller learns of a closed connection.
            if (!SendBytes(fd_, frame)) return false;
        }
        return true;
    }

private:
    // Numbers take the same 4-byte form as lengths. The cast keeps the bit pattern, so -1 becomes
    // four bytes of 0xFF.
    static std::string Int(std::int32_t v) { return Length(static_cast<std::uint32_t>(v)); }
    const std::int32_t id_;
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(LiveTest, AStalledCtlPeerDelaysNoOtherAndIsCutOffAtItsBound) {
    using Clock = std::chrono::steady_clock;
    // Times a whole ctl run, the start of its process included, and checks the answer as well, so
    // a quick but wrong reply does not count as served.
    auto timedSwitchGet = [&] {
        const auto start = Clock::now();
        const CtlResult r = Ctl({"switch", "get"});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        EXPECT_EQ(r.status, 0) << r.output << "\n" << host_->Output();
        EXPECT_TRUE(r.output == "on\n" || r.output == "off\n") << r.output;
        return ms;
    };
    double unstalled = 0;
    for (int i = 0; i < 3; ++i) unstalled = std::max(unstalled, timedSwitchGet());

    StalledIpcPeer stalled(liveDir_, 0x7D0001);
    ASSERT_TRUE(stalled.connected());
    // 4 MiB waiting for it: far more than its socket takes, well under its queue's bound.
    ASSERT_TRUE(stalled.Flood(4, 1u << 20));
    double whileStalled = 0;
    // The slowest of five runs is kept, since a delay that hits one request would vanish in an
    // average. Each run must also succeed while the 4 MiB are still waiting.
    for (int i = 0; i < 5; ++i) whileStalled = std::max(whileStalled, timedSwitchGet());

    // Past two of the largest frames it is cut off, and the host goes on serving. (On a very
    // slow run its 5 s without reading may cut it off first: a WARN line of its own.)
    stalled.Flood(64, 1u << 20);
    // Waits for the part that both possible lines share, then takes one copy of the output so that
    // the two searches look at the same text. The result of the Flood before it is not used,
    // because a failed send is the expected end there.
    EXPECT_TRUE(host_->WaitFor("[IPCMessage] WARN ")) << host_->Output();
    const std::string said = host_->Output();
    EXPECT_TRUE(said.find("[IPCMessage] WARN a process has not taken what was sent to it") != std::string::npos ||
                said.find("[IPCMessage] WARN peer has not read for 5000 ms") != std::string::npos)
        << said;
    const double afterCutOff = timedSwitchGet();
    // Reported, not asserted: wall time on a shared machine is no test.
    std::cout << "ctl switch get, slowest of each: " << unstalled << " ms alone, " << whileStalled
              << " ms beside a stalled peer, " << afterCutOff << " ms after it was cut off\n";
    // Stores the figure in googletest's report of the run, where it can be followed without making
    // the test depend on it.
    RecordProperty("stalled_peer_latency_ms", std::to_string(whileStalled));
    QuitHost();
}

// The host's address space in bytes, from /proc; 0 when unreadable.
std::uint64_t AddressSpace(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 is a "starts with" test that does not search the rest of the line.
        if (line.rfind("VmSize:", 0) == 0) {
            // Skips the 7 characters of the label; stoull then passes over the blanks and stops
            // before " kB". "VmSize:   20000 kB" gives 20000 * 1024 = 20480000.
            return std::stoull(line.substr(7)) * 1024u;
        }
    }
    return 0;
}

TEST_F(LiveTest, AHostThatCannotStartAThreadRefusesThatWorkAndGoesOnServing) {
    // Capped a little above what it uses now, the host cannot map another thread's stack.
    const std::uint64_t used = AddressSpace(host_->Pid());
    ASSERT_GT(used, 0u);
    // The soft limit is what the host uses now plus 4 MiB, less than the 8 MiB that a thread's
    // stack usually takes with glibc. `before` receives the old limits so that they can be put
    // back later in the test.
    rlimit capped{used + (4u << 20), RLIM_INFINITY}, before{};
    ASSERT_EQ(prlimit(host_->Pid(), RLIMIT_AS, &capped, &before), 0) << std::strerror(errno);

    // Many ctl-road connections at once need no thread of their own.
    std::vector<std::unique_ptr<StalledIpcPeer>> peers;
    // Each peer joins under an id of its own and stays in the vector, so all 64 connections are
    // open together while the host has no room for new threads.
    for (int i = 0; i < 64; ++i) {
        peers.push_back(std::make_unique<StalledIpcPeer>(liveDir_, 0x7D1000 + i));
        ASSERT_TRUE(peers.back()->connected()) << i;
    }
    CtlOk({"switch", "get"});

    // The first phone message needs the SDK's thread: refused with an ERROR line, no abort.
    Send("node-1", {"notify", "--title", "Refused", "--text", "no thread"});
    // The phone itself ended with 0; the refusal shows in the host's output. "Resource temporarily
    // unavailable" is the system's text for EAGAIN, the error a thread creation gives when
    // resources run out.
    EXPECT_TRUE(
        host_->WaitFor("farlink: ERROR cannot start the SDK thread: Resource temporarily unavailable; "
                       "a delivery was refused"))
        << host_->Output();
    CtlOk({"switch", "get"});
    EXPECT_EQ(host_->Output().find("pop-up shown"), std::string::npos) << host_->Output();

    // Given room again, the next message goes through.
    ASSERT_EQ(prlimit(host_->Pid(), RLIMIT_AS, &before, nullptr), 0) << std::strerror(errno);
    // One failed start must not be remembered for good: this message has to make the host try the
    // thread again, now with its old limits back.
    Send("node-1", {"notify", "--key", "2", "--title", "Shown", "--text", "again"});
    EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    peers.clear();
    QuitHost();
}

// A text longer than an answer shows is cut, with a mark of how much was left out, and
// the answer stays small whatever the pop-up holds.
TEST_F(LiveTest, LongTextsInAnswersAreCutWithAMark) {
    std::string text;
    // Each step adds 5 bytes, so the loop ends at exactly 200000.
    while (text.size() < 200000) {
        text += "word ";
    }
    const int fd = ConnectRaw(liveDir_);
    ASSERT_GE(fd, 0);
    // The text goes over a raw socket because Linux takes no single program argument above 128 KiB
    // with 4 KiB pages, so it could not be passed as --text.
    const nlohmann::json payload = {
        {"bzType", "add"}, {"sbnKey", kKey}, {"contentTitle", "Long"}, {"contentText", text}};
    ASSERT_TRUE(
        SendBytes(fd, Frame(phone::Hello("node-1", "Phone-1")) + Frame(phone::Envelope(phone::Compact(payload)))));
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    const CtlResult windows = Ctl({"windows"});
    ASSERT_EQ(windows.status, 0) << windows.output.substr(0, 1000);
    // 200000 - 4096 leaves 195904, so the mark reads "... [195904 more bytes]". The search below
    // includes the quotes, which fixes the cut at 4096 bytes with the mark inside the value.
    const std::string mark = "... [" + std::to_string(text.size() - 4096) + " more bytes]";
    EXPECT_NE(windows.output.find("Velmora_content = \"" + text.substr(0, 4096) + mark + "\""), std::string::npos)
        << windows.output.substr(0, 1000);
    // The kept 4096 bytes and the rest of the answer fit well below this, while an uncut text
    // would be ten times over it.
    EXPECT_LT(windows.output.size(), 20000u);
    close(fd);
    QuitHost();
}

// A host that takes a request and never answers: ctl gives up at its own time-out and
// says so, rather than waiting on.
TEST(LiveCtlTest, CtlNamesItsOwnTimeOutWhenTheHostDoesNotAnswer) {
    RunDir dir;
    const std::string liveDir = dir.path() + "/live";
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(liveDir));
    {
        // The test process plays the host: its own listener accepts the ctl, and this client
        // stands under the id that requests go to. The request is thus delivered and ctl's own
        // time-out is what ends the wait. The inner braces destroy the client before the listener
        // is stopped.
        IPCMessageClient silent(velmora::host::kControlClientId, false, false);  // takes requests, answers none
        Process ctl(kHost, {"ctl", "--timeout", "1", liveDir, "windows"}, dir.path());
        EXPECT_EQ(ctl.Finish(), 1) << ctl.Output();
        EXPECT_NE(ctl.Output().find("no answer from the host in " + liveDir + " within 1 s (--timeout)"),
                  std::string::npos)
            << ctl.Output();
    }
    hostsim::ipc::StopBrokerListener();
}

TEST(LiveStopTest, SigintAndSigtermStopTheHostCleanly) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Folder and host are made anew for each signal, as the host of the first round is gone by
        // the second.
        RunDir dir;
        const std::string liveDir = dir.path() + "/live";
        auto host = StartLiveHost(dir, liveDir);
        Process listener(kPhone, {liveDir, "listen"}, dir.path());
        // The signal may be sent only once the phone is connected; otherwise the listener would
        // have no connection for the host to close. The listen names no node, and the line shows
        // the defaults node-1 and Phone-1.
        ASSERT_TRUE(host->WaitFor("phone node-1 (Phone-1) connected")) << host->Output();
        ASSERT_EQ(kill(host->Pid(), signal), 0);
        EXPECT_EQ(host->Finish(), 0) << host->Output();
        EXPECT_NE(host->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host->Output();
        EXPECT_EQ(listener.Finish(), 0) << listener.Output();
        EXPECT_NE(listener.Output().find("the host closed the connection"), std::string::npos) << listener.Output();
        // Run after the host has ended, to show that a stopped host leaves nothing behind that ctl
        // takes for a live one.
        const CtlResult gone = Ctl(liveDir, {"hover"}, dir.path());
        EXPECT_EQ(gone.status, 1);
        EXPECT_NE(gone.output.find("no live host in"), std::string::npos) << gone.output;
    }
}

TEST(LiveStartTest, RefusesBadArgumentsAndUnsafeOrMissingFolders) {
    RunDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string open = dir.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir, so chmod sets 0755 exactly. With
    // a umask of 077 the folder would otherwise stay private and the case would test nothing.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "x";
    // Just a name: the test does not make this folder. The ctl and switch-off cases rely on no
    // host listening there.
    const std::string nohost = dir.path() + "/nohost";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 stands for words the program cannot accept, status 1 for a fair request that the
    // surroundings do not allow. "--desktop weston" is thus 2, and "--desktop wayland" without a
    // display is 1. The display and session bus cases count on the started programs finding none
    // in their environment, so they must not inherit the developer's own.
    const Case cases[] = {
        {kHost, {"--live", open}, 1, "is open to other users"},
        {kHost, {"--live", file}, 1, "is not a folder"},
        {kHost, {"--live", nohost, "--bogus"}, 2, "unknown option \"--bogus\""},
        {kHost, {"--live", nohost, "--log-level", "LOUD"}, 2, "--log-level takes DEBUG, INFO, WARN or ERROR"},
        {kHost, {"--live", nohost, "--log-level"}, 2, "--log-level needs a value"},
        {kHost, {"--live", nohost, nohost + "2"}, 2, "one live folder only"},
        {kHost, {"--live", nohost, "--desktop", "weston"}, 2, "--desktop takes x11, wayland or model, not \"weston\""},
        {kHost, {"--live", nohost, "--desktop", "wayland"}, 1, "no Wayland display: WAYLAND_DISPLAY is not set"},
        {kHost, {"--live", nohost, "--desktop"}, 2, "--desktop needs a value"},
        {kHost, {"--live", nohost, "--message-center", "popup"}, 2, "--message-center takes dbus or record"},
        {kHost, {"--live", nohost, "--hover-time", "0"}, 2, "--hover-time takes milliseconds from 1 to 60000"},
        {kHost, {"--live", nohost, "--follow-dnd", "yes"}, 2, "--follow-dnd takes on or off, not \"yes\""},
        {kHost, {"--live", nohost, "--popup-monitor", "left"}, 2, "--popup-monitor takes primary or pointer"},
        {kHost, {"--live", nohost, "--hover-size", "4px"}, 2, "--hover-size takes pixels from 1 to 1000, not \"4px\""},
        {kHost, {"--live", nohost, "--desktop", "x11"}, 1, "no X display: DISPLAY is not set"},
        {kHost, {"--live", nohost, "--display", ":bogus"}, 1, "cannot open the X display \":bogus\""},
        {kHost, {"--live", nohost, "--desktop", "model", "--message-center", "dbus"}, 1, "no session bus"},
        {kHost, {"ctl", nohost, "hover"}, 1, "no live host in"},
        {kHost, {"ctl", nohost}, 2, "usage: velmora-host ctl DIR COMMAND"},
        {kPhone, {open, "listen"}, 1, "is open to other users"},
        {kPhone, {nohost, "switch-off"}, 1, "no host is listening"},
        {kPhone, {nohost, "--node"}, 2, "--node needs a value"},
        {kPhone, {nohost, "notify", "--bogus", "x"}, 2, "unknown notify option \"--bogus\""},
        {kPhone, {nohost, "listen", "--count", "0"}, 2, "usage: listen [--count N]"},
        {kPhone, {nohost}, 2, "usage: velmora-phone DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.back());
        Process p(c.program, c.args, dir.path());
        EXPECT_EQ(p.Finish(), c.status) << p.Output();
        EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
    }
}

TEST(LiveStartTest, OptionsMayStandBeforeTheFolderAndLogLevelReachesTheConsole) {
    RunDir dir;
    const std::string liveDir = dir.path() + "/live";
    // The folder stands last, after options with and without values, so the parser must not take
    // "DEBUG" for the folder.
    Process host(kHost, {"--live", "--log-level", "DEBUG", "--manual-clock", "--console-level", "DEBUG", liveDir},
                 dir.path());
    ASSERT_TRUE(host.WaitFor("velmora-host: live in " + liveDir)) << host.Output();
    EXPECT_EQ(Ctl(liveDir, {"advance", "10"}, dir.path()).status, 0);  // the manual clock it asked for
    EXPECT_EQ(Ctl(liveDir, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host.Finish(), 0) << host.Output();
    EXPECT_NE(host.Output().find("DEBUG host: "), std::string::npos) << host.Output();
}

TEST(LiveStartTest, SecondHostOnTheSameFolderIsRefused) {
    RunDir dir;
    const std::string liveDir = dir.path() + "/live";
    auto first = StartLiveHost(dir, liveDir);
    Process second(kHost, {"--live", liveDir}, dir.path());
    EXPECT_EQ(second.Finish(), 1);
    EXPECT_NE(second.Output().find("another host is already listening"), std::string::npos) << second.Output();
    // The refused second host must leave the first one's sockets working: the quit still reaches
    // the first, which then ends with 0.
    EXPECT_EQ(Ctl(liveDir, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(first->Finish(), 0) << first->Output();
}

}  // namespace
}  // namespace velmora_e2e
