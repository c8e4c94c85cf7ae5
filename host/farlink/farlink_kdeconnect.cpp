// The KDE Connect transport of farlink_kdeconnect.h: the registry of devices, the
// routing of packets both ways, and ctl's requests (from the host's main thread). The
// links themselves, their threads and gates are kdeconnect_links.cpp's; running the
// devices' pairing steps is kdeconnect_pairing.cpp's (kdeconnect/pairing.h decides).
#include "farlink_kdeconnect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "hostcommon/peer_text.h"
#include "hostcommon/threads.h"
#include "kdeconnect/payload.h"
#include "kdeconnect_links.h"
#include "kdeconnect_route.h"
#include "velmora_wire/wire.h"

namespace farlink {

namespace kdelink {

using nlohmann::json;
namespace pairing = kc::pairing;

// Breaks the build if the two constants drift apart, so timing in the transport and in the pairing
// rules cannot disagree.
static_assert(pairing::kLapseMs == kPairingLapseMs, "one lapse for the transport and its pairing");

// Limits a name to 64 bytes without splitting a UTF-8 character. One byte more than the limit is
// copied, so cut() can tell from the last byte where the character crossing the limit begins. With
// 63 ASCII letters followed by a two-byte character and more text, raw holds 65 bytes; cut() drops
// the continuation byte and its lead byte, leaving 63.
std::string CleanName(const std::string& name) {
    constexpr std::size_t kMost = 64;
    std::string raw = name.substr(0, kMost + 1);
    auto cut = [&raw] {  // drops the last character, never half of one
        // Bytes of the form 10xxxxxx continue a character, so these go first; the pop after the
        // loop takes the lead byte or a plain ASCII one.
        while (!raw.empty() && (static_cast<unsigned char>(raw.back()) & 0xC0) == 0x80) {
            raw.pop_back();
        }
        if (!raw.empty()) {
            raw.pop_back();
        }
    };
    if (name.size() > kMost) {
        cut();
    }
    std::string out = hostcommon::PeerText(raw);
    // The limit applies to the text after PeerText, whose length can differ from raw's. Each pass
    // shortens raw and converts it again, rather than cutting out, so nothing PeerText wrote is
    // split.
    while (out.size() > kMost) {
        cut();
        out = hostcommon::PeerText(raw);
    }
    return out;
}

namespace {

// A notification's icon, fetched from the link's peer; empty (with a line) when refused.
// The size and the port are range-checked as the peer wrote them, before any narrowing.
std::string FetchIcon(KdeConnectState& t, const Link& link, const kc::Packet& packet, const std::string& label) {
    // A packet without a payload is normal and gives no line in the log; only an offered payload
    // that is turned down does.
    if (!packet.payloadSize) {
        return std::string();
    }
    const std::int64_t size = *packet.payloadSize;
    // A missing port becomes -1, which falls below the allowed range and is refused by the port
    // check below, so it needs no case of its own.
    const std::int64_t port = packet.payloadPort.value_or(-1);
    std::string why;
    if (size < 0 || size > kc::kMaxPayloadBytes) {
        why = "a payload of " + std::to_string(size) + " bytes (at most " + std::to_string(kc::kMaxPayloadBytes) + ")";
    } else if (port < kc::kPayloadPortLow || port > kc::kPayloadPortHigh) {
        why = "a payload on port " + std::to_string(port) + " (only " + std::to_string(kc::kPayloadPortLow) + "-" +
              std::to_string(kc::kPayloadPortHigh) + ")";
    } else {
        std::string bytes;
        // The port fits an int because the range check came first. The certificate of the link's
        // peer goes along with the request, tying the fetch to the device that sent the packet.
        if (kc::FetchPayload(link.address, static_cast<int>(port), size, *t.credentials,
                             link.tls->PeerCertificatePem(), kPayloadBound, &bytes, &why)) {
            return bytes;
        }
    }
    t.Problem(label + " offered " + why + "; the payload was dropped");
    return std::string();
}

}  // namespace

// Returns false, with why filled in, only when an unpaired device sends something other than
// identity or pairing packets. Malformed or unwanted packets from a paired device return true, so
// they do not cost it its link. Pairing is handled ahead of the paired check, since a device that
// is not yet paired has to be able to ask.
bool HandlePacket(KdeConnectState& t, const std::shared_ptr<Link>& link, const kc::Packet& packet, std::string* why) {
    const std::string& id = link->deviceId;
    if (packet.type == kc::kIdentity) {
        return true;  // said before TLS already (and, for protocol 8, inside it before binding)
    }
    if (packet.type == kc::kPair) {
        pairing::Step step;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            pairing::Event event;
            event.kind = kc::BoolMember(packet.body, "pair") ? pairing::EventKind::TheyAsk
                                                              : pairing::EventKind::TheyRefuse;
            event.certificate = link->tls->PeerCertificatePem();
            const auto stamp = packet.body.find("timestamp");
            // The type is checked before get, which throws on a string, for example. Without an
            // integer timestamp the event keeps its default.
            if (stamp != packet.body.end() && stamp->is_number_integer()) {
                event.timestamp = stamp->get<std::int64_t>();
            }
            step = RunPairing(t, id, t.devices[id], event);
        }
        // The step is decided under t.mutex but carried out here, after the inner scope has
        // released it.
        Finish(t, step, link);
        return true;
    }
    std::string label;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        label = Label(t, id);
        if (t.store.All().count(id) == 0) {  // paired: a look, not a copy of its entry
            *why = "sent a " + hostcommon::PeerText(packet.type) + " packet while not paired; refused, closing it";
            return false;
        }
    }
    if (packet.type != kc::kNotification) {
        return true;  // nothing else was asked for in our identity
    }
    // Fetched with the lock released, as it may wait on the network for the peer; holding t.mutex
    // would stall sends and the other links meanwhile.
    const std::string icon = FetchIcon(t, *link, packet, label);
    std::string error, name;
    std::optional<std::vector<std::string>> payloads;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        payloads = t.devices[id].book.FromPacket(packet, icon, &error);
        name = NameOf(t, id);
    }
    // A notification the book cannot read is logged and skipped, and the link stays open.
    if (!payloads) {
        t.Problem(label + " sent " + hostcommon::PeerText(error) + "; skipped");
        return true;
    }
    // Queued in the order the book gave them, with t.mutex released, so the SDK's lock is not
    // taken inside the transport's.
    for (const std::string& payload : *payloads) {  // none for a silent one or the same again
        DeliverAsync(velmora::phone::Envelope(payload, id, name));
    }
    return true;
}

