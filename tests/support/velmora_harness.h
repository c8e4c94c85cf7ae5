// In-process host for tests that drive the real libVelmora.so as the host does.
//
//   velmora::testing::PluginHost host;           // manual clock, UI thread, log capture,
//                                                // Velmora.dll loaded, plug-in Init'ed
//   host.Deliver({{"bzType", "add"}, {"sbnKey", "0|com.app|1"}, ...});
//   auto popup = host.TopmostPopup();            // what the desktop shows
//   host.Click("Velmora_close");                 // user input on the topmost pop-up
//   host.WaitSent(1);                            // sends run on detached threads
//   host.Sent()[0].body["bzType"] == "remove";
//   host.Advance(5000);                          // the manual clock; never sleep
//   host.Tips().size(), host.Clipboard(), host.HasLog("[Velmora] ...")
//
// Everything is velmora::host::Session (host/app/include/velmora_host/session.h, which
// documents each call); PluginHost only picks the defaults of a test: the repository's
// res/ for layouts, the DEBUG log threshold and the manual clock. Link `velmora_harness`.
// One PluginHost per test process at a time (gtest_discover_tests gives each test its own).
#pragma once

#include "velmora_host/session.h"

namespace velmora {
namespace testing {

using host::ClipboardContent;
using host::ControlSnapshot;
using host::IpcRecord;
using host::LogLine;
using host::MessageBoxInfo;
using host::SentMessage;
using host::SessionOptions;
using host::TipRecord;
using host::WindowSnapshot;

using host::kDefaultHostClientId;
using host::kIpcGetSwitch;
using host::kIpcMessageCenterState;
using host::kIpcSetSwitch;
using host::kIpcSwitchState;
using host::kLogDebug;
using host::kLogError;
using host::kLogInfo;
using host::kLogWarn;
using host::kPluginClientId;

// Options of a test host: the repository's resources, manual clock, DEBUG threshold.
SessionOptions TestOptions();

class PluginHost : public host::Session {
public:
    explicit PluginHost(SessionOptions options = TestOptions()) : host::Session(std::move(options)) {}
};

// A phone "add" payload with the members every notification carries; callers overwrite
// or add members (style, bigText, actions, largeIcon, applock, ...).
nlohmann::json AddPayload(const std::string& sbnKey, const std::string& title, const std::string& text);
// A key whose package field is pkg: "0|<pkg>|<id>|null|10086".
std::string SbnKey(const std::string& pkg, int id);
// A small valid PNG (a few pixels), base64, for icons and pictures.
std::string TinyPngBase64();

}  // namespace testing
}  // namespace velmora
