// The lines of the no-disturb poll as a host records them: the timer callback, a free
// function, logs under its own name; the manager's members under their qualified names.
#include <gtest/gtest.h>

#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

TEST(NoDisturbLog, TheTimerCallbackLogsUnderItsOwnName) {
    PluginHost host;
    host.SetConflictType(3);
    host.Deliver(AddPayload(SbnKey("com.example.chat", 1), "Held", "text"));
    host.ClearLog();
    host.Advance(200);  // a tick that finds the period still on
    host.SetConflictType(0);
    host.Advance(200);  // the tick that ends it
    const struct {
        const char* text;
        int level;
    } lines[] = {
        {"[Velmora] on timer to get no disturb mode state.(OnTimerCallBackEx)", kLogDebug},
        {"[Velmora] still in no disturb mode.(OnTimerCallBackEx)", kLogDebug},
        {"[Velmora] no disturb mode ends.(OnTimerCallBackEx)", kLogWarn},
        {"[Velmora] NoDisturbModeMgr set noDisturbMode:0(Velmora::NoDisturbModeMgr::SetNoDisturbMode)", kLogWarn},
        {"[Velmora] NoDisturbModeMgr kill timer.(Velmora::NoDisturbModeMgr::KillTimer)", kLogWarn},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        bool exact = false;
        for (const LogLine& found : host.FindLog(line.text, line.level)) {
            exact = exact || found.message == line.text;
        }
        EXPECT_TRUE(exact);
    }
    EXPECT_TRUE(host.FindLog("Velmora::OnTimerCallBackEx").empty());
}

}  // namespace
}  // namespace testing
}  // namespace velmora
