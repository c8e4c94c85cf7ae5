// Which conflict types hold notifications back, with and without a real
// "ProjectionView.exe" process. That process is seen by every test on the machine, so
// these tests hold the ctest resource lock "projection_view" (see CMakeLists.txt); any
// test that starts such a process, or relies on none running, holds it too.
#include <gtest/gtest.h>

#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

// Each test drives a PluginHost of its own: it sets the outside conditions first, then delivers
// notifications and reads the outcome from pop-ups, tips and log lines. The table test checks the
// decision for a single delivery. The other test follows one held-back period and steps the clock
// up to the poll that ends it.
std::string Key(int id) { return SbnKey("com.example.chat", id); }

struct ProjectionCase {
    const char* name;
    int conflict;
    bool projection;
    bool heldBack;
    const char* evaluationLine;
};

class WithProjection : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(WithProjection, ConflictTypeDecidesWhetherNotificationsAreHeldBack) {
    const ProjectionCase& c = GetParam();
    PluginHost host;
    if (c.projection) {
        // Must run before the delivery: type 1 holds back only while the process is running.
        ASSERT_TRUE(host.StartProjection());
    }
    host.SetConflictType(c.conflict);
    host.Deliver(AddPayload(Key(1), "A", "first"));
    EXPECT_TRUE(host.HasLog(c.evaluationLine, kLogDebug));
    EXPECT_TRUE(
        host.HasLog(std::string("[Velmora] GetNoDisturbModeState, state = ") + (c.heldBack ? "1(" : "0("), kLogWarn));
    EXPECT_EQ(host.VisiblePopups().empty(), c.heldBack);
    // A held-back notification becomes a tip at once; a shown one has none while its pop-up is
    // still up.
    EXPECT_EQ(host.Tips().size(), c.heldBack ? 1u : 0u);
    EXPECT_EQ(host.HasLog("[Velmora] NoDisturbModeMgr StartTimer success."), c.heldBack)
        << "the poll runs only while notifications are held back";
    // Held back, the flags are not even read.
    EXPECT_EQ(host.HasLog("[Velmora] MessageCenter open status:"), !c.heldBack);
    // Reached even when a check above fails, since EXPECT does not leave the test as ASSERT would.
    if (c.projection) {
        host.StopProjection();
    }
}

// Only type 1 changes its result with the process; types 0 and 2 are run both ways to show that
// they ignore it.
INSTANTIATE_TEST_SUITE_P(
    Table, WithProjection,
    ::testing::Values(
        ProjectionCase{"type_2", 2, false, true, "[Velmora] type 2 belongs to no disturb mode.("},
        ProjectionCase{"type_3", 3, false, true, "[Velmora] type 3 belongs to no disturb mode.("},
        ProjectionCase{"type_0", 0, false, false, "[Velmora] no disturb mode is not activated.("},
        ProjectionCase{"type_1_without_projection", 1, false, false, "[Velmora] no disturb mode is not activated.("},
        ProjectionCase{"type_1_with_projection", 1, true, true,
                       "[Velmora] type 1 belongs to no disturb mode and exe is running.("},
        ProjectionCase{"type_2_with_projection", 2, true, true, "[Velmora] type 2 belongs to no disturb mode.("},
        ProjectionCase{"type_0_with_projection", 0, true, false, "[Velmora] no disturb mode is not activated.("}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) { return std::string(info.param.name); });

TEST(ProjectionPeriod, EndsWithinOnePollAfterTheProgramExits) {
    PluginHost host;
    ASSERT_TRUE(host.StartProjection());
    host.SetConflictType(1);
    host.Deliver(AddPayload(Key(1), "Held", "text"));
    host.Deliver(AddPayload(Key(2), "Held too", "text"));
    ASSERT_TRUE(host.VisiblePopups().empty());
    // Polls come every 200 ms, so 400 covers two that still find the process. It then exits: 199
    // ms later (599) no poll has noticed, and one more millisecond reaches the poll at 600.
    host.Advance(400);
    EXPECT_TRUE(host.HasLog("[Velmora] still in no disturb mode."));
    host.StopProjection();
    host.Advance(199);
    EXPECT_FALSE(host.HasLog("[Velmora] no disturb mode ends.("));
    host.Advance(1);
    EXPECT_TRUE(host.LogInOrder({"[Velmora] no disturb mode ends.(", "[Velmora] NoDisturbModeMgr kill timer.",
                                 "[Velmora] no disturb mode ends, show combined notification dlg."}));
    std::optional<WindowSnapshot> top = host.TopmostPopup();
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->className, "NotificationCombinedDlg");
    // One tip for each held notification; the combined pop-up adds none by opening.
    EXPECT_EQ(host.Tips().size(), 2u);
}

}  // namespace
}  // namespace testing
}  // namespace velmora
