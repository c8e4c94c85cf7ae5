#include "velmoramgrui/velmora_ui_mgr.h"

#include <chrono>
#include <utility>

#include "database/velmora_database.h"
#include "desktopdlgs/notification_desktop_dlg_base.h"
#include "desktopdlgs/notification_desktop_dlg_factory.h"
#include "hostapi/duilib.h"
#include "velmoramgr/no_disturb_mode_mgr.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"
#include "velmoramgrui/velmora_been_handling_mgr.h"
#include "velmoraplugin/lock_order.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {
// How long unloading waits for the UI thread to destroy what is left; generous, so only a
// UI thread that no longer runs makes it give up.
constexpr auto kUnloadWait = std::chrono::seconds(5);
}  // namespace

VelmoraUIMgr& VelmoraUIMgr::GetInstance() {
    static VelmoraUIMgr instance;
    return instance;
}

VelmoraUIMgr::VelmoraUIMgr() {
    // An SMS pop-up's destructor clears the been-handling flag, and the unload in our own
    // destructor deletes pop-ups: constructed first, the flag holder is destroyed after us.
    (void)VelmoraBeenHandlingMgr::GetInstance();
}

VelmoraUIMgr::~VelmoraUIMgr() { DestroyAllDesktopDlgs(); }

NotificationStatus VelmoraUIMgr::DecidePlacement(bool noDisturb, bool msgCenterOpen, bool beenHandling) {
    if (noDisturb) {
        return STATUS_NO_DISTURB;
    }
    if (msgCenterOpen || beenHandling) {
        return STATUS_MESSAGE_CENTER;
    }
    return STATUS_DESKTOP;
}

void VelmoraUIMgr::HandleNewNotification(Notification notification) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraUIMgr::HandleNewNotification()");
    if (NoDisturbModeMgr::GetInstance().GetNoDisturbModeState()) {
        VELMORA_LOG(WARN, "[Velmora] no disturb mode is ON.");
        notification.status_ = DecidePlacement(true, false, false);
        SendNotificationToMsgCenter(notification);
    } else {
        // Both flags are read, and both logged, before either is tested.
        const bool msgCenterOpen = MessageCenterUIStatusMgr::GetInstance().IsMsgCenterOpen();
        VELMORA_LOG(WARN, "[Velmora] MessageCenter open status:" << (msgCenterOpen ? 1 : 0));
        const bool beenHandling = VelmoraBeenHandlingMgr::GetInstance().IsNotificationBeenHandling();
        VELMORA_LOG(WARN, "[Velmora] Is any notification been handling status:" << (beenHandling ? 1 : 0));
        notification.status_ = DecidePlacement(false, msgCenterOpen, beenHandling);
        if (notification.status_ == STATUS_MESSAGE_CENTER) {
            VELMORA_LOG(WARN, "[Velmora] Either messageCenterUI is open or there's notificaiton been handling.");
            SendNotificationToMsgCenter(notification);
        } else {
            MoveDesktopNotificationToMsgCenter();
            VELMORA_LOG(WARN, "[Velmora] start to show notification on desktop.");
            ShowDesktopNotification(notification);
        }
    }
    VelmoraDatabase::GetInstance().AddNotification(std::move(notification));
}

template <typename T>
void VelmoraUIMgr::ShowDesktopNotification(T& item) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraUIMgr::ShowDesktopNotification()");
    T copy = item;
    ShowDesktopDlg(NotificationDesktopDlgFactory::GetInstance().CreateNotificationDesktopDlg(std::move(copy)));
}

template void VelmoraUIMgr::ShowDesktopNotification<Notification>(Notification& item);
template void VelmoraUIMgr::ShowDesktopNotification<std::vector<Notification>>(std::vector<Notification>& item);

void VelmoraUIMgr::ShowDesktopDlg(NotificationDesktopDlgBase* dlg) {
    // The previous pop-up is neither moved nor closed here; it simply stops being tracked.
    // One whose creation step has not run yet finds that out there, and never shows.
    Tracked next;
    if (dlg != nullptr) {
        next.id = dlg->GetId();
        next.record = dlg->SharedNotification();  // constant from here on
        next.standsForOne = dlg->StandsForOneNotification();
    }
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        tracked_ = std::move(next);
    }
    if (dlg == nullptr) {
        return;
    }
    DispatchStep(&VelmoraUIMgr::ShowDesktopNotificationOnUiThread, dlg->GetId());
}

