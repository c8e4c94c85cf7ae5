// The socket transport: a real round trip with another process, the wire format seen from
// a raw socket, malformed and oversized frames, and the directory rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostcommon/threads.h"
#include "ipc_test_inbox.h"
#include "ipcmessage_control.h"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable itself. Passing it on lets the peer run with the test's own environment.
extern char** environ;

namespace {

using ipctest::Inbox;
using ipctest::Item;
using ipctest::kWait;
using Bytes = std::vector<std::uint8_t>;

// Appends the value least significant byte first whatever the machine's byte order, so 301 (0x12D)
// becomes 2D 01 00 00.
void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The inverse of PutU32; p must point at four readable bytes. The casts come before the shifts
// because a byte is promoted to signed int, where a top byte of 0x80 or more shifted by 24 would
// run into the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// The prefix 5 counts the kind byte and the four id bytes but not the prefix itself. Id 300 gives
// 05 00 00 00, then 01, then 2C 01 00 00.
Bytes JoinFrame(std::int32_t id) {
    Bytes out;
    PutU32(out, 5);
    out.push_back(1);
    PutU32(out, static_cast<std::uint32_t>(id));
    return out;
}

// A post frame; dataLength is written as given, so a test can make it disagree.
Bytes PostFrame(const std::int32_t (&fields)[6], std::int32_t dataLength, std::uint8_t flag, const Bytes& payload) {
    // The body is built first because the prefix needs its size. The header takes 1 + 24 + 4 + 1 =
    // 30 bytes, so three payload bytes make a prefix of 33. The prefix stays right even when
    // dataLength lies, which keeps the frame's end findable.
    Bytes body;
    body.push_back(3);
    // The order is target, source, message id, parameter, reserved1, reserved2. Negative values go
    // out in two's complement, so -2 becomes FE FF FF FF.
    for (std::int32_t f : fields) PutU32(body, static_cast<std::uint32_t>(f));
    PutU32(body, static_cast<std::uint32_t>(dataLength));
    body.push_back(flag);
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes out;
    PutU32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Gives a test its own directory and undoes the broker state afterwards. Listener and connection
// are reached through free functions, so they belong to the process and would otherwise leak into
// the next test. Clients and raw peers local to a test body are already destroyed when TearDown
// runs.
class PrivateDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ipc-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);  // mkdtemp makes it 0700
        dir_ = pattern;
    }
    void TearDown() override {
        if (child_ > 0) {  // a test that failed half-way leaves no process behind
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        // Connection and listener go before the directory that holds their socket. A listener left
        // running would make the next test's StartBrokerListener return false, and a connection
        // left open would do the same to ConnectToBroker.
        hostsim::ipc::DisconnectFromBroker();
        hostsim::ipc::StopBrokerListener();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string dir_;
    // -1 means there is no child to clean up. The check for a positive value in TearDown matters,
    // because kill with -1 signals every process the user may signal.
    pid_t child_ = -1;
};

// A raw socket speaking the frame format directly.
class RawPeer {
public:
    // Connects at once and keeps the outcome for connected() instead of throwing, so a test has to
    // assert it before using the socket.
    explicit RawPeer(const std::string& dir) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/broker.sock";
        // snprintf cuts off and terminates a path that does not fit sun_path. The fixture's
        // directory yields 32 characters, well within it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawPeer() { close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. A partly sent buffer counts as failure, since the rest is
    // not retried.
    bool Send(const Bytes& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One frame's body, or empty at end of stream (or after the 10 s receive bound).
    Bytes ReadFrame() {
        std::uint8_t prefix[4];
        if (!ReadFull(prefix, 4)) return {};
        // The returned body starts at the kind byte, without the prefix. Expected values built
        // with PostFrame must therefore drop their first four bytes before a comparison.
        Bytes body(GetU32(prefix));
        if (!ReadFull(body.data(), body.size())) return {};
        return body;
    }
    // The next frame that is not a join (a join may be announced more than once).
    Bytes ReadNonJoinFrame() {
        for (;;) {
            Bytes body = ReadFrame();
            // The empty check comes first because body[0] does not exist in an empty body; it also
            // ends the loop when the stream has ended.
            if (body.empty() || body[0] != 1) return body;
        }
    }
    // True when the broker closed the connection.
    bool SeesEndOfStream() {
        std::uint8_t byte;
        // Reads and discards what is still queued, such as announcements of ids, because the end
        // of the stream is reported after the buffered bytes are consumed.
        for (;;) {
            const ssize_t n = recv(fd_, &byte, 1, 0);
            if (n == 0) return true;
            if (n < 0) return false;  // time-out: still open
        }
    }

private:
    // A stream socket may hand over a frame in pieces, so this loops until n bytes have come. End
    // of stream and time-out both give false, and a partial read is lost. With n of 0 it succeeds
    // without touching p, which may then be null.
    bool ReadFull(std::uint8_t* p, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = recv(fd_, p + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// The broker and client 100 live in this process and the spawned peer joins as 200. The exchange
// is ready (0x102), request (0x100), reply (0x101) and quit (0x1FF), so every field crosses the
// process boundary and the last two numbers show what the peer did with it.
TEST_F(PrivateDir, RoundTripWithAnotherProcess) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    struct stat info;
    // The socket has to exist once StartBrokerListener returns: the peer tries to connect once and
    // exits with 3 if that fails.
    ASSERT_EQ(stat((dir_ + "/broker.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    Inbox inbox;  // outlives the client, whose thread calls into it
    IPCMessageClient host(100, false, false);
    // Both callbacks are in place before the peer is started, so its ready message cannot arrive
    // unheard.
    host.RegisterMessageCallback(0x101, inbox.Callback());
    host.RegisterMessageCallback(0x102, inbox.Callback());

    // These strings need names because argv keeps pointers into them until posix_spawn has run.
    const std::string peerId = "200", readyTarget = "100";
    std::vector<char*> argv = {const_cast<char*>(IPC_PEER_PATH), const_cast<char*>(dir_.c_str()),
                               const_cast<char*>(peerId.c_str()), const_cast<char*>(readyTarget.c_str()), nullptr};
    // posix_spawn returns the error number itself rather than -1 with errno, hence the comparison
    // with 0.
    ASSERT_EQ(posix_spawn(&child_, IPC_PEER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(inbox.WaitCount(1));  // the peer's callbacks are in place
    EXPECT_EQ(inbox.Items()[0].item.messageId, 0x102);
    EXPECT_EQ(inbox.Items()[0].item.sourceId, 200);
    EXPECT_TRUE(hostsim::ipc::IsClientReachable(200));

    // The zero byte shows that the length travels with the data instead of ending at a terminator,
    // and 0xFF shows that high bytes survive. The peer reverses the bytes, so a mere echo would
    // not pass.
    const std::vector<char> payload = {'h', 'i', '\0', 'x', static_cast<char>(0xFF)};
    TagIPCMessageItem item = Item(200, 100, 0x100, 41, &payload);
    // The peer copies these three fields into its reply, so one check covers both directions; -8
    // shows that the sign is kept.
    item.reserved1 = 7;
    item.reserved2 = -8;
    item.reservedFlag = true;
    ASSERT_TRUE(host.PostIPCMessage(item));
    // The peer replies only when asked, so index 0 is its ready message and index 1 the reply.
    ASSERT_TRUE(inbox.WaitCount(2));
    const auto reply = inbox.Items()[1];
    EXPECT_EQ(reply.item.targetId, 100);
    EXPECT_EQ(reply.item.sourceId, 200);
    EXPECT_EQ(reply.item.messageId, 0x101);
    EXPECT_EQ(reply.item.messageParam, 42);
    EXPECT_EQ(reply.item.reserved1, 7);
    EXPECT_EQ(reply.item.reserved2, -8);
    EXPECT_TRUE(reply.item.reservedFlag);
    EXPECT_EQ(reply.bytes, (std::vector<char>{static_cast<char>(0xFF), 'x', '\0', 'i', 'h'}));

    ASSERT_TRUE(host.PostIPCMessage(Item(200, 100, 0x1FF, 0, nullptr)));
    int status = -1;
    // This wait has no limit of its own; the peer bounds it by giving up with exit code 4 after 60
    // seconds without a quit message.
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    // The child has been reaped and its number may be reused, so TearDown must not send a signal
    // to it.
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The other process left: its id is no longer routed.
    ASSERT_TRUE(hostsim::ipc::WaitForClientGone(200, kWait));
    EXPECT_FALSE(host.PostIPCMessage(Item(200, 100, 0x100, 0, nullptr)));
}

// Pins the byte layout in both directions with a hand-built peer, so a change made alike to the
// library's writer and reader would still be noticed.
TEST_F(PrivateDir, WireFormatSeenFromARawPeer) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    Inbox inbox;  // outlives the client, whose thread calls into it
    IPCMessageClient host(100, false, false);
    host.RegisterMessageCallback(9, inbox.Callback());

    RawPeer peer(dir_);
    ASSERT_TRUE(peer.connected());
    // A newcomer first learns the ids already reachable.
    EXPECT_EQ(peer.ReadFrame(), (Bytes{1, 100, 0, 0, 0}));

    ASSERT_TRUE(peer.Send(JoinFrame(300)));
    ASSERT_TRUE(hostsim::ipc::WaitForClient(300, kWait));
    // The flag byte 1 must arrive as true, -2 must keep its sign, and the zero inside the payload
    // must not cut it to one byte.
    ASSERT_TRUE(peer.Send(PostFrame({100, 300, 9, -2, 5, 6}, 3, 1, {'a', 0, 'b'})));
    ASSERT_TRUE(inbox.WaitCount(1));
    const auto got = inbox.Items()[0];
    EXPECT_EQ(got.item.targetId, 100);
    EXPECT_EQ(got.item.sourceId, 300);
    EXPECT_EQ(got.item.messageId, 9);
    EXPECT_EQ(got.item.messageParam, -2);
    EXPECT_EQ(got.item.reserved1, 5);
    EXPECT_EQ(got.item.reserved2, 6);
    EXPECT_TRUE(got.item.reservedFlag);
    EXPECT_EQ(got.bytes, (std::vector<char>{'a', 0, 'b'}));

    const std::vector<char> reply = {1, 0, 0, 0};
    ASSERT_TRUE(host.PostIPCMessage(Item(300, 100, 0xD60003, 0, &reply)));
    // The reserved values -1 and 0 are the defaults of TagIPCMessageItem, which Item() leaves
    // alone. They go out on the wire even though the sender did not set them.
    Bytes expected = PostFrame({300, 100, 0xD60003, 0, -1, 0}, 4, 0, {1, 0, 0, 0});
    expected.erase(expected.begin(), expected.begin() + 4);
    EXPECT_EQ(peer.ReadNonJoinFrame(), expected);
}

// The prefix of each bad frame here matches its real size, so the broker can drop the frame and
// find the next one. That is the difference from a bad prefix, which ends the connection.
TEST_F(PrivateDir, MalformedFramesAreRejectedAndTheConnectionGoesOn) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    Inbox inbox;  // outlives the client, whose thread calls into it
    IPCMessageClient host(100, false, false);
    host.RegisterMessageCallback(9, inbox.Callback());
    RawPeer peer(dir_);
    ASSERT_TRUE(peer.connected());
    ASSERT_FALSE(peer.ReadFrame().empty());  // the announcement of id 100
    // No wait is needed: the join and the frames below share one stream and are read in the order
    // sent.
    ASSERT_TRUE(peer.Send(JoinFrame(300)));

    struct Case {
        const char* name;
        Bytes frame;
    };
    // Each entry breaks one rule. The cut header claims 6 bytes where 30 are needed, and the last
    // entry names sender 301 although this connection joined 300.
    const Case cases[] = {
        {"unknown kind", {5, 0, 0, 0, 9, 1, 2, 3, 4}},
        {"join too short", {2, 0, 0, 0, 1, 7}},
        {"post header cut short", {6, 0, 0, 0, 3, 100, 0, 0, 0, 1}},
        {"dataLength larger than payload", PostFrame({100, 300, 9, 0, 0, 0}, 10, 0, {'a'})},
        {"dataLength smaller than payload", PostFrame({100, 300, 9, 0, 0, 0}, 0, 0, {'a'})},
        {"negative dataLength", PostFrame({100, 300, 9, 0, 0, 0}, -1, 0, {})},
        {"flag byte not 0 or 1", PostFrame({100, 300, 9, 0, 0, 0}, 0, 7, {})},
        {"sender not joined by that process", PostFrame({100, 301, 9, 0, 0, 0}, 0, 0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count keeps rising from case to case, so the test looks at the difference.
        const std::uint64_t before = hostsim::ipc::RejectedFrameCount();
        ASSERT_TRUE(peer.Send(c.frame));
        // A good frame behind the bad one still arrives, so the stream stayed in step.
        ASSERT_TRUE(peer.Send(PostFrame({100, 300, 9, 1, 0, 0}, 0, 0, {})));
        // The inbox gathers one good message per case, so the index plus one is the expected
        // total: 1 for the first case and 8 for the last. Since the bad frame was sent first, it
        // has been dealt with once the good one is delivered.
        ASSERT_TRUE(inbox.WaitCount(&c - cases + 1));
        EXPECT_EQ(hostsim::ipc::RejectedFrameCount(), before + 1);
    }
}

// A length that cannot be believed leaves no way to find the next frame, so here the connection is
// closed. Zero is wrong as well, because a body needs at least its kind byte.
TEST_F(PrivateDir, BadLengthPrefixClosesOnlyThatConnection) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    IPCMessageClient host(100, false, false);
    struct Case {
        const char* name;
        std::uint32_t length;
    };
    const Case cases[] = {{"zero", 0}, {"oversized", 64u * 1024u * 1024u}, {"all ones", 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case, as the previous one was closed by the broker. Id 301 can be
        // used again because the loop waits for it to be gone.
        RawPeer peer(dir_);
        ASSERT_TRUE(peer.connected());
        ASSERT_FALSE(peer.ReadFrame().empty());
        ASSERT_TRUE(peer.Send(JoinFrame(301)));
        ASSERT_TRUE(hostsim::ipc::WaitForClient(301, kWait));
        const std::uint64_t before = hostsim::ipc::RejectedFrameCount();
        Bytes bad;
        PutU32(bad, c.length);
        // One byte follows the prefix, far less than the two large lengths promise. The close must
        // therefore come from the prefix alone and not from waiting for a body.
        bad.push_back(3);
        ASSERT_TRUE(peer.Send(bad));
        EXPECT_TRUE(peer.SeesEndOfStream());
        EXPECT_EQ(hostsim::ipc::RejectedFrameCount(), before + 1);
        // Its ids went with it; the broker still takes new connections.
        EXPECT_TRUE(hostsim::ipc::WaitForClientGone(301, kWait));
    }
    RawPeer after(dir_);
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.ReadFrame(), (Bytes{1, 100, 0, 0, 0}));
}

TEST_F(PrivateDir, PeerThatStopsReadingIsCutOffInsteadOfHangingTheSender) {
    // A short limit keeps the test quick. It is a setting of the process, not of this listener,
    // which is why the test ends by raising it again.
    hostsim::ipc::SetSocketSendTimeout(std::chrono::milliseconds(50));
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    IPCMessageClient host(100, false, false);
    RawPeer stuck(dir_);  // joins, then never reads again
    ASSERT_TRUE(stuck.connected());
    ASSERT_TRUE(stuck.Send(JoinFrame(301)));
    ASSERT_TRUE(hostsim::ipc::WaitForClient(301, kWait));

    const std::vector<char> chunk(1 << 20, 'z');
    bool refused = false;
    // Up to 256 posts of 1 MiB are far more than socket buffers hold, so an unread connection must
    // fill up and a post come back false. The bound on i turns a missing refusal into a failed
    // test instead of an endless loop.
    for (int i = 0; i < 256 && !refused; ++i) {
        refused = !host.PostIPCMessage(Item(301, 100, 1, i, &chunk));
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(hostsim::ipc::WaitForClientGone(301, kWait));
    hostsim::ipc::SetSocketSendTimeout(std::chrono::milliseconds(5000));
}

TEST_F(PrivateDir, HostForwardsBetweenTwoOtherProcesses) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    // No client exists in this process, so neither peer is greeted with an id and the first frame
    // each one reads is the other's join.
    RawPeer first(dir_), second(dir_);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(first.Send(JoinFrame(301)));
    // The other connection hears of the new id.
    EXPECT_EQ(second.ReadFrame(), (Bytes{1, 0x2D, 0x01, 0, 0}));
    ASSERT_TRUE(second.Send(JoinFrame(302)));
    EXPECT_EQ(first.ReadFrame(), (Bytes{1, 0x2E, 0x01, 0, 0}));
    ASSERT_TRUE(hostsim::ipc::WaitForClient(302, kWait));

    // The body must come out at the second peer byte for byte as the first one sent it; begin() +
    // 4 skips the prefix that ReadFrame takes off.
    const Bytes post = PostFrame({302, 301, 4, 5, 0, 0}, 2, 0, {'o', 'k'});
    ASSERT_TRUE(first.Send(post));
    EXPECT_EQ(second.ReadNonJoinFrame(), Bytes(post.begin() + 4, post.end()));

    // A message for an id nobody has is dropped, and the sender stays connected.
    const std::uint64_t rejected = hostsim::ipc::RejectedFrameCount();
    // The frame is well formed and its sender has joined, so an unknown target does not count as a
    // rejection. The post sent after it shows that the connection still works.
    ASSERT_TRUE(first.Send(PostFrame({999, 301, 4, 0, 0, 0}, 0, 0, {})));
    ASSERT_TRUE(first.Send(post));
    EXPECT_EQ(second.ReadNonJoinFrame(), Bytes(post.begin() + 4, post.end()));
    EXPECT_EQ(hostsim::ipc::RejectedFrameCount(), rejected);
}

// One process holds at most one connection. Broker and connecting side are the same process here,
// which the functions allow.
TEST_F(PrivateDir, ConnectingTwiceIsRefused) {
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
    ASSERT_TRUE(hostsim::ipc::ConnectToBroker(dir_));
    EXPECT_TRUE(hostsim::ipc::IsConnectedToBroker());
    EXPECT_FALSE(hostsim::ipc::ConnectToBroker(dir_));
    hostsim::ipc::DisconnectFromBroker();
    EXPECT_FALSE(hostsim::ipc::IsConnectedToBroker());
}

TEST_F(PrivateDir, UnsafeOrMissingDirectoriesAreRefused) {
    const std::string open = dir_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets exactly 0755 whatever the
    // user's umask is.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    const std::string link = dir_ + "/link";
    const std::string target = dir_ + "/target";
    // The target is private in itself, so the link remains the one reason to refuse that path.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string file = dir_ + "/file";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Both the listening and the connecting side are held to these rules. A name of 120 characters
    // exceeds what sun_path can hold, and /no/such lacks its parent, while a missing last
    // component alone would be created.
    struct Case {
        const char* name;
        std::string dir;
    };
    const Case cases[] = {
        {"open to others", open},
        {"symbolic link", link},
        {"not a directory", file},
        {"parent missing", dir_ + "/no/such"},
        {"path too long for a socket", dir_ + "/" + std::string(120, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(hostsim::ipc::StartBrokerListener(c.dir));
        EXPECT_FALSE(hostsim::ipc::ConnectToBroker(c.dir));
    }
    // A missing last component is created private.
    const std::string fresh = dir_ + "/fresh";
    ASSERT_TRUE(hostsim::ipc::StartBrokerListener(fresh));
    struct stat info;
    // lstat looks at the entry itself, so a link to some private directory could not pass for the
    // created one.
    ASSERT_EQ(lstat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(hostsim::ipc::StartBrokerListener(fresh));  // already listening
}

// Makes the start of one named thread fail and checks that the call returns false, says why on
// stderr and leaves nothing behind that would block a second attempt.
TEST_F(PrivateDir, ASocketWhoseThreadCannotStartIsRefusedWithAnErrorLineAndCanStartLater) {
    struct Case {
        const char* thread;
        const char* line;
    };
    // The expected lines stop before the directory, which differs from run to run, and are looked
    // up as a part of the output.
    const Case cases[] = {
        {"the thread of the IPC listener",
         "[IPCMessage] ERROR cannot start the thread of the IPC listener: Resource temporarily unavailable; not "
         "listening on "},
        {"the thread of the IPC connection",
         "[IPCMessage] ERROR cannot start the thread of the IPC connection: Resource temporarily unavailable; not "
         "connected to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        const std::string thread = c.thread;
        const bool listener = thread == cases[0].thread;
        // The connection case needs a running broker; otherwise ConnectToBroker would fail for
        // want of one and not because of the thread.
        if (!listener) {
            ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
        }
        hostcommon::SetThreadStartFailureForTesting([thread](const std::string& what) { return what == thread; });
        testing::internal::CaptureStderr();
        EXPECT_FALSE(listener ? hostsim::ipc::StartBrokerListener(dir_) : hostsim::ipc::ConnectToBroker(dir_));
        const std::string said = testing::internal::GetCapturedStderr();
        // The hook has to be cleared before the retry below, or the same thread would fail to
        // start again.
        hostcommon::SetThreadStartFailureForTesting(nullptr);
        EXPECT_NE(said.find(c.line), std::string::npos) << said;
        EXPECT_FALSE(hostsim::ipc::IsConnectedToBroker());
        if (listener) {
            struct stat info;
            EXPECT_NE(lstat((dir_ + "/broker.sock").c_str(), &info), 0);  // no socket left behind
            ASSERT_TRUE(hostsim::ipc::StartBrokerListener(dir_));
        } else {
            ASSERT_TRUE(hostsim::ipc::ConnectToBroker(dir_));
            EXPECT_TRUE(hostsim::ipc::IsConnectedToBroker());
            hostsim::ipc::DisconnectFromBroker();
        }
        RawPeer peer(dir_);
        EXPECT_TRUE(peer.connected());
        ASSERT_TRUE(peer.Send(JoinFrame(310)));
        EXPECT_TRUE(hostsim::ipc::WaitForClient(310, kWait));
        // The next case starts its own listener on the same directory, which would be refused
        // while this one is running.
        hostsim::ipc::StopBrokerListener();
    }
}

// The directory exists and is private, so the missing socket is what makes this fail.
TEST_F(PrivateDir, ConnectWithoutABrokerFails) {
    EXPECT_FALSE(hostsim::ipc::ConnectToBroker(dir_));
    EXPECT_FALSE(hostsim::ipc::IsConnectedToBroker());
}

// The variables are looked at on each call, in a fixed order: the first is used as it stands, the
// second gets a subdirectory appended, and without both the path under /tmp carries the effective
// user id so that users do not share it. Each step unsets its variable to reach the next.
TEST(IpcSocketDirectory, DefaultFollowsTheEnvironment) {
    setenv("VELMORA_IPC_DIR", "/tmp/chosen-ipc", 1);
    EXPECT_EQ(hostsim::ipc::DefaultSocketDirectory(), "/tmp/chosen-ipc");
    unsetenv("VELMORA_IPC_DIR");
    setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    EXPECT_EQ(hostsim::ipc::DefaultSocketDirectory(), "/run/user/4321/velmora-ipc");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(hostsim::ipc::DefaultSocketDirectory(), "/tmp/velmora-ipc-" + std::to_string(geteuid()));
}

}  // namespace