namespace {

// The plug-in's message for one of our devices; false when it is not ours. Sending threads.
bool Claim(const OutboundMessage& message) {
    // Once the node is known here, connected or paired, the answer is true even if the message is
    // then dropped or the send fails. It is this transport's message, and its failure is reported
    // rather than passed on as unclaimed.
    KdeConnectState& t = T();
    const std::string& node = message.envelope.nodeId;
    std::shared_ptr<Link> link;
    std::vector<kc::Packet> packets;
    std::vector<std::string> problems;
    std::string label;
    std::function<void()> actionSent;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (node.empty() || (t.devices.count(node) == 0 && !t.store.Find(node))) {
            return false;
        }
        // emplace leaves an existing entry alone and adds an empty one for a device known only
        // from the trust store; that one has no link and ends up as "not connected" below.
        const auto it = t.devices.emplace(node, Device{}).first;
        label = Label(t, node);
        link = it->second.link;
        // Both a link and a pairing are needed. A linked but unpaired device is reported as "not
        // paired"; with no link it is "not connected", whether paired or not.
        if (!link || !t.store.Find(node)) {
            problems.push_back("a message for it was dropped: it is " +
                               std::string(link ? "not paired" : "not connected"));
        } else {
            packets = it->second.book.ToPackets(message.envelope.body, &problems);
        }
        // The callback is only copied under the lock and runs after it. It runs at most once per
        // message, however many action packets there are, and before the packets are sent.
        for (const kc::Packet& p : packets) {
            if (p.type == kc::kNotificationAction) {
                actionSent = t.options.onActionSent;
            }
        }
    }
    for (const std::string& p : problems) {
        t.Problem(label + ": " + p);
    }
    if (actionSent) {
        actionSent();
    }
    // Packets go out in order, and the first failure shuts the link down and leaves the rest
    // unsent. The shared pointer keeps the link alive here even if the device's entry gets another
    // one meanwhile.
    for (const kc::Packet& p : packets) {
        if (!link->Send(p)) {
            t.Problem("cannot send to " + label + "; closing it");
            link->tls->Shutdown();
            break;
        }
    }
    return true;
}