void VelmoraUIMgr::ShowDesktopNotificationOnUiThread(DesktopDlgId dlgId) {
    VELMORA_ASSERT_UI_THREAD();
    NotificationDesktopDlgBase* dlg = FindDlg(dlgId);
    if (dlg == nullptr) {
        return;
    }
    bool superseded = false;
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        superseded = tracked_.id != dlgId || tracked_.displaced;
    }
    if (superseded) {
        // A newer notification took the desktop before this one showed: it never shows, so
        // the desktop holds one pop-up however fast notifications come.
        VELMORA_LOG(DEBUG, "[Velmora] superseded before it was shown, no window for it.");
        HandOverSuperseded(*dlg);
        DeleteDlg(dlgId);
        return;
    }
    HWND hwnd = dlg->Create(nullptr, L"NotificationDesktopDlg", WS_POPUP, WS_EX_TOOLWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr);
    if (hwnd == nullptr) {
        // No window, so no final message: the object would never go away by itself.
        VELMORA_LOG(ERROR, "[Velmora] failed to create the desktop window.");
        {
            std::lock_guard<std::mutex> lock(trackMutex_);
            if (tracked_.id == dlgId) {
                tracked_ = Tracked();
            }
        }
        DeleteDlg(dlgId);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        superseded = tracked_.id != dlgId || tracked_.displaced;
        if (!superseded) {
            tracked_.hwnd = hwnd;
            tracked_.showing = true;
        }
    }
    if (superseded) {
        // Superseded while its window was being made: whoever took its place found no
        // visible pop-up to move, so this one must not show either.
        VELMORA_LOG(DEBUG, "[Velmora] superseded while its window was made, not shown.");
        HandOverSuperseded(*dlg);
        dlg->CloseWindow();
        return;
    }
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    dlg->ShowWindow(true, true);
    VELMORA_LOG(DEBUG, "[Velmora] Show Velmora NotificationDesktopDlg start");
}

void VelmoraUIMgr::HandOverSuperseded(NotificationDesktopDlgBase& dlg) {
    // Its record goes to the message center as a visible pop-up's would when moved there.
    VELMORA_LOG(WARN, "[Velmora] There's notification on desktop, move it to messageCenterUI");
    Notification record = dlg.GetNotification();
    VelmoraDatabase::GetInstance().UpdateNotificationStatus(record.sbnKey_, STATUS_MESSAGE_CENTER);
    SendNotificationToMsgCenter(record);
}

VelmoraUIMgr::Tracked VelmoraUIMgr::Snapshot() {
    std::lock_guard<std::mutex> lock(trackMutex_);
    return tracked_;
}

void VelmoraUIMgr::CloseDesktopNotification() { CloseDesktopNotification(Snapshot()); }

void VelmoraUIMgr::CloseDesktopNotification(const Tracked& target) {
    if (target.id == 0) {
        VELMORA_LOG(WARN, "[Velmora] no desktop window.");
        return;
    }
    // A stale handle is safe here: it answers not visible. A pop-up whose creation step has
    // not run yet has no handle and is not visible either.
    if (!target.OnDesktop()) {
        VELMORA_LOG(WARN, "[Velmora] desktop window is not visible.");
        return;
    }
    DispatchStep(&VelmoraUIMgr::CloseDesktopNotificationOnUiThread, target.id);
}

void VelmoraUIMgr::CloseDesktopNotificationOnUiThread(DesktopDlgId dlgId) {
    VELMORA_ASSERT_UI_THREAD();
    // The pop-up may have closed (time-out, close button) or gone since it was found
    // visible; then there is nothing to do, and a newer pop-up is never the target.
    NotificationDesktopDlgBase* dlg = FindDlg(dlgId);
    if (dlg == nullptr || dlg->IsClosing()) {
        return;
    }
    VELMORA_LOG(DEBUG, "[Velmora] close desktop window.");
    dlg->CloseWindow();
}

