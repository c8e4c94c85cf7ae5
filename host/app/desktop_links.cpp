// Tips to the notification server once per notification, and the desktop's
// do-not-disturb followed: see velmora_host/desktop_links.h.
#include "velmora_host/desktop_links.h"

#include <atomic>
#include <mutex>

#include <log4cplus/loggingmacros.h>

#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "tandrel_control.h"
#include "tips_control.h"
#include "velmora_host/muting.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

bool IsPopup(const std::wstring& className) { return Narrow(className).rfind("Notification", 0) == 0; }

// A pop-up of the plug-in was hidden during the UI thread's current piece of work. Set by a
// desktop listener on the UI thread, cleared by the next piece of UI work.
std::atomic<bool> g_popupJustHidden{false};
std::atomic<int> g_popupWatch{-1};

// True when a tip being made is the record of a pop-up the user has seen: one is on the
// desktop (the message center opening moves it there, then closes it), or one was just
// hidden on this thread (a time-out records it after hiding it).
bool PopupSeen() {
    if (hostsim::IsUiThread() && g_popupJustHidden.load()) {
        return true;
    }
    for (const hostsim::desktop::WindowInfo& w : hostsim::desktop::Windows()) {
        if (w.visible && IsPopup(w.className)) {
            return true;
        }
    }
    return false;
}

// The host's no-disturb while the desktop is in do-not-disturb.
struct DndFollower {
    std::mutex mutex;  // a leaf: guards the two below
    bool following = false;
    ConflictMgr::CONFLICT_TYPE before = ConflictMgr::CONFLICT_TYPE_NONE;

    void Changed(bool quiet, log4cplus::Logger log) {
        std::lock_guard<std::mutex> lock(mutex);
        const ConflictMgr::CONFLICT_TYPE now = hostsim::tandrel::ConflictType();
        if (quiet && !following) {
            following = true;
            before = now;
            hostsim::tandrel::SetConflictType(ConflictMgr::CONFLICT_TYPE_2);
            LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("the desktop is in do-not-disturb: the host is in no-disturb"));
        } else if (!quiet && following) {
            following = false;
            if (now == ConflictMgr::CONFLICT_TYPE_2) {
                hostsim::tandrel::SetConflictType(before);
            }
            LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("the desktop left do-not-disturb: the host's no-disturb ends"));
        }
    }
};

DndFollower& Follower() {
    static DndFollower* follower = new DndFollower();  // lives for the process: the watcher may call late
    return *follower;
}

}  // namespace

void StartTipRoads(notifybus::Sender* sender, log4cplus::Logger log) {
    g_popupWatch = hostsim::desktop::AddListener(
        [](const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
            if (event.kind != hostsim::desktop::EventKind::Hidden || !hostsim::IsUiThread() ||
                !IsPopup(info.className)) {
                return;
            }
            g_popupJustHidden = true;
            hostsim::PostToUi([] { g_popupJustHidden = false; });
        });
    hostsim::tips::SetShowListener([sender, log](const hostsim::tips::TipsEntry& tip) {
        const ConflictMgr::CONFLICT_TYPE conflict = hostsim::tandrel::ConflictType();
        // A muted app's notification is no banner either: like one held back, into the
        // server's list at most.
        const bool noDisturb = conflict == ConflictMgr::CONFLICT_TYPE_2 || conflict == ConflictMgr::CONFLICT_TYPE_3 ||
                               InMutedDelivery();
        const notifybus::Road road = notifybus::RoadFor(tip.centerOpen, PopupSeen(), noDisturb, sender->QuietForm());
        if (road == notifybus::Road::None) {
            LOG4CPLUS_DEBUG(log, LOG4CPLUS_TEXT("message center: tip ")
                                     << tip.sequence
                                     << LOG4CPLUS_TEXT(" only recorded (no new notification for the open message "
                                                       "center, and the notification server has no quiet form)"));
            return;
        }
        notifybus::Notice notice =
            notifybus::NoticeFor(Narrow(tip.title), Narrow(tip.description), Narrow(tip.content), tip.closeDelayMs);
        notice.quiet = road == notifybus::Road::Quiet;
        sender->Send(std::move(notice));
    });
}

void StopTipRoads() {
    hostsim::tips::SetShowListener(nullptr);
    const int watch = g_popupWatch.exchange(-1);
    if (watch >= 0) {
        hostsim::desktop::RemoveListener(watch);
    }
}

std::unique_ptr<notifybus::DndWatcher> FollowDesktopDnd(log4cplus::Logger log, std::string* why) {
    notifybus::DndWatcher::Options watch;
    watch.log = [log](int level, const std::string& line) {
        log4cplus::Logger logger = log;
        if (logger.isEnabledFor(level)) {
            logger.forcedLog(level, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    };
    watch.changed = [log](bool quiet) { Follower().Changed(quiet, log); };
    return notifybus::DndWatcher::Start(watch, why);
}

}  // namespace host
}  // namespace velmora
