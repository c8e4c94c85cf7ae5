// Unloading the module while one of its sends is held inside the SDK: the unload neither
// crashes nor hangs, and the send thread has ended before FreeLibrary returns. The send
// comes from where it does for a user: the close button of a pop-up.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duilib_control.h"
#include "farlink_control.h"
#include "hostapi/win32.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "pluginsmanager_control.h"

namespace {

using namespace std::chrono_literals;

const std::string kBin = VELMORA_BIN_DIR;
const std::wstring kVelmoraPath = std::wstring(kBin.begin(), kBin.end()) + L"/Velmora.dll";

std::string AddEnvelope() {
    const nlohmann::json payload = {{"bzType", "add"},          {"sbnKey", "0|com.example.chat|1|null|10086"},
                                    {"applock", false},         {"channelId", "default"},
                                    {"headerAppname", "Chat"},  {"style", 0},
                                    {"when", 1700000000000ULL}, {"contentTitle", "Hello"},
                                    {"contentText", "World"}};
    const nlohmann::json envelope = {{"dataContent", payload.dump()},
                                     {"deviceName", "Phone"},
                                     {"msgType", "NORMAL_MSG"},
                                     {"nodeId", "node-1"},
                                     {"packageName", "com.android.systemui"}};
    return envelope.dump();
}

TEST(ShellUnload, UnloadingWhileASendBlocksEndsTheSendThreadFirst) {
    hostsim::Clock::Get().SetManual(true);
    hostsim::StartUiThread();
    hostlog::InstallRecorder();
    hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
    farlink::Reset();

    HMODULE manager = LoadLibraryW(L"TarnPluginsManager.dll");
    ASSERT_NE(manager, nullptr);
    HMODULE velmora = LoadLibraryW(kVelmoraPath.c_str());
    ASSERT_NE(velmora, nullptr);
    {
        std::shared_ptr<TarnPlugin> plugin = pluginsmanager::CreatePlugin("TarnMessageCenter.Velmora");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->Init(nullptr));
    }

    ASSERT_EQ(farlink::DeliverSync(AddEnvelope()), 0);
    hostsim::WaitUiIdle();
    HWND popup = hostsim::desktop::TopmostVisible();
    ASSERT_NE(popup, nullptr);

    farlink::BlockSends();
    hostsim::desktop::Hover(popup);  // the close button shows under the pointer
    ASSERT_TRUE(duilib_testing::ClickControl(popup, L"Velmora_close_btn"));
    ASSERT_TRUE(farlink::WaitForBlockedSends(1, 10s));
    hostsim::WaitUiIdle();  // the pop-up's close has run
    const std::vector<farlink::SentMessage> sent = farlink::SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].bytes.find("remove"), std::string::npos);
    EXPECT_TRUE(hostlog::FindContaining("Sending message result").empty());

    EXPECT_EQ(FreeLibrary(velmora), TRUE);
    // The unregistration let the send go with an error, and the thread had logged its last
    // line and ended before the module's code went away.
    EXPECT_EQ(hostlog::FindExact("[Velmora] Sending message result: " + std::to_string(farlink::kErrorCancelled) +
                                 "(Velmora::VelmoraSessionMgr::SendMessageToPhone)")
                  .size(),
              1u);
    EXPECT_EQ(farlink::BlockedSendCount(), 0u);
    EXPECT_EQ(GetModuleHandleW(L"Velmora.dll"), nullptr);
    EXPECT_TRUE(hostlog::FindContaining("send threads still running").empty());

    // The host goes on without it.
    hostsim::Clock::Get().Advance(10000);
    hostsim::WaitUiIdle();
    FreeLibrary(manager);
}

}  // namespace
