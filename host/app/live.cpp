// velmora-host --live: the host on the real clock (or a manual one), phones connected over
// the phone socket (velmora-phone), and the host's side sent by `velmora-host ctl` over the
// IPC broker in the same folder. See host/app/README.md.
#include "velmora_host/live.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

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
#include "hostsim/desktop.h"
#include "ipcmessage_control.h"
#include "velmora_host/install_layout.h"
#include "notifybus.h"
#include "tips_control.h"
#include "velmora_host/logging.h"
#include "velmora_host/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"
#include "velmora_phone/wire.h"
#include "x11desktop.h"

namespace velmora {
namespace host {

namespace {

std::mutex g_outMutex;  // one output line at a time

void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << text << std::endl;
}

const char* kCommands =
    "commands (velmora-host ctl DIR COMMAND ...):\n"
    "  switch on|off|get       the host sets or asks for the feature switch\n"
    "  msgcenter open|closed   the host's message center is shown / hidden\n"
    "  conflict N              the host's feature-conflict type becomes N\n"
    "  hover, leave            the pointer rests on / leaves the topmost pop-up\n"
    "  click NAME              a left click on control NAME of the topmost pop-up\n"
    "  type NAME TEXT...       TEXT typed into control NAME of the topmost pop-up\n"
    "  snapshot FILE           the desktop as a PNG file\n"
    "  windows                 the pop-ups, topmost first, with their named controls\n"
    "  tips                    the message-center entries so far, one JSON per line\n"
    "  clipboard               the text on the clipboard\n"
    "  phones                  the connected phones\n"
    "  advance MS              with --manual-clock: time moves on by MS milliseconds\n"
    "  quit                    stop and unload the plug-in, end the host\n";

void LiveUsage(std::ostream& out) {
    out << "usage: velmora-host --live DIR [--desktop x11|model] [--display NAME] [--message-center dbus|record]\n"
           "                    [--manual-clock] [--log-level LEVEL]\n"
           "  DIR               the live folder (made 0700): phones connect to DIR/host.sock,\n"
           "                    ctl to DIR/broker.sock\n"
           "  --desktop D       x11: the pop-ups on the X server (default when DISPLAY is set);\n"
           "                    model: only the model desktop, seen through ctl (the default otherwise)\n"
           "  --display NAME    the X display for x11 (default: $DISPLAY)\n"
           "  --message-center M  dbus: tips also go to the desktop's notification server (default\n"
           "                    when the session bus has one); record: only recorded, as ctl tips lists\n"
           "  --manual-clock    time stands still until \"ctl DIR advance MS\" (for tests)\n"
           "  --log-level L     DEBUG, INFO (default), WARN or ERROR\n"
        << kCommands;
}

void CtlUsage(std::ostream& out) {
    out << "usage: velmora-host ctl DIR COMMAND [ARGS...]\n" << kCommands;
}

std::string Quote(const std::string& text) { return phone::Compact(nlohmann::json(text)); }

std::string WindowsText(const Session& session) {
    const std::vector<WindowSnapshot> popups = session.Popups();
    std::ostringstream out;
    out << "pop-ups: " << popups.size();
    int index = 0;
    // Topmost first reads best for a person.
    for (auto it = popups.rbegin(); it != popups.rend(); ++it) {
        const WindowSnapshot& w = *it;
        out << "\npop-up " << ++index << ": " << w.className << " " << Quote(w.windowName)
            << (w.visible ? " visible" : " hidden") << (w.topmost ? " topmost" : "") << " at " << w.rect.left << ","
            << w.rect.top << " " << (w.rect.right - w.rect.left) << "x" << (w.rect.bottom - w.rect.top);
        for (const ControlSnapshot& c : session.Controls(w.hwnd)) {
            out << "\n  " << c.name << " = " << Quote(c.text) << (c.visible ? "" : " (hidden)") << " at " << c.rect.left
                << "," << c.rect.top << " " << (c.rect.right - c.rect.left) << "x" << (c.rect.bottom - c.rect.top);
        }
    }
    return out.str();
}

std::string TipsText(const Session& session) {
    std::ostringstream out;
    bool first = true;
    for (const TipRecord& t : session.Tips()) {
        const nlohmann::json tip = {{"at", t.atMs},           {"title", t.title},
                                    {"description", t.description}, {"description_level", t.descriptionLevel},
                                    {"content", t.content},    {"button", t.button},
                                    {"button_sub", t.buttonSub}, {"close_delay", t.closeDelay}};
        out << (first ? "" : "\n") << phone::Compact(tip);
        first = false;
    }
    return out.str();
}

struct Answer {
    bool ok = true;
    std::string text;
    bool quit = false;
};

Answer Fail(const std::string& why) { return {false, why, false}; }

// Runs one request of ctl on the main thread.
Answer RunCommand(Session& session, const std::vector<std::string>& words) {
    if (words.empty()) {
        return Fail("no command; try --help");
    }
    const std::string& verb = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // What the phones delivered so far has had its effect before the host acts or looks.
    farlink::WaitIdle(session.Options().waitBound);
    session.Settle();
    auto usage = [](const char* text) { return Fail(std::string("usage: ") + text); };
    if (verb == "quit") {
        return args.empty() ? Answer{true, "quitting", true} : usage("quit");
    }
    if (verb == "help") {
        return {true, kCommands, false};
    }
    if (verb == "switch") {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "get")) {
            return usage("switch on|off|get");
        }
        if (args[0] == "get") {
            const std::size_t before = session.IpcReceived().size();
            if (!session.SendIpc(kIpcGetSwitch, {}) || !session.WaitIpcReceived(before + 1)) {
                return Fail("the plug-in did not answer the switch-state request");
            }
            const IpcRecord reply = session.IpcReceived()[before];
            if (reply.bytes.size() != 4) {
                return Fail("the plug-in's switch-state reply has " + std::to_string(reply.bytes.size()) + " bytes, not 4");
            }
            const bool on = (reply.bytes[0] | reply.bytes[1] | reply.bytes[2] | reply.bytes[3]) != 0;
            return {true, on ? "on" : "off", false};
        }
        if (!session.SendIpcText(kIpcSetSwitch, args[0] == "on" ? "1" : "0")) {
            return Fail("the switch message did not reach the plug-in");
        }
        return {true, "switch " + args[0], false};
    }
    if (verb == "msgcenter") {
        if (args.size() != 1 || (args[0] != "open" && args[0] != "closed")) {
            return usage("msgcenter open|closed");
        }
        if (!session.SendIpc(kIpcMessageCenterState, {static_cast<std::uint8_t>(args[0] == "open" ? 1 : 0)})) {
            return Fail("the message-center state did not reach the plug-in");
        }
        return {true, "message center " + args[0], false};
    }
    if (verb == "conflict") {
        long long type = 0;
        if (args.size() != 1 || !ParseWholeNumber(args[0], -2147483647LL - 1, 2147483647LL, &type)) {
            return usage("conflict N (a whole number)");
        }
        session.SetConflictType(static_cast<int>(type));
        return {true, "conflict " + std::to_string(type), false};
    }
    if (verb == "hover" || verb == "leave") {
        if (!args.empty()) {
            return usage(verb == "hover" ? "hover" : "leave");
        }
        if (!(verb == "hover" ? session.Hover() : session.Leave())) {
            return Fail("no pop-up is showing");
        }
        return {true, verb, false};
    }
    if (verb == "click") {
        if (args.size() != 1) {
            return usage("click NAME");
        }
        if (!session.Click(args[0])) {
            return Fail("no visible control \"" + args[0] + "\" on the topmost pop-up");
        }
        return {true, "clicked " + args[0], false};
    }
    if (verb == "type") {
        if (args.size() < 2) {
            return usage("type NAME TEXT...");
        }
        std::string text;
        for (std::size_t i = 1; i < args.size(); ++i) {
            text += (i > 1 ? " " : "") + args[i];
        }
        if (!session.Type(args[0], text)) {
            return Fail("no visible control \"" + args[0] + "\" on the topmost pop-up");
        }
        return {true, "typed into " + args[0], false};
    }
    if (verb == "snapshot") {
        if (args.size() != 1 || args[0].empty()) {
            return usage("snapshot FILE");
        }
        if (!session.Snapshot(args[0])) {
            return Fail("cannot write " + args[0]);
        }
        return {true, "snapshot " + args[0], false};
    }
    if (verb == "windows") {
        return args.empty() ? Answer{true, WindowsText(session), false} : usage("windows");
    }
    if (verb == "tips") {
        return args.empty() ? Answer{true, TipsText(session), false} : usage("tips");
    }
    if (verb == "clipboard") {
        if (!args.empty()) {
            return usage("clipboard");
        }
        const std::optional<ClipboardContent> clip = session.Clipboard();
        if (!clip) {
            return Fail("the clipboard holds no text");
        }
        return {true, clip->text, false};
    }
    if (verb == "phones") {
        std::ostringstream out;
        const std::vector<farlink::ConnectedPhone> phones = farlink::ConnectedPhones();
        out << "phones: " << phones.size();
        for (const farlink::ConnectedPhone& p : phones) {
            out << "\n  " << p.nodeId << " " << Quote(p.deviceName);
        }
        return {true, out.str(), false};
    }
    if (verb == "advance") {
        long long ms = 0;
        if (!session.Options().manualClock) {
            return Fail("advance needs --manual-clock; this host runs on the real clock");
        }
        if (args.size() != 1 || !ParseWholeNumber(args[0], 0, 24LL * 3600 * 1000, &ms)) {
            return usage("advance MS (whole milliseconds, at most a day)");
        }
        session.Advance(static_cast<std::uint64_t>(ms));
        return {true, "now " + std::to_string(session.NowMs()) + " ms", false};
    }
    return Fail("unknown command \"" + verb + "\"; try velmora-host ctl --help");
}

