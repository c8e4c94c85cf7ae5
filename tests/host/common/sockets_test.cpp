// The shared socket layer: the private folder, the frame codec, the poll loop with its
// per-peer queues and bounds, and thread starts that fail softly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "hostcommon/sockets.h"
#include "hostcommon/threads.h"

namespace {

using namespace std::chrono_literals;
using hostcommon::CloseInfo;
using hostcommon::CloseReason;
using hostcommon::PeerId;

// Checks the helpers on their own first, then SocketLoop over real sockets. A loop test starts the
// loop, gives it one end of a Pair through Adopt and talks from the other end. What the loop's
// thread does comes back through Recorder, which stores it under a lock and wakes Wait, so a test
// waits for an event before it looks at the result. Limits are passed when the loop is made and
// must be set before that. kBound ends Wait and a Pair's reads, so that a lost event fails the
// test instead of hanging it.
constexpr auto kBound = 30s;  // generous: work on another thread, sanitizer passes

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/hostcommon-test-XXXXXX";
        // A failed mkdtemp leaves the path empty, which a test can assert on, as a constructor
        // cannot use ASSERT itself.
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    // The tests leave sockets, links and folders behind, so the whole tree goes. rm removes a link
    // itself and does not follow it.
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(PrivateDir, RefusesWhatOthersCouldReachAndMakesAMissingOnePrivate) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string open = tmp.path() + "/open", link = tmp.path() + "/link", file = tmp.path() + "/file";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask; chmod sets exactly 0750, so the group bits are
    // there on every machine.
    ASSERT_EQ(chmod(open.c_str(), 0750), 0);
    // The link leads to a folder that is itself private, so being a link is the only ground for
    // refusing it.
    ASSERT_EQ(symlink(tmp.path().c_str(), link.c_str()), 0);
    std::fclose(std::fopen(file.c_str(), "w"));
    struct Case {
        std::string dir;
        std::string says;
    };
    // In "/no/such" the parent is missing too: only the last folder of a path is made, not the
    // ones above it.
    const Case cases[] = {
        {open, "the test folder " + open + " is open to other users; make it mode 0700"},
        {link, "is not a folder (or is a link)"},
        {file, "is not a folder (or is a link)"},
        {tmp.path() + "/no/such", "cannot make the test folder"},
        {"", "the name of the test folder is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string error;
        EXPECT_FALSE(hostcommon::PreparePrivateDir(c.dir, "the test folder", &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    const std::string fresh = tmp.path() + "/fresh";
    std::string error;
    ASSERT_TRUE(hostcommon::PreparePrivateDir(fresh, "the test folder", &error)) << error;
    struct stat st {};
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(hostcommon::PreparePrivateDir(fresh, "the test folder", &error)) << error;  // again: as it is
}

TEST(Frames, ReaderTakesFramesSplitAnywhereAndRefusesALengthOverItsBound) {
    // A full-sized body, an empty one and one with a zero byte inside, which would be cut short if
    // bodies were treated as C strings. The frames take 14, 4 and 7 bytes.
    const std::string stream = hostcommon::EncodeFrame("0123456789") + hostcommon::EncodeFrame("") +
                               hostcommon::EncodeFrame(std::string("a\0b", 3));
    // The length comes first, in four bytes with the lowest first: 10 is 0a 00 00 00.
    EXPECT_EQ(stream.substr(0, 4), std::string("\x0a\0\0\0", 4));
    // Cuts at 0 and at 25 feed everything in one piece; those between split a length, a body or
    // the gap between two frames.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The bound is the size of the longest body, so this also shows that a body of exactly the
        // bound is accepted.
        hostcommon::FrameReader reader(10);
        std::vector<std::string> got;
        reader.Feed(stream.data(), cut);
        while (auto frame = reader.Next()) got.push_back(*frame);
        reader.Feed(stream.data() + cut, stream.size() - cut);
        while (auto frame = reader.Next()) got.push_back(*frame);
        EXPECT_EQ(got, (std::vector<std::string>{"0123456789", "", std::string("a\0b", 3)}));
        EXPECT_EQ(reader.Pending(), 0u);
    }
    hostcommon::FrameReader reader(10);
    const std::string tooLong = hostcommon::EncodeFrame("01234567890");
    // Just the length and two bytes of the body are fed: the reader refuses on the announced
    // length alone and does not wait for the rest.
    reader.Feed(tooLong.data(), 6);
    EXPECT_EQ(reader.Announced(), 11u);
    EXPECT_EQ(reader.Next(), std::nullopt);
    EXPECT_EQ(reader.Error(), "a frame of 11 bytes (at most 10)");
    const std::string good = hostcommon::EncodeFrame("x");
    reader.Feed(good.data(), good.size());
    EXPECT_EQ(reader.Next(), std::nullopt);  // nothing after an error
}

// The one opening of a Unix socket both IPC ends and the phone use: a listener replaces a
// file left by a host that is gone and is this user's only; a connect finds it; a path
// that cannot be one is named.
TEST(UnixSocket, ListensPrivatelyOverAStaleFileAndConnectsOrNamesThePath) {
    TempDir dir;
    const std::string path = dir.path() + "/s.sock";
    std::string why;
    // Nothing has been made at the path yet. A connect must report this and not create the file.
    EXPECT_EQ(hostcommon::OpenUnixSocket(path, hostcommon::UnixSocketRole::Connect, &why), -1);
    EXPECT_NE(why.find("cannot connect to " + path), std::string::npos) << why;
    const int stale = hostcommon::OpenUnixSocket(path, hostcommon::UnixSocketRole::Listen, &why);
    ASSERT_GE(stale, 0) << why;
    // Closing a Unix socket does not remove its name, and a plain bind to a name that exists
    // fails. The next Listen has to deal with that.
    close(stale);  // the file stays, nobody answers
    const int listener = hostcommon::OpenUnixSocket(path, hostcommon::UnixSocketRole::Listen, &why);
    ASSERT_GE(listener, 0) << why;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int client = hostcommon::OpenUnixSocket(path, hostcommon::UnixSocketRole::Connect, &why);
    ASSERT_GE(client, 0) << why;
    // The connect above has already finished, since the kernel queues it for the listener, so one
    // thread can play both ends without blocking.
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_TRUE(hostcommon::PeerIsThisUser(served));
    close(served);
    close(client);
    close(listener);
    // A socket address holds a short fixed-size path (108 bytes on Linux). A name of 120 letters
    // passes that whatever the folder is called.
    const std::string tooLong = dir.path() + "/" + std::string(120, 'd');
    EXPECT_EQ(hostcommon::OpenUnixSocket(tooLong, hostcommon::UnixSocketRole::Listen, &why), -1);
    EXPECT_EQ(why, "the socket path " + tooLong + " is too long");
}

// Both stream readers keep their bytes here: what is taken must come out in order and
// whole across the points where the taken part is dropped, whatever the piece sizes.
TEST(ByteBuffer, TakesComeOutInOrderAcrossTheDropOfWhatWasTaken) {
    std::string stream;
    // Long enough to pass the drop point several times, with an odd rest so that the end does not
    // fall on it.
    for (std::size_t i = 0; i < 3 * hostcommon::ByteBuffer::kKeepTaken + 777; ++i) {
        // Steps of 7 go through all 26 letters before repeating, so bytes lost or doubled shift
        // the text visibly unless their number is a multiple of 26.
        stream += static_cast<char>('a' + (i * 7) % 26);
    }
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{100000}}) {
        SCOPED_TRACE(piece);
        hostcommon::ByteBuffer buffer;
        std::string out;
        std::size_t fed = 0;
        // Once everything is fed, n is 0 and the rounds that follow only take, until the buffer is
        // empty.
        while (fed < stream.size() || buffer.Size() > 0) {
            const std::size_t n = std::min(piece, stream.size() - fed);
            buffer.Append(stream.data() + fed, n);
            fed += n;
            EXPECT_EQ(buffer.Size(), fed - out.size());
            EXPECT_EQ(buffer.View(), std::string_view(stream).substr(out.size(), fed - out.size()));
            // Each take is smaller than a piece, so a remainder builds up: with pieces of 1000,
            // 300 bytes are left after the first round and 600 after the second. Appends thus meet
            // a buffer that is partly taken.
            out += buffer.Take(std::min<std::size_t>(700, buffer.Size()));
        }
        EXPECT_EQ(out, stream);
    }
}

// What a loop's handler heard, with bounded waits.
class Recorder : public hostcommon::LoopHandler {
public:
    void OnOpen(PeerId peer) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        opened_.push_back(peer);
        changed_.notify_all();
    }
    bool OnFrame(PeerId peer, std::string& body) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        frames_.emplace_back(peer, body);
        changed_.notify_all();
        // Returning false makes the loop close the peer with the reason ByOwner. The frame is
        // recorded all the same.
        return body != "close me";
    }
    void OnClose(PeerId peer, const CloseInfo& info) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        closed_.emplace_back(peer, info);
        changed_.notify_all();
    }
    void OnRefused(const std::string& why) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        refused_.push_back(why);
        changed_.notify_all();
    }
    template <typename Pred>
    bool Wait(Pred pred) {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        // Returns what pred says at the end, so false means the time ran out. The lock is released
        // while waiting, which lets the loop's callbacks in.
        return changed_.wait_for(lock, kBound, [&] { return pred(*this); });
    }
    // With the lock held (inside Wait) or after the loop stopped.
    std::vector<PeerId> opened_;
    std::vector<std::pair<PeerId, std::string>> frames_;
    std::vector<std::pair<PeerId, CloseInfo>> closed_;
    std::vector<std::string> refused_;
    // Locks for itself, so it may also be asked while the loop runs (the lock is recursive
    // for the calls from inside Wait).
    std::optional<CloseInfo> ClosedInfo(PeerId peer) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& [id, info] : closed_) {
            if (id == peer) return info;
        }
        // No value means the peer has not been reported closed, so tests use this both to wait for
        // an end and to show there was none.
        return std::nullopt;
    }