KdeResult Fail(const std::string& why) { return {false, why}; }

// A user's pairing decision on a known device, about the certificate of its current link.
KdeResult Decide(const std::string& id, pairing::EventKind kind) {
    KdeConnectState& t = T();
    std::shared_ptr<Link> link;
    pairing::Step step;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started) {
            return Fail("KDE Connect is not on (velmora-host --live DIR --kdeconnect)");
        }
        const auto it = t.devices.find(id);
        if (it == t.devices.end() && !t.store.Find(id)) {
            return Fail("no KDE Connect device " + id + " is known; see devices");
        }
        // Adds an entry when the device is known only from the trust store, so a paired device
        // that is away can still be decided on, for instance unpaired.
        Device& d = t.devices[id];
        link = d.link;
        pairing::Event event;
        event.kind = kind;
        // Without a link there is no certificate to decide about, and the event carries an empty
        // one.
        event.certificate = link ? link->tls->PeerCertificatePem() : std::string();
        step = RunPairing(t, id, d, event);
    }
    // A refused decision is not logged; its reason reaches only the caller, through the result.
    // Finish runs either way.
    if (step.ok) {
        t.Event(step.answer);
    }
    Finish(t, step, link);
    return {step.ok, step.answer};
}

}  // namespace
}  // namespace kdelink

using namespace kdelink;

bool detail::TakeForKdeConnect(const OutboundMessage& message) { return Claim(message); }

// Only absolute paths count. With XDG_CONFIG_HOME set to "cfg" and HOME to "/home/u", the result
// is "/home/u/.config/velmora/kdeconnect". If neither is usable the result is empty, which
// StartKdeConnect reports as an error.
std::string DefaultKdeConnectDir() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        return std::string(config) + "/velmora/kdeconnect";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.config/velmora/kdeconnect";
    }
    return std::string();
}

namespace {

// With t.mutex held: the listening and discovery sockets and the wake pipe are closed,
// the credentials dropped, and the transport is no longer started.
void CloseListening(KdeConnectState& t) {
    ::close(t.listenFd);
    if (t.udpFd >= 0) {
        ::close(t.udpFd);
    }
    ::close(t.wake[0]);
    ::close(t.wake[1]);
    // Reset to -1 because the system reuses descriptor numbers; a stale one could later name an
    // unrelated file.
    t.listenFd = t.udpFd = t.wake[0] = t.wake[1] = -1;
    t.credentials.reset();
    t.started = false;
}

}  // namespace

