// The harness's projection program. Apart from the other harness tests: a running
// "ProjectionView.exe" is seen by every process, so these tests hold a ctest lock.
#include <gtest/gtest.h>

#include "hostapi/util.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

TEST(HarnessNoDisturb, ProjectionProcessIsSeenByTheHost) {
    PluginHost host;
    ASSERT_TRUE(host.StartProjection());
    EXPECT_TRUE(host.ProjectionRunning());
    EXPECT_NE(DE::IsProcessExists(L"ProjectionView.exe"), 0);
    host.StopProjection();
    EXPECT_FALSE(host.ProjectionRunning());
    EXPECT_EQ(DE::IsProcessExists(L"ProjectionView.exe"), 0);
}

}  // namespace
}  // namespace testing
}  // namespace velmora
