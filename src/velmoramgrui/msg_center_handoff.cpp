// The hand-off of a notification to the host's message center, as a new tip with fixed
// texts. The tips library offers no way to withdraw or update an entry.
#include "hostapi/tips_sdk.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

void VelmoraUIMgr::SendNotificationToMsgCenter(Notification& notification) {
    VELMORA_LOG(WARN, "[Velmora] send notification to messageCenterUI, sbnKey:" << LogSafe{notification.sbnKey_});
    using Obra::TipsSdk::TarnTipsManager;
    Obra::TipsSdk::TipsBase* tip = TarnTipsManager::GetInstance()->CreateTips(this, Obra::TipsSdk::TIPS_TYPE_NORMAL);
    if (tip == nullptr) {
        return;
    }
    tip->SetTitleTxt(L"NotificationTitle");
    // Type 0 gives a TipsNormal; checked, so a library that answers otherwise gets the
    // base texts only instead of a bad cast.
    if (auto* normal = dynamic_cast<Obra::TipsSdk::TipsNormal*>(tip)) {
        normal->SetDescription(L"description");
        const Obra::TipsSdk::EnmTipsLevel level = Obra::TipsSdk::TIPS_LEVEL_NORMAL;
        normal->SetDescriptionLevel(level);
        normal->SetContentTxt(L"NotificationContent");
        normal->SetBtnTxt(L"Button1");
        normal->SetBtnSubTxt(L"Button2");
    }
    tip->SetCloseDelay(30000);
    TarnTipsManager::GetInstance()->Show(tip, nullptr);
}

}  // namespace Velmora
