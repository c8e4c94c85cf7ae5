/*
 * Turns the host's numeric state into a mutex-guarded flag that queries read; switching off also
 * has the notifications manager clean up.
 */
#include "velmoramgr/velmora_switch_mgr.h"

#include "velmoramgr/velmoras_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

VelmoraSwitchMgr& VelmoraSwitchMgr::GetInstance() {
    static VelmoraSwitchMgr instance;
    return instance;
}

// Takes no lock itself, since both handlers lock mutex_, which is not recursive.
void VelmoraSwitchMgr::OnSwitchStateChange(unsigned int state) {
    VELMORA_LOG(DEBUG, "[Velmora] OnSwitchStateChange, state = " << state);
    if (state == 0) {
        OnSwitchOff();
    } else if (state == 1) {
        OnSwitchOn();
    } else {
        // A state of 2, say, leaves the flag as it was and starts no clean-up.
        VELMORA_LOG(ERROR, "Invalid Velmora switch state.");
    }
}

void VelmoraSwitchMgr::OnSwitchOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    VELMORA_LOG(DEBUG, "[Velmora] OnSwitchOn()");
    switchState_ = true;
}

void VelmoraSwitchMgr::OnSwitchOff() {
    // The lock stays held through the clean-up, so a query arriving meanwhile answers
    // only once everything is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    VELMORA_LOG(DEBUG, "[Velmora] OnSwitchOff()");
    switchState_ = false;
    // The old state is not compared, so a repeated 0 cleans up again.
    VelmorasMgr::GetInstance().OnVelmoraSwitchOff();
}

bool VelmoraSwitchMgr::GetSwitchState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return switchState_;
}

}  // namespace Velmora
