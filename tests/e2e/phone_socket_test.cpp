// The SDK stand-in's phone socket in process: hand-made phones on one side, the Handoff_*
// functions on the other.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "farlink_control.h"
#include "farlink_socket.h"
#include "host_runner.h"
#include "hostcommon/threads.h"

namespace {

constexpr std::chrono::seconds kBound{30};

// What the message callback got. Written on the SDK thread.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_inbound;

int OnMessage(const char* data, int len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inbound.emplace_back(data, static_cast<std::size_t>(len));
    g_changed.notify_all();
    return 0;
}

class FakePhone {
public:
    FakePhone(const std::string& path, const std::string& node) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        if (!node.empty()) {
            Send("{\"hello\":{\"nodeId\":\"" + node + "\",\"deviceName\":\"Phone-" + node + "\"}}");
        }
        timeval timeout{kBound.count(), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~FakePhone() { close(fd_); }
    void Send(const std::string& text) {
        const std::string frame = farlink::EncodeFrame(text);
        ASSERT_EQ(send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // The next frame from the host (waits up to the bound); empty on end or timeout.
    std::string Receive() {
        char buffer[4096];
        for (;;) {
            if (auto frame = reader_.Next()) {
                return *frame;
            }
            const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return std::string();
            }
            reader_.Feed(buffer, static_cast<std::size_t>(n));
        }
    }
    // True when nothing is waiting to be read right now.
    bool NothingPending() {
        char byte;
        return reader_.Pending() == 0 && recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    int fd_ = -1;
    farlink::FrameReader reader_;
};

class PhoneSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        farlink::Reset();
        ASSERT_EQ(Handoff_Register("com.android.systemui", 20, OnMessage), 0);
        dir_ = run_.path() + "/phones";
        options_.dir = dir_;
        options_.onEvent = [this](bool problem, const std::string& line) {
            std::lock_guard<std::mutex> lock(g_mutex);
            events_.push_back((problem ? "problem: " : "") + line);
            g_changed.notify_all();
        };
        std::string error;
        ASSERT_TRUE(farlink::StartPhoneSocket(options_, &error)) << error;
    }
    void TearDown() override {
        farlink::StopPhoneSocket();
        Handoff_UnRegister();
    }
    static int SendToPhone(const std::string& envelope) {
        return Handoff_SendMsg(envelope.data(), static_cast<std::uint32_t>(envelope.size()));
    }

    velmora_e2e::RunDir run_;
    std::string dir_;
    farlink::PhoneSocketOptions options_;
    std::vector<std::string> events_;  // guarded by g_mutex
};

TEST_F(PhoneSocketTest, FolderIsPrivateAndSocketIsInIt) {
    struct stat st {};
    ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(farlink::PhoneSocketListenPath(), dir_ + "/host.sock");
    farlink::StopPhoneSocket();
    EXPECT_NE(lstat((dir_ + "/host.sock").c_str(), &st), 0);  // removed at stop
}

TEST_F(PhoneSocketTest, InboundFramesReachTheCallbackExactly) {
    FakePhone phone(farlink::PhoneSocketListenPath(), "node-A");
    ASSERT_TRUE(farlink::WaitForPhones(1, kBound));
    const std::string first = R"({"dataContent":"{\"bzType\":\"switchOff\"}","nodeId":"node-A"})";
    const std::string second = "[\"\xe6\x99\x9a\xe4\xb8\x8a\"]";
    phone.Send(first);
    phone.Send(second);
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, kBound, [] { return g_inbound.size() >= 2; }));
    EXPECT_EQ(g_inbound, (std::vector<std::string>{first, second}));
}

TEST_F(PhoneSocketTest, SendsGoOnlyToTheConnectionsOfTheNamedNode) {
    FakePhone a(farlink::PhoneSocketListenPath(), "node-A");
    FakePhone b(farlink::PhoneSocketListenPath(), "node-B");
    FakePhone b2(farlink::PhoneSocketListenPath(), "node-B");  // a second listener of node-B
    ASSERT_TRUE(farlink::WaitForPhones(3, kBound));

    const std::string toB =
        R"({"dataContent":"{}","msgType":"NORMAL_MSG","nodeId":"node-B","packageName":"com.android.systemui"})";
    EXPECT_EQ(SendToPhone(toB), 0);
    EXPECT_EQ(b.Receive(), toB);
    EXPECT_EQ(b2.Receive(), toB);

    // Nobody else's phone may see a message: without its node connected it is dropped.
    const std::string dropped[] = {R"({"dataContent":"{}","nodeId":"node-Z"})", R"({"dataContent":"{}"})",
                                   "not json at all"};
    for (const std::string& envelope : dropped) {
        SCOPED_TRACE(envelope);
        EXPECT_EQ(SendToPhone(envelope), 0);
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_changed.wait_for(lock, kBound, [&] {
            const auto count = [&](const char* start) {
                return std::count_if(events_.begin(), events_.end(),
                                     [&](const std::string& e) { return e.rfind(start, 0) == 0; });
            };
            return count("problem: no phone of node \"node-Z\" is connected") == 1 &&
                   count("problem: a message from the plug-in names no node") == 2;
        }));
    }
    EXPECT_TRUE(a.NothingPending());
    EXPECT_TRUE(b.NothingPending());
}

