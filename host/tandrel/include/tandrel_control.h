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

// Number of GetConflictType() calls since the start or the last reset.
TANDREL_API std::uint64_t GetConflictTypeCallCount();
TANDREL_API void ResetGetConflictTypeCallCount();

}  // namespace tandrel
}  // namespace hostsim