private:
    mutable std::recursive_mutex mutex_;
    // The plain condition variable works only with std::mutex; the recursive one needs this type.
    std::condition_variable_any changed_;
};

// One end of a socket pair the loop serves; the test holds the other end.
struct Pair {
    // The destructor closes only ours. The other end is given to the loop by Adopt, and the loop
    // closes it when the peer ends.
    int ours = -1, theirs = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
        // Makes a recv that gets nothing fail after 30 seconds, which ReadFrame and SeesEnd turn
        // into a failed check.
        timeval timeout{static_cast<time_t>(kBound.count()), 0};
        setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Pair() { close(ours); }
    bool Write(const std::string& bytes) const {
        // Without MSG_NOSIGNAL, writing to an end the loop has closed would raise SIGPIPE and kill
        // the test program. A partial send counts as failure.
        return send(ours, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next frame the loop wrote (empty at the end or after the bound).
    std::string ReadFrame() {
        char buffer[4096];
        for (;;) {
            // One recv may bring several frames, so those already held are handed out before
            // reading more; otherwise the second of two quick sends could wait for bytes that
            // never come.
            if (auto frame = reader.Next()) return *frame;
            const ssize_t n = recv(ours, buffer, sizeof buffer, 0);
            if (n <= 0) return std::string();
            reader.Feed(buffer, static_cast<std::size_t>(n));
        }
    }
    // Throws away whatever the loop had still written and looks only for the orderly end. A
    // timeout or a socket error gives false.
    bool SeesEnd() const {
        char byte;
        for (;;) {
            const ssize_t n = recv(ours, &byte, 1, 0);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }
    hostcommon::FrameReader reader{1u << 24};
};

class LoopTest : public ::testing::Test {
protected:
    // Small bounds keep the tests quick. maxFrameBody holds for what peers send in: the tests send
    // far longer frames out through the same loop.
    void SetUp() override {
        limits_.maxFrameBody = 1000;
        limits_.maxQueuedBytes = 64 * 1024;
    }
    void Start() {
        loop_ = std::make_unique<hostcommon::SocketLoop>(recorder_, limits_, "the test socket");
        std::string error;
        // With -1 there is no listener, so peers come in through Adopt alone.
        ASSERT_TRUE(loop_->Start(-1, &error)) << error;
    }
    void TearDown() override {
        // The hook is global, not part of the loop. A test that stops at a failed ASSERT would
        // otherwise leave it set for the tests after it.
        hostcommon::SetThreadStartFailureForTesting(nullptr);
        if (loop_) loop_->Stop();
    }
    PeerId Adopt(Pair& pair) {
        const PeerId id = loop_->Adopt(pair.theirs);
        EXPECT_NE(id, 0u);
        // Waits for OnOpen, so that a test acts on a peer the loop is already serving.
        EXPECT_TRUE(recorder_.Wait(
            [&](Recorder& r) { return std::find(r.opened_.begin(), r.opened_.end(), id) != r.opened_.end(); }));
        return id;
    }

    hostcommon::LoopLimits limits_;
    Recorder recorder_;
    // Declared after recorder_ and so destroyed before it: the loop calls into the recorder and
    // must go first.
    std::unique_ptr<hostcommon::SocketLoop> loop_;
};

TEST_F(LoopTest, FramesArriveWholeAndInOrderAndSendsReachTheirPeer) {
    Start();
    Pair a, b;
    const PeerId ia = Adopt(a), ib = Adopt(b);
    const std::string both =
        hostcommon::EncodeFrame("one") + hostcommon::EncodeFrame("") + hostcommon::EncodeFrame("two");
    // Five bytes are the first length and the letter "o". The rest follows after a frame of the
    // other peer, so the loop must keep each peer's unfinished bytes apart.
    ASSERT_TRUE(a.Write(both.substr(0, 5)));
    ASSERT_TRUE(b.Write(hostcommon::EncodeFrame("from b")));
    ASSERT_TRUE(a.Write(both.substr(5)));
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.frames_.size() == 4; }));
    std::vector<std::string> fromA;
    for (const auto& [id, body] : recorder_.frames_) {
        // The order between two peers is not fixed, only the order within one, so the frames are
        // sorted by sender before comparing.
        if (id == ia) fromA.push_back(body);
        if (id == ib) {
            EXPECT_EQ(body, "from b");
        }
    }
    EXPECT_EQ(fromA, (std::vector<std::string>{"one", "", "two"}));

