// velmora-host --live: the host on the real clock (or a manual one), with phones connected over the phone
// socket (velmora-phone) and the host's side typed on stdin. See host/phone/README.md.
#include "velmora_host/live.h"
#include "velmora_host/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "farlink_control.h"
#include "farlink_socket.h"
#include "hostsim/desktop.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

std::mutex g_outMutex;  // one output line at a time: main, UI, transport and send threads

void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << text << std::endl;
}

void LiveUsage(std::ostream& out) {
    out << "usage: velmora-host --live [--dir DIR] [--snapshots DIR] [--manual-clock]\n"
           "  --dir DIR         the phone folder (default $VELMORA_PHONE_DIR,\n"
           "                    $XDG_RUNTIME_DIR/velmora-phone or /tmp/velmora-phone-<uid>)\n"
           "  --snapshots DIR   folder for \"snapshot\" PNG files (default: the current folder)\n"
           "  --manual-clock    time stands still until \"advance MS\" (for tests and slow walk-throughs)\n";
}

const char* kLiveHelp =
    "commands:\n"
    "  windows                 the pop-ups, with the text of their named controls\n"
    "  hover, leave            the pointer rests on / leaves the topmost pop-up\n"
    "  click CONTROL           a click on a control of the topmost pop-up\n"
    "  type CONTROL TEXT       TEXT typed into a control of the topmost pop-up\n"
    "  msgcenter open|closed   the host's message center is shown / hidden\n"
    "  switch on|off           the host sets the feature switch\n"
    "  conflict N              the host's feature-conflict type becomes N\n"
    "  snapshot NAME           the desktop as NAME.png in the snapshot folder\n"
    "  phones                  the connected phones\n"
    "  advance MS              with --manual-clock: time moves on by MS milliseconds\n"
    "  help, quit";

bool MakeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void PrintWindows(const Session& session) {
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
            out << "\n  " << c.name << " = " << Quote(c.text) << (c.visible ? "" : " (hidden)");
        }
    }
    Say(out.str());
}

// Runs one command line; false to quit.
bool RunCommand(Session& session, const std::string& line, const std::string& snapshotDir) {
    const bool manualClock = session.Options().manualClock;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::vector<std::string> args;
    for (std::string w; words >> w;) {
        args.push_back(w);
    }
    auto error = [&](const std::string& why) { Say("error: " + why); };
    auto ok = [&] { Say("ok " + verb); };
    auto needs = [&](std::size_t n, const char* usage) {
        if (args.size() != n) {
            error(std::string("usage: ") + usage);
            return false;
        }
        return true;
    };
    if (verb == "quit" || verb == "exit") {
        return false;
    } else if (verb == "help") {
        Say(kLiveHelp);
    } else if (verb == "windows") {
        if (needs(0, "windows")) {
            PrintWindows(session);
            ok();
        }
    } else if (verb == "hover" || verb == "leave") {
        if (needs(0, verb == "hover" ? "hover" : "leave")) {
            if (verb == "hover" ? session.Hover() : session.Leave()) {
                ok();
            } else {
                error("no pop-up is showing");
            }
        }
    } else if (verb == "click") {
        if (needs(1, "click CONTROL")) {
            if (session.Click(args[0])) {
                ok();
            } else {
                error("no visible control \"" + args[0] + "\" on the topmost pop-up");
            }
        }
    } else if (verb == "type") {
        if (args.empty()) {
            error("usage: type CONTROL TEXT");
        } else {
            // The text is the rest of the line after the control's name, as typed.
            const std::size_t at = line.find(args[0], line.find(verb) + verb.size()) + args[0].size();
            std::string text = at < line.size() ? line.substr(at) : std::string();
            const std::size_t first = text.find_first_not_of(' ');
            text = first == std::string::npos ? std::string() : text.substr(first);
            if (session.Type(args[0], text)) {
                ok();
            } else {
                error("no visible control \"" + args[0] + "\" on the topmost pop-up");
            }
        }
    } else if (verb == "msgcenter") {
        if (needs(1, "msgcenter open|closed")) {
            if (args[0] != "open" && args[0] != "closed") {
                error("usage: msgcenter open|closed");
            } else if (session.SendIpc(kIpcMessageCenterState, {static_cast<std::uint8_t>(args[0] == "open" ? 1 : 0)})) {
                ok();
            } else {
                error("the message-center state did not reach the plug-in");
            }
        }
    } else if (verb == "switch") {
        if (needs(1, "switch on|off")) {
            if (args[0] != "on" && args[0] != "off") {
                error("usage: switch on|off");
            } else if (session.SendIpcText(kIpcSetSwitch, args[0] == "on" ? "1" : "0")) {
                ok();
            } else {
                error("the switch message did not reach the plug-in");
            }
        }
    } else if (verb == "conflict") {
        if (needs(1, "conflict N")) {
            char* end = nullptr;
            errno = 0;
            const long type = std::strtol(args[0].c_str(), &end, 10);
            if (end == args[0].c_str() || *end != '\0' || errno != 0 || type < -2147483647L - 1 || type > 2147483647L) {
                error("the conflict type must be a whole number");
            } else {
                session.SetConflictType(static_cast<int>(type));
                ok();
            }
        }
    } else if (verb == "snapshot") {
        if (needs(1, "snapshot NAME")) {
            if (!IsSafeSnapshotName(args[0])) {
                error("a snapshot name is a plain file name (letters, digits, -, _, .)");
            } else {
                const std::string path = snapshotDir + "/" + args[0] + ".png";
                if (session.Snapshot(path)) {
                    Say("snapshot " + path);
                    ok();
                } else {
                    error("cannot write " + path);
                }
            }
        }
    } else if (verb == "advance") {
        if (needs(1, "advance MS")) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long ms = std::strtoull(args[0].c_str(), &end, 10);
            if (!manualClock) {
                error("advance needs --manual-clock; this host runs on the real clock");
            } else if (end == args[0].c_str() || *end != '\0' || errno != 0 || args[0][0] == '-' ||
                       ms > 24ULL * 3600 * 1000) {
                error("advance takes a number of milliseconds, at most a day");
            } else {
                // Phone messages arrive on their own; let what came in settle first, so
                // timers it started count from where they were set.
                farlink::WaitIdle(session.Options().waitBound);
                session.Settle();
                session.Advance(ms);
                ok();
            }
        }
    } else if (verb == "phones") {
        std::ostringstream out;
        const std::vector<farlink::ConnectedPhone> phones = farlink::ConnectedPhones();
        out << "phones: " << phones.size();
        for (const farlink::ConnectedPhone& p : phones) {
            out << "\n  " << p.nodeId << " " << Quote(p.deviceName);
        }
        Say(out.str());
        ok();
    } else if (!verb.empty() && verb[0] != '#') {
        error("unknown command \"" + verb + "\"; type help");
    }
    return true;
}

}  // namespace

