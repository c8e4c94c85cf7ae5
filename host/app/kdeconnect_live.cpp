// The live host's KDE Connect side: see velmora_host/kdeconnect_live.h.
#include "velmora_host/kdeconnect_live.h"

#include <csignal>
#include <sstream>

#include "farlink_kdeconnect.h"
#include "hostsim/clock.h"
#include "velmora_wire/options.h"
#include "velmora_wire/wire.h"
#include "winapi_control.h"

namespace velmora {
namespace host {

namespace {

int PortOf(const KdeConnectSettings& settings) {
    long long port = 1716;
    if (!settings.port.empty()) {
        ParseWholeNumber(settings.port, 1, 65535, &port);
    }
    return static_cast<int>(port);
}

ActionOutcome From(const farlink::KdeResult& r) { return {r.ok, r.text, false}; }

}  // namespace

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

bool StartKdeConnectLink(const KdeConnectSettings& settings,
                         std::function<void(bool problem, const std::string& line)> onEvent, std::string* error) {
    // A peer that goes away mid-write must cost a WARN line, not the host (TLS writes
    // cannot ask the socket for MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    farlink::KdeConnectOptions options;
    options.port = PortOf(settings);
    options.name = settings.name;
    options.discover = settings.discover;
    options.onEvent = std::move(onEvent);
    options.after = [](std::uint64_t delayMs, std::function<void()> fn) {
        hostsim::Clock::Get().Schedule(delayMs, hostsim::TaskThread::MediaTimer, std::move(fn));
    };
    options.now = [] { return hostsim::Clock::Get().NowMs(); };
    // The plug-in's phone-screen mirror box, which it opens for every action press.
    options.onActionSent = [] { hostsim::WaiveMessageBox(L"我是投屏窗口"); };
    return farlink::StartKdeConnect(options, error);
}

void StopKdeConnectLink() { farlink::StopKdeConnect(); }

ActionOutcome RunKdeConnectConnect(ActionContext&, const nlohmann::json& args) {
    return From(farlink::ConnectKdeDevice(args.get<std::string>()));
}

ActionOutcome RunKdeConnectDevices(ActionContext&, const nlohmann::json&) {
    if (farlink::KdeConnectDeviceId().empty()) {
        return {false, "KDE Connect is not on (velmora-host --live DIR --kdeconnect)", false};
    }
    const std::vector<farlink::KdeDevice> devices = farlink::KdeDevices();
    std::ostringstream out;
    out << "devices: " << devices.size();
    for (const farlink::KdeDevice& d : devices) {
        out << "\n  " << d.id << " " << phone::Compact(nlohmann::json(d.name)) << (d.paired ? " paired" : " not-paired")
            << (d.connected ? " connected" : " disconnected") << (d.pending.empty() ? "" : " pairing " + d.pending);
    }
    return {true, out.str(), false};
}

ActionOutcome RunKdeConnectPair(ActionContext&, const nlohmann::json& args) {
    return From(farlink::PairKdeDevice(args.get<std::string>()));
}

ActionOutcome RunKdeConnectAccept(ActionContext&, const nlohmann::json& args) {
    return From(farlink::AcceptKdeDevice(args.get<std::string>()));
}

ActionOutcome RunKdeConnectReject(ActionContext&, const nlohmann::json& args) {
    return From(farlink::RejectKdeDevice(args.get<std::string>()));
}

ActionOutcome RunKdeConnectUnpair(ActionContext&, const nlohmann::json& args) {
    return From(farlink::UnpairKdeDevice(args.get<std::string>()));
}

}  // namespace host
}  // namespace velmora
