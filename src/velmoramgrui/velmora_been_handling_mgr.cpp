/*
 * Stores and answers one process-wide flag; it is not a count, so one false clears it however many
 * trues came before.
 */
#include "velmoramgrui/velmora_been_handling_mgr.h"

#include "velmoraplugin/velmora_log.h"

namespace Velmora {

VelmoraBeenHandlingMgr& VelmoraBeenHandlingMgr::GetInstance() {
    static VelmoraBeenHandlingMgr instance;
    return instance;
}

void VelmoraBeenHandlingMgr::SetNotificationBeenHandling(bool beenHandling) {
    VELMORA_LOG(DEBUG, "[Velmora] SetNotificationBeenHandling, beenHandling = " << (beenHandling ? 1 : 0));
    // Taken after logging, so the lock covers only the assignment.
    std::lock_guard<std::mutex> lock(mutex_);
    beenHandling_ = beenHandling;
}

bool VelmoraBeenHandlingMgr::IsNotificationBeenHandling() {
    std::lock_guard<std::mutex> lock(mutex_);
    return beenHandling_;
}

}  // namespace Velmora
