// velmora-host --live: the host on the real clock (or a manual one), phones connected over
// the phone socket (velmora-phone), and the host's side sent by `velmora-host ctl` (ctl.cpp)
// over the IPC broker in the same folder. See host/app/README.md.
#include "velmora_host/live.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <log4cplus/loggingmacros.h>
#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "farlink_socket.h"
#include "hostapi/ipc_message.h"
#include "velmoraplugin/velmora_log_mask.h"
#include "hostsim/desktop.h"
#include "ipcmessage_control.h"
#include "notifybus.h"
#include "tips_control.h"
#include "velmora_host/install_layout.h"
#include "velmora_host/actions.h"
#include "velmora_host/desktop_links.h"
#include "velmora_host/desktop_program.h"
#include "velmora_host/file_appender.h"
#include "velmora_wire/live_folder.h"
#include "velmora_host/kdeconnect_live.h"
#include "velmora_host/pairing_prompt.h"
#include "velmora_host/logging.h"
#include "velmora_host/muting.h"
#include "velmora_wire/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"
#include "velmora_host/settings.h"
#include "velmora_wire/wire.h"
#include "waylanddesktop.h"
#include "x11desktop.h"

namespace velmora {
namespace host {

namespace {

std::mutex g_outMutex;  // one output line at a time

void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << text << std::endl;
}

// The live host's options: a new option is one row here (its usage line comes with it).
struct LiveOptions {
    std::string logLevel, consoleLevel;
    bool manualClock = false;
    std::vector<std::string> folders;  // the positional arguments: at most one, the live folder
    int threshold = kLogInfo;
    int consoleThreshold = -1;  // the properties file's
    KdeConnectSettings kdeconnect;
    std::string desktop, display, messageCenter;  // empty: the defaults (see RunLive)
    std::vector<std::string> mute;                // velmora.conf's muted-apps, then each --mute
    bool printConfig = false;
    std::string hoverTime, hoverSize;             // empty: the system's (400 ms, 4 px)
    std::string followDnd = "on";                 // the desktop's do-not-disturb makes no-disturb
    std::string popupMonitor = "primary";         // or "pointer": the monitor the pop-ups go to
};

std::vector<Option> LiveOptionTable(LiveOptions* o) {
    return {
        {"--live", nullptr, nullptr, "", ""},  // the mode itself; may stand anywhere
        {"--manual-clock", nullptr, &o->manualClock, "", "time stands still until \"ctl DIR advance MS\" (for tests)"},
        {"--log-level", &o->logLevel, nullptr, "L", "DEBUG, INFO (default), WARN or ERROR"},
        {"--console-level", &o->consoleLevel, nullptr, "L",
         "the plug-in's lines on the console from L (default ERROR; the file keeps all)"},
        {"--kdeconnect", nullptr, &o->kdeconnect.on, "",
         "also a KDE Connect PC for real phones (certificate in $XDG_CONFIG_HOME/velmora/kdeconnect)"},
        {"--kdeconnect-port", &o->kdeconnect.port, nullptr, "N", "its TCP port (default 1716)"},
        {"--kdeconnect-name", &o->kdeconnect.name, nullptr, "NAME", "the name phones see (default: the host name)"},
        {"--kdeconnect-discover", nullptr, &o->kdeconnect.discover, "",
         "announce it by UDP broadcast and link to phones that announce themselves"},
        {"--desktop", &o->desktop, nullptr, "D",
         "x11: the pop-ups on the X server (default when DISPLAY is set); wayland: layer surfaces on the Wayland "
         "compositor (wlroots, KDE Plasma; default when WAYLAND_DISPLAY names one); model: only the model desktop"},
        {"--display", &o->display, nullptr, "NAME", "the X display for x11 (default: $DISPLAY)"},
        {"--popup-monitor", &o->popupMonitor, nullptr, "M",
         "primary: pop-ups on the primary monitor (default; on Wayland the compositor's choice); pointer: on the one "
         "under the pointer (on Wayland the output it was last on over a pop-up)"},
        {"--message-center", &o->messageCenter, nullptr, "M",
         "dbus: tips also go to the desktop's notification server (default when the session bus has one); "
         "record: only recorded"},
        {"--hover-time", &o->hoverTime, nullptr, "MS",
         "how long the pointer rests on a pop-up before it counts as hovered (default 400)"},
        {"--hover-size", &o->hoverSize, nullptr, "PX",
         "the square the pointer may wander in while it rests (default 4)"},
        {"--follow-dnd", &o->followDnd, nullptr, "on|off",
         "the desktop's do-not-disturb puts the host in no-disturb (default on)"},
        {"--mute", nullptr, nullptr, "APP",
         "APP's notifications go to the message center, never pop up (again for more; velmora.conf: muted-apps)",
         [](const std::string& app) {
             const std::string problem = PackageNameProblem(app);
             return problem.empty() ? problem : "--mute: " + problem;
         },
         &o->mute, Muting::kSettingKey},
        {"--print-config", nullptr, &o->printConfig, "",
         "show the settings in force (velmora.conf, the command line) and where each came from"},
    };
}

void LiveUsage(std::ostream& out) {
    LiveOptions unused;
    out << "usage: velmora-host --live [DIR] [--manual-clock] [--log-level L] [--console-level L]\n"
           "                    [--kdeconnect ...] [--desktop x11|wayland|model] [--display NAME]\n"
           "                    [--message-center dbus|record] [--mute APP]...\n"
           "\n"
           "  DIR               the live folder (made 0700): phones connect to DIR/host.sock,\n"
           "                    ctl to DIR/broker.sock; default $XDG_RUNTIME_DIR/velmora, else\n"
           "                    velmora-<uid> in the temporary folder\n"
           "A pop-up closes 5 s after it shows unless the pointer rests on it (ctl hover);\n"
           "with --manual-clock nothing closes until ctl advance.\n"
           "Each option below may stand in $XDG_CONFIG_HOME/velmora/velmora.conf as \"key = value\"\n"
           "(kdeconnect-port = 1716; flags true or false); the command line wins. The log files\n"
           "are in $XDG_STATE_HOME/velmora (else ~/.local/state/velmora).\n"
        << OptionsHelp(LiveOptionTable(&unused)) << CtlCommandsHelp();
}

using Answer = ActionOutcome;

Answer Fail(const std::string& why) { return {false, why, false}; }

// Runs one request of ctl on the main thread: the row of its verb reads the words and runs.
Answer RunCommand(Session& session, Muting* muting, const std::vector<std::string>& words) {
    if (words.empty()) {
        return Fail("no command; try --help");
    }
    const Action* action = FindAction(words[0]);
    if (action == nullptr || !action->InCtl()) {
        return Fail("unknown command \"" + words[0] + "\"; try velmora-host ctl --help");
    }
    nlohmann::json args;
    if (!action->fromWords(std::vector<std::string>(words.begin() + 1, words.end()), &args)) {
        return Fail(std::string("usage: ") + action->ctlForm + action->ctlHint);
    }
    // What the phones delivered so far has had its effect before the host acts or looks.
    farlink::WaitIdle(session.Options().waitBound);
    session.Settle();
    ActionContext context{session, std::string(), muting};
    return action->run(context, args);
}

// ---- the main thread's inbox: ctl requests and signals ------------------------------------

int g_wakeWrite = -1;
std::atomic<int> g_signal{0};  // lock-free, so the handler may set it

void Wake() {
    const char byte = 1;
    while (::write(g_wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Memory freed while pop-ups came and went goes back to the system once the desktop has been
// quiet a while: the pop-ups mark the host busy, and the main thread, woken for the first
// mark, trims every thread's malloc arena kQuietMs after the last one. Within a burst
// nothing is trimmed.
constexpr std::chrono::milliseconds kQuietMs{250};
std::atomic<std::int64_t> g_lastBusy{0};  // steady clock, nanoseconds
std::atomic<bool> g_trimDue{false};

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MarkBusy() {
    g_lastBusy.store(SteadyNs());
    if (!g_trimDue.exchange(true)) {
        Wake();
    }
}

// -1 when no trim is due, else how long to wait for one (0: now).
int UntilTrimMs() {
    if (!g_trimDue.load()) {
        return -1;
    }
    const std::int64_t left = g_lastBusy.load() + std::chrono::nanoseconds(kQuietMs).count() - SteadyNs();
    return left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
}

// The main thread, when UntilTrimMs() said 0: trims unless the host got busy meanwhile.
void TrimIfStillQuiet() {
    const std::int64_t last = g_lastBusy.load();
    g_trimDue.store(false);
    if (g_lastBusy.load() != last || SteadyNs() - last < std::chrono::nanoseconds(kQuietMs).count()) {
        g_trimDue.store(true);  // marked busy again: the next wait is for that mark
        return;
    }
    IdleHostAppenders();  // the log's last lines on disk, its buffers' memory given back
    ::malloc_trim(0);
}

void OnSignal(int signal) {
    const int saved = errno;  // the interrupted code may be about to read it
    g_signal.store(signal);
    Wake();  // write() is async-signal-safe
    errno = saved;
}

struct Request {
    int from = -1;
    std::vector<std::string> words;
    std::string error;  // a request that could not be read
};

std::mutex g_requestMutex;
std::deque<Request> g_requests;  // guarded by g_requestMutex

void OnRequest(TagIPCMessageItem& item) {
    Request request;
    request.from = item.sourceId;
    const std::string text(item.data != nullptr ? item.data : "",
                           item.data != nullptr ? static_cast<std::size_t>(item.dataLength) : 0);
    const nlohmann::json words = nlohmann::json::parse(text, nullptr, false);
    if (!words.is_array()) {
        request.error = "a request is a JSON array of words";
    } else {
        for (const nlohmann::json& w : words) {
            if (!w.is_string()) {
                request.error = "a request is a JSON array of words";
                break;
            }
            request.words.push_back(w.get<std::string>());
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_requestMutex);
        g_requests.push_back(std::move(request));
    }
    Wake();
}

void Reply(const IPCMessageClient& control, int to, const Answer& answer) {
    // Sized before it goes: one over the broker's limit would be dropped on the way.
    if (!PostControlText(control, kControlClientId, to, kControlReply, EncodeAnswer(answer, hostsim::ipc::kMaxPayloadBytes))) {
        LOG4CPLUS_WARN(ProgramLogger(), LOG4CPLUS_TEXT("the answer to ctl client ")
                                            << to << LOG4CPLUS_TEXT(" could not be sent; it is gone"));
    }
}

// The session the live host runs; an option that changes the session goes here.
SessionOptions LiveSessionOptions(const LiveOptions& o) {
    SessionOptions options;
    options.manualClock = o.manualClock;
    options.start = true;
    options.logThreshold = o.threshold;
    options.keepRecords = false;  // it runs for days: nothing may stay per message
    return options;
}

// Why the X desktop went away; empty while it is there. Set on the desktop's thread.
std::mutex g_lostMutex;  // guards g_lost
std::string g_lost;

std::string DesktopLost() {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    return g_lost;
}

// The desktops the host shows on: the X server (null for the model only), the session
// bus's notification server (null: tips are only recorded) and the watch on the desktop's
// do-not-disturb (null: not followed).
struct Desktops {
    std::unique_ptr<x11desktop::Desktop> x11;
    std::unique_ptr<waylanddesktop::Desktop> wayland;  // null unless a layer-shell compositor is used
    std::unique_ptr<notifybus::Sender> notices;
    std::unique_ptr<notifybus::DndWatcher> dnd;
};

// Connects what the options ask for, or what the defaults find. Before the plug-in loads:
// it lays its pop-ups out for the X screen and its scale. False with *why on failure.
bool ConnectDesktops(const LiveOptions& o, log4cplus::Logger log, Desktops* d, std::string* why) {
    auto adapterLog = [log](int level, const std::string& line) {
        log4cplus::Logger logger = log;
        if (logger.isEnabledFor(level)) {
            logger.forcedLog(level, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    };
    // Unasked, a Wayland session's compositor with the layer shell is used natively (neither
    // wlroots nor KWin lets an XWayland pop-up have the keys); one without (GNOME) leaves XWayland.
    const char* waylandEnv = std::getenv("WAYLAND_DISPLAY");
    const bool waylandDefault = o.desktop.empty() && o.display.empty() && waylandEnv != nullptr && *waylandEnv != '\0';
    if (o.desktop == "wayland" || waylandDefault) {
        waylanddesktop::Options wl;
        wl.popupsUnderPointer = o.popupMonitor == "pointer";
        wl.log = adapterLog;
        wl.lost = [](const std::string& reason) {
            {
                std::lock_guard<std::mutex> lock(g_lostMutex);
                g_lost = reason;
            }
            Wake();
        };
        d->wayland = waylanddesktop::Desktop::Connect(wl, why);
        if (!d->wayland && !waylandDefault) return false;
        if (d->wayland) {
            d->wayland->ApplyToModel();
        } else {
            LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING(*why + "; the pop-ups go to the X display, if any"));
        }
    }
    const char* displayEnv = std::getenv("DISPLAY");
    const bool named = o.desktop == "x11" || !o.display.empty();
    if (o.desktop != "model" && o.desktop != "wayland" && !d->wayland &&
        (named || (displayEnv != nullptr && *displayEnv != '\0'))) {
        x11desktop::Options x11;
        x11.display = o.display;
        x11.popupsUnderPointer = o.popupMonitor == "pointer";
        x11.log = adapterLog;
        x11.lost = [](const std::string& reason) {
            {
                std::lock_guard<std::mutex> lock(g_lostMutex);
                g_lost = reason;
            }
            Wake();
        };
        d->x11 = x11desktop::Desktop::Connect(x11, why);
        if (!d->x11) {
            // Asked for by name: an error; a DISPLAY that does not answer leaves the model.
            if (named) {
                return false;
            }
            LOG4CPLUS_WARN(log, LOG4CPLUS_STRING_TO_TSTRING(*why + "; the pop-ups stay on the model desktop"));
        } else {
            d->x11->ApplyToModel();
        }
    }
    std::string none;
    if (o.messageCenter == "dbus" || (o.messageCenter.empty() && notifybus::ServerAvailable(&none))) {
        d->notices = notifybus::Sender::Connect(adapterLog, why);
        if (!d->notices) {
            *why = "--message-center dbus: " + *why;
            return false;
        }
    }
    return true;
}

// From now on the X server mirrors the model, tips go to the notification server and the
// desktop's do-not-disturb is followed.
void StartDesktops(const LiveOptions& o, Desktops* d, log4cplus::Logger log) {
    if (d->notices) {
        StartTipRoads(d->notices.get(), log);
    }
    if (d->x11 && !d->x11->Start()) {
        std::cerr << "velmora-host: cannot start the X desktop's thread\n";
        d->x11.reset();
    }
    if (d->x11) {
        const RECT area = d->x11->WorkArea();
        Say("velmora-host: pop-ups on the X display " + d->x11->DisplayName() + ", monitor " +
            d->x11->MonitorName() + (o.popupMonitor == "pointer" ? " (the pointer's)" : "") + " (work area " +
            std::to_string(area.left) + "," + std::to_string(area.top) + " " + std::to_string(area.right - area.left) +
            "x" + std::to_string(area.bottom - area.top) + ", scale " + std::to_string(d->x11->ScalePercent()) + "%)");
    }
    if (d->wayland && !d->wayland->Start()) {
        std::cerr << "velmora-host: cannot start the Wayland desktop's thread\n";
        d->wayland.reset();
    }
    if (d->wayland) {
        Say("velmora-host: pop-ups on the Wayland display " + d->wayland->DisplayName() + " (layer shell" +
            (d->wayland->HasClipboard() ? ", clipboard by data control" : ", no clipboard") + "), output " +
            d->wayland->OutputName() + (o.popupMonitor == "pointer" ? " (the pointer's)" : " (the compositor's)") +
            ", scale " + std::to_string(d->wayland->ScalePercent()) + "%");
    }
    if (o.followDnd == "on") {
        std::string why;
        d->dnd = FollowDesktopDnd(log, &why);
        if (d->dnd) {
            Say("velmora-host: following the desktop's do-not-disturb (" + d->dnd->Watched() + ")");
        } else {
            LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING("the desktop's do-not-disturb is not followed: " + why));
        }
    }
    Say(std::string("velmora-host: message center: ") +
        (d->notices ? "the desktop's notification server (" + d->notices->ServerName() + "; " +
                          (d->notices->QuietForm() ? "banners while open, else its quiet form" : "only while open") +
                          "), and recorded"
                    : "recorded"));
}

// The desktops go before the plug-in: nothing mirrors or forwards what unloading does.
void StopDesktops(Desktops* d) {
    if (d->dnd) {
        d->dnd->Stop();
    }
    if (d->x11) {
        d->x11->Stop();
    }
    if (d->wayland) {
        d->wayland->Stop();
    }
    StopTipRoads();
    if (d->notices) {
        d->notices->Stop();
    }
}

// Reads the live host's arguments; an exit status when the program ends here.
std::optional<int> ParseLiveArguments(const std::vector<std::string>& args, LiveOptions* o) {
    const ParseResult parsed = ParseOptions("velmora-host", args, LiveOptionTable(o), LiveUsage, &o->folders);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    if (o->folders.empty()) {
        o->folders.push_back(DefaultLiveFolder());
    }
    if (o->folders.size() > 1) {
        std::cerr << "velmora-host: one live folder only, not also \"" << o->folders[1] << "\"\n";
        return 2;
    }
    if (!o->logLevel.empty() && !ParseLogLevel(o->logLevel, &o->threshold)) {
        std::cerr << "velmora-host: --log-level takes DEBUG, INFO, WARN or ERROR, not \"" << o->logLevel << "\"\n";
        return 2;
    }
    if (!o->consoleLevel.empty() && !ParseLogLevel(o->consoleLevel, &o->consoleThreshold)) {
        std::cerr << "velmora-host: --console-level takes DEBUG, INFO, WARN or ERROR, not \"" << o->consoleLevel
                  << "\"\n";
        return 2;
    }
    if (!o->desktop.empty() && o->desktop != "x11" && o->desktop != "wayland" && o->desktop != "model") {
        std::cerr << "velmora-host: --desktop takes x11, wayland or model, not \"" << o->desktop << "\"\n";
        return 2;
    }
    if (!o->messageCenter.empty() && o->messageCenter != "dbus" && o->messageCenter != "record") {
        std::cerr << "velmora-host: --message-center takes dbus or record, not \"" << o->messageCenter << "\"\n";
        return 2;
    }
    if (o->popupMonitor != "primary" && o->popupMonitor != "pointer") {
        std::cerr << "velmora-host: --popup-monitor takes primary or pointer, not \"" << o->popupMonitor << "\"\n";
        return 2;
    }
    if (o->followDnd != "on" && o->followDnd != "off") {
        std::cerr << "velmora-host: --follow-dnd takes on or off, not \"" << o->followDnd << "\"\n";
        return 2;
    }
    hostsim::desktop::HoverSettings hover;
    long long number = 0;
    if (!o->hoverTime.empty()) {
        if (!ParseWholeNumber(o->hoverTime, 1, 60000, &number)) {
            std::cerr << "velmora-host: --hover-time takes milliseconds from 1 to 60000, not \"" << o->hoverTime
                      << "\"\n";
            return 2;
        }
        hover.timeMs = static_cast<unsigned>(number);
    }
    if (!o->hoverSize.empty()) {
        if (!ParseWholeNumber(o->hoverSize, 1, 1000, &number)) {
            std::cerr << "velmora-host: --hover-size takes pixels from 1 to 1000, not \"" << o->hoverSize << "\"\n";
            return 2;
        }
        hover.width = hover.height = static_cast<int>(number);
    }
    hostsim::desktop::SetHoverSettings(hover);
    if (const std::string bad = CheckKdeConnectSettings(o->kdeconnect); !bad.empty()) {
        std::cerr << "velmora-host: " << bad << "\n";
        return 2;
    }
    return std::nullopt;
}

// The main thread sleeps on this pipe; ctl requests and the stop signals write to it. The
// signals are set up before any thread starts, so every thread inherits the handler.
struct WakePipe {
    int read = -1;

    bool Install(std::string* why) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            *why = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        read = fds[0];
        g_wakeWrite = fds[1];
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        return true;
    }

    // Blocks until woken or timeoutMs have passed (-1: no bound); false when polling failed.
    bool Wait(int timeoutMs = -1) const {
        pollfd fd{read, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) < 0 && errno != EINTR) {
            return false;
        }
        char drain[64];
        while (::read(read, drain, sizeof(drain)) > 0) {
        }
        return true;
    }
};

// Pop-ups coming and going, for the person watching (the UI thread calls this).
int AddPopupLogger(log4cplus::Logger log) {
    return hostsim::desktop::AddListener(
        [log](const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
            using hostsim::desktop::EventKind;
            const char* said = event.kind == EventKind::Shown       ? "pop-up shown: "
                               : event.kind == EventKind::Hidden    ? "pop-up hidden: "
                               : event.kind == EventKind::Destroyed ? "pop-up closed: "
                                                                    : nullptr;
            // Only a pop-up's coming and going counts: its many repaints need no look at
            // its class on the UI thread, nor a busy mark.
            if (said == nullptr) {
                return;
            }
            const std::string cls = Narrow(info.className);
            if (cls.rfind("Notification", 0) != 0) {
                return;
            }
            MarkBusy();
            LOG4CPLUS_INFO(log, LOG4CPLUS_C_STR_TO_TSTRING(said) << LOG4CPLUS_STRING_TO_TSTRING(cls));
        });
}

// The phone socket, the broker's listener in the live folder, and KDE Connect when asked.
bool StartListening(const std::string& dir, const KdeConnectSettings& kdeconnect, log4cplus::Logger log,
                    std::string* why) {
    farlink::PhoneSocketOptions socketOptions;
    socketOptions.dir = dir;
    socketOptions.onEvent = [log](bool problem, const std::string& line) {
        if (problem) {
            LOG4CPLUS_WARN(log, LOG4CPLUS_STRING_TO_TSTRING(line));
        } else {
            LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    };
    // A phone's node id or name may be any text; its lines hide codes as the plug-in's do.
    socketOptions.sanitize = [](const std::string& text) { return Velmora::MaskVerifyCodes(text); };
    if (!farlink::StartPhoneSocket(socketOptions, why)) {
        return false;
    }
    if (!hostsim::ipc::StartBrokerListener(dir)) {
        *why = "cannot listen for ctl in " + dir;
        farlink::StopPhoneSocket();
        return false;
    }
    // A device's name is the phone's text too.
    auto kdeEvent = [onEvent = socketOptions.onEvent](bool problem, const std::string& line) {
        onEvent(problem, Velmora::MaskVerifyCodes(line));
    };
    if (kdeconnect.on && !StartKdeConnectLink(kdeconnect, dir, kdeEvent, why)) {
        *why = "KDE Connect: " + *why;
        hostsim::ipc::StopBrokerListener();
        farlink::StopPhoneSocket();
        return false;
    }
    return true;
}

// The next ctl request, if one waits.
std::optional<Request> NextRequest() {
    std::lock_guard<std::mutex> lock(g_requestMutex);
    if (g_requests.empty()) {
        return std::nullopt;
    }
    Request request = std::move(g_requests.front());
    g_requests.pop_front();
    return request;
}

// Answers ctl requests until one asks to quit or a stop signal comes.
void Serve(Session& session, Muting* muting, const WakePipe& wake, const std::string& dir, log4cplus::Logger log) {
    IPCMessageClient control(kControlClientId, false, false);
    control.RegisterMessageCallback(kControlRequest, OnRequest);
    Say("velmora-host: live in " + dir + "; phones connect to " + farlink::PhoneSocketListenPath() +
        "; velmora-host ctl " + dir + " COMMAND for the host's side");
    bool quit = false;
    while (!quit && wake.Wait(UntilTrimMs())) {
        if (UntilTrimMs() == 0) {
            TrimIfStillQuiet();
        }
        if (const int signal = g_signal.load(); signal != 0) {
            LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("signal ") << signal << LOG4CPLUS_TEXT("; quitting"));
            break;
        }
        if (const std::string lost = DesktopLost(); !lost.empty()) {
            Say("velmora-host: " + lost + "; stopping");
            break;
        }
        while (std::optional<Request> request = NextRequest()) {
            const Answer answer = request->error.empty() ? RunCommand(session, muting, request->words) : Fail(request->error);
            Reply(control, request->from, answer);
            hostsim::ipc::ClearPostedMessages();  // the IPC library's copy of the answer
            ::malloc_trim(0);                     // a burst's freed memory goes back to the system, not kept for good
            if (answer.quit) {
                quit = true;
                break;
            }
        }
    }
    // No ctl request, and no phone message, may arrive once the plug-in is going.
    hostsim::ipc::StopBrokerListener();
    control.UnRegisterMessageCallbackAll();
}

}  // namespace

const char* LiveCommandsHelp() {
    static const std::string text = CtlCommandsHelp();
    return text.c_str();
}

std::string LiveOptionsHelp() {
    LiveOptions unused;
    return OptionsHelp(LiveOptionTable(&unused));
}

int RunLive(const std::vector<std::string>& args) {
    LiveOptions o;
    // velmora.conf first, the command line over it; each line checked as that option would be.
    SettingsOrigin settings;
    const auto check = [](const std::vector<std::string>& words) {
        LiveOptions scratch;
        return ParseLiveArguments(words, &scratch);
    };
    if (const std::optional<int> exit = LoadSettings(SettingsPath(), args, LiveOptionTable(&o), check, &settings,
                                                     std::cerr)) {
        return *exit;
    }
    const std::vector<std::string> mutedInFile = o.mute;
    if (const std::optional<int> exit = ParseLiveArguments(args, &o)) {
        return *exit;
    }
    Muting muting(SettingsPath(), mutedInFile, std::vector<std::string>(o.mute.begin() + mutedInFile.size(), o.mute.end()));
    if (o.printConfig) {
        std::cout << DescribeSettings(LiveOptionTable(&o), settings) << "# live folder: " << o.folders[0] << "\n";
        return 0;
    }
    o.folders[0] = AbsolutePath(o.folders[0]);  // the host's current folder becomes the log folder
    const std::string& dir = o.folders[0];
    std::string why;
    WakePipe wake;
    // The folder is this host's before anything else happens: a second host stops here,
    // without loading the plug-in or touching the first one's sockets.
    LiveFolderLock lock;
    if (!FindResources(&why) || !farlink::PreparePhoneDir(dir, &why) || !lock.Acquire(dir, &why) ||
        !wake.Install(&why)) {
        std::cerr << "velmora-host: " << why << "\n";
        return 1;
    }
    const bool logFiles = UseLogFolder(LogFolder(), dir, &why);
    if (!logFiles) {
        std::cerr << "velmora-host: " << why << "; logging to the console only\n";
    } else {
        Say("velmora-host: log files in " + LogFolder());
    }
    if (!ConfigureLogging(o.threshold, o.consoleThreshold, logFiles, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
    }
    log4cplus::Logger log = ProgramLogger();
    Desktops desktops;
    if (!ConnectDesktops(o, log, &desktops, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
        return 1;
    }

    const SessionOptions options = LiveSessionOptions(o);
    Session session(options);
    farlink::SetKeepSentMessages(false);  // it runs for days: the SDK keeps no copy of each send
    if (!session.Loaded() || !session.Plugin()) {
        std::cerr << "velmora-host: could not load the plug-in " << Narrow(options.module)
                  << " from the program's folder\n";
        session.Unload();
        return 1;
    }
    const int listener = AddPopupLogger(log);
    if (o.kdeconnect.on) {
        // A phone asking to pair is asked about on the desktop.
        StartPairingPrompts(o.messageCenter != "record", log);
        SetKdeConnectPairingListener(OnPairingEvent);
    }
    if (!StartListening(dir, o.kdeconnect, log, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
        StopPairingPrompts();
        hostsim::desktop::RemoveListener(listener);
        session.Unload();
        return 1;
    }
    StartDesktops(o, &desktops, log);
    StartMuting(muting.List(), log);
    Serve(session, &muting, wake, dir, log);

    StopKdeConnectLink();
    StopPairingPrompts();
    farlink::StopPhoneSocket();
    farlink::WaitIdle(options.waitBound);
    StopMuting();
    StopDesktops(&desktops);
    const bool clean = session.Unload();
    hostsim::desktop::RemoveListener(listener);
    Say(clean ? "velmora-host: the plug-in was unloaded cleanly" : "velmora-host: the plug-in did not unload cleanly");
    return !clean ? 1 : DesktopLost().empty() ? 0 : kExitDisplayGone;
}

}  // namespace host
}  // namespace velmora
