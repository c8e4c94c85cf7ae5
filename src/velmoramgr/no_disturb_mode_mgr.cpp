/*
 * Turns the host's conflict state into a yes or no, then polls until the answer becomes no. An
 * evaluation that comes out true starts the timer; its ticks repeat the same test on the timer
 * thread, and a tick that finds it false goes through SetNoDisturbMode(false), which stops the
 * timer and tells the presentation manager. The flag and the timer have a mutex each, taken in the
 * order stateMutex_, timerMutex_, because both evaluating and ending touch the timer while the
 * flag is held.
 */
#include "velmoramgr/no_disturb_mode_mgr.h"

#include <string>

#include "hostapi/util.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {
const std::wstring kProjectionProcessName = L"ProjectionView.exe";
constexpr UINT kPollPeriodMs = 200;
constexpr UINT kPollResolutionMs = 10;
}  // namespace

NoDisturbModeMgr& NoDisturbModeMgr::GetInstance() {
    static NoDisturbModeMgr instance;
    return instance;
}

NoDisturbModeMgr::NoDisturbModeMgr() {
    // The end of a period calls the presentation manager from the timer thread; having it
    // constructed first makes it outlive this manager (and so the timer) at unload.
    (void)VelmoraUIMgr::GetInstance();
}

NoDisturbModeMgr::~NoDisturbModeMgr() {
    UINT running = 0;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        running = timerId_;
        timerId_ = 0;
        timerStarted_ = false;
    }
    // Outside the lock: timeKillEvent waits for a tick in progress, which may itself reach
    // KillTimer() and take timerMutex_ (it then finds no timer and leaves it be).
    if (running != 0) {
        timeKillEvent(running);
    }
}

// A false result does not stop a timer that an earlier call started: the next tick that also finds
// the condition gone ends the mode, so the combined pop-up still comes.
bool NoDisturbModeMgr::GetNoDisturbModeState() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const ConflictMgr::CONFLICT_TYPE type = ConflictMgr::FeatureConflictMgr::GetInstance()->GetConflictType();
    noDisturbMode_ = IfNoDisturbModeActivated(type);
    VELMORA_LOG(WARN, "[Velmora] GetNoDisturbModeState, state = " << (noDisturbMode_ ? 1 : 0));
    if (noDisturbMode_) {
        VELMORA_LOG(WARN, "[Velmora] start a timer to check no disturb mode state.");
        // Still under stateMutex_, so an end of the mode cannot run between the evaluation and the
        // start of the timer.
        StartTimer();
    }
    return noDisturbMode_;
}

bool NoDisturbModeMgr::IfNoDisturbModeActivated(ConflictMgr::CONFLICT_TYPE type) {
    const int value = static_cast<int>(type);
    if (type == ConflictMgr::CONFLICT_TYPE_3 || type == ConflictMgr::CONFLICT_TYPE_2) {
        VELMORA_LOG(DEBUG, "[Velmora] type " << value << " belongs to no disturb mode.");
        return true;
    }
    if (type == ConflictMgr::CONFLICT_TYPE_1 && DE::IsProcessExists(kProjectionProcessName) != 0) {
        VELMORA_LOG(DEBUG, "[Velmora] type " << value << " belongs to no disturb mode and exe is running.");
        return true;
    }
    VELMORA_LOG(DEBUG, "[Velmora] no disturb mode is not activated.");
    return false;
}

void NoDisturbModeMgr::StartTimer() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Each evaluation that comes out true calls here, so a second start must do nothing; otherwise
    // timerId_ would be overwritten and the first timer could no longer be stopped.
    if (timerStarted_) {
        VELMORA_LOG(DEBUG, "[Velmora] NoDisturbModeMgr timer already started.");
        return;
    }
    timerId_ = timeSetEvent(kPollPeriodMs, kPollResolutionMs, &OnTimerCallBackEx, reinterpret_cast<DWORD_PTR>(this),
                            TIME_PERIODIC);
    // timeSetEvent returns 0 on failure. timerStarted_ then stays false, so the next true
    // evaluation tries again.
    if (timerId_ == 0) {
        timerStarted_ = false;
        VELMORA_LOG(DEBUG, "[Velmora] NoDisturbModeMgr StartTimer failed.");
    } else {
        timerStarted_ = true;
        VELMORA_LOG(DEBUG, "[Velmora] NoDisturbModeMgr StartTimer success.");
    }
}

void NoDisturbModeMgr::KillTimer() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timerId_ != 0) {
        VELMORA_LOG(WARN, "[Velmora] NoDisturbModeMgr kill timer.");
        timeKillEvent(timerId_);
        timerId_ = 0;
        timerStarted_ = false;
    }
}

// Passing true only records the flag; the timer is started by GetNoDisturbModeState alone. Since
// stateMutex_ is not recursive and is held across OnNoDisturbModeEnd, nothing that call runs on
// this thread may evaluate the mode again.
void NoDisturbModeMgr::SetNoDisturbMode(bool mode) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    noDisturbMode_ = mode;
    VELMORA_LOG(WARN, "[Velmora] NoDisturbModeMgr set noDisturbMode:" << (mode ? 1 : 0));
    if (!mode) {
        KillTimer();
        VelmoraUIMgr::GetInstance().OnNoDisturbModeEnd();
    }
}

void OnTimerCallBackEx(UINT /*timerId*/, UINT /*msg*/, DWORD_PTR /*user*/, DWORD_PTR /*reserved1*/,
                       DWORD_PTR /*reserved2*/) {
    VELMORA_LOG(DEBUG, "[Velmora] on timer to get no disturb mode state.");
    NoDisturbModeMgr& mgr = NoDisturbModeMgr::GetInstance();
    const ConflictMgr::CONFLICT_TYPE type = ConflictMgr::FeatureConflictMgr::GetInstance()->GetConflictType();
    if (mgr.IfNoDisturbModeActivated(type)) {
        VELMORA_LOG(DEBUG, "[Velmora] still in no disturb mode.");
        return;
    }
    VELMORA_LOG(WARN, "[Velmora] no disturb mode ends.");
    mgr.SetNoDisturbMode(false);
}

}  // namespace Velmora
