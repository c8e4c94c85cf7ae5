// Teardown with work in flight and the host's faults.
//
// Unloading: the module is loaded and unloaded as the host does (LoadLibraryW and
// FreeLibrary, no test session in between that would release what is held), while a send
// blocks in the SDK, a no-disturb timer runs, a message box is open and pop-ups are on
// the desktop, each alone and all at once. FreeLibrary must return, leave no window,
// message box, timer or send thread of the module behind, and the leak check of the
// address pass sees nothing.
//
// Faults: an SDK that refuses every call, CreateTips answering null, a clipboard another
// thread holds open, and timeSetEvent failing, each through the harness's loaded module.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "duilib_control.h"
#include "farlink_control.h"
#include "hostapi/win32.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "pluginsmanager_control.h"
#include "tandrel_control.h"
#include "tips_control.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBin = VELMORA_BIN_DIR;
const std::wstring kVelmoraPath = std::wstring(kBin.begin(), kBin.end()) + L"/Velmora.dll";

std::size_t PopupWindows() {
    std::size_t count = 0;
    for (const hostsim::desktop::WindowInfo& w : hostsim::desktop::Windows()) {
        count += w.className.rfind(L"Notification", 0) == 0 ? 1 : 0;
    }
    return count;
}

std::size_t OpenMessageBoxes() {
    std::size_t open = 0;
    for (const hostsim::MessageBoxRecord& box : hostsim::MessageBoxes()) {
        open += box.open ? 1 : 0;
    }
    return open;
}

enum InFlight : unsigned {
    kBlockedSend = 1,
    kNoDisturbTimer = 2,
    kMessageBox = 4,
    kPopups = 8,
    kEverything = 15,
};

struct UnloadCase {
    const char* name;
    unsigned inFlight;
};
void PrintTo(const UnloadCase& c, std::ostream* os) { *os << c.name; }

class UnloadInFlight : public ::testing::TestWithParam<UnloadCase> {
protected:
    void SetUp() override {
        hostsim::Clock::Get().SetManual(true);
        hostsim::StartUiThread();
        hostlog::InstallRecorder();
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        farlink::Reset();
        hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(0));
        manager_ = LoadLibraryW(L"TarnPluginsManager.dll");
        ASSERT_NE(manager_, nullptr);
        velmora_ = LoadLibraryW(kVelmoraPath.c_str());
        ASSERT_NE(velmora_, nullptr);
        std::shared_ptr<TarnPlugin> plugin = pluginsmanager::CreatePlugin("TarnMessageCenter.Velmora");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->Init(nullptr));
    }

    void TearDown() override {
        if (velmora_ != nullptr) {
            FreeLibrary(velmora_);
        }
        if (manager_ != nullptr) {
            FreeLibrary(manager_);
        }
        hostsim::CloseAllMessageBoxes();
    }

    // A phone notification; answers its pop-up once the UI thread has shown it.
    HWND Post(int id) {
        const json payload = AddPayload(SbnKey("com.example.chat", id), "Title " + std::to_string(id), "Text");
        EXPECT_EQ(farlink::DeliverSync(PluginHost::Envelope(payload.dump())), 0);
        hostsim::WaitUiIdle();
        return hostsim::desktop::TopmostVisible();
    }

    void Click(HWND popup, const wchar_t* control) {
        hostsim::desktop::Hover(popup);  // the buttons show under the pointer
        hostsim::WaitUiIdle();
        ASSERT_TRUE(duilib_testing::ClickControl(popup, control));
        hostsim::WaitUiIdle();
    }

    HMODULE manager_ = nullptr;
    HMODULE velmora_ = nullptr;
};