TEST_F(PhoneSocketTest, AConnectionWithoutHelloIsBoundByTheNodeItSends) {
    FakePhone quiet(farlink::PhoneSocketListenPath(), "");  // no hello
    const std::string envelope = R"({"dataContent":"{}","nodeId":"node-C","deviceName":"Phone-C"})";
    quiet.Send(envelope);
    ASSERT_TRUE(farlink::WaitForPhones(1, kBound));
    EXPECT_EQ(farlink::ConnectedPhones()[0].nodeId, "node-C");
    EXPECT_EQ(farlink::ConnectedPhones()[0].deviceName, "Phone-C");
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_changed.wait_for(lock, kBound, [] { return !g_inbound.empty(); }));
        EXPECT_EQ(g_inbound[0], envelope);  // delivered as well
    }
    const std::string answer = R"({"nodeId":"node-C"})";
    EXPECT_EQ(SendToPhone(answer), 0);
    EXPECT_EQ(quiet.Receive(), answer);
}

// Once a phone said hello, what it sends never rebinds it, and only a frame that is exactly
// a hello (however spelled) is one: it is refused with a line and not delivered.
TEST_F(PhoneSocketTest, AfterItsHelloAPhoneIsNotReboundAndASecondHelloIsRefused) {
    FakePhone phone(farlink::PhoneSocketListenPath(), "node-A");
    ASSERT_TRUE(farlink::WaitForPhones(1, kBound));
    struct Row {
        const char* name;
        std::string text;
        bool hello;
    };
    const Row rows[] = {
        {"an envelope of another node", R"({"dataContent":"{}","nodeId":"node-X","deviceName":"X"})", false},
        {"a hello", R"({"hello":{"nodeId":"node-Y","deviceName":"Y"}})", true},
        {"a hello with blanks", " \r\n\t{ \n\"hello\" : {\"nodeId\":\"node-Y\"} } ", true},
        {"a hello spelled with an escape", R"({"\u0068ello":{"nodeId":"node-Y"}})", true},
        {"a hello after a byte-order mark", "\xEF\xBB\xBF{\"hello\":{\"nodeId\":\"node-Y\"}}", true},
        {"a hello given twice (the last counts)", R"({"hello":1,"hello":{"nodeId":"node-Y"}})", true},
        {"a hello with another member", R"({"hello":{"nodeId":"node-Y"},"nodeId":"node-Y"})", false},
        {"a hello naming no node", R"({"hello":{"nodeId":""}})", false},
        {"another first member", R"({"hellos":{"nodeId":"node-Y"}})", false},
        {"a list holding a hello", R"([{"hello":{"nodeId":"node-Y"}}])", false},
        {"an empty object", "{}", false},
        {"a hello cut short", R"({"hello":{"nodeId":"node-Y")", false},
        {"not JSON", "hello", false},
    };
    std::vector<std::string> delivered;
    std::size_t refused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        phone.Send(row.text);
        if (row.hello) {
            ++refused;
        } else {
            delivered.push_back(row.text);
        }
        // Each row's effect before the next is sent: a line, or the delivery.
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_changed.wait_for(lock, kBound, [&] {
            return g_inbound.size() == delivered.size() &&
                   static_cast<std::size_t>(std::count(events_.begin(), events_.end(),
                                                       "problem: phone node-A (Phone-node-A) said hello again; "
                                                       "ignored")) == refused;
        })) << g_inbound.size() << " delivered";
        EXPECT_EQ(g_inbound, delivered);
        ASSERT_EQ(farlink::ConnectedPhones().size(), 1u);
        EXPECT_EQ(farlink::ConnectedPhones()[0].nodeId, "node-A");
    }
}

