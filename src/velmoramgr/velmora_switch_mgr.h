// The on/off state of the notification relay as the host last set it over IPC. It gates
// nothing; a switch-off empties the store and closes a pop-up that shows a stored record.
#pragma once

#include <mutex>

namespace Velmora {

class VelmoraSwitchMgr {
public:
    // The one switch of the process. Any thread.
    static VelmoraSwitchMgr& GetInstance();

    // A new state from the host: 0 off, 1 on, anything else rejected. IPC thread.
    void OnSwitchStateChange(unsigned int state);
    void OnSwitchOn();
    // Sets off and runs the whole clean-up of notifications under mutex_.
    void OnSwitchOff();
    // True while on; waits for a switch-off clean-up in progress. Any thread.
    bool GetSwitchState();

private:
    VelmoraSwitchMgr() = default;
    ~VelmoraSwitchMgr() = default;
    VelmoraSwitchMgr(const VelmoraSwitchMgr&) = delete;
    VelmoraSwitchMgr& operator=(const VelmoraSwitchMgr&) = delete;

    bool switchState_ = false;  // guarded by mutex_
    // Guards switchState_ and serialises switch changes. Taken before the flag, no-disturb
    // and store locks (the clean-up takes them under it); nothing called under it may
    // call back into this class. 2 in velmoraplugin/lock_order.h.
    std::mutex mutex_;
};

}  // namespace Velmora
