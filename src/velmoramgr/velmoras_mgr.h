// Carries out what the phone reports (new, updated and removed notifications, a
// verification code, a switch-off) and tells the phone what the user did on the PC
// (a dismissal, an action or a reply). Display work goes to VelmoraUIMgr; outbound
// bodies go to VelmoraSessionMgr. Runs on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/thread_tracker.h"
#include "velmoramgr/notification.h"

namespace Velmora {

class VelmorasMgr {
public:
    // The one manager of the process. Any thread.
    static VelmorasMgr& GetInstance();

    // A notification posted or updated on the phone. An update replaces every stored
    // record with its key (store only) before the record is placed. SDK thread.
    void OnNewNotification(Notification notification);
    // Keys removed on the phone; unknown keys are logged and skipped. SDK thread.
    void OnDeleteNotification(std::vector<std::string> sbnKeys);
    // Every notification of one app removed on the phone; isClone selects the app of the
    // cloned profile (package name with "-2"). SDK thread.
    void OnDeleteNotificationByPkg(std::string packageName, bool isClone);
    // A verification code: onto the clipboard, nowhere else. SDK thread.
    void OnNewVerifyCode(std::string verifyCode);
    // The phone switched the feature off: clean up, the host's switch stays. SDK thread.
    void OnVelmoraSwitchOffByPhone();
    // The host switched the feature off: clean up. IPC thread, under the switch lock.
    void OnVelmoraSwitchOff();
    // Removes these records through the UI manager, without telling the phone.
    void DeleteNotifications(std::vector<Notification> notifications);
    // Removes every stored record, and its pop-up if one shows it, without telling the phone.
    void CleanUpAllNotifications();

    // Asks the phone to remove notifications the user dismissed. True once handed on.
    // UI thread (pop-up close button).
    bool SendDeleteNotificationMsg(std::string sbnKey, std::string nodeId);
    bool SendDeleteNotificationMsg(std::vector<std::string> sbnKeys, std::string nodeId);
    // Tells the phone which action the user chose (clickId, the action's intent) and the
    // reply typed, if any. True once handed on. UI thread (SMS pop-up).
    bool SendNotificationRespMsg(std::string sbnKey, int clickId, std::string nodeId, std::string input);
    // Shows the screen-projection placeholder box on a thread of its own; answers false
    // at once. Open boxes are closed, and their threads joined, when the module unloads.
    bool LaunchMirror();

private:
    VelmorasMgr();
    // Closes every open message box of LaunchMirror and joins its thread, so no code of
    // the module runs after the module is gone.
    ~VelmorasMgr();
    VelmorasMgr(const VelmorasMgr&) = delete;
    VelmorasMgr& operator=(const VelmorasMgr&) = delete;

    // The message-box threads of LaunchMirror. Shared with each of them.
    std::shared_ptr<ThreadTracker> boxThreads_;
};

}  // namespace Velmora