void VelmoraUIMgr::MoveDesktopNotificationToMsgCenter() {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraUIMgr::MoveDesktopNotificationToMsgCenter()");
    Tracked target;
    bool onDesktop = false;
    {
        // Looked at and marked in one step with the creation step's own check, so a pop-up
        // about to show is either moved here or never shown.
        std::lock_guard<std::mutex> lock(trackMutex_);
        target = tracked_;
        onDesktop = target.OnDesktop();
        if (target.id != 0 && !onDesktop) {
            tracked_.displaced = true;
        }
    }
    if (target.id == 0) {
        VELMORA_LOG(WARN, "[Velmora] no desktop window.");
        return;
    }
    if (!onDesktop) {
        VELMORA_LOG(WARN, "[Velmora] desktop window is not visible.");
        return;
    }
    VELMORA_LOG(WARN, "[Velmora] There's notification on desktop, move it to messageCenterUI");
    // The pop-up's record is constant and shared: handed over as it is, without a copy.
    const Notification& record = *target.record;
    VelmoraDatabase::GetInstance().UpdateNotificationStatus(record.sbnKey_, STATUS_MESSAGE_CENTER);
    SendNotificationToMsgCenter(record);
    // Closes the pop-up just moved (tested again), not whatever is tracked by now.
    CloseDesktopNotification(target);
}

void VelmoraUIMgr::OnDesktopDlgTimeout(Notification& notification) {
    VELMORA_LOG(WARN, "[Velmora] desktop notificaiton dlg time out, send it to message center UI. sbnKey:"
                          << LogSafe{notification.sbnKey_});
    VelmoraDatabase::GetInstance().UpdateNotificationStatus(notification.sbnKey_, STATUS_MESSAGE_CENTER);
    SendNotificationToMsgCenter(notification);
}

void VelmoraUIMgr::OnDesktopNotificationClosed(DesktopDlgId dlgId) {
    VELMORA_LOG(WARN, "[Velmora] desktop window closed, reset its ptr.");
    std::lock_guard<std::mutex> lock(trackMutex_);
    if (tracked_.id == dlgId) {
        tracked_ = Tracked();
    }
}

void VelmoraUIMgr::OnMessageCenterUIOpen() {
    VELMORA_LOG(WARN, "[Velmora] message center UI is open, check if any desktop notificaitons.");
    MoveDesktopNotificationToMsgCenter();
}

void VelmoraUIMgr::OnNoDisturbModeEnd() {
    VELMORA_LOG(WARN, "[Velmora] no disturb mode ends, show combined notification dlg.");
    std::vector<Notification> heldBack = VelmoraDatabase::GetInstance().GetNotificationsByStatus(STATUS_NO_DISTURB);
    if (heldBack.empty()) {
        VELMORA_LOG(WARN, "[Velmora] no new notificaitons during disturb mode.");
        return;
    }
    ShowDesktopNotification(heldBack);
    // Each of them reached the message center when it arrived: no hand-off here.
    for (const Notification& record : heldBack) {
        VelmoraDatabase::GetInstance().UpdateNotificationStatus(record.sbnKey_, STATUS_MESSAGE_CENTER);
    }
}

void VelmoraUIMgr::RemoveNotificaiton(std::string sbnKey) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraUIMgr::RemoveNotificaiton()");
    const Tracked target = Snapshot();
    // The combined pop-up is keyless, like a keyless notification, yet no removal is its.
    if (target.id != 0 && target.standsForOne && target.OnDesktop() && target.record->sbnKey_ == sbnKey) {
        VELMORA_LOG(WARN, "[Velmora] The notification to be removed is showing on desktop.");
        CloseDesktopNotification(target);
    }
    // A tip already handed over cannot be withdrawn: the tips library offers no call.
    VELMORA_LOG(WARN, "[Velmora] Remove it from MessageCenterUI.");
    VELMORA_LOG(WARN, "[Velmora] Remove it from database.");
    VelmoraDatabase::GetInstance().DeleteNotification(sbnKey);
}

