// The feature-conflict manager: a value the host sets, read by the plug-in from its SDK
// threads and its timer thread. Lock-free: two atomics.
#include "tandrel_control.h"

#include <atomic>

namespace {

std::atomic<int> g_conflictType{ConflictMgr::CONFLICT_TYPE_NONE};
std::atomic<std::uint64_t> g_getCalls{0};

}  // namespace

namespace ConflictMgr {

FeatureConflictMgr* FeatureConflictMgr::GetInstance() {
    static FeatureConflictMgr instance;
    return &instance;
}

CONFLICT_TYPE FeatureConflictMgr::GetConflictType() const {
    g_getCalls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<CONFLICT_TYPE>(g_conflictType.load(std::memory_order_acquire));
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

std::uint64_t GetConflictTypeCallCount() { return g_getCalls.load(std::memory_order_relaxed); }

void ResetGetConflictTypeCallCount() { g_getCalls.store(0, std::memory_order_relaxed); }

}  // namespace tandrel
}  // namespace hostsim
