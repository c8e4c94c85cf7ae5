// Many threads on the loaded plug-in at once, bounded in count.
//
// Phase one, mixed: several SDK threads send adds, updates, SMS notifications, removals,
// per-app removals, verification codes and switch-offs for overlapping keys; the host's
// IPC thread toggles the switch and the message-center state, asks for the switch state
// and changes the conflict type, so no-disturb periods start and end; the controlling
// thread is the user and the clock: it hovers, clicks, replies and lets pop-ups time out.
// Phase two, after a switch-off, runs the same threads on a known plan (their own keys,
// plus the same shared keys added by every thread at once), so the end state is known.
//
// At the end the store holds exactly the keys added and not removed, at most one record
// each; every pop-up created was destroyed and deleted; every IPC query was answered once;
// the message center got one entry per hand-off. A watchdog fails the run with every
// thread's stack if it stops making progress.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "farlink_control.h"
#include "hostapi/ipc_message.h"
#include "winapi_control.h"
#include "tandrel_control.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSdkThreads = 4;
constexpr int kMixedMessagesPerThread = 100;
constexpr int kIpcRounds = 100;
constexpr int kUserRounds = 40;
constexpr int kSharedKeys = 12;
constexpr int kPrivateKeys = 16;
constexpr int kStressClientId = 0x456;
// Without progress for this long (real time) the run counts as stalled.
constexpr auto kStallBound = 60s;

std::atomic<std::uint64_t> g_progress{0};

// Fails the run with every thread's stack when g_progress stops moving.
class Watchdog {
public:
    Watchdog() : thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t seen = g_progress.load();
        auto lastMove = std::chrono::steady_clock::now();
        while (!done_) {
            changed_.wait_for(lock, 1s);
            const std::uint64_t now = g_progress.load();
            if (now != seen) {
                seen = now;
                lastMove = std::chrono::steady_clock::now();
            } else if (!done_ && std::chrono::steady_clock::now() - lastMove > kStallBound) {
                DumpStacksAndAbort();
            }
        }
    }

    static void DumpStacksAndAbort() {
        std::fprintf(stderr, "stress: no progress for %lld s, stacks of every thread:\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallBound).count()));
        std::fflush(stderr);
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // let the debugger attach
        const std::string command =
            "gdb -batch -nx -p " + std::to_string(getpid()) + " -ex 'thread apply all bt' 1>&2 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "stress: gdb could not print the stacks\n");
        }
        std::abort();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

std::string SharedKey(int i) { return SbnKey("com.shared.app" + std::to_string(i % 3), i); }
std::string PrivateKey(int thread, int i) { return SbnKey("com.private.app" + std::to_string(thread), i); }
std::string GoneKey(int thread, int i) { return SbnKey("com.private.gone" + std::to_string(thread), i); }

std::string Message(const json& payload) { return PluginHost::Envelope(payload.dump()); }

json Add(const std::string& key, const std::string& title, bool sms) {
    json payload = AddPayload(key, title, "text of " + title);
    if (sms) {
        payload["actions"] = json::array({{{"title", "Reply"}, {"intent", 3}, {"remoteInputs", nullptr}},
                                          {{"title", "Read"}, {"intent", 4}, {"isIntentActivity", true}}});
    }
    return payload;
}

// One SDK thread: the message callback called on this thread, as an SDK with a pool does.
void SdkSend(const std::string& message) {
    const std::optional<int> answer = farlink::DeliverOnCallingThread(message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 0);
    ++g_progress;
}

void MixedSdkThread(int thread, std::atomic<int>* sent) {
    std::mt19937 random(1000u + static_cast<unsigned>(thread));
    for (int n = 0; n < kMixedMessagesPerThread; ++n) {
        const int key = static_cast<int>(random() % kSharedKeys);
        const unsigned kind = random() % 20;
        json payload;
        if (kind < 9) {
            payload = Add(SharedKey(key), "T" + std::to_string(thread) + "-" + std::to_string(n), kind % 3 == 0);
        } else if (kind < 13) {
            payload = {{"bzType", "remove"}, {"sbnKeys", {SharedKey(key), SharedKey((key + 5) % kSharedKeys)}}};
        } else if (kind < 15) {
            payload = {
                {"bzType", "removePkg"}, {"pkgName", "com.shared.app" + std::to_string(key % 3)}, {"isClone", false}};
        } else if (kind < 18) {
            payload = {{"bzType", "verifyCode"}, {"verifyCode", std::to_string(100000 + n)}};
        } else if (kind < 19) {
            payload = Add(SharedKey(key), "", false);  // only a title, or none
        } else {
            payload = {{"bzType", "switchOff"}};
        }
        SdkSend(Message(payload));
        ++*sent;
    }
}

// Phase two: the plan whose end is known.
void PlannedSdkThread(int thread, std::atomic<int>* sent) {
    for (int i = 0; i < kPrivateKeys; ++i) {
        SdkSend(Message(Add(PrivateKey(thread, i), "P" + std::to_string(i), i % 4 == 0)));
        ++*sent;
    }
    for (int i = 0; i < kSharedKeys; ++i) {  // every thread adds every shared key
        SdkSend(Message(Add(SharedKey(i), "S" + std::to_string(thread), false)));
        ++*sent;
    }
    for (int i = 0; i < kPrivateKeys / 2; ++i) {  // updates
        SdkSend(Message(Add(PrivateKey(thread, i), "P" + std::to_string(i) + " again", false)));
        ++*sent;
    }
    std::vector<std::string> removed;
    for (int i = kPrivateKeys / 2; i < kPrivateKeys * 3 / 4; ++i) {
        removed.push_back(PrivateKey(thread, i));
    }
    SdkSend(Message(json{{"bzType", "remove"}, {"sbnKeys", removed}}));
    ++*sent;
    for (int i = 0; i < 4; ++i) {
        SdkSend(Message(Add(GoneKey(thread, i), "G", false)));
        ++*sent;
    }
    SdkSend(Message(
        json{{"bzType", "removePkg"}, {"pkgName", "com.private.gone" + std::to_string(thread)}, {"isClone", false}}));
    ++*sent;
}

// The host's own IPC client: posts to the plug-in and counts the switch-state replies.
class HostClient : public IPCMessageClient {
public:
    HostClient() : IPCMessageClient(kStressClientId, false, false) {
        RegisterMessageCallback(kIpcSwitchState, [this](TagIPCMessageItem& item) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (item.dataLength == 4 && item.targetId == kStressClientId && item.sourceId == kPluginClientId) {
                ++replies_;
            } else {
                ++badReplies_;
            }
        });
    }
    ~HostClient() override { UnRegisterMessageCallbackAll(); }

    void Post(int messageId, std::vector<char> bytes) {
        TagIPCMessageItem item;
        item.targetId = kPluginClientId;
        item.sourceId = kStressClientId;
        item.messageId = messageId;
        item.messageParam = 0;
        item.dataLength = static_cast<std::int32_t>(bytes.size());
        item.data = bytes.empty() ? nullptr : bytes.data();
        EXPECT_TRUE(PostIPCMessage(item));
        ++g_progress;
    }
    void SetSwitch(bool on) { Post(kIpcSetSwitch, {on ? '1' : '0', '\0'}); }
    void Query() {
        Post(kIpcGetSwitch, {});
        ++queries_;
    }

    int Queries() const { return queries_; }
    int Replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }
    int BadReplies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return badReplies_;
    }