// ---- registry of live pop-ups and the UI-thread steps --------------------------------------

void VelmoraUIMgr::RegisterDlg(DesktopDlgId dlgId, NotificationDesktopDlgBase* dlg) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    dlgs_[dlgId] = dlg;
}

void VelmoraUIMgr::UnregisterDlg(DesktopDlgId dlgId) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    dlgs_.erase(dlgId);
}

NotificationDesktopDlgBase* VelmoraUIMgr::FindDlg(DesktopDlgId dlgId) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    const auto found = dlgs_.find(dlgId);
    return found == dlgs_.end() ? nullptr : found->second;
}

void VelmoraUIMgr::DeleteDlg(DesktopDlgId dlgId) {
    VELMORA_ASSERT_UI_THREAD();
    NotificationDesktopDlgBase* dlg = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        const auto found = dlgs_.find(dlgId);
        if (found == dlgs_.end()) {
            return;  // already deleted, e.g. at unload
        }
        dlg = found->second;
        dlgs_.erase(found);
    }
    delete dlg;
}

void VelmoraUIMgr::QueueDeleteDlg(DesktopDlgId dlgId) { DispatchStep(&VelmoraUIMgr::DeleteDlg, dlgId); }

void VelmoraUIMgr::DispatchStep(void (VelmoraUIMgr::*step)(DesktopDlgId), DesktopDlgId dlgId) {
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        ++pendingSteps_;
    }
    const bool queued = DuiLib::UIMainQueue::getInstance().dispatch([this, step, dlgId] {
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            uiThreadId_ = GetCurrentThreadId();
        }
        EnsureSyncWindow();
        (this->*step)(dlgId);
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            --pendingSteps_;
        }
        stepsDone_.notify_all();
    });
    if (!queued) {
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            --pendingSteps_;
        }
        stepsDone_.notify_all();
    }
}

void VelmoraUIMgr::EnsureSyncWindow() {
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (syncHwnd_ != nullptr) {
            return;
        }
    }
    static const wchar_t* const kSyncClass = L"VelmoraUiSync";
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = kSyncClass;
    RegisterClassW(&wc);  // fails harmlessly when an earlier load registered it
    HWND hwnd = CreateWindowExW(0, kSyncClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(registryMutex_);
    syncHwnd_ = hwnd;
}

void VelmoraUIMgr::DestroyAllDlgsNow() {
    std::map<DesktopDlgId, NotificationDesktopDlgBase*> live;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        live.swap(dlgs_);
    }
    {
        std::lock_guard<std::mutex> lock(trackMutex_);
        tracked_ = Tracked();
    }
    for (auto& entry : live) {
        NotificationDesktopDlgBase* dlg = entry.second;
        dlg->SetDeletedByOwner();
        // Runs on the window's (UI) thread and returns when it is gone.
        if (HWND hwnd = dlg->GetHWND()) {
            DestroyWindow(hwnd);
        }
        delete dlg;
    }
}

void VelmoraUIMgr::DestroyAllDesktopDlgs() {
    std::unique_lock<std::mutex> lock(registryMutex_);
    if (dlgs_.empty() && pendingSteps_ == 0 && syncHwnd_ == nullptr) {
        return;
    }
    if (uiThreadId_ != 0 && uiThreadId_ == GetCurrentThreadId()) {
        lock.unlock();
        DestroyAllDlgsNow();
        return;
    }
    VELMORA_LOG(DEBUG, "[Velmora] destroy the remaining desktop windows.");
    if (!stepsDone_.wait_for(lock, kUnloadWait, [this] { return pendingSteps_ == 0; })) {
        VELMORA_LOG(ERROR, "[Velmora] the UI thread did not run the remaining desktop window steps.");
    }
    const HWND sync = syncHwnd_;
    syncHwnd_ = nullptr;
    lock.unlock();
    DestroyAllDlgsNow();
    if (sync != nullptr) {
        // Everything queued before this message has run and been dropped once it returns.
        SendMessageW(sync, WM_NULL, 0, 0);
        DestroyWindow(sync);
    }
}

}  // namespace Velmora
