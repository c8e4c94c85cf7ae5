// The host's side of the stand-in feature-conflict manager: what the conflict type is, and
// how often the plug-in asked. Every function is safe on any thread at any time.
#pragma once

#include <cstdint>

#include "hostapi/tandrel_util.h"

namespace hostsim {
namespace tandrel {

// GetConflictType() answers this from now on (CONFLICT_TYPE_NONE until set). Any int is
// stored as it is, so a test can also present a value outside the enumeration.
TANDREL_API void SetConflictType(ConflictMgr::CONFLICT_TYPE type);
TANDREL_API ConflictMgr::CONFLICT_TYPE ConflictType();

// While held (each HoldNoDisturb until its ReleaseNoDisturb), GetConflictType() answers
// CONFLICT_TYPE_2, no-disturb, unless the type set is a no-disturb kind already; the type
// set (ConflictType()) is not changed. For the host's own short holds around one delivery.
TANDREL_API void HoldNoDisturb();
TANDREL_API void ReleaseNoDisturb();

// Number of GetConflictType() calls since the start or the last reset.
TANDREL_API std::uint64_t GetConflictTypeCallCount();
TANDREL_API void ResetGetConflictTypeCallCount();

}  // namespace tandrel
}  // namespace hostsim