// Everything that can fail early is first collected in locals, and each failure closes what was
// opened before it, leaving the shared state untouched. The state is then published under the
// lock, and the accept thread starts last, when all it reads is in place.
bool StartKdeConnect(const KdeConnectOptions& options, std::string* error) {
    KdeConnectState& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.started) {
            *error = "KDE Connect is already on";
            return false;
        }
    }
    const std::string dir = options.configDir.empty() ? DefaultKdeConnectDir() : options.configDir;
    if (dir.empty()) {
        *error = "no folder for the KDE Connect certificate: set XDG_CONFIG_HOME or HOME";
        return false;
    }
    std::shared_ptr<kc::Credentials> credentials = kc::Credentials::LoadOrCreate(dir, "", error);
    if (!credentials) {
        return false;
    }
    kc::TrustStore store;
    if (!store.Load(dir, error)) {
        return false;
    }
    int boundPort = 0;
    const int fd = OpenListener(options.port, &boundPort, error);
    if (fd < 0) {
        return false;
    }
    int udp = -1;
    // OpenDiscovery runs only when discovery is wanted. Otherwise udp stays -1, which from here on
    // means that discovery is off.
    if (options.discover && (udp = OpenDiscovery(error)) < 0) {
        ::close(fd);
        return false;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(fd);
        if (udp >= 0) {
            ::close(udp);
        }
        return false;
    }
    std::string name = options.name;
    if (name.empty()) {
        // The buffer is zeroed and one byte is held back, so the name stays terminated even if
        // gethostname truncates it.
        char host[256] = {};
        name = ::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0' ? host : "Velmora PC";
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.options = options;
        t.credentials = credentials;
        t.store = store;
        t.devices.clear();
        t.own.deviceId = credentials->DeviceId();
        t.own.deviceName = CleanName(name);
        t.own.deviceType = "desktop";
        t.own.protocolVersion = kc::kProtocolVersion;
        t.own.tcpPort = boundPort;
        t.own.incoming = {kc::kNotification};
        t.own.outgoing = {kc::kNotificationRequest, kc::kNotificationReply, kc::kNotificationAction};
        t.listenFd = fd;
        t.udpFd = udp;
        t.port = t.own.tcpPort;
        t.wake[0] = wake[0];
        t.wake[1] = wake[1];
        t.started = true;
        // StopKdeConnect leaves this true, so a later start has to clear it or ConnectKdeDevice
        // would keep refusing.
        t.stopping = false;
        ++t.generation;
        // Paired devices are dialed at their last address, and again while they stay away.
        for (const auto& [id, p] : t.store.All()) {
            if (!p.address.empty() && p.port > 0) {
                t.devices[id].redialDelayMs = 0;
                ArmRedial(t, id);
            }
        }
        ArmAnnounce(t);
    }
    detail::AttachKdeConnectRoute();
    if (udp >= 0) {
        Broadcast(t);
        std::string why;
        // A null result is not an error: the start goes on with broadcast alone, and the line
        // below says why.
        t.mdns = Mdns::Start(
            t.own,
            [&t](const std::string& id, const std::string& address, int port) {
                (void)id;
                AnnounceTo(t, address, port);  // it dials us, as after our broadcast
            },
            &why);
        t.Event(t.mdns ? "KDE Connect: published on mDNS as " + t.own.deviceId + "._kdeconnect._udp"
                       : "KDE Connect: no mDNS: " + why + "; discovery goes by UDP broadcast alone");
    }
    std::string why;
    if (!hostcommon::StartThread(
            &t.acceptThread, "the KDE Connect listener", [&t] { RunAccept(t); }, &why)) {
        // Undone from the outside in: no more messages are routed here and mDNS is gone before the
        // sockets its callback announces on are closed.
        detail::DetachKdeConnectRoute();
        t.mdns.reset();
        std::lock_guard<std::mutex> lock(t.mutex);
        CloseListening(t);
        *error = why;
        return false;
    }
    t.Event("KDE Connect: device " + t.own.deviceId + " (" + t.own.deviceName + ") listening on TCP port " +
            std::to_string(t.port) + (udp >= 0 ? ", discovery on" : ""));
    return true;
}

