// No-disturb mode: while the host's feature-conflict state reports type 2 or 3, or type 1
// with the screen-projection program running, notifications are held back. The first
// evaluation that finds the condition starts a 200 ms multimedia timer; the tick that
// finds it gone ends the mode and has the presentation manager show the combined pop-up.
#pragma once

#include <cstdint>
#include <mutex>

#include "hostapi/tandrel_util.h"
#include "hostapi/win32.h"

namespace Velmora {

class NoDisturbModeMgr {
public:
    static NoDisturbModeMgr& GetInstance();

    // Evaluates the condition afresh (starting the timer when it holds). Phone-link thread.
    bool GetNoDisturbModeState();
    // The table of conflict types; looks for the projection process only for type 1.
    bool IfNoDisturbModeActivated(ConflictMgr::CONFLICT_TYPE type);
    void StartTimer();
    // Stops the polling timer (a member: Win32's KillTimer is ::KillTimer here).
    void KillTimer();
    // The timer callback ends the mode with false: kills the timer, then shows the
    // combined pop-up, both under stateMutex_.
    void SetNoDisturbMode(bool mode);

    NoDisturbModeMgr(const NoDisturbModeMgr&) = delete;
    NoDisturbModeMgr& operator=(const NoDisturbModeMgr&) = delete;

private:
    NoDisturbModeMgr();
    // Module unload: stops a running timer and waits for a running tick, so no tick runs
    // code of an unloaded module.
    ~NoDisturbModeMgr();

    bool noDisturbMode_ = false;
    // Order: velmoraplugin/lock_order.h (4 and 5).
    std::mutex stateMutex_;  // Guards noDisturbMode_; serialises evaluations with the end. First.
    bool timerStarted_ = false;
    std::mutex timerMutex_;  // Guards timerStarted_ and timerId_. After stateMutex_.
    std::uint32_t timerId_ = 0;
};

// The multimedia timer's callback: ignores its arguments, reaches the manager through
// GetInstance(). Multimedia-timer thread.
void OnTimerCallBackEx(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

}  // namespace Velmora