TEST_P(UnloadInFlight, FreeLibraryReturnsAndLeavesNothingOfTheModuleBehind) {
    const unsigned inFlight = GetParam().inFlight;
    const std::size_t bitmapsBefore = hostsim::LiveHBitmaps();
    int id = 1;
    if (inFlight & kMessageBox) {
        const std::size_t shown = hostsim::MessageBoxes().size();
        HWND popup = Post(id++);
        ASSERT_NE(popup, nullptr);
        Click(popup, L"Velmora_open_btn");
        ASSERT_TRUE(hostsim::WaitForMessageBoxes(shown + 1, 10000));
        ASSERT_EQ(OpenMessageBoxes(), 1u);
    }
    if (inFlight & kBlockedSend) {
        HWND popup = Post(id++);
        ASSERT_NE(popup, nullptr);
        farlink::BlockSends();
        Click(popup, L"Velmora_close_btn");
        ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    }
    if (inFlight & kPopups) {
        HWND popup = Post(id++);
        ASSERT_NE(popup, nullptr);
        hostsim::desktop::Hover(popup);  // it stays on the desktop until closed
        hostsim::WaitUiIdle();
        ASSERT_GE(PopupWindows(), 1u);
    }
    if (inFlight & kNoDisturbTimer) {
        hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(3));
        Post(id++);
        ASSERT_FALSE(hostlog::FindContaining("[Velmora] NoDisturbModeMgr StartTimer success.").empty());
        hostsim::Clock::Get().Advance(200);  // the timer runs: one poll, the condition holds
        hostsim::WaitUiIdle();
        ASSERT_FALSE(hostlog::FindContaining("[Velmora] on timer to get no disturb mode state.").empty());
    }

    ASSERT_EQ(FreeLibrary(velmora_), TRUE);
    velmora_ = nullptr;
    EXPECT_EQ(GetModuleHandleW(kVelmoraPath.c_str()), nullptr);
    hostsim::WaitUiIdle();
    EXPECT_EQ(PopupWindows(), 0u) << "every pop-up window was destroyed";
    EXPECT_EQ(hostsim::LiveHBitmaps(), bitmapsBefore) << "every decoded icon was released";
    EXPECT_EQ(OpenMessageBoxes(), 0u);
    EXPECT_EQ(farlink::BlockedSendCount(), 0u);
    if (inFlight & kBlockedSend) {
        EXPECT_EQ(
            hostlog::FindContaining("[Velmora] Sending message result: " + std::to_string(farlink::kErrorCancelled))
                .size(),
            1u)
            << "the blocked send was let go and its thread ended before the code went away";
    }
    // Nothing of the module runs any more: the clock's work (a no-disturb poll) is gone.
    hostlog::ClearRecords();
    hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(0));
    hostsim::Clock::Get().Advance(1000);
    hostsim::WaitUiIdle();
    EXPECT_TRUE(hostlog::Records().empty()) << hostlog::Records().front().message;
    EXPECT_FALSE(farlink::HasMessageCallback());
}

INSTANTIATE_TEST_SUITE_P(Teardown, UnloadInFlight,
                         ::testing::Values(UnloadCase{"BlockedSend", kBlockedSend},
                                           UnloadCase{"NoDisturbTimer", kNoDisturbTimer},
                                           UnloadCase{"MessageBox", kMessageBox}, UnloadCase{"Popups", kPopups},
                                           UnloadCase{"Everything", kEverything}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return std::string(info.param.name); });

// ---- faults of the host ---------------------------------------------------------------------

json Add(int id, const std::string& title = "Title") {
    return AddPayload(SbnKey("com.example.chat", id), title, "Text");
}

