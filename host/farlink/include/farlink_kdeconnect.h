// The SDK stand-in's second transport: KDE Connect, the open protocol real phones use, so
// that a phone running the KDE Connect app can be the plug-in's phone. Beside the Unix
// socket of farlink_socket.h, for a live host.
//
// - Listens on TCP (kdeconnect::kDefaultPort unless told), answers and sends identity
//   packets, and runs TLS with the protocol's crossed roles. Its certificate and key are
//   made on first start in a private folder, which also keeps the paired devices and
//   their pinned certificates. UDP discovery (a broadcast of the identity, and answering
//   others') only when asked for; ConnectKdeDevice opens a link to one address.
// - Pairing is the user's: an unpaired device may only ask (or be asked) to pair. A link
//   whose certificate is not the one pinned for its id, whose certificate's CN is not its
//   device id, or which sends anything but identity and pairing while unpaired, is refused
//   with a problem line and closed. A request not answered within kPairingLapseMs lapses.
//   A request is bound to the certificate of the link that made it or was asked; a link
//   with another certificate for the id cancels it and never inherits it
//   (kdeconnect/pairing.h).
// - Bounds: a line over kdeconnect::kMaxLineBytes or an identity not sent within
//   kIdentityBound closes that link; a payload over kdeconnect::kMaxPayloadBytes or on a
//   port outside the payload range is dropped (the notification comes without it). Every
//   thread, accepted connection and announcement passes a counted gate with caps per
//   address and in total (kdeconnect_links.h; docs/protocol.md lists them). A peer's text
//   reaches a line only through hostcommon::PeerText.
// - Inbound notifications become phone messages of node = the device id, deviceName = its
//   name (kdeconnect/notification.h), delivered as the SDK delivers (DeliverAsync). The
//   plug-in's messages for such a node become notification packets to that device: it is
//   one of the SDK's transports (farlink_transport.h), ranked above the Unix socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostapi/farlink_sdk.h"

namespace farlink {

constexpr std::uint64_t kPairingLapseMs = 30000;
constexpr std::chrono::milliseconds kIdentityBound{1000};

// $XDG_CONFIG_HOME/velmora/kdeconnect, else $HOME/.config/velmora/kdeconnect; empty
// when neither is set.
FARLINK_API std::string DefaultKdeConnectDir();

struct KdeConnectOptions {
    int port = 1716;        // 0: any free port (KdeConnectPort() tells which)
    std::string name;       // this device's name; empty: the host name
    bool discover = false;  // UDP broadcast discovery
    std::string configDir;  // empty: DefaultKdeConnectDir()
    // Status and problem lines, one at a time, on any of the transport's threads or a
    // sending thread. Empty: stderr.
    std::function<void(bool problem, const std::string& line)> onEvent;
    // Runs fn once delayMs have passed on the host's clock (a pairing request's lapse);
    // fn may run on any thread. Empty: requests never lapse.
    std::function<void(std::uint64_t delayMs, std::function<void()> fn)> after;
    // The host's clock in milliseconds, as `after` counts it. Empty: the steady clock.
    std::function<std::uint64_t()> now;
    // An action's press is going to its device as kdeconnect.notification.action (on a
    // sending thread). The plug-in opens its phone-screen mirror for every action press it
    // sends; a KDE Connect phone runs the action itself and has no screen to mirror, so
    // the host answers that box here. Empty: nothing.
    std::function<void()> onActionSent;
};

// Loads (or makes) the credentials, reads the paired devices, listens. False with a reason.
FARLINK_API bool StartKdeConnect(const KdeConnectOptions& options, std::string* error);
// Closes every link and the listening sockets, and waits for the transport's threads.
// Safe to call when not started.
FARLINK_API void StopKdeConnect();
FARLINK_API std::string KdeConnectDeviceId();
FARLINK_API int KdeConnectPort();

struct KdeDevice {
    std::string id, name;
    bool paired = false, connected = false;
    std::string pending;  // "", "requested by the device" or "requested by this host"
};
// Paired and connected devices, by id.
FARLINK_API std::vector<KdeDevice> KdeDevices();

struct KdeResult {
    bool ok = false;
    std::string text;  // what was done, or why not
};
// Opens a link to HOST[:PORT] (the peer listens, we connect): waits until it is up or
// has failed (bounded).
FARLINK_API KdeResult ConnectKdeDevice(const std::string& hostPort);
FARLINK_API KdeResult PairKdeDevice(const std::string& id);
FARLINK_API KdeResult AcceptKdeDevice(const std::string& id);
FARLINK_API KdeResult RejectKdeDevice(const std::string& id);
FARLINK_API KdeResult UnpairKdeDevice(const std::string& id);

}  // namespace farlink