int RunLive(const std::vector<std::string>& args) {
    std::string dir, snapshotDir = ".";
    bool manualClock = false;
    const ParseResult parsed = ParseOptions(
        "velmora-host", args,
        {{"--live", nullptr}, {"--dir", &dir}, {"--snapshots", &snapshotDir}, {"--manual-clock", nullptr, &manualClock}},
        LiveUsage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    if (!MakeDirs(snapshotDir)) {
        std::cerr << "velmora-host: cannot make the snapshot folder " << snapshotDir << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }

    SessionOptions options;
    options.manualClock = manualClock;
    options.load = true;
    options.init = true;
    options.start = true;
    Session session(options);
    if (!session.Loaded() || !session.Plugin()) {
        std::cerr << "velmora-host: could not load the plug-in " << Narrow(options.module)
                  << " from the program's folder\n";
        session.Unload();
        return 1;
    }

    // Pop-ups coming and going, for the person at the keyboard (the UI thread calls this).
    const int listener = hostsim::desktop::AddListener(
        [](const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
            if (Narrow(info.className).rfind("Notification", 0) != 0) {
                return;
            }
            if (event.kind == hostsim::desktop::EventKind::Shown) {
                Say("pop-up shown: " + Narrow(info.className));
            } else if (event.kind == hostsim::desktop::EventKind::Destroyed) {
                Say("pop-up closed: " + Narrow(info.className));
            }
        });

    farlink::PhoneSocketOptions socketOptions;
    socketOptions.dir = dir;
    socketOptions.onEvent = [](const std::string& line) { Say("phone socket: " + line); };
    std::string error;
    if (!farlink::StartPhoneSocket(socketOptions, &error)) {
        std::cerr << "velmora-host: " << error << "\n";
        hostsim::desktop::RemoveListener(listener);
        session.Unload();
        return 1;
    }
    Say("velmora-host: live; phones connect to " + farlink::PhoneSocketListenPath() + "; type help");

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!RunCommand(session, line, snapshotDir)) {
            break;
        }
    }

    // No phone message may arrive once the plug-in is going.
    farlink::StopPhoneSocket();
    farlink::WaitIdle(options.waitBound);
    const bool clean = session.Unload();
    hostsim::desktop::RemoveListener(listener);
    Say(clean ? "velmora-host: the plug-in was unloaded cleanly" : "velmora-host: the plug-in did not unload cleanly");
    return clean ? 0 : 1;
}

}  // namespace host
}  // namespace velmora