void StopKdeConnect() {
    KdeConnectState& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started || t.stopping) {
            return;
        }
        // Set before any teardown, so a second stop returns at once and new dials by the user are
        // refused, while started stays true until the sockets are closed.
        t.stopping = true;
    }
    detail::DetachKdeConnectRoute();
    t.mdns.reset();  // its thread ends before the sockets it announces on close
    const char stop = 1;
    // One byte in the wake pipe tells the accept thread to end; a write interrupted by a signal is
    // tried again, or the join below could wait forever.
    while (::write(t.wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    if (t.acceptThread.joinable()) {
        t.acceptThread.join();
    }
    // No new link can start now; wake every link's reader and wait for all of them.
    for (;;) {
        // The list is taken under the lock and joined without it, since the workers may need
        // t.mutex to finish. Workers registered during a join are found on the next pass, and the
        // loop ends when a pass finds none.
        std::vector<KdeConnectState::Worker> threads;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            WakeAll(t);
            threads.swap(t.threads);
        }
        if (threads.empty()) {
            break;
        }
        for (KdeConnectState::Worker& worker : threads) {
            worker.thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    // Cleared only after the joins, when no reader can still be using these entries. The trust
    // store is kept, so KdeDevices goes on listing paired devices after a stop.
    t.links.clear();
    t.devices.clear();
    t.strangers.clear();
    t.refusedSinceLine = 0;
    CloseListening(t);
}

std::string KdeConnectDeviceId() {
    KdeConnectState& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.started ? t.own.deviceId : std::string();
}

int KdeConnectPort() {
    KdeConnectState& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.started ? t.port : 0;
}

std::vector<KdeDevice> KdeDevices() {
    KdeConnectState& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Merges paired devices with those seen in this run, one entry per id. The map also puts the
    // result in order of id.
    std::map<std::string, KdeDevice> all;
    for (const auto& [id, p] : t.store.All()) {
        KdeDevice& k = all[id];
        k.id = id;
        k.name = NameOf(t, id);
        k.paired = true;
    }
    for (const auto& [id, d] : t.devices) {
        KdeDevice& k = all[id];
        k.id = id;
        k.name = NameOf(t, id);
        k.paired = t.store.Find(id).has_value();
        k.connected = d.link != nullptr;
        k.pending = pairing::PendingText(d.pairing.pending);
    }
    for (auto& [id, k] : all) {
        const auto d = t.devices.find(id);
        const std::optional<kc::PairedDevice> pinned = t.store.Find(id);
        const std::shared_ptr<Link> link = d != t.devices.end() ? d->second.link : nullptr;
        // The live link's version wins over the stored one; 0 means neither is known. The key
        // below is then worked out as for version 7.
        k.protocolVersion = link ? link->version : pinned ? pinned->version : 0;
        const pairing::State state = d != t.devices.end() ? d->second.pairing : pairing::State();
        // The certificate stored at pairing comes before the link's, so a paired device shows the
        // key of the identity that was accepted.
        const std::string peer = pinned ? pinned->certificatePem : link ? link->tls->PeerCertificatePem() : "";
        k.verificationKey = t.credentials ? pairing::KeyOf(state, k.protocolVersion > 0 ? k.protocolVersion : 7,
                                                           t.credentials->CertificatePem(), peer)
                                          : std::string();
    }
    std::vector<KdeDevice> out;
    for (const auto& [id, k] : all) {
        out.push_back(k);
    }
    return out;
}

KdeResult ConnectKdeDevice(const std::string& hostPort) {
    KdeConnectState& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started || t.stopping) {
            return Fail("KDE Connect is not on (velmora-host --live DIR --kdeconnect)");
        }
    }
    std::string host;
    int port = 0;
    if (!kc::SplitHostPort(hostPort, kc::kDefaultPort, &host, &port)) {
        return Fail("\"" + hostPort + "\" is not HOST or HOST:PORT");
    }
    std::string error;
    // Held by a shared pointer so that copying the thread's lambda copies only the pointer; the
    // reader itself is moved out once, when the thread runs.
    auto dialed = std::make_shared<Dialed>(Dial(t, host, port, "", "", 0, &error));
    std::shared_ptr<Link> link = dialed->link;
    if (!link) {
        return Fail(error);
    }
    std::string text;
    bool nameless = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        text = "connected to " + Label(t, link->deviceId);
        // NameOf giving back the id itself means that no name is known yet.
        nameless = NameOf(t, link->deviceId) == link->deviceId;
    }
    if (!StartThread(
            t, [&t, dialed] { ReadLink(t, dialed->link, std::move(dialed->reader), dialed->first); },
            "serving " + text)) {
        // The link is already registered, so without a thread to read it, it has to be taken out
        // again.
        Forget(t, link, "could not be served (no thread); closed", true);
        return Fail("no thread to serve it; closed");
    }
    // A peer older than protocol 8 never says its identity on a link we dialed. Told ours by
    // UDP, as "add a device by its address" does, it dials us and says it in the clear.
    if (nameless && link->version < 8) {
        AnnounceTo(t, host);
    }
    return {true, text};
}

// These four differ only in the event they raise; whether it fits the device's present pairing
// state is settled in RunPairing, and its answer comes back as the result.
KdeResult PairKdeDevice(const std::string& id) { return Decide(id, pairing::EventKind::UserPair); }
KdeResult AcceptKdeDevice(const std::string& id) { return Decide(id, pairing::EventKind::UserAccept); }
KdeResult RejectKdeDevice(const std::string& id) { return Decide(id, pairing::EventKind::UserReject); }
KdeResult UnpairKdeDevice(const std::string& id) { return Decide(id, pairing::EventKind::UserUnpair); }

}  // namespace farlink
