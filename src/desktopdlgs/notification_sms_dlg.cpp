/*
 * Runs the SMS pop-up from its action buttons to the reply. InitWindow labels up to three buttons
 * from the record's actions and makes room for a picture. A click is matched to an action by its
 * text; HandleAction then either answers the phone at once or opens the reply box and keeps the
 * action's intent in clickId_. The send button later combines that intent with the typed text, so
 * a reply action must have been chosen first.
 */
#include "desktopdlgs/notification_sms_dlg.h"

#include <algorithm>
#include <string>
#include <utility>

#include "desktopdlgs/notification_desktop_dlgs.h"
#include "hostapi/util.h"
#include "utils/velmora_utils.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoramgrui/velmora_been_handling_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {
// Taken once, when the module is loaded.
const int kTextWidthPx = DuiLib::CResourceManager::GetInstance()->Scale(272);
constexpr int kReplyGrowth = 100;  // design pixels, scaled when the reply box opens
const wchar_t* const kPictureImage = L"notificationPicBitMap";
}  // namespace

int NotificationSMSDlg::TextWidthBesidePicture() { return kTextWidthPx; }

NotificationSMSDlg::NotificationSMSDlg(Notification notification) { notification_ = std::move(notification); }

NotificationSMSDlg::~NotificationSMSDlg() {
    VELMORA_LOG(DEBUG, "[Velmora] reset the been handling state.");
    // Opening the reply box sets this flag and nothing else in this class clears it, so every way
    // the pop-up can end has to pass through here.
    VelmoraBeenHandlingMgr::GetInstance().SetNotificationBeenHandling(false);
}

DuiLib::LPCTSTR NotificationSMSDlg::GetWindowClassName() const { return L"NotificationSMSDlg"; }

DuiLib::CDuiString NotificationSMSDlg::GetSkinFile() { return kSMSDlgLayout; }

void NotificationSMSDlg::InitWindow() {
    NotificationDesktopDlgBase::InitWindow();
    // A missing control ends the setup here, before button texts and picture. Fields after the
    // missing one stay null, which is why later code tests them before use.
    if (!FindControls({{L"Velmora_button1", &button1_},
                       {L"Velmora_button2", &button2_},
                       {L"Velmora_button3", &button3_},
                       {L"Velmora_response_layout", &responseLayout_},
                       {L"Velmora_response", &response_},
                       {L"Velmora_button_send", &sendBtn_}})) {
        return;
    }
    // From the last used button to the first; each gets its text before it shows.
    const std::vector<AndroidNotificationAction>& actions = notification_.actions_;
    // Five actions give 3 and fill the buttons at indexes 2, 1 and 0; no actions give 0, and the
    // loop starts at -1 and does nothing.
    const int used = static_cast<int>(std::min<std::size_t>(actions.size(), kMaxButtons));
    DuiLib::CControlUI* const buttons[] = {button1_, button2_, button3_};
    for (int i = used - 1; i >= 0; --i) {
        buttons[i]->SetText(actions[static_cast<std::size_t>(i)].title.c_str());
        buttons[i]->SetVisible(true);
    }
    if (notification_.largeIcon_.empty()) {
        return;
    }
    VELMORA_LOG(DEBUG, "[Velmora] dlg has picture.");
    picture_ = m_pm.FindControl(L"Velmora_picture");
    if (picture_ == nullptr) {
        return;
    }
    picture_->SetBkImage(kPictureImage);
    VelmoraUtils::GetBitmapFromString(notification_.largeIcon_, m_pm, kPictureImage);
    // Narrower texts beside the picture; fixed before ShowWindow counts the body's lines.
    if (title_ != nullptr) {
        // The title gets an upper limit, so a short one may stay narrower, while the body gets an
        // exact width because its line breaks decide the window height.
        title_->SetMaxWidth(kTextWidthPx);
    }
    if (content_ != nullptr) {
        content_->SetFixedWidth(kTextWidthPx);
    }
    // Shown last, when the image and the text widths are in place.
    picture_->SetVisible(true);
}