    EXPECT_TRUE(loop_->Send(ib, hostcommon::EncodeFrame("to b, first")));
    EXPECT_TRUE(loop_->Send(ib, hostcommon::EncodeFrame("to b, second")));
    EXPECT_EQ(b.ReadFrame(), "to b, first");
    EXPECT_EQ(b.ReadFrame(), "to b, second");
    EXPECT_FALSE(loop_->Send(9999, hostcommon::EncodeFrame("nobody")));
}

TEST_F(LoopTest, EachWayAPeerEndsIsToldWithWhatItLeft) {
    Start();
    struct Case {
        const char* name;
        std::string sent;
        bool shutWrite;  // the peer closes its end after sending
        CloseReason reason;
        std::size_t pending, announced;
        std::string detail;
    };
    // pending counts the bytes of the unfinished frame with its length: "hello" cut to 7 bytes
    // leaves 4 of length and 3 of body, and announces 5. With only 2 bytes in, the length is not
    // known and announced stays 0. The last two rows need no shutdown, since there the loop ends
    // the connection.
    const Case cases[] = {
        {"clean end", hostcommon::EncodeFrame("x"), true, CloseReason::Ended, 0, 0, ""},
        {"inside the length", std::string("\x05\0", 2), true, CloseReason::Ended, 2, 0, ""},
        {"inside the body", hostcommon::EncodeFrame("hello").substr(0, 7), true, CloseReason::Ended, 7, 5, ""},
        {"length over the bound", hostcommon::EncodeFrame(std::string(1001, 'x')).substr(0, 8), false,
         CloseReason::TooLong, 8, 1001, "a frame of 1001 bytes (at most 1000)"},
        {"refused by the owner", hostcommon::EncodeFrame("close me"), false, CloseReason::ByOwner, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        const PeerId id = Adopt(pair);
        ASSERT_TRUE(pair.Write(c.sent));
        // Only the writing side is shut, so the test can still read and see the loop close its
        // end.
        if (c.shutWrite) shutdown(pair.ours, SHUT_WR);
        ASSERT_TRUE(recorder_.Wait([&](Recorder& r) { return r.ClosedInfo(id).has_value(); }));
        const CloseInfo info = *recorder_.ClosedInfo(id);
        EXPECT_EQ(info.reason, c.reason);
        EXPECT_EQ(info.pending, c.pending);
        EXPECT_EQ(info.announced, c.announced);
        EXPECT_EQ(info.detail, c.detail);
        EXPECT_TRUE(pair.SeesEnd());  // its socket was closed
        EXPECT_FALSE(loop_->Send(id, hostcommon::EncodeFrame("late")));
    }
}

TEST_F(LoopTest, APeerThatNeverReadsIsCutOffAtItsBoundWhileTheOthersAreServed) {
    Start();
    Pair stalled, busy;
    const PeerId is = Adopt(stalled), ib = Adopt(busy);
    // Each send is 8196 bytes with its length. If none of it has gone out, seven fit in a queue of
    // 65536 bytes and an eighth would make 65568.
    const std::string chunk = hostcommon::EncodeFrame(std::string(8 * 1024, 's'));
    // The socket buffer takes some; the queue takes the bound; the send after is refused.
    int refusedAt = -1;
    // The limit of 10000 rounds only stops the test if no send is ever refused.
    for (int i = 0; i < 10000 && refusedAt < 0; ++i) {
        if (!loop_->Send(is, chunk)) refusedAt = i;
        if (i % 16 == 0) {
            // Meanwhile the other peer is answered at once.
            ASSERT_TRUE(loop_->Send(ib, hostcommon::EncodeFrame("ping " + std::to_string(i))));
            // Reading the answer inside the loop shows that the full queue of one peer does not
            // hold up another.
            ASSERT_EQ(busy.ReadFrame(), "ping " + std::to_string(i));
        }
    }
    ASSERT_GT(refusedAt, 0);
    EXPECT_LE(loop_->Queued(is), limits_.maxQueuedBytes);
    ASSERT_TRUE(recorder_.Wait([&](Recorder& r) { return r.ClosedInfo(is).has_value(); }));
    const CloseInfo info = *recorder_.ClosedInfo(is);
    EXPECT_EQ(info.reason, CloseReason::QueueFull);
    // The figure told at the close lies over the bound, while Queued was seen not to pass it.
    EXPECT_GT(info.queued, limits_.maxQueuedBytes);
    EXPECT_FALSE(loop_->Send(is, chunk));
    EXPECT_EQ(loop_->Queued(is), 0u);
    // The one that reads goes on.
    ASSERT_TRUE(loop_->Send(ib, hostcommon::EncodeFrame("still here")));
    EXPECT_EQ(busy.ReadFrame(), "still here");
    EXPECT_FALSE(recorder_.ClosedInfo(ib).has_value());
}

TEST_F(LoopTest, APausedPeerIsNotReadButStillWrittenToAndEndsWhenItHangsUp) {
    Start();
    Pair paused, other;
    const PeerId ip = Adopt(paused), io = Adopt(other);
    loop_->PauseReading(ip);
    // Sent while paused: not taken in; the other peer is read as ever, and the paused one
    // still gets what is sent to it.
    ASSERT_TRUE(paused.Write(hostcommon::EncodeFrame("held")));
    ASSERT_TRUE(other.Write(hostcommon::EncodeFrame("from the other")));
    // The second peer's frame arriving shows that the loop has been reading since the pause, so
    // the missing "held" is not just late. The round with "again" shows it once more.
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.frames_.size() == 1; }));
    ASSERT_TRUE(loop_->Send(ip, hostcommon::EncodeFrame("to the paused one")));
    EXPECT_EQ(paused.ReadFrame(), "to the paused one");
    ASSERT_TRUE(other.Write(hostcommon::EncodeFrame("again")));
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.frames_.size() == 2; }));
    EXPECT_EQ(recorder_.frames_[0].first, io);
    EXPECT_EQ(recorder_.frames_[1].first, io);
    loop_->ResumeReading();
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.frames_.size() == 3; }));
    // The frame sent during the pause was held back, not lost, and comes without the peer writing
    // anything more.
    EXPECT_EQ(recorder_.frames_[2], std::make_pair(ip, std::string("held")));
    // Paused again, a hang-up still ends it.
    loop_->PauseReading(ip);
    // Both directions are shut, a full hang-up, which poll reports even for a socket it was not
    // asked to read.
    shutdown(paused.ours, SHUT_RDWR);
    ASSERT_TRUE(recorder_.Wait([&](Recorder& r) { return r.ClosedInfo(ip).has_value(); }));
    EXPECT_EQ(recorder_.ClosedInfo(ip)->reason, CloseReason::Ended);
}

