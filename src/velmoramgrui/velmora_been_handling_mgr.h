// Whether the user is busy with a desktop pop-up (an SMS pop-up's reply box is open).
// While set, new notifications go to the message center instead of replacing the pop-up.
#pragma once

#include <mutex>

namespace Velmora {

class VelmoraBeenHandlingMgr {
public:
    static VelmoraBeenHandlingMgr& GetInstance();

    // Set by the SMS pop-up on the UI thread: true when its reply box opens, false when
    // any SMS pop-up is destroyed.
    void SetNotificationBeenHandling(bool beenHandling);
    // Any thread.
    bool IsNotificationBeenHandling();

    VelmoraBeenHandlingMgr(const VelmoraBeenHandlingMgr&) = delete;
    VelmoraBeenHandlingMgr& operator=(const VelmoraBeenHandlingMgr&) = delete;

private:
    VelmoraBeenHandlingMgr() = default;
    ~VelmoraBeenHandlingMgr() = default;

    bool beenHandling_ = false;
    std::mutex mutex_;  // Guards beenHandling_. A leaf (6 in velmoraplugin/lock_order.h).
};

}  // namespace Velmora
