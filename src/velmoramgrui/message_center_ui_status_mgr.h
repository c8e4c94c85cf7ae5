// Whether the host's message-center window is open, as the host reports it over IPC.
// While it is open, new notifications go to the message center; when it opens, a visible
// pop-up is moved there at once.
#pragma once

#include <mutex>

namespace Velmora {

class MessageCenterUIStatusMgr {
public:
    static MessageCenterUIStatusMgr& GetInstance();

    // The host reports the window's state. IPC thread. Holds mutex_ during the move of a
    // visible pop-up, so a notification arriving meanwhile waits and then sees it open.
    void OnMsgCenterStatusChange(bool isOpen);
    // Any thread.
    bool IsMsgCenterOpen();

    MessageCenterUIStatusMgr(const MessageCenterUIStatusMgr&) = delete;
    MessageCenterUIStatusMgr& operator=(const MessageCenterUIStatusMgr&) = delete;

private:
    MessageCenterUIStatusMgr() = default;
    ~MessageCenterUIStatusMgr() = default;

    bool isOpen_ = false;
    std::mutex
        mutex_;  // Guards isOpen_. Before the presentation manager's and the store's (3 in velmoraplugin/lock_order.h).
};

}  // namespace Velmora
