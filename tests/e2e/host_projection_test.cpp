// velmora-host with a real "ProjectionView.exe"; apart from the other end-to-end tests
// because every process sees that program while it runs (these tests hold a ctest lock).
#include "host_runner.h"

namespace {

using namespace velmora_e2e;

TEST(HostProgram, ProjectionHoldsBackUntilItEnds) {
    RunDir dir;
    RunResult r = Play(kScripts + "/projection.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& windows = r.report["windows"];
    // The first notification came before the projection and showed; the one held back
    // during it shows in the combined pop-up after the program exited at 1000 ms.
    ASSERT_EQ(windows.size(), 2u) << windows.dump(2);
    EXPECT_EQ(windows[0]["class"], "NotificationNormalDlg");
    EXPECT_EQ(windows[0]["controls"]["Velmora_title"]["text"], "Shown");
    EXPECT_EQ(windows[1]["class"], "NotificationCombinedDlg");
    EXPECT_GT(windows[1]["created"].get<int>(), 1000);
    EXPECT_LE(windows[1]["created"].get<int>(), 1200);
    // The held one went to the message center at once.
    ASSERT_FALSE(r.report["tips"].empty());
    EXPECT_EQ(r.report["tips"][0]["at"], 200);
}

}  // namespace