private:
    std::atomic<int> queries_{0};
    std::mutex mutex_;  // guards the reply counts; delivery thread and the test
    int replies_ = 0;
    int badReplies_ = 0;
};

void MixedIpcThread(HostClient* client, bool finalPhase) {
    std::mt19937 random(77u + (finalPhase ? 1u : 0u));
    for (int n = 0; n < kIpcRounds; ++n) {
        const unsigned kind = random() % 10;
        if (kind < 3) {
            client->Query();
        } else if (kind < 5) {
            // Phase two switches only on: an off would empty the store the plan checks.
            client->SetSwitch(finalPhase || kind == 3);
        } else if (kind < 7) {
            client->Post(kIpcMessageCenterState, {static_cast<char>(kind == 5 ? 1 : 0)});
        } else if (!finalPhase) {
            // No-disturb starts and ends: types 2 and 3 hold it, 0 and 1 do not.
            hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(random() % 4));
            ++g_progress;
        } else {
            client->Query();
        }
    }
    client->Post(kIpcMessageCenterState, {0});
    hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(0));
}

// The user and the clock, on the controlling thread, while the others run.
void UserActs(PluginHost& host, const std::atomic<int>& running, int rounds) {
    std::mt19937 random(4242u);
    for (int n = 0; n < rounds || running.load() > 0; ++n) {
        switch (random() % 6) {
            case 0:
                host.Hover();
                break;
            case 1:
                if (host.Hover()) {
                    host.Click("Velmora_close_btn");
                }
                break;
            case 2:
                if (host.Type("Velmora_edit", "on my way")) {
                    host.Click("Velmora_button_send");
                }
                break;
            case 3:
                host.Click("Velmora_button1");
                break;
            case 4:
                host.Leave();
                host.Advance(5000);  // pop-ups time out
                break;
            default:
                host.Advance(200);  // a no-disturb poll
                break;
        }
        ++g_progress;
        if (n > rounds * 20) {
            break;  // bounded even if a thread never ends; the join below then hangs and the watchdog tells
        }
    }
}