void NotificationSMSDlg::Notify(DuiLib::TNotifyUI& msg) {
    if (msg.pSender == nullptr) {
        return;
    }
    // Only clicks are handled here; other toolkit events keep the base's behaviour.
    if (msg.sType != L"click") {
        NotificationDesktopDlgBase::Notify(msg);
        return;
    }
    const DuiLib::CDuiString name = msg.pSender->GetName();
    if (name == L"Velmora_button_send") {
        // A missing reply control counts as an empty reply.
        const std::string reply = response_ != nullptr ? DE::UnicodeToUTF8(response_->GetText().str()) : std::string();
        if (reply.empty()) {
            VELMORA_LOG(WARN, "[Velmora] send button been clicked but response text is empty.");
            // The pop-up stays open, so the user can still type a reply.
            return;
        }
        VELMORA_LOG(DEBUG, "[Velmora] send button been clicked, send response to phone.");
        // clickId_ holds the intent stored by HandleAction; it is -1 until a reply action has been
        // chosen.
        VelmorasMgr::GetInstance().SendNotificationRespMsg(notification_.sbnKey_, clickId_, notification_.nodeId_,
                                                           reply);
        CloseWindow();
        return;
    }
    // Read before HandleAction runs, because that can hide the button or close the window.
    const DuiLib::CDuiString text = msg.pSender->GetText();
    VELMORA_LOG(DEBUG, "[Velmora] button been clicked, button text: " << LogSafe{DE::UnicodeToUTF8(text.str())});
    // Every action counts, not only the three on buttons; the first equal title wins.
    for (const AndroidNotificationAction& action : notification_.actions_) {
        if (action.title == text.str()) {
            HandleAction(action);
            break;
        }
    }
    // Reached for every click except one on the send button, whether or not an action matched, so
    // the close button and the rest of the pop-up still work.
    OnMsgClick(msg);
}

void NotificationSMSDlg::HandleAction(AndroidNotificationAction action) {
    VELMORA_LOG(DEBUG, "[Velmora] enter HandleAction()");
    // A control without text equals an action without a title in the caller's comparison; this
    // stops such a click from triggering the action.
    if (action.title.empty()) {
        VELMORA_LOG(DEBUG, "[Velmora] HandleAction: invalid action.");
        return;
    }
    // Tested before remoteInputs, so an action with both flags opens the phone screen and no reply
    // box. An action with neither flag does nothing here.
    if (action.isIntentActivity) {
        VELMORA_LOG(DEBUG, "[Velmora] action is intent activity.");
        VelmorasMgr::GetInstance().LaunchMirror();
        VelmorasMgr::GetInstance().SendNotificationRespMsg(notification_.sbnKey_, action.intent, notification_.nodeId_,
                                                           std::string());
        CloseWindow();
        return;
    }
    if (action.remoteInputs) {
        VELMORA_LOG(DEBUG, "[Velmora] action supports remote inputs.");
        // This also hides the three action buttons, so they cannot be clicked a second time and
        // make the window grow again.
        ShowResponseLayout(true);
        IncreaseWindowHeight(DuiLib::CResourceManager::GetInstance()->Scale(kReplyGrowth));
        clickId_ = action.intent;
        VelmoraBeenHandlingMgr::GetInstance().SetNotificationBeenHandling(true);
    }
}

void NotificationSMSDlg::ShowResponseLayout(bool show) {
    for (DuiLib::CControlUI* control : {responseLayout_, response_, sendBtn_}) {
        if (control != nullptr) {
            control->SetVisible(show);
        }
    }
    // The buttons go whatever the argument: the reply box takes their place.
    for (DuiLib::CControlUI* button : {button1_, button2_, button3_}) {
        if (button != nullptr) {
            button->SetVisible(false);
        }
    }
}

}  // namespace Velmora
