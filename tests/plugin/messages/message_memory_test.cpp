// The memory a phone message costs while it is handled: the peak of the bytes allocated
// (counted by this binary's operator new) beyond what was allocated before, over the
// message's bytes. Handling a message keeps a few copies of it at most (the reader's
// buffer, the member texts, the record), never something that grows with the number of
// its elements beyond their own size. The logger runs at WARN as a host runs it, with
// no recorder (the scripted host's record of lines is its own memory).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "database/velmora_database.h"
#include "message_center_open_test.h"
#include "phone_messages.h"
#include "temp_cwd.h"
#include "velmoramgr/velmora_parser.h"

namespace {

// Bytes live now, and the most live since the last reset. Each block carries its size in
// a header of the largest alignment, so that delete knows what it frees.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Take(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const long long live = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void Give(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - kHeader;
    g_live.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(block)));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Take(size); }
void* operator new[](std::size_t size) { return Take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Take(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept { Give(pointer); }
void operator delete[](void* pointer) noexcept { Give(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Give(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Give(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Give(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Give(pointer); }

namespace {

using velmora_test::json;

// Peak bytes allocated while the messages are handled one after the other, beyond those
// live before the first.
long long PeakWhileHandling(const std::vector<std::string>& messages) {
    hostsim::WaitUiIdle();
    const long long before = g_live.load();
    g_peak.store(before);
    for (const std::string& message : messages) {
        Velmora::VelmoraParser::GetInstance().ParseNewData(message);
        hostsim::WaitUiIdle();
    }
    return g_peak.load() - before;
}

class MessageMemoryTest : public velmora_test::MessageCenterOpenTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(cwd_.Ok());
        MessageCenterOpenTest::SetUp();
        hostlog::RemoveRecorder();
        hostlog::SetThreshold(log4cplus::WARN_LOG_LEVEL);
    }
    void TearDown() override {
        Velmora::VelmoraParser::GetInstance().ParseNewData(velmora_test::Envelope(json{{"bzType", "switchOff"}}));
        MessageCenterOpenTest::TearDown();
    }

    velmora_test::ScopedTempCwd cwd_;
};

std::string RemovalOf(int keys) {
    json list = json::array();
    for (int i = 0; i < keys; ++i) {
        list.push_back(velmora_test::Key("com.example.chat", i));
    }
    return velmora_test::Envelope(json{{"bzType", "remove"}, {"sbnKeys", list}});
}

TEST_F(MessageMemoryTest, PeakMemoryIsAFewTimesTheMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        double limit;  // peak bytes over the bytes of the largest message
                       // (a message read fast sets aside about 14 times its size, up to 1 MiB texts)
    };
    const std::string bigText(4u << 20, 'x');
    // One notification updated twelve times: what the store keeps stays one record.
    const std::vector<std::string> twelve(
        12, velmora_test::Envelope(velmora_test::AddPayload(velmora_test::Key("com.big", 1), "Title", bigText)));
    const std::string nearLimit = velmora_test::Envelope(
        velmora_test::AddPayload(velmora_test::Key("com.big", 2), "Title", std::string(1000 * 1000, 'y')));
    const Case cases[] = {
        {"a removal of 250,000 keys", {RemovalOf(250000)}, 10},
        {"an add with a 4 MiB text", {twelve[0]}, 10},
        {"twelve such adds back to back", twelve, 10},
        {"a 16 MiB text that is not JSON", {std::string(16u << 20, '{')}, 1},
        {"an add of 1 MB, read fast", {nearLimit}, 24},
    };
    for (const Case& c : cases) {
        std::size_t largest = 0;
        for (const std::string& message : c.messages) {
            largest = std::max(largest, message.size());
        }
        const long long peak = PeakWhileHandling(c.messages);
        const double factor = static_cast<double>(peak) / static_cast<double>(largest);
        std::printf("[ memory ] %s: %zu bytes in, peak %lld bytes, %.2f times the message\n", c.name, largest, peak,
                    factor);
        EXPECT_LE(factor, c.limit) << c.name;
    }
}

}  // namespace
