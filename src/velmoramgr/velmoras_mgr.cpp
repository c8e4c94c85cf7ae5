#include "velmoramgr/velmoras_mgr.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "database/velmora_database.h"
#include "sessionmgr/velmora_session_mgr.h"
#include "utils/velmora_utils.h"
#include "velmoraplugin/velmora_log_mask.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

using json = nlohmann::json;

// Text and caption of the screen-projection placeholder box.
constexpr const wchar_t* kMirrorBoxText = L"我是投屏窗口";
// How long unloading waits for the message boxes to close before giving up on them.
constexpr auto kBoxCloseLimit = std::chrono::seconds(10);
constexpr auto kBoxClosePoll = std::chrono::milliseconds(20);

std::string Serialise(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// Serialises adds: the store's check, the removal of an older record and the UI manager's
// append of the new one must not interleave with an add of the same key on another SDK
// thread, or both copies would stay stored. First in the lock order
// (velmoraplugin/lock_order.h); nothing that holds another lock adds a notification.
std::mutex& AddMutex() {
    static std::mutex mutex;
    return mutex;
}

BOOL CloseBoxWindow(HWND hwnd, LPARAM) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

VelmorasMgr& VelmorasMgr::GetInstance() {
    static VelmorasMgr instance;
    return instance;
}

VelmorasMgr::VelmorasMgr() : boxThreads_(ThreadTracker::Make()) {}

VelmorasMgr::~VelmorasMgr() {
    // A box may not exist yet when its thread has only just started; asking again until
    // the thread reports it closed covers that.
    const std::size_t stuck = boxThreads_->WaitAll(
        kBoxCloseLimit, [](DWORD threadId) { EnumThreadWindows(threadId, CloseBoxWindow, 0); }, kBoxClosePoll);
    for (std::size_t i = 0; i < stuck; ++i) {
        VELMORA_LOG(ERROR, "[Velmora] mirror message box did not close, leaving its thread.");
    }
}

void VelmorasMgr::OnNewNotification(Notification notification) {
    std::lock_guard<std::mutex> lock(AddMutex());
    VelmoraDatabase& database = VelmoraDatabase::GetInstance();
    const std::string sbnKey = notification.sbnKey_;
    if (database.IsNotificationExist(sbnKey)) {
        VELMORA_LOG(WARN, "[Velmora] The notification with sbnKey = " << LogSafe{sbnKey}
                                                                      << " alreay exists, start to update it.");
        // An update replaces: the store keeps one record per key, the newest, placed below.
        // Only the store is touched; a pop-up showing the older copy is the UI manager's.
        database.DeleteNotificationsByKey(sbnKey);
    } else {
        VELMORA_LOG(WARN, "[Velmora] The notification with sbnKey = " << LogSafe{sbnKey} << " is a new notification.");
        if (sbnKey.empty()) {
            // A record without a key can never be removed by the phone; keep at most one.
            database.DeleteNotificationsByKey(sbnKey);
        }
    }
    VelmoraUIMgr::GetInstance().HandleNewNotification(std::move(notification));
}

void VelmorasMgr::OnDeleteNotification(std::vector<std::string> sbnKeys) {
    VelmoraDatabase& database = VelmoraDatabase::GetInstance();
    for (const std::string& sbnKey : sbnKeys) {
        VELMORA_LOG(WARN, "[Velmora] Start to remove notification, sbnKey = " << LogSafe{sbnKey});
        if (!database.IsNotificationExist(sbnKey)) {
            VELMORA_LOG(WARN, "[Velmora] The notificaiton does not exist, sbnKey = " << LogSafe{sbnKey});
            continue;
        }
        VELMORA_LOG(DEBUG, "[Velmora] notify UI manger to remove it.");
        VelmoraUIMgr::GetInstance().RemoveNotificaiton(sbnKey);
    }
}

void VelmorasMgr::OnDeleteNotificationByPkg(std::string packageName, bool isClone) {
    if (packageName.empty()) {
        VELMORA_LOG(WARN, "[Velmora] The pkgName is empty, noting to delete.");
        return;
    }
    if (isClone) {
        VELMORA_LOG(WARN, "[Velmora] The pkgName is for a cloned app.");
        packageName += "-2";
    }
    DeleteNotifications(VelmoraDatabase::GetInstance().GetNotificationsByPkgName(packageName));
}

void VelmorasMgr::DeleteNotifications(std::vector<Notification> notifications) {
    VELMORA_LOG(WARN, "[Velmora] start to remove some notifications, number = " << notifications.size());
    for (const Notification& notification : notifications) {
        VELMORA_LOG(DEBUG,
                    "[Velmora] notify UI manger to remove notification, sbnKey = ." << LogSafe{notification.sbnKey_});
        VelmoraUIMgr::GetInstance().RemoveNotificaiton(notification.sbnKey_);
    }
}

void VelmorasMgr::CleanUpAllNotifications() {
    VELMORA_LOG(WARN, "[Velmora] Clean up all notifications without notifying phone.");
    VelmoraDatabase& database = VelmoraDatabase::GetInstance();
    DeleteNotifications(database.GetAllNotifications());
    database.CleanUp();
}

void VelmorasMgr::OnVelmoraSwitchOff() {
    VELMORA_LOG(WARN, "[Velmora] switch has been turned off, clean up all notifications.");
    CleanUpAllNotifications();
}

void VelmorasMgr::OnVelmoraSwitchOffByPhone() {
    VELMORA_LOG(WARN, "[Velmora] switch has been turned off by phone, clean up all notifications.");
    CleanUpAllNotifications();
}

void VelmorasMgr::OnNewVerifyCode(std::string verifyCode) {
    VELMORA_LOG(WARN, "[Velmora] handle new coming verify code.");
    VelmoraUtils::CopyToClipboard(verifyCode.c_str(), static_cast<int>(verifyCode.size()));
}

bool VelmorasMgr::SendDeleteNotificationMsg(std::string sbnKey, std::string nodeId) {
    VELMORA_LOG(WARN, "[Velmora] Notify phone to delete notification, target nodeId:" << LogSafe{nodeId}
                                                                                      << ",sbnKey:" << LogSafe{sbnKey});
    return SendDeleteNotificationMsg(std::vector<std::string>{sbnKey}, std::move(nodeId));
}

bool VelmorasMgr::SendDeleteNotificationMsg(std::vector<std::string> sbnKeys, std::string nodeId) {
    std::string joined;
    for (const std::string& sbnKey : sbnKeys) {
        if (!joined.empty()) {
            joined += ",";
        }
        joined += MaskVerifyCodes(sbnKey);
    }
    VELMORA_LOG(WARN, "[Velmora] Notify phone to delete notification, target nodeId:" << LogSafe{nodeId}
                                                                                      << ",sbnKeys:" << joined);
    std::string body;
    try {
        body = Serialise(json{{"bzType", "remove"}, {"sbnKeys", sbnKeys}});
    } catch (...) {
        VELMORA_LOG(ERROR, "[Velmora] failed to build the remove message.");
        return false;
    }
    VelmoraSessionMgr::GetInstance().SendMessageToPhone(std::move(body), std::move(nodeId));
    return true;
}

bool VelmorasMgr::SendNotificationRespMsg(std::string sbnKey, int clickId, std::string nodeId, std::string input) {
    VELMORA_LOG(WARN, "[Velmora] Send notification response to phone, target nodeId:"
                          << LogSafe{nodeId} << ",sbnKey:" << LogSafe{sbnKey} << ",clickId" << clickId
                          << ",input:" << LogSafe{input});
    std::string body;
    try {
        body = Serialise(json{{"bzType", "click"}, {"clickId", clickId}, {"input", input}, {"sbnKey", sbnKey}});
    } catch (...) {
        VELMORA_LOG(ERROR, "[Velmora] failed to build the click message.");
        return false;
    }
    VelmoraSessionMgr::GetInstance().SendMessageToPhone(std::move(body), std::move(nodeId));
    return true;
}

bool VelmorasMgr::LaunchMirror() {
    VELMORA_LOG(WARN, "[Velmora] start to launch mirror");
    if (!boxThreads_->Start([] { MessageBoxW(nullptr, kMirrorBoxText, kMirrorBoxText, MB_OK); })) {
        VELMORA_LOG(ERROR, "[Velmora] failed to start the mirror message box thread.");
    }
    return false;
}

}  // namespace Velmora
