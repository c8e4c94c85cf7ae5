// The hand-off of a notification to the host's message center, as a new tip with the
// record's own texts. The tips library offers no way to withdraw or update an entry, nor
// to learn of a press on a tip's buttons, so the buttons carry no text.
#include "desktopdlgs/notification_desktop_dlg_base.h"
#include "hostapi/tips_sdk.h"
#include "hostapi/util.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

// A tip shows a few lines; a longer text is cut (at a character's start) and ends with
// "…", so a phone's 16 MiB text costs the message center nothing like its size.
constexpr std::size_t kTipTextLimit = 8192;  // UTF-8 bytes

std::string TipText(const std::string& utf8) {
    if (utf8.size() <= kTipTextLimit) {
        return utf8;
    }
    std::size_t cut = kTipTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return utf8.substr(0, cut) + "\u2026";
}

}  // namespace

void VelmoraUIMgr::SendNotificationToMsgCenter(Notification& notification) {
    SendNotificationToMsgCenter(static_cast<const Notification&>(notification));
}

void VelmoraUIMgr::SendNotificationToMsgCenter(const Notification& notification) {
    VELMORA_LOG(WARN, "[Velmora] send notification to messageCenterUI, sbnKey:" << LogSafe{notification.sbnKey_});
    using Obra::TipsSdk::TarnTipsManager;
    Obra::TipsSdk::TipsBase* tip = TarnTipsManager::GetInstance()->CreateTips(this, Obra::TipsSdk::TIPS_TYPE_NORMAL);
    if (tip == nullptr) {
        return;
    }
    // A notification without a title still names its app.
    const std::string& title =
        notification.contentTitle_.empty() ? notification.headerAppname_ : notification.contentTitle_;
    tip->SetTitleTxt(DE::UTF8ToUnicode(TipText(title)));
    // Type 0 gives a TipsNormal; checked, so a library that answers otherwise gets the
    // base texts only instead of a bad cast.
    if (auto* normal = dynamic_cast<Obra::TipsSdk::TipsNormal*>(tip)) {
        Notification header;
        header.headerAppname_ = TipText(notification.headerAppname_);
        header.deviceName_ = TipText(notification.deviceName_);
        normal->SetDescription(PopupHeaderText(header));
        const Obra::TipsSdk::EnmTipsLevel level = Obra::TipsSdk::TIPS_LEVEL_NORMAL;
        normal->SetDescriptionLevel(level);
        normal->SetContentTxt(DE::UTF8ToUnicode(TipText(notification.contentText_)));
        normal->SetBtnTxt(std::wstring());
        normal->SetBtnSubTxt(std::wstring());
    }
    tip->SetCloseDelay(30000);
    TarnTipsManager::GetInstance()->Show(tip, nullptr);
}

}  // namespace Velmora