// A phone's own words (its node id and name) reach a line only through the peer-text door:
// no line break, terminal control or C1 control of theirs comes out raw.
TEST_F(PhoneSocketTest, APhonesNodeAndNameAreEscapedInItsLines) {
    FakePhone phone(farlink::PhoneSocketListenPath(), "");
    const std::string hello = R"({"hello":{"nodeId":"n\nINFO  FORGED\u001b[2J","deviceName":"P\u009b31m\u0085"}})";
    phone.Send(hello);
    phone.Send(hello);  // refused with a line that names the phone
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, kBound, [&] { return events_.size() >= 2; }));
    const std::string phoneName = "phone n\\x0aINFO  FORGED\\x1b[2J (P\\u009b31m\\u0085)";
    EXPECT_EQ(events_[0], phoneName + " connected");
    EXPECT_EQ(events_[1], "problem: " + phoneName + " said hello again; ignored");
}

TEST_F(PhoneSocketTest, SendWithNoPhoneIsDroppedWithAProblemLine) {
    EXPECT_EQ(SendToPhone(R"({"nodeId":"node-A"})"), 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_NE(events_[0].find("problem: no phone of node \"node-A\" is connected"), std::string::npos) << events_[0];
}

TEST_F(PhoneSocketTest, APhoneThatNeverReadsIsCutOffAtItsBoundAndTheOthersGoOn) {
    // Only the queue's bound cuts it off here, however slowly a sanitizer pass runs.
    farlink::StopPhoneSocket();
    farlink::PhoneSocketOptions options = options_;
    options.stallTimeout = std::chrono::hours(1);
    std::string error;
    ASSERT_TRUE(farlink::StartPhoneSocket(options, &error)) << error;
    FakePhone stalled(farlink::PhoneSocketListenPath(), "node-S");
    FakePhone reading(farlink::PhoneSocketListenPath(), "node-R");
    ASSERT_TRUE(farlink::WaitForPhones(2, kBound));
    const std::string big = R"({"nodeId":"node-S","dataContent":")" + std::string(1u << 20, 'z') + "\"}";
    const std::string small = R"({"nodeId":"node-R","dataContent":"{}"})";
    const std::string cutOff = "problem: phone node-S (Phone-node-S) has not taken what was sent to it";
    auto cut = [&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return std::any_of(events_.begin(), events_.end(),
                           [&](const std::string& e) { return e.rfind(cutOff, 0) == 0; });
    };
    // Each send returns at once (the stalled phone never holds a sending thread), and the
    // phone that reads gets its message while the other's queue fills.
    int sent = 0;
    for (; sent < 64 && !cut(); ++sent) {
        EXPECT_EQ(SendToPhone(big), 0);
        EXPECT_EQ(SendToPhone(small), 0);
        ASSERT_EQ(reading.Receive(), small);
    }
    {
        // The cut-off line comes from the socket's thread once the bound is passed.
        std::unique_lock<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_changed.wait_for(lock, kBound,
                                       [&] {
                                           return std::any_of(
                                               events_.begin(), events_.end(),
                                               [&](const std::string& e) { return e.rfind(cutOff, 0) == 0; });
                                       }))
            << "after " << sent << " messages of 1 MiB";
    }
    ASSERT_TRUE(farlink::WaitForPhones(1, kBound));
    EXPECT_GT(sent, static_cast<int>(farlink::kMaxQueuedBytes >> 20) - 2);  // not before its bound
    ASSERT_EQ(farlink::ConnectedPhones().size(), 1u);
    EXPECT_EQ(farlink::ConnectedPhones()[0].nodeId, "node-R");
    EXPECT_EQ(SendToPhone(small), 0);
    EXPECT_EQ(reading.Receive(), small);
}

// A plug-in that takes its messages only once let go, and what the backlog was each time.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateOpen = false;
std::size_t g_delivered = 0;
std::size_t g_largestBacklog = 0;
bool g_inOrder = true;

int GatedMessage(const char* data, int len) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateChanged.wait(lock, [] { return g_gateOpen; });
    g_largestBacklog = std::max(g_largestBacklog, farlink::PendingDeliveryBytes());
    g_inOrder = g_inOrder && len > 0 && data[0] == static_cast<char>('a' + g_delivered % 26);
    ++g_delivered;
    g_gateChanged.notify_all();
    return 0;
}

