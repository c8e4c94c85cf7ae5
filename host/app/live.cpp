// velmora-host --live: the host on the real clock (or a manual one), phones connected over
// the phone socket (velmora-phone), and the host's side sent by `velmora-host ctl` over the
// IPC broker in the same folder. See host/app/README.md.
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
#include "velmora_host/live_folder.h"
#include "velmora_host/kdeconnect_live.h"
#include "velmora_host/logging.h"
#include "velmora_host/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"
#include "velmora_phone/wire.h"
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
        {"--message-center", &o->messageCenter, nullptr, "M",
         "dbus: tips also go to the desktop's notification server (default when the session bus has one); "
         "record: only recorded"},
    };
}

void LiveUsage(std::ostream& out) {
    LiveOptions unused;
    out << "usage: velmora-host --live [DIR] [--manual-clock] [--log-level L] [--console-level L]\n"
           "                    [--kdeconnect ...] [--desktop x11|wayland|model] [--display NAME]\n"
           "                    [--message-center dbus|record]\n"
           "  DIR               the live folder (made 0700): phones connect to DIR/host.sock,\n"
           "                    ctl to DIR/broker.sock; default $XDG_RUNTIME_DIR/velmora, else\n"
           "                    velmora-<uid> in the temporary folder\n"
           "A pop-up closes 5 s after it shows unless the pointer rests on it (ctl hover);\n"
           "with --manual-clock nothing closes until ctl advance.\n"
        << OptionsHelp(LiveOptionTable(&unused)) << CtlCommandsHelp();
}

struct CtlOptions {
    std::string timeout = "60";  // seconds
};

// ctl's options stand before DIR and COMMAND; a new one is one row.
std::vector<Option> CtlOptionTable(CtlOptions* o) {
    return {{"--timeout", &o->timeout, nullptr, "S", "seconds to wait for the answer (default 60)"}};
}

void CtlUsage(std::ostream& out) {
    CtlOptions unused;
    out << "usage: velmora-host ctl DIR COMMAND [ARGS...]\n"
           "       velmora-host ctl COMMAND [ARGS...]   (the default folder, as velmora-host --live)\n"
           "       velmora-host ctl [DIR] COMMAND --help\n"
           "       velmora-host ctl --timeout S [DIR] COMMAND [ARGS...]\n"
        << OptionsHelp(CtlOptionTable(&unused)) << CtlCommandsHelp()
        << "exit status: 0 done, 1 no host in the folder or the host could not do it, 2 bad arguments\n";
}

using Answer = ActionOutcome;

Answer Fail(const std::string& why) { return {false, why, false}; }