// ---- the main thread's inbox: ctl requests and signals ------------------------------------

int g_wakeWrite = -1;
std::atomic<int> g_signal{0};  // lock-free, so the handler may set it
std::mutex g_lostMutex;        // guards g_lost
std::string g_lost;            // why the X desktop went away; empty while it is there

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
    const std::string text(item.data != nullptr ? item.data : "", item.data != nullptr ? static_cast<std::size_t>(item.dataLength) : 0);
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
bool PostJson(const IPCMessageClient& client, int from, int to, int messageId, const nlohmann::json& body) {
    const std::string text = phone::Compact(body);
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
    if (!PostJson(control, kControlClientId, to, kControlReply, {{"ok", answer.ok}, {"text", answer.text}})) {
        LOG4CPLUS_WARN(ProgramLogger(), LOG4CPLUS_TEXT("the answer to ctl client ")
                                            << to << LOG4CPLUS_TEXT(" could not be sent; it is gone"));
    }
}

}  // namespace

const char* LiveCommandsHelp() { return kCommands; }

int RunLive(const std::vector<std::string>& args) {
    std::string dir, logLevel, desktopKind, displayName, messageCenter;
    bool manualClock = false;
    // The folder may stand anywhere among the options.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            LiveUsage(std::cout);
            return 0;
        } else if (arg == "--live") {
            continue;
        } else if (arg == "--manual-clock") {
            manualClock = true;
        } else if (arg == "--log-level" || arg == "--desktop" || arg == "--display" || arg == "--message-center") {
            if (i + 1 >= args.size()) {
                std::cerr << "velmora-host: " << arg << " needs a value\n";
                return 2;
            }
            std::string& value = arg == "--log-level" ? logLevel
                                 : arg == "--desktop" ? desktopKind
                                 : arg == "--display" ? displayName
                                                      : messageCenter;
            value = args[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "velmora-host: unknown argument \"" << arg << "\"\n";
            LiveUsage(std::cerr);
            return 2;
        } else if (dir.empty()) {
            dir = arg;
        } else {
            std::cerr << "velmora-host: one live folder only, not also \"" << arg << "\"\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "velmora-host: --live needs the live folder DIR\n";
        LiveUsage(std::cerr);
        return 2;
    }
    int threshold = kLogInfo;
    if (!logLevel.empty() && !ParseLogLevel(logLevel, &threshold)) {
        std::cerr << "velmora-host: --log-level takes DEBUG, INFO, WARN or ERROR, not \"" << logLevel << "\"\n";
        return 2;
    }
    if (!desktopKind.empty() && desktopKind != "x11" && desktopKind != "model") {
        std::cerr << "velmora-host: --desktop takes x11 or model, not \"" << desktopKind << "\"\n";
        return 2;
    }
    if (!messageCenter.empty() && messageCenter != "dbus" && messageCenter != "record") {
        std::cerr << "velmora-host: --message-center takes dbus or record, not \"" << messageCenter << "\"\n";
        return 2;
    }
    const char* displayEnv = std::getenv("DISPLAY");
    const bool defaultX11 = !displayName.empty() || (displayEnv != nullptr && *displayEnv != '\0');
    const bool wantX11 = desktopKind == "x11" || (desktopKind.empty() && defaultX11);
    std::string why;
    if (!FindResources(&why)) {
        std::cerr << "velmora-host: " << why << "\n";
        return 1;
    }
    if (!farlink::PreparePhoneDir(dir, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
        return 1;
    }

    // Signals only wake the main thread; every thread started later inherits this.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "velmora-host: cannot make a pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    g_wakeWrite = wake[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!ConfigureLogging(threshold, !logLevel.empty(), &why)) {
        std::cerr << "velmora-host: " << why << "\n";
    }
    log4cplus::Logger log = ProgramLogger();
    auto adapterLog = [log](int level, const std::string& line) {
        log4cplus::Logger logger = log;
        if (logger.isEnabledFor(level)) {
            logger.forcedLog(level, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    };

    // The X server first: the plug-in lays its pop-ups out for that screen and its scale.
    std::unique_ptr<x11desktop::Desktop> desktop;
    if (wantX11) {
        x11desktop::Options x11;
        x11.display = displayName;
        x11.log = adapterLog;
        x11.lost = [](const std::string& reason) {
            {
                std::lock_guard<std::mutex> lock(g_lostMutex);
                g_lost = reason;
            }
            Wake();
        };
        desktop = x11desktop::Desktop::Connect(x11, &why);
        if (!desktop) {
            // Asked for by name (--desktop x11, --display): an error; only a DISPLAY that
            // does not answer lets the host go on without it.
            if (desktopKind == "x11" || !displayName.empty()) {
                std::cerr << "velmora-host: " << why << "\n";
                return 1;
            }
            LOG4CPLUS_WARN(log, LOG4CPLUS_STRING_TO_TSTRING(why + "; the pop-ups stay on the model desktop"));
        } else {
            desktop->ApplyToModel();
        }
    }
    // The desktop's notification server, when asked for or when there is one.
    std::unique_ptr<notifybus::Sender> notices;
    if (messageCenter == "dbus" || (messageCenter.empty() && notifybus::ServerAvailable(&why))) {
        notices = notifybus::Sender::Connect(adapterLog, &why);
        if (!notices) {
            std::cerr << "velmora-host: --message-center dbus: " << why << "\n";
            return 1;
        }
    }

    SessionOptions options;
    options.manualClock = manualClock;
    options.load = true;
    options.init = true;
    options.start = true;
    options.logThreshold = threshold;
    Session session(options);
    if (!session.Loaded() || !session.Plugin()) {
        std::cerr << "velmora-host: could not load the plug-in " << Narrow(options.module)
                  << " from the program's folder\n";
        session.Unload();
        return 1;
    }

    // Pop-ups coming and going, for the person watching (the UI thread calls this).
    const int listener = hostsim::desktop::AddListener(
        [log](const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
            const std::string cls = Narrow(info.className);
            if (cls.rfind("Notification", 0) != 0) {
                return;
            }
            if (event.kind == hostsim::desktop::EventKind::Shown) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("pop-up shown: ") << LOG4CPLUS_STRING_TO_TSTRING(cls));
            } else if (event.kind == hostsim::desktop::EventKind::Destroyed) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("pop-up closed: ") << LOG4CPLUS_STRING_TO_TSTRING(cls));
            }
        });

    farlink::PhoneSocketOptions socketOptions;
    socketOptions.dir = dir;
    socketOptions.onEvent = [log](bool problem, const std::string& line) {
        if (problem) {
            LOG4CPLUS_WARN(log, LOG4CPLUS_STRING_TO_TSTRING(line));
        } else {
            LOG4CPLUS_INFO(log, LOG4CPLUS_STRING_TO_TSTRING(line));
        }
    };
    int status = 0;
    if (!farlink::StartPhoneSocket(socketOptions, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
        status = 1;
    } else if (!hostsim::ipc::StartBrokerListener(dir)) {
        std::cerr << "velmora-host: cannot listen for ctl in " << dir << "\n";
        farlink::StopPhoneSocket();
        status = 1;
    }
    if (status != 0) {
        hostsim::desktop::RemoveListener(listener);
        session.Unload();
        return status;
    }
    if (notices) {
        hostsim::tips::SetShowListener([sender = notices.get()](const hostsim::tips::TipsEntry& tip) {
            sender->Send(notifybus::NoticeFor(Narrow(tip.title), Narrow(tip.description), Narrow(tip.content),
                                              tip.closeDelayMs));
        });
    }
    if (desktop && !desktop->Start()) {
        std::cerr << "velmora-host: cannot start the X desktop's thread\n";
        desktop.reset();
    }

    {
        IPCMessageClient control(kControlClientId, false, false);
        control.RegisterMessageCallback(kControlRequest, OnRequest);
        Say("velmora-host: live in " + dir + "; phones connect to " + farlink::PhoneSocketListenPath() +
            "; velmora-host ctl " + dir + " COMMAND for the host's side");
        if (desktop) {
            const RECT area = desktop->WorkArea();
            Say("velmora-host: pop-ups on the X display " + desktop->DisplayName() + " (work area " +
                std::to_string(area.left) + "," + std::to_string(area.top) + " " +
                std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top) + ", scale " +
                std::to_string(desktop->ScalePercent()) + "%)");
        }
        Say(std::string("velmora-host: message center: ") +
            (notices ? "the desktop's notification server, and recorded" : "recorded"));

        bool quit = false;
        while (!quit) {
            pollfd fd{wake[0], POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) {
                break;
            }
            char drain[64];
            while (::read(wake[0], drain, sizeof(drain)) > 0) {
            }
            if (const int signal = g_signal.load(); signal != 0) {
                LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("signal ") << signal << LOG4CPLUS_TEXT("; quitting"));
                break;
            }
            std::string lost;
            {
                std::lock_guard<std::mutex> lock(g_lostMutex);
                lost = g_lost;
            }
            if (!lost.empty()) {
                Say("velmora-host: " + lost + "; stopping");
                break;
            }
            for (;;) {
                Request request;
                {
                    std::lock_guard<std::mutex> lock(g_requestMutex);
                    if (g_requests.empty()) {
                        break;
                    }
                    request = std::move(g_requests.front());
                    g_requests.pop_front();
                }
                const Answer answer = request.error.empty() ? RunCommand(session, request.words) : Fail(request.error);
                Reply(control, request.from, answer);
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
    farlink::StopPhoneSocket();
    farlink::WaitIdle(options.waitBound);
    // The desktops go before the plug-in: nothing mirrors or forwards what unloading does.
    if (desktop) {
        desktop->Stop();
    }
    hostsim::tips::SetShowListener(nullptr);
    if (notices) {
        notices->Stop();
    }
    const bool clean = session.Unload();
    hostsim::desktop::RemoveListener(listener);
    Say(clean ? "velmora-host: the plug-in was unloaded cleanly" : "velmora-host: the plug-in did not unload cleanly");
    return clean ? 0 : 1;
}

int RunCtl(const std::vector<std::string>& args) {
    // args: "ctl" DIR COMMAND [ARGS...]
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
        CtlUsage(std::cout);
        return 0;
    }
    if (args.size() < 3) {
        CtlUsage(std::cerr);
        return 2;
    }
    const std::string dir = args[1];
    std::vector<std::string> words(args.begin() + 2, args.end());
    // The host may run in another folder: a file named here is this folder's.
    if (words[0] == "snapshot" && words.size() == 2 && !words[1].empty() && words[1][0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) != nullptr) {
            words[1] = std::string(cwd) + "/" + words[1];
        }
    }
    if (!hostsim::ipc::ConnectToBroker(dir)) {
        std::cerr << "velmora-host ctl: no live host in " << dir << " (start velmora-host --live " << dir << ")\n";
        return 1;
    }
    if (!hostsim::ipc::WaitForClient(kControlClientId, std::chrono::seconds(5))) {
        std::cerr << "velmora-host ctl: the host in " << dir << " does not answer\n";
        hostsim::ipc::DisconnectFromBroker();
        return 1;
    }
    int id = kCtlClientBase + static_cast<int>(::getpid() & 0xFFFF);
    for (int tries = 0; hostsim::ipc::IsClientReachable(id) && tries < 0x10000; ++tries) {
        id = kCtlClientBase + ((id - kCtlClientBase + 1) & 0xFFFF);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> reply;
    int status = 1;
    {
        IPCMessageClient client(id, false, false);
        client.RegisterMessageCallback(kControlReply, [&](TagIPCMessageItem& item) {
            std::lock_guard<std::mutex> lock(mutex);
            reply = std::string(item.data != nullptr ? item.data : "",
                                item.data != nullptr ? static_cast<std::size_t>(item.dataLength) : 0);
            changed.notify_all();
        });
        // The host must know this client before it answers it.
        hostsim::ipc::WaitForClient(id, std::chrono::seconds(5));
        if (!PostJson(client, id, kControlClientId, kControlRequest, nlohmann::json(words))) {
            std::cerr << "velmora-host ctl: the request did not reach the host\n";
        } else {
            // Bounded: a slow command still answers, a host that went away does not hang us.
            std::unique_lock<std::mutex> lock(mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!reply && std::chrono::steady_clock::now() < deadline) {
                changed.wait_for(lock, std::chrono::milliseconds(100));
                if (!reply && !hostsim::ipc::IsConnectedToBroker()) {
                    break;
                }
            }
            if (!reply) {
                std::cerr << "velmora-host ctl: the host went away without an answer\n";
            } else {
                const nlohmann::json answer = nlohmann::json::parse(*reply, nullptr, false);
                const bool ok = answer.is_object() && answer.value("ok", false);
                const std::string said = answer.is_object() && answer.contains("text") && answer["text"].is_string()
                                             ? answer["text"].get<std::string>()
                                             : *reply;
                if (ok) {
                    if (!said.empty()) {
                        std::cout << said << (said.back() == '\n' ? "" : "\n");
                    }
                    status = 0;
                } else {
                    std::cerr << "velmora-host ctl: error: " << said << "\n";
                }
            }
        }
        client.UnRegisterMessageCallbackAll();
    }
    hostsim::ipc::DisconnectFromBroker();
    return status;
}

}  // namespace host
}  // namespace velmora
