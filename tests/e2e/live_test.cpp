// The live host with phone processes: velmora-host --live and velmora-phone talking over
// the phone socket in a private folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "live_runner.h"

namespace velmora_e2e {
namespace {

const char* kKey = "0|com.example.app|k1|null|10086";

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        phoneDir_ = dir_.path() + "/phones";
        host_ = StartLiveHost(dir_, phoneDir_);
        ASSERT_TRUE(host_->Started());
    }

    std::unique_ptr<Process> StartPhone(const std::string& node, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--dir", phoneDir_, "--node", node, "--device", "Phone-" + node};
        args.insert(args.end(), extra.begin(), extra.end());
        auto phone = std::make_unique<Process>(kPhone, args, dir_.path());
        EXPECT_TRUE(host_->WaitFor("phone " + node + " (Phone-" + node + ") connected")) << host_->Output();
        return phone;
    }

    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Quits the host and checks that it unloaded the plug-in cleanly.
    void QuitHost() {
        host_->Send("quit");
        EXPECT_EQ(host_->Finish(), 0) << host_->Output();
        EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host_->Output();
    }

    RunDir dir_;
    std::string phoneDir_;
    std::unique_ptr<Process> host_;
};

TEST_F(LiveTest, AddShowsPopupAndCloseClickSendsRemoveToThePhone) {
    const std::string script = WriteFile("phone.txt",
                                         "# a notification, then the PC's answer when it is closed\n"
                                         "add k1 Lunch? Noon at the usual place\n"
                                         "wait remove 60\n");
    auto phone = StartPhone("node-7", {"--script", script});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    // Resting on the pop-up holds its 5 s close timer for good.
    EXPECT_NE(host_->Command("hover").find("ok hover"), std::string::npos) << host_->Output();

    const std::string windows = host_->Command("windows");
    EXPECT_NE(windows.find("pop-ups: 1"), std::string::npos) << windows;
    EXPECT_NE(windows.find("Velmora_title = \"Lunch?\""), std::string::npos) << windows;
    EXPECT_NE(windows.find("Velmora_content = \"Noon at the usual place\""), std::string::npos) << windows;
    EXPECT_NE(windows.find("Phone-node-7"), std::string::npos) << windows;

    EXPECT_NE(host_->Command("click Velmora_close_btn").find("ok click"), std::string::npos) << host_->Output();
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_NE(phone->Output().find(std::string("host: {\"bzType\":\"remove\",\"sbnKeys\":[\"") + kKey + "\"]}"),
              std::string::npos)
        << phone->Output();
    EXPECT_NE(host_->Command("windows").find("pop-ups: 0"), std::string::npos) << host_->Output();
    QuitHost();
}

TEST_F(LiveTest, TypedReplyReachesThePhoneAsAClick) {
    const std::string script = WriteFile("sms.txt",
                                         "sms s1 Anna \"See you at 8?\" Reply,Call\n"
                                         "wait click 60\n");
    auto phone = StartPhone("node-1", {"--script", script});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    ASSERT_NE(host_->Command("hover").find("ok hover"), std::string::npos) << host_->Output();
    const std::string windows = host_->Command("windows");
    EXPECT_NE(windows.find("Velmora_button1 = \"Reply\""), std::string::npos) << windows;
    EXPECT_NE(windows.find("Velmora_button2 = \"Call\""), std::string::npos) << windows;
    ASSERT_NE(host_->Command("click Velmora_button1").find("ok click"), std::string::npos) << host_->Output();
    ASSERT_NE(host_->Command("type Velmora_response On my way").find("ok type"), std::string::npos) << host_->Output();
    ASSERT_NE(host_->Command("click Velmora_button_send").find("ok click"), std::string::npos) << host_->Output();
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_NE(phone->Output().find("host: {\"bzType\":\"click\",\"clickId\":1,\"input\":\"On my way\","
                                   "\"sbnKey\":\"0|com.example.messages|s1|null|10086\"}"),
              std::string::npos)
        << phone->Output();
    QuitHost();
}

TEST_F(LiveTest, AnswersGoOnlyToThePhoneTheNotificationCameFrom) {
    auto other = StartPhone("node-B");
    auto sender = StartPhone("node-A");
    sender->Send("add k1 Lunch? Noon");
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    ASSERT_NE(host_->Command("hover").find("ok hover"), std::string::npos) << host_->Output();
    ASSERT_NE(host_->Command("click Velmora_close_btn").find("ok click"), std::string::npos) << host_->Output();
    EXPECT_TRUE(sender->WaitFor(std::string("host: {\"bzType\":\"remove\",\"sbnKeys\":[\"") + kKey)) << sender->Output();
    // The other phone got nothing: ask it to quit and read all it printed.
    other->Send("quit");
    EXPECT_EQ(other->Finish(), 0);
    EXPECT_EQ(other->Output().find("\nhost"), std::string::npos) << other->Output();
    sender->Send("quit");
    EXPECT_EQ(sender->Finish(), 0);
    QuitHost();
}

