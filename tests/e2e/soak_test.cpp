// A live host fed a long stream by one phone: 100,000 small notifications with their
// removals and 200 of one MiB each. Nothing may stay per message: resident memory after
// the stream is back near where it was after the first thousand, and ctl answers as fast
// at the end as at the start.
#include <algorithm>
#include <chrono>
#include <fstream>

#include "live_runner.h"
#include "velmora_wire/wire.h"

namespace velmora_e2e {
namespace {

namespace phone = velmora::phone;

constexpr int kSmall = 100000;
constexpr int kLarge = 200;
constexpr int kKeys = 50;     // small notifications live on 50 keys, removed together
constexpr int kBatch = 1000;  // pop-ups are closed (the clock moves on) after each batch
constexpr long kMiB = 1024 * 1024;
constexpr long kMemorySlack = 8 * kMiB;  // "a few MiB": the allocator's and the caches' own wobble

// The host's resident memory in bytes, or -1.
long ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6)) * 1024;
        }
    }
    return -1;
}

std::string Message(const nlohmann::json& payload) { return Frame(phone::Envelope(phone::Compact(payload))); }

std::string SmallAdd(int i) {
    phone::Notification n;
    n.sbnKey = phone::Key("com.example.chat", i % kKeys);
    n.title = "Anna";
    n.text = "message " + std::to_string(i);
    n.appName = "Chat";
    n.when = 1766400000000LL + i;
    n.icon = "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4YaPxHxkzkC4AAJdYIrFAMbGxAAAAAElFTkSuQmCC";
    return Message(phone::AddPayload(n));
}

std::string RemoveAll() {
    std::vector<std::string> keys;
    for (int k = 0; k < kKeys; ++k) {
        keys.push_back(phone::Key("com.example.chat", k));
    }
    return Message(phone::RemovePayload(keys));
}

// A notification with a picture of one MiB (as base64 text; it does not decode), and its removal.
std::string LargeAddAndRemove(int j) {
    phone::Notification n;
    n.sbnKey = phone::Key("com.example.photos", j);
    n.title = "Photo";
    n.text = "a picture";
    n.appName = "Photos";
    n.when = 1766400000000LL + j;
    n.picture = std::string(kMiB, 'A');
    return Message(phone::AddPayload(n)) + Message(phone::RemovePayload({n.sbnKey}));
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VELMORA_SANITIZED
        GTEST_SKIP() << "resident memory and timing mean nothing under a sanitizer";
#endif
        ASSERT_FALSE(dir_.path().empty());
        liveDir_ = dir_.path() + "/live";
        // ERROR: the shipped console would print every message's lines; they cost time, not memory.
        host_ = std::make_unique<Process>(
            kHost, std::vector<std::string>{"--live", liveDir_, "--manual-clock", "--log-level", "ERROR"}, dir_.path());
        ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
    }

    void CtlOk(const std::vector<std::string>& words) {
        const CtlResult r = Ctl(liveDir_, words, dir_.path());
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.output;
    }

    // The median time of a few rounds of ctl commands that look at the host.
    double CtlSeconds() {
        std::vector<double> rounds;
        for (int i = 0; i < 7; ++i) {
            const auto start = std::chrono::steady_clock::now();
            for (const std::vector<std::string>& words :
                 {std::vector<std::string>{"switch", "get"}, std::vector<std::string>{"windows"},
                  std::vector<std::string>{"tips"}}) {
                EXPECT_EQ(Ctl(liveDir_, words, dir_.path()).status, 0) << words[0];
            }
            rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(rounds.begin(), rounds.end());
        return rounds[rounds.size() / 2];
    }

    RunDir dir_;
    std::string liveDir_;
    std::unique_ptr<Process> host_;
};

TEST_F(SoakTest, MemoryAndCtlLatencyStayFlatOverALongStream) {
    CtlOk({"switch", "on"});
    const int fd = ConnectRaw(liveDir_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendBytes(fd, Frame(phone::Hello("node-1", "Phone-1"))));

    long baseMemory = -1;
    double baseSeconds = 0;
    int large = 0;
    const std::string removeAll = RemoveAll();
    std::string batch;
    for (int i = 0; i < kSmall; ++i) {
        batch += SmallAdd(i);
        if (i % kKeys == kKeys - 1) {
            batch += removeAll;
        }
        if (i % (kSmall / kLarge) == kSmall / kLarge / 2) {
            batch += LargeAddAndRemove(large++);
        }
        if (i % kBatch != kBatch - 1) {
            continue;
        }
        ASSERT_TRUE(SendBytes(fd, batch)) << "the host closed the phone's connection\n" << host_->Output();
        batch.clear();
        // ctl waits until what the phone sent has had its effect; then the pop-ups time out.
        CtlOk({"advance", "6000"});
        if (i == kBatch - 1) {
            baseMemory = ResidentBytes(host_->Pid());
            baseSeconds = CtlSeconds();
        }
    }
    close(fd);
    CtlOk({"advance", "6000"});
    const long endMemory = ResidentBytes(host_->Pid());
    const double endSeconds = CtlSeconds();
    const CtlResult windows = Ctl(liveDir_, {"windows"}, dir_.path());
    std::printf(
        "soak: resident %.1f MiB after %d messages, %.1f MiB after %d small and %d large; "
        "ctl round %.1f ms at the start, %.1f ms at the end\n",
        baseMemory / double(kMiB), kBatch, endMemory / double(kMiB), kSmall, large, baseSeconds * 1000,
        endSeconds * 1000);

    EXPECT_EQ(large, kLarge);
    ASSERT_GT(baseMemory, 0);
    EXPECT_LE(endMemory, baseMemory + kMemorySlack);
    EXPECT_LE(endSeconds, 2 * baseSeconds);
    EXPECT_NE(windows.output.find("pop-ups: 0"), std::string::npos) << windows.output;
    CtlOk({"quit"});
    EXPECT_EQ(host_->Finish(), 0) << host_->Output();
    EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos);
}

}  // namespace
}  // namespace velmora_e2e
