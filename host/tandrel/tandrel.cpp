// The feature-conflict manager: a value the host sets, read by the plug-in from its SDK
// threads and its timer thread. Lock-free: three atomics.
#include "tandrel_control.h"

#include <atomic>

namespace {

std::atomic<int> g_conflictType{ConflictMgr::CONFLICT_TYPE_NONE};
std::atomic<std::uint64_t> g_getCalls{0};
std::atomic<int> g_holds{0};  // HoldNoDisturb minus ReleaseNoDisturb

}  // namespace

namespace ConflictMgr {

FeatureConflictMgr* FeatureConflictMgr::GetInstance() {
    static FeatureConflictMgr instance;
    return &instance;
}

CONFLICT_TYPE FeatureConflictMgr::GetConflictType() const {
    g_getCalls.fetch_add(1, std::memory_order_relaxed);
    const int type = g_conflictType.load(std::memory_order_acquire);
    if (g_holds.load(std::memory_order_acquire) > 0 && type != CONFLICT_TYPE_2 && type != CONFLICT_TYPE_3) {
        return CONFLICT_TYPE_2;
    }
    return static_cast<CONFLICT_TYPE>(type);
}

}  // namespace ConflictMgr

namespace hostsim {
namespace tandrel {

void SetConflictType(ConflictMgr::CONFLICT_TYPE type) {
    g_conflictType.store(static_cast<int>(type), std::memory_order_release);
}

ConflictMgr::CONFLICT_TYPE ConflictType() {
    return static_cast<ConflictMgr::CONFLICT_TYPE>(g_conflictType.load(std::memory_order_acquire));
}

void HoldNoDisturb() { g_holds.fetch_add(1, std::memory_order_acq_rel); }

void ReleaseNoDisturb() { g_holds.fetch_sub(1, std::memory_order_acq_rel); }

std::uint64_t GetConflictTypeCallCount() { return g_getCalls.load(std::memory_order_relaxed); }

void ResetGetConflictTypeCallCount() { g_getCalls.store(0, std::memory_order_relaxed); }

}  // namespace tandrel
}  // namespace hostsim
