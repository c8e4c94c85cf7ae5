// The host's multi-device collaboration library ("TandrelUtil.dll"): its feature-conflict
// manager. The stand-in host's host/tandrel implements it; the host sets the type.
#pragma once

#define TANDREL_API __attribute__((visibility("default")))

namespace ConflictMgr {

enum CONFLICT_TYPE : int {
    CONFLICT_TYPE_NONE = 0,
    CONFLICT_TYPE_1 = 1,
    CONFLICT_TYPE_2 = 2,
    CONFLICT_TYPE_3 = 3,
};

class TANDREL_API FeatureConflictMgr {
public:
    static FeatureConflictMgr* GetInstance();
    // The current conflict type; any thread.
    CONFLICT_TYPE GetConflictType() const;

private:
    FeatureConflictMgr() = default;
};

}  // namespace ConflictMgr
