// The live host's KDE Connect side: starting the SDK stand-in's KDE Connect transport for
// the --kdeconnect options, and the runs of its ctl commands (connect, devices, pair,
// accept, reject, unpair), which are rows of the actions table. The transport is a module
// the SDK opens at the start (farlink_kdeconnect_module.h); every call goes through it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "farlink_kdeconnect.h"
#include "velmora_host/actions.h"

namespace velmora {
namespace host {

struct KdeConnectSettings {
    bool on = false;        // --kdeconnect
    std::string port;       // --kdeconnect-port N; empty: 1716
    std::string name;       // --kdeconnect-name NAME; empty: the host name
    bool discover = false;  // --kdeconnect-discover
};

// Empty when the settings can be used, else what is wrong with them.
std::string CheckKdeConnectSettings(const KdeConnectSettings& settings);
// Starts the transport; a pairing request's lapse runs on the host's clock. False with a
// reason.
// liveDir: the live folder, named in the lines that ask the user to decide with ctl.
bool StartKdeConnectLink(const KdeConnectSettings& settings, const std::string& liveDir,
                         std::function<void(bool problem, const std::string& line)> onEvent, std::string* error);
// Safe when not started.
void StopKdeConnectLink();
// Where the transport's pairing requests go (farlink::KdeConnectOptions::onPairing), from
// the next start on. Empty: nowhere.
void SetKdeConnectPairingListener(std::function<void(const farlink::KdePairingEvent&)> listener);

// A user's decision on a device's pairing request (the pairing prompt's buttons), as ctl
// accept and reject take it.
farlink::KdeResult AcceptKdeConnectDevice(const std::string& id);
farlink::KdeResult RejectKdeConnectDevice(const std::string& id);

// The runs of the KDE Connect ctl commands. args: {} for devices, the one word otherwise.
ActionOutcome RunKdeConnectConnect(ActionContext& context, const nlohmann::json& args);
ActionOutcome RunKdeConnectDevices(ActionContext& context, const nlohmann::json& args);
ActionOutcome RunKdeConnectPair(ActionContext& context, const nlohmann::json& args);
ActionOutcome RunKdeConnectAccept(ActionContext& context, const nlohmann::json& args);
ActionOutcome RunKdeConnectReject(ActionContext& context, const nlohmann::json& args);
ActionOutcome RunKdeConnectUnpair(ActionContext& context, const nlohmann::json& args);

}  // namespace host
}  // namespace velmora
