// The live host's KDE Connect side: see velmora_host/kdeconnect_live.h.
#include "velmora_host/kdeconnect_live.h"

#include <csignal>
#include <sstream>

#include "farlink_kdeconnect_module.h"
#include "hostsim/clock.h"
#include "velmora_wire/options.h"
#include "velmora_wire/wire.h"
#include "winapi_control.h"

namespace velmora {
namespace host {

namespace {

// An empty port gives 1716, KDE Connect's usual one. The parser's answer isn't looked at here, so
// the text must already have passed CheckKdeConnectSettings, which uses the same bounds of 1 to
// 65535.
int PortOf(const KdeConnectSettings& settings) {
    long long port = 1716;
    if (!settings.port.empty()) {
        ParseWholeNumber(settings.port, 1, 65535, &port);
    }
    return static_cast<int>(port);
}

ActionOutcome From(const farlink::KdeResult& r) { return {r.ok, r.text, false}; }

const char* const kNotOn = "KDE Connect is not on (velmora-host --live DIR --kdeconnect)";

// A decision or a link through the transport's module; not on when it was never loaded.
using OneWordCall = farlink::KdeResult (*farlink::KdeConnectModule::*)(const std::string&);
// `call` points to a member of the module that is itself a function pointer: `module->*call` picks
// the function and `(word)` calls it. This looks the module up without loading it, so a command
// sent while KDE Connect is off gets kNotOn instead of starting the transport.
farlink::KdeResult Ask(OneWordCall call, const std::string& word) {
    const farlink::KdeConnectModule* module = farlink::LoadedKdeConnectModule();
    return module != nullptr ? (module->*call)(word) : farlink::KdeResult{false, kNotOn};
}

std::function<void(const farlink::KdePairingEvent&)> g_pairingListener;  // main thread, before a start

}  // namespace

// Answers the error text, or an empty string when the settings can be used. The port is checked
// first, whether or not KDE Connect is on: "70000" is refused for its range, while "1717" without
// --kdeconnect passes that and is refused by the second check.
std::string CheckKdeConnectSettings(const KdeConnectSettings& settings) {
    long long port = 0;
    if (!settings.port.empty() && !ParseWholeNumber(settings.port, 1, 65535, &port)) {
        return "--kdeconnect-port takes a port number 1-65535, not \"" + settings.port + "\"";
    }
    if (!settings.on && (!settings.port.empty() || !settings.name.empty() || settings.discover)) {
        return "--kdeconnect-port, --kdeconnect-name and --kdeconnect-discover go with --kdeconnect";
    }
    return std::string();
}

namespace {

// A folder as a shell takes it: as it is when nothing in it is special, else in single quotes.
std::string ShellWord(const std::string& text) {
    // Empty text is not plain: written bare it would vanish from the command line, so it becomes
    // ''.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789/._-+@%:,") == std::string::npos;
    if (plain) {
        return text;
    }
    std::string out = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
        // opens it again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

// Answers false when the module cannot be loaded or its start refuses; both get the same `error`
// to fill. The pairing listener is copied into the options here, so it has to be set before this
// call.
bool StartKdeConnectLink(const KdeConnectSettings& settings, const std::string& liveDir,
                         std::function<void(bool problem, const std::string& line)> onEvent, std::string* error) {
    // A peer that goes away mid-write must cost a WARN line, not the host (TLS writes
    // cannot ask the socket for MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    farlink::KdeConnectOptions options;
    options.port = PortOf(settings);
    options.name = settings.name;
    options.discover = settings.discover;
    options.onEvent = std::move(onEvent);
    options.onPairing = g_pairingListener;
    // Delays and `now` come from the same host clock, so the transport's timers and times agree,
    // also when that clock is moved by hand.
    options.after = [](std::uint64_t delayMs, std::function<void()> fn) {
        hostsim::Clock::Get().Schedule(delayMs, hostsim::TaskThread::MediaTimer, std::move(fn));
    };
    options.now = [] { return hostsim::Clock::Get().NowMs(); };
    // The plug-in's phone-screen mirror box, which it opens for every action press.
    options.onActionSent = [] { hostsim::WaiveMessageBox(L"我是投屏窗口"); };
    options.ctl = "velmora-host ctl " + ShellWord(liveDir);
    // The transport, with TLS and avahi, is loaded only now that it is asked for.
    const farlink::KdeConnectModule* module = farlink::LoadKdeConnectModule(error);
    return module != nullptr && module->start(options, error);
}

void StopKdeConnectLink() {
    if (const farlink::KdeConnectModule* module = farlink::LoadedKdeConnectModule()) {
        module->stop();
    }
}

// Takes effect at the next StartKdeConnectLink; a link already started keeps the listener it was
// given.
void SetKdeConnectPairingListener(std::function<void(const farlink::KdePairingEvent&)> listener) {
    g_pairingListener = std::move(listener);
}

farlink::KdeResult AcceptKdeConnectDevice(const std::string& id) { return Ask(&farlink::KdeConnectModule::accept, id); }

farlink::KdeResult RejectKdeConnectDevice(const std::string& id) { return Ask(&farlink::KdeConnectModule::reject, id); }

// `args` must be a JSON string: get throws on another type, and does so before Ask looks for the
// module.
ActionOutcome RunKdeConnectConnect(ActionContext&, const nlohmann::json& args) {
    return From(Ask(&farlink::KdeConnectModule::connect, args.get<std::string>()));
}

ActionOutcome RunKdeConnectDevices(ActionContext&, const nlohmann::json&) {
    const farlink::KdeConnectModule* module = farlink::LoadedKdeConnectModule();
    // A loaded module with an empty device id counts as not on, too.
    if (module == nullptr || module->deviceId().empty()) {
        return {false, kNotOn, false};
    }
    const std::vector<farlink::KdeDevice> devices = module->devices();
    std::ostringstream out;
    out << "devices: " << devices.size();
    for (const farlink::KdeDevice& d : devices) {
        // One line per device, such as: ab12 "Phone-1" paired connected protocol 7. The pending
        // state, key and protocol appear just when set, so a version of 0 is left out. No devices
        // still succeeds, with "devices: 0".
        out << "\n  " << d.id << " " << phone::Compact(nlohmann::json(d.name)) << (d.paired ? " paired" : " not-paired")
            << (d.connected ? " connected" : " disconnected") << (d.pending.empty() ? "" : " pairing " + d.pending)
            << (d.verificationKey.empty() ? "" : " verification key " + d.verificationKey)
            << (d.protocolVersion > 0 ? " protocol " + std::to_string(d.protocolVersion) : "");
    }
    return {true, out.str(), false};
}

ActionOutcome RunKdeConnectPair(ActionContext&, const nlohmann::json& args) {
    return From(Ask(&farlink::KdeConnectModule::pair, args.get<std::string>()));
}

// Reaches the same module function as AcceptKdeConnectDevice, so a decision by command and one by
// direct call are handled alike.
ActionOutcome RunKdeConnectAccept(ActionContext&, const nlohmann::json& args) {
    return From(Ask(&farlink::KdeConnectModule::accept, args.get<std::string>()));
}

ActionOutcome RunKdeConnectReject(ActionContext&, const nlohmann::json& args) {
    return From(Ask(&farlink::KdeConnectModule::reject, args.get<std::string>()));
}

ActionOutcome RunKdeConnectUnpair(ActionContext&, const nlohmann::json& args) {
    return From(Ask(&farlink::KdeConnectModule::unpair, args.get<std::string>()));
}

}  // namespace host
}  // namespace velmora
