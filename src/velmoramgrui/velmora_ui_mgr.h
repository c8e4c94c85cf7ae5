// The presentation manager: decides for each phone notification between a desktop pop-up,
// the host's message center, and holding it back during no-disturb mode, and keeps the one
// pop-up it made last up to date as the desktop changes.
//
// Threads: HandleNewNotification and RemoveNotificaiton run on phone-link callback threads
// (RemoveNotificaiton also on the IPC thread during a switch-off), OnMessageCenterUIOpen on
// the IPC thread, OnNoDisturbModeEnd on the multimedia-timer thread, and the pop-ups'
// callbacks on the UI thread. Windows are created, shown and closed only on the UI thread,
// through UIMainQueue::dispatch; each such step names its pop-up by id and does nothing
// when that pop-up is gone or already closing.
//
// Locks: trackMutex_ and registryMutex_ are leaves; the whole order is in
// velmoraplugin/lock_order.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/win32.h"
#include "velmoramgr/notification.h"

namespace Velmora {

class NotificationDesktopDlgBase;

// Unique per pop-up object for the life of the module; 0 names no pop-up.
using DesktopDlgId = std::uint64_t;

class VelmoraUIMgr {
public:
    static VelmoraUIMgr& GetInstance();

    // Places a posted or updated notification, sets its status_ and appends it to the
    // store (the notifications manager drops older records of that key first). Phone-link
    // thread.
    void HandleNewNotification(Notification notification);
    // Closes the tracked pop-up if it is visible and shows that key, then deletes the key
    // from the store. Phone-link thread, or the IPC thread during a switch-off.
    void RemoveNotificaiton(std::string sbnKey);
    // A pop-up's display time ended (it has started to close): hands its record to the
    // message center. UI thread.
    void OnDesktopDlgTimeout(Notification& notification);
    // Pop-up `dlgId` runs its close routine. Clears the tracking only when it still names
    // that pop-up, so a late close of an older pop-up never untracks a newer one. UI thread.
    void OnDesktopNotificationClosed(DesktopDlgId dlgId);
    // The host's message center opened: moves a visible pop-up there. IPC thread.
    void OnMessageCenterUIOpen();
    // No-disturb mode ended: one combined pop-up for what was held back. Timer thread.
    void OnNoDisturbModeEnd();
    // Moves the tracked pop-up, when visible, to the message center and closes it.
    void MoveDesktopNotificationToMsgCenter();
    // Asks the UI thread to close the tracked pop-up, when visible.
    void CloseDesktopNotification();
    // Makes a pop-up for one record or the combined pop-up for a list, tracks it, and has
    // the UI thread create and show it; when a newer pop-up is tracked by then, its record
    // goes to the message center instead and it never shows. Instantiated for
    // Notification and std::vector<Notification>.
    template <typename T>
    void ShowDesktopNotification(T& item);
    // Hands a notification to the host's message center as a new tip.
    void SendNotificationToMsgCenter(Notification& notification);
    // The same for a record that stays as it is (a pop-up's shared one: no copy needed).
    void SendNotificationToMsgCenter(const Notification& notification);

    // Where a new notification goes, given no-disturb and the two UI flags (the flags do
    // not matter during no-disturb).
    static NotificationStatus DecidePlacement(bool noDisturb, bool msgCenterOpen, bool beenHandling);

    // Registry of live pop-up objects, so late UI-thread steps find their target by id.
    // Register/Unregister: any thread (construction / destruction). FindDlg: UI thread
    // only, which is where pop-ups are deleted, so the answer stays valid for the step.
    void RegisterDlg(DesktopDlgId dlgId, NotificationDesktopDlgBase* dlg);
    void UnregisterDlg(DesktopDlgId dlgId);
    NotificationDesktopDlgBase* FindDlg(DesktopDlgId dlgId);
    // Deletes a destroyed pop-up, now (DeleteDlg) or as a queued UI-thread step
    // (QueueDeleteDlg, from the pop-up's final message). UI thread.
    void DeleteDlg(DesktopDlgId dlgId);
    void QueueDeleteDlg(DesktopDlgId dlgId);
    // Lets every step requested so far run, destroys every live pop-up's window (on the UI
    // thread, waiting for it) and deletes the objects, then waits until the UI thread has
    // let go of every function this module queued. Runs at module unload; a test that
    // links the plug-in statically calls it before it ends. Any thread but the UI thread
    // (there it destroys inline and cannot wait for queued steps).
    void DestroyAllDesktopDlgs();

    VelmoraUIMgr(const VelmoraUIMgr&) = delete;
    VelmoraUIMgr& operator=(const VelmoraUIMgr&) = delete;

private:
    VelmoraUIMgr();
    // Module unload: DestroyAllDesktopDlgs(), so no pop-up object or queued step of this
    // module outlives it.
    ~VelmoraUIMgr();

    // What the manager knows of the pop-up it made last: a copy, so other threads never
    // touch a pop-up object the UI thread may be deleting.
    struct Tracked {
        DesktopDlgId id = 0;  // 0: none
        HWND hwnd = nullptr;  // null until the creation step made the window
        // The pop-up's own record, shared by every look at the tracked pop-up and never
        // changed: a look (each new notification takes one) costs no copy of its texts.
        std::shared_ptr<const Notification> record;
        bool standsForOne = true;  // the phone's removal of record's key closes it
        // Set with hwnd, just before the window is shown: from then on a newer pop-up
        // moves this one, even in the moment before the window is visible.
        bool showing = false;
        // A newer pop-up or the message center found this one not yet on the desktop and
        // took its place: its creation step must not show it.
        bool displaced = false;
        bool OnDesktop() const { return showing || IsWindowVisible(hwnd); }
    };
    Tracked Snapshot();
    // Close request for exactly the pop-up of `target` (tests its visibility first).
    void CloseDesktopNotification(const Tracked& target);
    // Tracks a new pop-up (or none) and queues its creation step.
    void ShowDesktopDlg(NotificationDesktopDlgBase* dlg);
    // The UI-thread steps.
    void ShowDesktopNotificationOnUiThread(DesktopDlgId dlgId);
    // A pop-up a newer one took the desktop from before it showed: its record to the
    // message center. UI thread.
    void HandOverSuperseded(NotificationDesktopDlgBase& dlg);
    void CloseDesktopNotificationOnUiThread(DesktopDlgId dlgId);
    void DestroyAllDlgsNow();
    // A hidden window of the UI thread whose procedure is the system's own: a message sent
    // to it returns only after the UI thread has finished (and dropped) everything queued
    // before, without running any code of this module at the end.
    void EnsureSyncWindow();
    // Dispatch that counts outstanding steps, so unload knows when none is left.
    void DispatchStep(void (VelmoraUIMgr::*step)(DesktopDlgId), DesktopDlgId dlgId);

    std::mutex trackMutex_;  // Leaf (7 in lock_order.h). Guards tracked_.
    Tracked tracked_;        // The pop-up made last and not closed since; id 0 when none.

    std::mutex registryMutex_;  // Leaf (8 in lock_order.h). Guards dlgs_, pendingSteps_.
    std::condition_variable stepsDone_;
    std::map<DesktopDlgId, NotificationDesktopDlgBase*> dlgs_;  // Unowned: pop-ups delete themselves.
    int pendingSteps_ = 0;                                      // dispatched steps that have not finished yet
    DWORD uiThreadId_ = 0;     // set by the first UI-thread step; guarded by registryMutex_
    HWND syncHwnd_ = nullptr;  // see EnsureSyncWindow; guarded by registryMutex_
};

}  // namespace Velmora