template <typename Body>
std::vector<std::thread> StartSdkThreads(std::atomic<int>* running, std::atomic<int>* sent, Body body) {
    std::vector<std::thread> threads;
    running->store(kSdkThreads + 1);
    for (int t = 0; t < kSdkThreads; ++t) {
        threads.emplace_back([=] {
            body(t, sent);
            --*running;
        });
    }
    return threads;
}

TEST(Stress, ManyThreadsLoseNothingAndLeaveNothingBehind) {
    Watchdog watchdog;
    SessionOptions options = TestOptions();
    options.waitBound = 30s;  // waits for work on other threads; generous under sanitizers
    PluginHost host(options);
    HostClient ipc;
    std::atomic<int> sdkMessages{0};
    std::atomic<int> running{0};
    std::size_t deleteLines = 0;

    // Phase one, mixed.
    std::vector<std::thread> threads = StartSdkThreads(&running, &sdkMessages, MixedSdkThread);
    threads.emplace_back([&] {
        MixedIpcThread(&ipc, false);
        --running;
    });
    UserActs(host, running, kUserRounds);
    for (std::thread& t : threads) {
        t.join();
    }
    threads.clear();
    host.Advance(400);  // the no-disturb period ends; its combined pop-up shows
    host.Leave();
    host.Advance(5000);
    const int mixedMessages = sdkMessages.load();

    // Phase two, planned, from an empty store.
    host.Deliver(json{{"bzType", "switchOff"}});
    threads = StartSdkThreads(&running, &sdkMessages, PlannedSdkThread);
    threads.emplace_back([&] {
        MixedIpcThread(&ipc, true);
        --running;
    });
    UserActs(host, running, kUserRounds / 2);
    for (std::thread& t : threads) {
        t.join();
    }
    host.Settle();  // waits until the IPC system has delivered everything posted

    // Every query answered once.
    EXPECT_EQ(ipc.Replies(), ipc.Queries());
    EXPECT_EQ(ipc.BadReplies(), 0);

    // One message-center entry per hand-off.
    EXPECT_EQ(host.FindLog("[Velmora] send notification to messageCenterUI, sbnKey:").size(), host.Tips().size());

    // The store: exactly the planned keys, at most one record each. The phone's removal of
    // every key used finds exactly those; a second removal finds nothing.
    std::set<std::string> expected;
    std::vector<std::string> all;
    for (int i = 0; i < kSharedKeys; ++i) {
        expected.insert(SharedKey(i));
        all.push_back(SharedKey(i));
    }
    for (int t = 0; t < kSdkThreads; ++t) {
        for (int i = 0; i < kPrivateKeys; ++i) {
            all.push_back(PrivateKey(t, i));
            if (i < kPrivateKeys / 2 || i >= kPrivateKeys * 3 / 4) {
                expected.insert(PrivateKey(t, i));
            }
        }
        for (int i = 0; i < 4; ++i) {
            all.push_back(GoneKey(t, i));
        }
    }
    deleteLines += host.FindLog("[Velmora] delete window object.").size();
    host.ClearLog();
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", all}});
    for (const std::string& key : all) {
        const bool missing = host.HasLog("[Velmora] The notificaiton does not exist, sbnKey = " + key + "(");
        EXPECT_EQ(missing, expected.count(key) == 0) << key;
    }
    deleteLines += host.FindLog("[Velmora] delete window object.").size();
    host.ClearLog();
    host.Deliver(json{{"bzType", "remove"}, {"sbnKeys", all}});
    EXPECT_EQ(host.FindLog("[Velmora] The notificaiton does not exist, sbnKey = ").size(), all.size())
        << "a key was stored twice";

    // Every pop-up created was destroyed and its object deleted.
    for (int i = 0; i < 50 && !host.VisiblePopups().empty(); ++i) {
        host.Hover();
        host.Click("Velmora_close_btn");
        host.Advance(5000);
    }
    host.Advance(5000);
    const std::vector<WindowSnapshot> history = host.WindowHistory();
    for (const WindowSnapshot& w : history) {
        EXPECT_FALSE(w.alive) << w.className << " " << w.windowName;
    }
    deleteLines += host.FindLog("[Velmora] delete window object.").size();
    EXPECT_EQ(deleteLines, history.size());

    std::cout << "[ stress ] " << kSdkThreads << " SDK threads, 1 IPC thread, 1 user thread; " << mixedMessages
              << " mixed and " << (sdkMessages.load() - mixedMessages) << " planned phone messages, " << ipc.Queries()
              << " IPC queries, " << history.size() << " pop-ups, " << host.Tips().size() << " message-center entries, "
              << expected.size() << " records at the end" << std::endl;
    EXPECT_TRUE(host.Unload());
}

}  // namespace
}  // namespace testing
}  // namespace velmora