// Runs one request of ctl on the main thread: the row of its verb reads the words and runs.
Answer RunCommand(Session& session, const std::vector<std::string>& words) {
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
    ActionContext context{session, std::string()};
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

// One ctl message, a JSON text, from one client to another over the broker.
bool PostText(const IPCMessageClient& client, int from, int to, int messageId, const std::string& text) {
    TagIPCMessageItem item;
    item.targetId = to;
    item.sourceId = from;
    item.messageId = messageId;
    item.messageParam = 0;
    item.dataLength = static_cast<std::int32_t>(text.size());
    item.data = const_cast<char*>(text.data());
    return client.PostIPCMessage(item);
}

void Reply(const IPCMessageClient& control, int to, const Answer& answer) {
    // Sized before it goes: one over the broker's limit would be dropped on the way.
    if (!PostText(control, kControlClientId, to, kControlReply, EncodeAnswer(answer, hostsim::ipc::kMaxPayloadBytes))) {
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

// The desktops the host shows on: the X server (null for the model only) and the session
// bus's notification server (null: tips are only recorded).
struct Desktops {
    std::unique_ptr<x11desktop::Desktop> x11;
    std::unique_ptr<waylanddesktop::Desktop> wayland;  // null unless a layer-shell compositor is used
    std::unique_ptr<notifybus::Sender> notices;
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

// From now on the X server mirrors the model and tips go to the notification server.
void StartDesktops(Desktops* d) {
    if (d->notices) {
        hostsim::tips::SetShowListener([sender = d->notices.get()](const hostsim::tips::TipsEntry& tip) {
            sender->Send(notifybus::NoticeFor(Narrow(tip.title), Narrow(tip.description), Narrow(tip.content),
                                              tip.closeDelayMs));
        });
    }
    if (d->x11 && !d->x11->Start()) {
        std::cerr << "velmora-host: cannot start the X desktop's thread\n";
        d->x11.reset();
    }
    if (d->x11) {
        const RECT area = d->x11->WorkArea();
        Say("velmora-host: pop-ups on the X display " + d->x11->DisplayName() + " (work area " +
            std::to_string(area.left) + "," + std::to_string(area.top) + " " + std::to_string(area.right - area.left) +
            "x" + std::to_string(area.bottom - area.top) + ", scale " + std::to_string(d->x11->ScalePercent()) + "%)");
    }
    if (d->wayland && !d->wayland->Start()) {
        std::cerr << "velmora-host: cannot start the Wayland desktop's thread\n";
        d->wayland.reset();
    }
    if (d->wayland) {
        Say("velmora-host: pop-ups on the Wayland display " + d->wayland->DisplayName() + " (layer shell" +
            (d->wayland->HasClipboard() ? ", clipboard by data control)" : ", no clipboard)"));
    }
    Say(std::string("velmora-host: message center: ") +
        (d->notices ? "the desktop's notification server, and recorded" : "recorded"));
}

// The desktops go before the plug-in: nothing mirrors or forwards what unloading does.
void StopDesktops(Desktops* d) {
    if (d->x11) {
        d->x11->Stop();
    }
    if (d->wayland) {
        d->wayland->Stop();
    }
    hostsim::tips::SetShowListener(nullptr);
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

    // Blocks until woken; false when polling failed.
    bool Wait() const {
        pollfd fd{read, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) {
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
            const std::string cls = Narrow(info.className);
            if (cls.rfind("Notification", 0) != 0) {
                return;
            }
            if (event.kind == hostsim::desktop::EventKind::Shown) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("pop-up shown: ") << LOG4CPLUS_STRING_TO_TSTRING(cls));
            } else if (event.kind == hostsim::desktop::EventKind::Hidden) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("pop-up hidden: ") << LOG4CPLUS_STRING_TO_TSTRING(cls));
            } else if (event.kind == hostsim::desktop::EventKind::Destroyed) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("pop-up closed: ") << LOG4CPLUS_STRING_TO_TSTRING(cls));
            }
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
    if (kdeconnect.on && !StartKdeConnectLink(kdeconnect, kdeEvent, why)) {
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
void Serve(Session& session, const WakePipe& wake, const std::string& dir, log4cplus::Logger log) {
    IPCMessageClient control(kControlClientId, false, false);
    control.RegisterMessageCallback(kControlRequest, OnRequest);
    Say("velmora-host: live in " + dir + "; phones connect to " + farlink::PhoneSocketListenPath() +
        "; velmora-host ctl " + dir + " COMMAND for the host's side");
    bool quit = false;
    while (!quit && wake.Wait()) {
        if (const int signal = g_signal.load(); signal != 0) {
            LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("signal ") << signal << LOG4CPLUS_TEXT("; quitting"));
            break;
        }
        if (const std::string lost = DesktopLost(); !lost.empty()) {
            Say("velmora-host: " + lost + "; stopping");
            break;
        }
        while (std::optional<Request> request = NextRequest()) {
            const Answer answer = request->error.empty() ? RunCommand(session, request->words) : Fail(request->error);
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
    if (const std::optional<int> exit = ParseLiveArguments(args, &o)) {
        return *exit;
    }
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
    if (!ConfigureLogging(o.threshold, o.consoleThreshold, &why)) {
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
    if (!session.Loaded() || !session.Plugin()) {
        std::cerr << "velmora-host: could not load the plug-in " << Narrow(options.module)
                  << " from the program's folder\n";
        session.Unload();
        return 1;
    }
    const int listener = AddPopupLogger(log);
    if (!StartListening(dir, o.kdeconnect, log, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
        hostsim::desktop::RemoveListener(listener);
        session.Unload();
        return 1;
    }
    StartDesktops(&desktops);
    Serve(session, wake, dir, log);

    StopKdeConnectLink();
    farlink::StopPhoneSocket();
    farlink::WaitIdle(options.waitBound);
    StopDesktops(&desktops);
    const bool clean = session.Unload();
    hostsim::desktop::RemoveListener(listener);
    Say(clean ? "velmora-host: the plug-in was unloaded cleanly" : "velmora-host: the plug-in did not unload cleanly");
    return clean ? 0 : 1;
}

namespace {

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h"; }

// Whether a broker listens at DIR/broker.sock, asked with a plain connect so that no
// library line comes before ctl's own answer.
bool BrokerAnswers(const std::string& dir) {
    const std::string path = dir + "/broker.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return true;  // let the library name the problem
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answered;
}

// ctl's own check of its words, before it looks for a host: an exit status when the
// program ends here (0 after a --help).
std::optional<int> CheckCtlWords(const std::vector<std::string>& words) {
    if (words.empty()) {
        CtlUsage(std::cerr);
        return 2;
    }
    if (IsHelp(words[0])) {
        CtlUsage(std::cout);
        return 0;
    }
    const Action* action = FindAction(words[0]);
    if (action == nullptr || !action->InCtl()) {
        std::cerr << "velmora-host ctl: unknown command \"" << words[0] << "\"; see velmora-host ctl --help\n";
        return 2;
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    for (const std::string& word : rest) {
        if (IsHelp(word)) {
            std::cout << "usage: velmora-host ctl [DIR] " << action->ctlForm << action->ctlHint << "\n  "
                      << action->does << "\n";
            return 0;
        }
    }
    nlohmann::json unused;
    if (!action->fromWords(rest, &unused)) {
        std::cerr << "velmora-host ctl: usage: " << action->ctlForm << action->ctlHint << "\n";
        return 2;
    }
    return std::nullopt;
}

// What came of one request.
struct CtlReply {
    enum class Kind { Answered, NotSent, HostGone, TimedOut } kind = Kind::NotSent;
    std::string payload;
};

// Joins the broker as a client of its own, posts the request and waits, at most `timeout`,
// for the answer. The caller is connected to the broker.
CtlReply Ask(const std::vector<std::string>& words, std::chrono::seconds timeout) {
    int id = kCtlClientBase + static_cast<int>(::getpid() & 0xFFFF);
    for (int tries = 0; hostsim::ipc::IsClientReachable(id) && tries < 0x10000; ++tries) {
        id = kCtlClientBase + ((id - kCtlClientBase + 1) & 0xFFFF);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> payload;  // guarded by mutex
    IPCMessageClient client(id, false, false);
    client.RegisterMessageCallback(kControlReply, [&](TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex);
        payload = std::string(item.data != nullptr ? item.data : "",
                              item.data != nullptr ? static_cast<std::size_t>(item.dataLength) : 0);
        changed.notify_all();
    });
    CtlReply reply;
    // The host must know this client before it answers it.
    hostsim::ipc::WaitForClient(id, std::chrono::seconds(5));
    if (PostText(client, id, kControlClientId, kControlRequest, phone::Compact(nlohmann::json(words)))) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        reply.kind = CtlReply::Kind::TimedOut;
        while (!payload) {
            if (!hostsim::ipc::IsConnectedToBroker()) {
                // An answer read just before the host closed (quit) may still be on its way
                // to the callback.
                lock.unlock();
                hostsim::ipc::WaitUntilDelivered(id, std::chrono::seconds(5));
                lock.lock();
                reply.kind = payload ? reply.kind : CtlReply::Kind::HostGone;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (payload) {
            reply = {CtlReply::Kind::Answered, *payload};
        }
    }
    client.UnRegisterMessageCallbackAll();
    return reply;
}

// Prints an answer; the exit status.
int PrintAnswer(const std::string& payload) {
    const nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
    const bool ok = answer.is_object() && answer.value("ok", false);
    const std::string said = answer.is_object() && answer.contains("text") && answer["text"].is_string()
                                 ? answer["text"].get<std::string>()
                                 : payload;
    if (!ok) {
        std::cerr << "velmora-host ctl: error: " << said << "\n";
        return 1;
    }
    if (!said.empty()) {
        std::cout << said << (said.back() == '\n' ? "" : "\n");
    }
    return 0;
}

}  // namespace

int RunCtl(const std::vector<std::string>& args) {
    // args: "ctl" [OPTIONS] [DIR] COMMAND [ARGS...]; a first word that is a command means no
    // DIR. The options stand first; the words after COMMAND are the command's own.
    CtlOptions o;
    std::size_t first = args.empty() ? 0 : 1;
    while (first < args.size() && args[first].rfind("--", 0) == 0 && !IsHelp(args[first])) {
        first += args[first] == "--timeout" ? 2 : 1;  // a value, or an unknown option ParseOptions names
    }
    const std::vector<std::string> options(args.begin() + std::min<std::size_t>(1, args.size()),
                                           args.begin() + std::min(first, args.size()));
    const ParseResult parsed = ParseOptions("velmora-host ctl", options, CtlOptionTable(&o), CtlUsage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    long long seconds = 0;
    if (!ParseWholeNumber(o.timeout, 1, 24 * 3600, &seconds)) {
        std::cerr << "velmora-host ctl: --timeout takes whole seconds from 1, not \"" << o.timeout << "\"\n";
        return 2;
    }
    std::vector<std::string> words(args.begin() + std::min(first, args.size()), args.end());
    std::string dir = DefaultLiveFolder();
    if (!words.empty() && !IsHelp(words[0])) {
        const Action* action = FindAction(words[0]);
        if (action == nullptr || !action->InCtl()) {
            dir = words[0];
            words.erase(words.begin());
            if (words.empty()) {
                std::cerr << "velmora-host ctl: \"" << dir
                          << "\" is no command; taken as the folder, it needs a COMMAND after it\n";
            }
        }
    }
    if (const std::optional<int> exit = CheckCtlWords(words)) {
        return *exit;
    }
    // The host may run in another folder: a file named here is this folder's.
    if (words[0] == "snapshot" && words.size() == 2 && !words[1].empty() && words[1][0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) != nullptr) {
            words[1] = std::string(cwd) + "/" + words[1];
        }
    }
    // A client never makes the folder, and says plainly when no host is there.
    std::string why;
    if (!LiveFolderExists(dir, &why)) {
        std::cerr << "velmora-host ctl: no live host in " << dir << ": " << why << "\n";
        return 1;
    }
    if (!BrokerAnswers(dir) || !hostsim::ipc::ConnectToBroker(dir)) {
        std::cerr << "velmora-host ctl: no live host in " << dir << " (start velmora-host --live " << dir << ")\n";
        return 1;
    }
    if (!hostsim::ipc::WaitForClient(kControlClientId, std::chrono::seconds(5))) {
        std::cerr << "velmora-host ctl: the host in " << dir << " does not answer\n";
        hostsim::ipc::DisconnectFromBroker();
        return 1;
    }
    const CtlReply reply = Ask(words, std::chrono::seconds(seconds));
    int status = 1;
    switch (reply.kind) {
        case CtlReply::Kind::Answered:
            status = PrintAnswer(reply.payload);
            break;
        case CtlReply::Kind::NotSent:
            std::cerr << "velmora-host ctl: the request did not reach the host\n";
            break;
        case CtlReply::Kind::HostGone:
            std::cerr << "velmora-host ctl: the host went away without an answer\n";
            break;
        case CtlReply::Kind::TimedOut:
            std::cerr << "velmora-host ctl: no answer from the host in " << dir << " within " << seconds
                      << " s (--timeout); it may still be busy with what it was asked\n";
            break;
    }
    hostsim::ipc::DisconnectFromBroker();
    return status;
}

}  // namespace host
}  // namespace velmora