TEST(HostFaults, AnSdkRefusingEveryCallLeavesTheRestWorking) {
    SessionOptions options = TestOptions();
    options.init = false;
    PluginHost host(options);
    farlink::SetAllResults(7);
    ASSERT_TRUE(host.Init());
    EXPECT_TRUE(host.HasLog("[Velmora] failed to register handoff log, error code:7", kLogError));
    EXPECT_EQ(farlink::CallCount(farlink::Function::Init), 0);
    EXPECT_FALSE(farlink::HasMessageCallback());
    // The host's side still works.
    ASSERT_TRUE(host.SendIpcText(kIpcSetSwitch, "1"));
    ASSERT_TRUE(host.SendIpc(kIpcGetSwitch, {}));
    ASSERT_TRUE(host.WaitIpcReceived(1));
    EXPECT_EQ(host.IpcReceived().back().bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(host.Unload());
}

TEST(HostFaults, SendsTheSdkRefusesAreLoggedAndThePopupsCarryOn) {
    PluginHost host;
    host.Deliver(Add(1));
    farlink::SetResult(farlink::Function::SendMsg, 9);
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    EXPECT_TRUE(host.WaitLog("[Velmora] Sending message result: 9", kLogWarn));
    EXPECT_TRUE(host.VisiblePopups().empty()) << "the pop-up closed all the same";
    host.Deliver(Add(2, "Next"));
    ASSERT_TRUE(host.TopmostPopup().has_value());
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Next");
    EXPECT_TRUE(host.Unload());
}

TEST(HostFaults, CreateTipsAnsweringNullDropsOnlyTheHandOff) {
    PluginHost host;
    hostsim::tips::SetCreateTipsFails(true);
    host.Deliver(Add(1, "First"));
    host.Deliver(Add(2, "Second"));  // the first pop-up moves to the message center
    EXPECT_TRUE(host.HasLog("[Velmora] send notification to messageCenterUI, sbnKey:" + SbnKey("com.example.chat", 1)));
    EXPECT_TRUE(host.Tips().empty());
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);
    ASSERT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Second");
    host.Advance(5000);  // the time-out's hand-off is dropped too
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.Tips().empty());

    hostsim::tips::SetCreateTipsFails(false);
    host.Deliver(Add(3));
    host.Advance(5000);
    EXPECT_EQ(host.Tips().size(), 1u) << "the message center works again once the host does";
}

TEST(HostFaults, AClipboardHeldOpenByAnotherThreadFailsTheCodeAndNothingElse) {
    PluginHost host;
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    bool release = false;
    std::thread holder([&] {
        std::unique_lock<std::mutex> lock(mutex);
        opened = OpenClipboard(nullptr) != FALSE;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        CloseClipboard();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return opened; });
    }
    host.Deliver(json{{"bzType", "verifyCode"}, {"verifyCode", "112233"}});
    EXPECT_TRUE(host.HasLog("[Velmora] Failed to copy data to clipboard.", kLogError));
    EXPECT_FALSE(host.Clipboard().has_value());
    host.Deliver(Add(1));
    EXPECT_EQ(host.VisiblePopups().size(), 1u) << "notifications still show";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();

    host.Deliver(json{{"bzType", "verifyCode"}, {"verifyCode", "445566"}});
    ASSERT_TRUE(host.Clipboard().has_value());
    EXPECT_EQ(host.Clipboard()->text, "445566");
}

TEST(HostFaults, ATimerThatCannotStartKeepsNotificationsHeldUntilANextPeriod) {
    PluginHost host;
    hostsim::SetTimeSetEventFails(true);
    host.SetConflictType(3);
    host.Deliver(Add(1, "Held"));
    EXPECT_TRUE(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer failed."));
    EXPECT_TRUE(host.VisiblePopups().empty()) << "held back all the same";
    EXPECT_EQ(host.Tips().size(), 1u);

    // The condition ends with no timer to notice: nothing is shown yet.
    host.SetConflictType(0);
    host.Advance(1000);
    EXPECT_TRUE(host.VisiblePopups().empty());

    // The next period's timer runs and its end shows what both periods held.
    hostsim::SetTimeSetEventFails(false);
    host.SetConflictType(3);
    host.Deliver(Add(2, "Held too"));
    EXPECT_TRUE(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer success."));
    host.SetConflictType(0);
    host.Advance(200);
    ASSERT_TRUE(host.TopmostPopup().has_value());
    EXPECT_EQ(host.TopmostPopup()->className, "NotificationCombinedDlg");
}

}  // namespace
}  // namespace testing
}  // namespace velmora
