#include "velmoramgrui/message_center_ui_status_mgr.h"

#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

MessageCenterUIStatusMgr& MessageCenterUIStatusMgr::GetInstance() {
    static MessageCenterUIStatusMgr instance;
    return instance;
}

void MessageCenterUIStatusMgr::OnMsgCenterStatusChange(bool isOpen) {
    VELMORA_LOG(WARN, "[Velmora] OnMsgCenterStatusChange, isOpen :" << (isOpen ? 1 : 0));
    std::lock_guard<std::mutex> lock(mutex_);
    isOpen_ = isOpen;
    if (isOpen) {
        // Under the lock: a notification arriving meanwhile waits in IsMsgCenterOpen() and
        // then finds the message center open. Nothing the move calls reads isOpen_.
        VelmoraUIMgr::GetInstance().OnMessageCenterUIOpen();
    }
}

bool MessageCenterUIStatusMgr::IsMsgCenterOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return isOpen_;
}

}  // namespace Velmora