TEST_F(LiveTest, AnUntouchedPopupClosesWhenTheClockReachesFiveSeconds) {
    auto phone = StartPhone("node-7", {"--script", WriteFile("phone.txt", "add k1 Lunch? Noon\n")});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_NE(host_->Command("advance 4999").find("ok advance"), std::string::npos) << host_->Output();
    EXPECT_NE(host_->Command("windows").find("pop-ups: 1"), std::string::npos) << host_->Output();
    EXPECT_NE(host_->Command("advance 1").find("ok advance"), std::string::npos) << host_->Output();
    EXPECT_NE(host_->Command("windows").find("pop-ups: 0"), std::string::npos) << host_->Output();
    QuitHost();
}

TEST_F(LiveTest, HostCommandsReportBadInputAndGoOn) {
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"click Velmora_close_btn", "error: no visible control"},
        {"hover", "error: no pop-up is showing"},
        {"switch maybe", "error: usage: switch on|off"},
        {"msgcenter", "error: usage: msgcenter open|closed"},
        {"conflict two", "error: the conflict type must be a whole number"},
        {"snapshot ../escape", "error: a snapshot name is a plain file name"},
        {"frobnicate", "error: unknown command \"frobnicate\""},
        {"advance -5", "error: advance takes a number of milliseconds"},
        {"advance soon", "error: advance takes a number of milliseconds"},
        {"conflict 3", "ok conflict"},
        {"switch on", "ok switch"},
        {"msgcenter closed", "ok msgcenter"},
        {"snapshot desk", "ok snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(host_->Command(c.line).find(c.expected), std::string::npos) << host_->Output();
    }
    struct stat st {};
    EXPECT_EQ(stat((dir_.path() + "/desk.png").c_str(), &st), 0);
    QuitHost();
}

// A hand-made client on the socket, for what velmora-phone never sends.
int ConnectRaw(const std::string& phoneDir) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = phoneDir + "/host.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Frame(const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    return f + text;
}

TEST_F(LiveTest, MalformedFramesCloseTheirConnectionAndTheHostGoesOn) {
    const std::string hello = Frame(R"({"hello":{"nodeId":"node-x","deviceName":"Phone-x"}})");
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"too long", std::string("\x00\x20\x00\x01", 4), "sent a frame of 2097153 bytes"},
        {"empty", std::string(4, '\0'), "sent an empty frame"},
        {"no hello first", Frame(R"({"packageName":"com.android.systemui"})"), "did not start with"},
        {"not JSON", hello + Frame("{not json"), "sent a frame that is not JSON"},
    };
    std::size_t closed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ConnectRaw(phoneDir_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(host_->WaitFor(c.line)) << host_->Output();
        EXPECT_TRUE(host_->WaitFor("; closing it", ++closed)) << host_->Output();
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the host closed it
        close(fd);
    }
    // A well-behaved phone still works.
    auto phone = StartPhone("node-1");
    phone->Send("add k1 Still here");
    EXPECT_TRUE(host_->WaitFor("pop-up shown: Notification")) << host_->Output();
    phone->Send("quit");
    EXPECT_EQ(phone->Finish(), 0);
    QuitHost();
}

TEST_F(LiveTest, PhoneRejectsBadCommandsInAScript) {
    const std::string script = WriteFile("bad.txt", "add k1\n");
    auto phone = StartPhone("node-1", {"--script", script});
    EXPECT_EQ(phone->Finish(), 1);
    EXPECT_NE(phone->Output().find("bad.txt:1: usage: add <key> <title> <text>"), std::string::npos)
        << phone->Output();
    QuitHost();
}

TEST_F(LiveTest, PhoneWaitFailsWhenTheHostNeverAnswers) {
    const std::string script = WriteFile("wait.txt", "add k1 Lunch? Noon\nwait click 0.3\n");
    auto phone = StartPhone("node-1", {"--script", script});
    EXPECT_EQ(phone->Finish(), 1);
    EXPECT_NE(phone->Output().find("no message from the host contained \"click\""), std::string::npos)
        << phone->Output();
    QuitHost();
}

TEST(LiveStartTest, RefusesUnsafeOrMissingFolders) {
    RunDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string open = dir.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "x";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {kHost, {"--live", "--dir", open}, 1, "is open to other users"},
        {kHost, {"--live", "--dir", file}, 1, "is not a folder"},
        {kHost, {"--live", "--bogus"}, 2, "unknown argument"},
        {kPhone, {"--dir", open}, 1, "is open to other users"},
        {kPhone, {"--dir", dir.path() + "/nohost"}, 1, "no host is listening"},
        {kPhone, {"--node"}, 2, "--node needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.back());
        Process p(c.program, c.args, dir.path());
        EXPECT_EQ(p.Finish(), c.status) << p.Output();
        EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
    }
}

TEST(LiveStartTest, SecondHostOnTheSameFolderIsRefused) {
    RunDir dir;
    const std::string phoneDir = dir.path() + "/phones";
    auto first = StartLiveHost(dir, phoneDir);
    Process second(kHost, {"--live", "--dir", phoneDir}, dir.path());
    EXPECT_EQ(second.Finish(), 1);
    EXPECT_NE(second.Output().find("another host is already listening"), std::string::npos) << second.Output();
    first->Send("quit");
    EXPECT_EQ(first->Finish(), 0) << first->Output();
}

}  // namespace
}  // namespace velmora_e2e