TEST_F(LoopTest, APeerThatTakesNothingForTheStallTimeIsCutOff) {
    // The sends below come to about 4 MiB. Under 64 MiB the queue cannot fill up, so the stall
    // time is the only bound that can end this peer.
    limits_.maxQueuedBytes = 64u * 1024u * 1024u;
    Start();
    loop_->SetStallTimeout(50ms);
    Pair stalled;
    const PeerId id = Adopt(stalled);
    // More than the socket buffer takes, well under the queue's bound.
    const std::string chunk = hostcommon::EncodeFrame(std::string(64 * 1024, 's'));
    for (int i = 0; i < 64; ++i) {
        // The 50 ms may run out while the test is still sending. A refused send is fine once the
        // close has been recorded.
        ASSERT_TRUE(loop_->Send(id, chunk) || recorder_.ClosedInfo(id).has_value());
    }
    ASSERT_TRUE(recorder_.Wait([&](Recorder& r) { return r.ClosedInfo(id).has_value(); }));
    EXPECT_EQ(recorder_.ClosedInfo(id)->reason, CloseReason::Stalled);
    // There was still something to write, which sets a stalled peer apart from one that is merely
    // quiet.
    EXPECT_GT(recorder_.ClosedInfo(id)->queued, 0u);
}

TEST_F(LoopTest, TheListenerTakesThisUsersPeersUpToItsBound) {
    TempDir tmp;
    const std::string path = tmp.path() + "/s.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listenFd, 8), 0);
    limits_.maxPeers = 2;
    // Made by hand instead of through the fixture's Start, which would start the loop without a
    // listener.
    loop_ = std::make_unique<hostcommon::SocketLoop>(recorder_, limits_, "the test socket");
    std::string error;
    ASSERT_TRUE(loop_->Start(listenFd, &error)) << error;

    auto dial = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // connect succeeds as soon as the kernel has queued the connection, before the loop
        // accepts it. That is why each dial is followed by a wait, and why even the refused third
        // one connects.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const int first = dial(), second = dial();
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.opened_.size() == 2; }));
    const int third = dial();  // one too many
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.refused_.size() == 1; }));
    EXPECT_EQ(recorder_.refused_[0], "already 2 connections");
    char byte;
    EXPECT_EQ(recv(third, &byte, 1, 0), 0);  // closed at once
    close(third);
    // One goes; the next is taken.
    close(first);
    // The place is free only once the loop has noticed the close. Dialing earlier could get the
    // fourth refused as one too many.
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.closed_.size() == 1; }));
    const int fourth = dial();
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.opened_.size() == 3; }));
    const std::string hello = hostcommon::EncodeFrame("hi");
    ASSERT_EQ(send(fourth, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(recorder_.Wait([](Recorder& r) { return r.frames_.size() == 1; }));
    // A refused connection never gets to OnOpen, so index 2 is the fourth dial and not the third.
    EXPECT_EQ(recorder_.frames_[0].first, recorder_.opened_[2]);

    // Stopping tells of every peer left and refuses later work.
    loop_->Stop();
    // The first peer closed itself and is entry 0; the second and fourth were still open and are
    // ended by Stop. The lists can be read without Wait now, as the loop no longer runs.
    EXPECT_EQ(recorder_.closed_.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(recorder_.closed_[i].second.reason, CloseReason::Stopped);
    EXPECT_FALSE(loop_->Send(recorder_.opened_[2], hello));
    // A duplicate is passed so that second remains the test's own descriptor to close.
    EXPECT_EQ(loop_->Adopt(dup(second)), 0u);
    close(second);
    close(fourth);
}

TEST_F(LoopTest, ALoopWhoseThreadCannotStartSaysSoAndCanStartLater) {
    // The loop names its thread after the name it was given, and the hook picks out just that
    // start.
    hostcommon::SetThreadStartFailureForTesting(
        [](const std::string& what) { return what == "the thread of the test socket"; });
    loop_ = std::make_unique<hostcommon::SocketLoop>(recorder_, limits_, "the test socket");
    std::string error;
    EXPECT_FALSE(loop_->Start(-1, &error));
    EXPECT_EQ(error, "cannot start the thread of the test socket: Resource temporarily unavailable");
    Pair pair;
    // No thread runs, so there is nobody to serve a peer. The duplicate leaves pair.theirs usable
    // for the Adopt that succeeds below.
    EXPECT_EQ(loop_->Adopt(dup(pair.theirs)), 0u);
    hostcommon::SetThreadStartFailureForTesting(nullptr);
    // The same object is started again: a failed start leaves it as it was before.
    ASSERT_TRUE(loop_->Start(-1, &error)) << error;
    const PeerId id = Adopt(pair);
    ASSERT_TRUE(loop_->Send(id, hostcommon::EncodeFrame("works")));
    EXPECT_EQ(pair.ReadFrame(), "works");
}

TEST(Threads, AStartTheSystemRefusesRunsNothingAndSaysWhat) {
    // Atomic because the work increments it on the other thread.
    std::atomic<int> ran{0};
    std::thread thread;
    std::string error;
    hostcommon::SetThreadStartFailureForTesting([](const std::string& what) { return what == "the refused one"; });
    EXPECT_FALSE(hostcommon::StartThread(
        &thread, "the refused one", [&] { ++ran; }, &error));
    // A refused start leaves the thread object empty, so it can be used for the next start.
    // Destroying a joinable one would end the program.
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(error, "cannot start the refused one: Resource temporarily unavailable");
    // The hook is still set but matches another name, so this start goes through.
    ASSERT_TRUE(hostcommon::StartThread(
        &thread, "another one", [&] { ++ran; }, &error));
    thread.join();
    hostcommon::SetThreadStartFailureForTesting(nullptr);
    // The join has waited for the second work to finish, so 1 means that it ran and that the
    // refused one did not.
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
