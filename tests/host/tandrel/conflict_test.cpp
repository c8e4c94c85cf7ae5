// The feature-conflict manager: the host's setting as the plug-in reads it, on any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tandrel_control.h"

namespace {

using ConflictMgr::CONFLICT_TYPE;
using ConflictMgr::FeatureConflictMgr;

// The setting is shared by the whole process, so the first NONE check holds only while no earlier
// code has set another type.
TEST(FeatureConflict, StartsWithNoConflictAndAnswersEachSetting) {
    ASSERT_NE(FeatureConflictMgr::GetInstance(), nullptr);
    EXPECT_EQ(FeatureConflictMgr::GetInstance(), FeatureConflictMgr::GetInstance());
    EXPECT_EQ(FeatureConflictMgr::GetInstance()->GetConflictType(), ConflictMgr::CONFLICT_TYPE_NONE);
    // The cast 7 lies outside the 0 to 3 used by the threaded test, and it must come back
    // unchanged, not clamped or rejected. NONE comes last so that the loop leaves the setting as
    // it found it.
    const CONFLICT_TYPE settings[] = {ConflictMgr::CONFLICT_TYPE_1, ConflictMgr::CONFLICT_TYPE_3,
                                      ConflictMgr::CONFLICT_TYPE_2, static_cast<CONFLICT_TYPE>(7),
                                      ConflictMgr::CONFLICT_TYPE_NONE};
    for (CONFLICT_TYPE type : settings) {
        SCOPED_TRACE(static_cast<int>(type));
        hostsim::tandrel::SetConflictType(type);
        EXPECT_EQ(hostsim::tandrel::ConflictType(), type);
        EXPECT_EQ(FeatureConflictMgr::GetInstance()->GetConflictType(), type);
    }
}

// While held, NONE and TYPE_1 read as TYPE_2, but TYPE_2 and TYPE_3 read as themselves: a hold
// raises the answer and never lowers it.
TEST(FeatureConflict, AHoldAnswersNoDisturbWithoutChangingWhatTheHostSet) {
    const struct {
        CONFLICT_TYPE set, held;
    } cases[] = {
        {ConflictMgr::CONFLICT_TYPE_NONE, ConflictMgr::CONFLICT_TYPE_2},
        {ConflictMgr::CONFLICT_TYPE_1, ConflictMgr::CONFLICT_TYPE_2},
        {ConflictMgr::CONFLICT_TYPE_2, ConflictMgr::CONFLICT_TYPE_2},
        {ConflictMgr::CONFLICT_TYPE_3, ConflictMgr::CONFLICT_TYPE_3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set));
        hostsim::tandrel::SetConflictType(c.set);
        hostsim::tandrel::HoldNoDisturb();
        hostsim::tandrel::HoldNoDisturb();  // holds nest
        // Two holds less one release leaves one, so the plug-in still gets the held answer. Each
        // pass must release as often as it holds, or the next case would start held.
        hostsim::tandrel::ReleaseNoDisturb();
        EXPECT_EQ(FeatureConflictMgr::GetInstance()->GetConflictType(), c.held);
        // The host's getter bypasses the hold, which is how the last release can bring back the
        // set value.
        EXPECT_EQ(hostsim::tandrel::ConflictType(), c.set);
        hostsim::tandrel::ReleaseNoDisturb();
        EXPECT_EQ(FeatureConflictMgr::GetInstance()->GetConflictType(), c.set);
    }
    hostsim::tandrel::SetConflictType(ConflictMgr::CONFLICT_TYPE_NONE);
}

TEST(FeatureConflict, CountsOnlyThePlugInsReads) {
    // Earlier tests also read through the plug-in's getter, so the count has to start from zero
    // here.
    hostsim::tandrel::ResetGetConflictTypeCallCount();
    hostsim::tandrel::SetConflictType(ConflictMgr::CONFLICT_TYPE_2);
    (void)hostsim::tandrel::ConflictType();  // the host's own look does not count
    EXPECT_EQ(hostsim::tandrel::GetConflictTypeCallCount(), 0u);
    for (int i = 0; i < 3; ++i) FeatureConflictMgr::GetInstance()->GetConflictType();
    EXPECT_EQ(hostsim::tandrel::GetConflictTypeCallCount(), 3u);
    hostsim::tandrel::ResetGetConflictTypeCallCount();
    EXPECT_EQ(hostsim::tandrel::GetConflictTypeCallCount(), 0u);
}

TEST(FeatureConflict, SetAndReadFromManyThreads) {
    hostsim::tandrel::ResetGetConflictTypeCallCount();
    constexpr int kReaders = 4;
    constexpr int kReads = 5000;
    std::atomic<bool> bad{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        int i = 0;
        while (!done.load()) {
            // The writer stores only 0 to 3, so a reader that sees anything else got a value
            // nobody set.
            hostsim::tandrel::SetConflictType(static_cast<CONFLICT_TYPE>(i++ % 4));
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                const int type = FeatureConflictMgr::GetInstance()->GetConflictType();
                if (type < 0 || type > 3) bad = true;
            }
        });
    }
    // Readers are joined before done is set, which keeps the writer storing throughout their
    // reads.
    for (auto& reader : readers) reader.join();
    done = true;
    writer.join();
    EXPECT_FALSE(bad.load());
    // 4 readers times 5000 reads must give exactly 20000, so no increment may be lost between
    // threads. This check precedes the late thread, whose read would add one.
    EXPECT_EQ(hostsim::tandrel::GetConflictTypeCallCount(), static_cast<std::uint64_t>(kReaders) * kReads);
    // The last setting is what every thread sees afterwards.
    hostsim::tandrel::SetConflictType(ConflictMgr::CONFLICT_TYPE_3);
    std::thread late(
        [] { EXPECT_EQ(FeatureConflictMgr::GetInstance()->GetConflictType(), ConflictMgr::CONFLICT_TYPE_3); });
    late.join();
}

}  // namespace