// A phone sends frames of the given size (each all one letter, 'a' to 'z' in turn) on a
// thread of its own, to a plug-in that takes none until the backlog has passed its bound
// (the host then stops reading, and the phone's sends wait); then every frame must arrive,
// in order, the backlog never past the bound, one frame taken in after it and one read chunk.
void SendToAGatedPlugin(std::size_t frames, std::size_t frameBytes) {
    ASSERT_EQ(Handoff_Register("com.android.systemui", 20, GatedMessage), 0);
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_gateOpen = false;
        g_delivered = 0;
        g_largestBacklog = 0;
        g_inOrder = true;
    }
    FakePhone phone(farlink::PhoneSocketListenPath(), "node-F");
    ASSERT_TRUE(farlink::WaitForPhones(1, kBound));
    std::thread sender([&] {
        for (std::size_t i = 0; i < frames; ++i) {
            phone.Send(std::string(frameBytes, static_cast<char>('a' + i % 26)));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (farlink::PendingDeliveryBytes() <= farlink::kMaxDeliveryBacklog &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GT(farlink::PendingDeliveryBytes(), farlink::kMaxDeliveryBacklog);
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_gateOpen = true;
        g_gateChanged.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        EXPECT_TRUE(g_gateChanged.wait_for(lock, kBound, [&] { return g_delivered == frames; })) << g_delivered;
        EXPECT_LE(g_largestBacklog, farlink::kMaxDeliveryBacklog + frameBytes + 64 * 1024);
        EXPECT_TRUE(g_inOrder);
    }
    sender.join();
    EXPECT_TRUE(farlink::WaitIdle(kBound));
    EXPECT_EQ(farlink::PendingDeliveryBytes(), 0u);
}

TEST_F(PhoneSocketTest, APhoneIsReadNoFasterThanThePluginTakesItsMessages) {
    constexpr std::size_t kFrames = 96;
    constexpr std::size_t kFrameBytes = 1u << 20;
    static_assert(kFrames * kFrameBytes > farlink::kMaxDeliveryBacklog + (16u << 20), "more than the bound");
    SendToAGatedPlugin(kFrames, kFrameBytes);
}

// Many small messages, as in a burst: the phone is paused and read again many times, and
// nothing is lost or reordered on the way, nor does the backlog pass its bound.
TEST_F(PhoneSocketTest, ABurstOfSmallMessagesPausedManyTimesLosesNothing) {
    constexpr std::size_t kFrames = 6000;
    constexpr std::size_t kFrameBytes = 3000;  // not a divisor of the read chunk: frames straddle reads
    static_assert(kFrames * kFrameBytes > 8 * farlink::kMaxDeliveryBacklog, "the bound is passed many times");
    SendToAGatedPlugin(kFrames, kFrameBytes);
}

TEST(PhoneSocketStartTest, StartsOnceAndAgainAfterStop) {
    velmora_e2e::RunDir run;
    farlink::PhoneSocketOptions options;
    options.dir = run.path() + "/phones";
    options.onEvent = [](bool, const std::string&) {};
    std::string error;
    ASSERT_TRUE(farlink::StartPhoneSocket(options, &error)) << error;
    EXPECT_FALSE(farlink::StartPhoneSocket(options, &error));
    EXPECT_NE(error.find("already listening"), std::string::npos) << error;
    farlink::StopPhoneSocket();
    farlink::StopPhoneSocket();  // harmless twice
    EXPECT_TRUE(farlink::StartPhoneSocket(options, &error)) << error;
    farlink::StopPhoneSocket();
}

TEST(PhoneSocketStartTest, ASocketWhoseThreadCannotStartIsRefusedAndCanStartLater) {
    velmora_e2e::RunDir run;
    farlink::PhoneSocketOptions options;
    options.dir = run.path() + "/phones";
    options.onEvent = [](bool, const std::string&) {};
    hostcommon::SetThreadStartFailureForTesting(
        [](const std::string& what) { return what == "the thread of the phone socket"; });
    std::string error;
    EXPECT_FALSE(farlink::StartPhoneSocket(options, &error));
    hostcommon::SetThreadStartFailureForTesting(nullptr);
    EXPECT_EQ(error, "cannot start the thread of the phone socket: Resource temporarily unavailable");
    EXPECT_EQ(farlink::PhoneSocketListenPath(), "");
    struct stat st {};
    EXPECT_NE(lstat((options.dir + "/host.sock").c_str(), &st), 0);  // no socket left behind
    ASSERT_TRUE(farlink::StartPhoneSocket(options, &error)) << error;
    FakePhone phone(farlink::PhoneSocketListenPath(), "node-A");
    EXPECT_TRUE(farlink::WaitForPhones(1, kBound));
    farlink::StopPhoneSocket();
}

TEST(PhoneDirTest, DefaultFolderFollowsTheEnvironment) {
    setenv("VELMORA_PHONE_DIR", "/run/x/phones", 1);
    EXPECT_EQ(farlink::DefaultPhoneDir(), "/run/x/phones");
    unsetenv("VELMORA_PHONE_DIR");
    setenv("XDG_RUNTIME_DIR", "/run/user/42", 1);
    EXPECT_EQ(farlink::DefaultPhoneDir(), "/run/user/42/velmora-phone");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(farlink::DefaultPhoneDir(), "/tmp/velmora-phone-" + std::to_string(geteuid()));
}

}  // namespace
