// The KDE Connect transport's links (kdeconnect_links.h): one thread accepts connections
// and hears discovery, one thread per link reads its packets. Every thread start, accepted
// connection and announcement passes a counted gate released when its work ends, so a
// flood costs slots only while it lasts, and a paired device is never queued behind
// strangers.
#include "kdeconnect_links.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hostcommon/peer_text.h"
#include "hostcommon/threads.h"

namespace farlink {
namespace kdelink {

namespace {

using hostcommon::PeerText;

// A refusal or eviction of a flood: the first is told, then every hundredth, so a flood
// costs a few lines, not one each. Caller holds t.mutex; the line (if any) is logged after.
std::string Refusal(KdeConnectState& t, const std::string& line) {
    const std::uint64_t n = ++t.refusedSinceLine;
    if (n == 1) {
        return line;
    }
    if (n % 100 == 0) {
        return line + " (" + std::to_string(n) + " refused or closed since the last quiet moment)";
    }
    return std::string();
}

void TellRefusal(KdeConnectState& t, const std::string& line) {
    if (!line.empty()) {
        t.Problem(line);
    }
}

// Caller holds t.mutex. Shuts the oldest admission for which pick answers true; false
// when there was none.
template <typename Pick>
bool EvictOldestAdmission(KdeConnectState& t, Pick pick) {
    for (Admission& a : t.admitting) {
        if (!a.evicted && pick(a)) {
            a.evicted = true;
            ::shutdown(a.evictFd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

// Caller holds t.mutex. Takes a place for an accepted connection among the strangers,
// closing the oldest stranger of its address (or of all) when that share is taken: a
// real device sends its identity at once, a stalled one is the oldest. The serial, or 0
// when no place could be had.
std::uint64_t Admit(KdeConnectState& t, int fd, const std::string& address, std::string* line) {
    std::size_t all = 0, here = 0;
    for (const Admission& a : t.admitting) {
        if (!a.evicted && a.pairedId.empty()) {
            ++all;
            here += a.address == address ? 1 : 0;
        }
    }
    const auto stranger = [](const Admission& a) { return a.pairedId.empty(); };
    if (here >= kMaxAdmittingPerAddress) {
        EvictOldestAdmission(t, [&](const Admission& a) { return stranger(a) && a.address == address; });
        *line = Refusal(t, "KDE Connect connections from " + address + " came faster than they said who they are (" +
                               std::to_string(kMaxAdmittingPerAddress) +
                               " from one address at most); the oldest was closed");
    } else if (all >= kMaxAdmitting) {
        EvictOldestAdmission(t, stranger);
        *line = Refusal(t, "KDE Connect connections came faster than they said who they are (" +
                               std::to_string(kMaxAdmitting) + " at most); the oldest was closed");
    }
    const int evictFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (evictFd < 0) {
        return 0;
    }
    Admission a;
    a.serial = t.nextSerial++;
    a.evictFd = evictFd;
    a.address = address;
    t.admitting.push_back(a);
    return a.serial;
}

// Its identity named a paired device: it leaves the strangers' share for that device's
// own, where at most kMaxAdmittingPerPairedId wait (the oldest goes).
void NamePairedDevice(KdeConnectState& t, std::uint64_t serial, const std::string& id) {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.store.Find(id)) {
        return;
    }
    std::size_t same = 0;
    for (Admission& a : t.admitting) {
        if (a.serial == serial) {
            a.pairedId = id;
        }
        same += !a.evicted && a.pairedId == id ? 1 : 0;
    }
    if (same > kMaxAdmittingPerPairedId) {
        EvictOldestAdmission(t, [&](const Admission& a) { return a.pairedId == id && a.serial != serial; });
    }
}

// The admission ends (its TLS is up, or it failed): before its socket may be closed.
void Leave(KdeConnectState& t, std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.admitting.begin(); it != t.admitting.end(); ++it) {
        if (it->serial == serial) {
            ::close(it->evictFd);
            t.admitting.erase(it);
            break;
        }
    }
    if (t.admitting.empty()) {
        t.refusedSinceLine = 0;
    }
}

// Judges a link whose TLS is up: the certificate's CN must be the device id, and a paired
// device's certificate the pinned one. Then binds it to its device. False: refused (the
// reason is logged; the caller closes it).
bool Bind(KdeConnectState& t, const std::shared_ptr<Link>& link, const std::string& name, std::string* why) {
    const std::string cn = kc::CommonNameOfPem(link->tls->PeerCertificatePem());
    if (cn != link->deviceId) {
        *why = "its certificate is for \"" + PeerText(cn) + "\", not for its device id " + link->deviceId;
        return false;
    }
    if (!kc::ValidDeviceIdFor(link->deviceId, link->version)) {
        *why = "its device id is not 32 to 38 of A-Z a-z 0-9 _, as protocol " + std::to_string(link->version) +
               " needs";
        return false;
    }
    std::shared_ptr<Link> old;
    bool paired = false;
    std::string label;
    kc::pairing::Step step;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.stopping) {
            *why = "the host is stopping";
            return false;
        }
        const std::optional<kc::PairedDevice> pinned = t.store.Find(link->deviceId);
        if (pinned && pinned->certificatePem != link->tls->PeerCertificatePem()) {
            *why = "its certificate does not match the one pinned when it was paired";
            return false;
        }
        if (pinned && pinned->version >= 8 && link->version < 8) {
            *why = "it spoke protocol " + std::to_string(pinned->version) + " before and now speaks " +
                   std::to_string(link->version) + "; a downgrade is refused";
            return false;
        }
        paired = pinned.has_value();
        if (pinned && (pinned->version < link->version || (link->port > 0 && (pinned->address != link->address ||
                                                                              pinned->port != link->port)))) {
            kc::PairedDevice updated = *pinned;
            updated.version = std::max(pinned->version, link->version);
            if (link->port > 0) {
                updated.address = link->address;
                updated.port = link->port;
            }
            std::string error;
            if (!t.store.Add(link->deviceId, updated, &error)) {
                *why = "cannot keep what it said: " + error;
                return false;
            }
        }
        Device& d = t.devices[link->deviceId];
        if (!name.empty()) {
            d.name = name;
        } else if (d.name.empty() && pinned) {
            d.name = pinned->name;
        }
        old = d.link;
        d.link = link;
        d.redialDelayMs = 0;
        ++d.redialSerial;  // linked again: an armed dial does nothing
        label = Label(t, link->deviceId);
        kc::pairing::Event event;
        event.kind = kc::pairing::EventKind::LinkBound;
        event.certificate = link->tls->PeerCertificatePem();
        step = RunPairing(t, link->deviceId, d, event);
    }
    if (old) {
        old->tls->Shutdown();  // the new link takes its place
    }
    t.Event(label + " connected" + (paired ? " (paired" : " (not paired") +
            (link->version >= 8 ? ", protocol " + std::to_string(link->version) + ")" : ")"));
    Finish(t, step, link);
    if (paired) {
        SendOrClose(link, kc::RequestAllPacket());
    }
    return true;
}

// Caller holds t.mutex. Room for one more unpaired link from address: the oldest unpaired
// link without a pending request (of that address when its share is taken) is closed.
// False when every unpaired link waits on a pairing decision.
bool RoomForUnpaired(KdeConnectState& t, const std::string& address, std::string* line) {
    std::size_t all = 0, here = 0;
    const auto unpaired = [&](const Link& l) { return !l.evicted && !t.store.Find(l.deviceId); };
    for (const auto& l : t.links) {
        if (unpaired(*l)) {
            ++all;
            here += l->address == address ? 1 : 0;
        }
    }
    const bool sameAddress = here >= kMaxUnpairedPerAddress;
    if (!sameAddress && all < kMaxUnpairedLinks) {
        return true;
    }
    for (const auto& l : t.links) {
        const auto d = t.devices.find(l->deviceId);
        const bool waits = d != t.devices.end() && d->second.pairing.pending != kc::pairing::Pending::None;
        if (unpaired(*l) && !waits && (!sameAddress || l->address == address)) {
            l->evicted = true;
            l->tls->Shutdown();
            *line = Refusal(t, "too many KDE Connect devices that are not paired are linked (" +
                                   std::to_string(sameAddress ? kMaxUnpairedPerAddress : kMaxUnpairedLinks) +
                                   (sameAddress ? " from one address" : "") + " at most); the oldest idle one was closed");
            return true;
        }
    }
    return false;
}

// Registers a link whose TLS is up but which is not bound yet; null when there is no room
// or the transport is stopping.
std::shared_ptr<Link> NewLink(KdeConnectState& t, std::unique_ptr<kc::TlsStream> tls, const std::string& id) {
    auto link = std::make_shared<Link>();
    link->address = tls->PeerAddress();
    link->tls = std::move(tls);
    link->deviceId = id;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.stopping || t.links.size() >= kMaxLinks ||
            (!t.store.Find(id) && !RoomForUnpaired(t, link->address, &line))) {
            return nullptr;
        }
        link->serial = t.nextSerial++;
        t.links.push_back(link);
    }
    TellRefusal(t, line);
    return link;
}

std::string PeerOf(int fd) {
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
        if (address.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
        } else if (address.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
        }
    }
    return kc::UnmappedAddress(text);
}

// One line from a TLS link within bound, into reader. 1 a line, 0 none in time, -1 the
// link ended or the line grew past the bound.
int ReadLineWithin(kc::TlsStream& tls, kc::LineReader* reader, std::chrono::milliseconds bound, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        if (std::optional<std::string> got = reader->Next()) {
            *line = *got;
            return 1;
        }
        if (reader->Failed()) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        const long n = tls.Read(buffer.data(), buffer.size(), left);
        if (n == -2) {
            return 0;
        }
        if (n <= 0) {
            return -1;
        }
        reader->Feed(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Protocol 8 sends the identity again inside TLS, where nobody can have changed it; the
// one in the clear was only a hint. announced: the version the peer named in the clear (or
// in its announcement), 0 when we dialed it knowing nothing. Sets link->version and, for 8,
// said (its identity from now on); first gets a line that came instead of an identity
// from a peer of unknown version. False with why: the link must close.
bool SecureIdentity(KdeConnectState& t, Link* link, int announced, kc::LineReader* reader,
                    std::optional<kc::Identity>* said, std::optional<std::string>* first, std::string* why) {
    link->version = std::min(announced <= 0 ? 7 : announced, kc::kProtocolVersion);
    if (announced > 0 && announced < 8) {
        return true;
    }
    if (announced >= 8 && !link->tls->Write(kc::Serialize(kc::IdentityPacket(t.own)), kWriteBound)) {
        *why = "closed before our identity inside TLS";
        return false;
    }
    std::string line;
    const int got = ReadLineWithin(*link->tls, reader, announced >= 8 ? kIdentityBound : kSecureIdentityProbe, &line);
    if (got < 0) {
        *why = "closed (or sent a line over the bound) before its identity inside TLS";
        return false;
    }
    if (got == 0) {
        if (announced >= 8) {
            *why = "announced protocol " + std::to_string(announced) + " but sent no identity inside TLS within " +
                   std::to_string(kIdentityBound.count()) + " ms";
            return false;
        }
        return true;  // an older peer: nothing more is said
    }
    std::string error;
    const std::optional<kc::Packet> packet = kc::Parse(line, &error);
    if (announced == 0 && (!packet || packet->type != kc::kIdentity)) {
        *first = line;  // an older peer's first packet
        return true;
    }
    const std::optional<kc::Identity> identity = packet ? kc::ParseIdentity(*packet, &error) : std::nullopt;
    if (!identity) {
        *why = "sent " + PeerText(error) + " where its identity inside TLS was due";
        return false;
    }
    if (identity->deviceId != link->deviceId) {
        *why = "said inside TLS that it is " + identity->deviceId + ", not " + link->deviceId;
        return false;
    }
    if (announced >= 8 ? identity->protocolVersion != announced : identity->protocolVersion < 8) {
        *why = "said protocol " + std::to_string(identity->protocolVersion) + " inside TLS after " +
               (announced >= 8 ? std::to_string(announced) + " in the clear" : std::string("none in the clear"));
        return false;
    }
    if (announced == 0 && !link->tls->Write(kc::Serialize(kc::IdentityPacket(t.own)), kWriteBound)) {
        *why = "closed before our identity inside TLS";
        return false;
    }
    link->version = std::min(identity->protocolVersion, kc::kProtocolVersion);
    if (identity->tcpPort > 0 && link->port == 0) {
        link->port = identity->tcpPort;
    }
    *said = identity;
    return true;
}

// An accepted connection: its identity in the clear within kIdentityBound, then TLS as
// the client within kAcceptedHandshakeBound. Runs on its own link thread; serial is its
// admission, left before its socket is closed.
void ServeAccepted(KdeConnectState& t, int fd, const std::string& from, std::uint64_t serial) {
    auto refuse = [&](const std::string& why) {
        Leave(t, serial);
        ::close(fd);
        t.Problem("a KDE Connect connection from " + from + " " + why);
    };
    std::string line;
    const int got = kc::ReadFirstLine(fd, kIdentityBound, &line);
    if (got != 1) {
        refuse(got == 0    ? "sent no identity within " + std::to_string(kIdentityBound.count()) + " ms; closed"
               : got == -1 ? "sent an identity line longer than " + std::to_string(kc::kMaxLineBytes) +
                                 " bytes; refused, closed"
               : got == -3 ? "did not wait for TLS after its identity; refused, closed"
                           : "closed before its identity");
        return;
    }
    std::string error;
    std::optional<kc::Packet> packet = kc::Parse(line, &error);
    std::optional<kc::Identity> identity = packet ? kc::ParseIdentity(*packet, &error) : std::nullopt;
    if (!identity || identity->deviceId == t.own.deviceId) {
        refuse("sent " + (identity ? std::string("our own device id") : PeerText(error)) + "; refused, closed");
        return;
    }
    NamePairedDevice(t, serial, identity->deviceId);
    // The handshake owns fd from here, also when it fails. The admission's own duplicate
    // keeps the socket until Leave, so an eviction can still wake the handshake and never
    // shuts a descriptor number that was reused meanwhile.
    std::unique_ptr<kc::TlsStream> tls =
        kc::TlsStream::Handshake(fd, *t.credentials, false, kAcceptedHandshakeBound, &error);
    Leave(t, serial);
    if (!tls) {
        t.Problem("a KDE Connect connection from " + from + " (device " + identity->deviceId + "): " + error +
                  "; closed");
        return;
    }
    std::shared_ptr<Link> link = NewLink(t, std::move(tls), identity->deviceId);
    if (!link) {
        t.Problem("a KDE Connect connection from " + from + " came while " + std::to_string(kMaxLinks) +
                  " links are open, every unpaired one waits on a pairing decision, or the host is stopping; closed");
        return;
    }
    link->port = identity->tcpPort;
    std::string why;
    kc::LineReader reader;
    std::optional<kc::Identity> said;
    std::optional<std::string> first;
    // It spoke first, so its version is known: one that names none (or an old one) is 7.
    const int announced = identity->protocolVersion >= 8 ? identity->protocolVersion : 7;
    if (!SecureIdentity(t, link.get(), announced, &reader, &said, &first, &why)) {
        Forget(t, link, "was refused: it " + why + "; closed", true);
        return;
    }
    if (!Bind(t, link, CleanName((said ? *said : *identity).deviceName), &why)) {
        Forget(t, link, "was refused: " + why + "; closed", true);
        return;
    }
    ReadLink(t, link, std::move(reader), first);
}

// Joins the link threads whose work has ended. Without t.mutex.
void Reap(KdeConnectState& t) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto it = t.threads.begin(); it != t.threads.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = t.threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
}

// A device announced itself by UDP: connect to it unless it is us, already linked or
// being dialed, while fewer than kMaxDials dials run.
void Heard(KdeConnectState& t, const std::string& text, const std::string& from) {
    std::string error;
    const std::optional<kc::Packet> packet = kc::Parse(text.substr(0, text.find('\n')), &error);
    const std::optional<kc::Identity> identity = packet ? kc::ParseIdentity(*packet, &error) : std::nullopt;
    if (!identity || identity->deviceId == t.own.deviceId || identity->tcpPort == 0) {
        return;  // not an announcement we can follow; a broadcast is no place to argue
    }
    const kc::Identity who = *identity;
    std::string line;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.devices.find(who.deviceId);
        if ((it != t.devices.end() && it->second.link) ||
            std::find(t.dialing.begin(), t.dialing.end(), who.deviceId) != t.dialing.end()) {
            return;
        }
        full = t.dialing.size() >= kMaxDials;
        if (full) {
            line = Refusal(t, "a KDE Connect announcement from " + from + " came while " + std::to_string(kMaxDials) +
                                  " devices are being dialed; ignored");
        } else {
            t.dialing.push_back(who.deviceId);
        }
    }
    if (full) {
        TellRefusal(t, line);
        return;
    }
    auto done = [&t, id = who.deviceId] {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.dialing.erase(std::remove(t.dialing.begin(), t.dialing.end(), id), t.dialing.end());
        if (t.dialing.empty() && t.admitting.empty()) {
            t.refusedSinceLine = 0;
        }
    };
    const bool started = StartThread(
        t,
        [&t, who, from, done] {
            std::string why;
            Dialed dialed =
                Dial(t, from, who.tcpPort, who.deviceId, CleanName(who.deviceName), who.protocolVersion, &why);
            done();
            if (!dialed.link) {
                t.Problem("cannot link to the KDE Connect device " + who.deviceId + " at " + from + ": " + why);
                // Told our identity in turn, it may dial us where we could not reach it.
                AnnounceTo(t, from);
                return;
            }
            ReadLink(t, dialed.link, std::move(dialed.reader), dialed.first);
        },
        "linking to " + from);
    if (!started) {
        done();
    }
}

}  // namespace

void ForgetStrangers(KdeConnectState& t, const std::string& id) {
    const auto idle = [&t](const std::string& who) {
        const auto d = t.devices.find(who);
        return d != t.devices.end() && !d->second.link && d->second.pairing.pending == kc::pairing::Pending::None &&
               !t.store.Find(who);
    };
    t.strangers.erase(std::remove(t.strangers.begin(), t.strangers.end(), id), t.strangers.end());
    if (idle(id)) {
        t.strangers.push_back(id);
    }
    while (t.strangers.size() > kMaxRememberedStrangers) {
        if (idle(t.strangers.front())) {
            t.devices.erase(t.strangers.front());
        }
        t.strangers.erase(t.strangers.begin());
    }
}

KdeConnectState& T() {
    static KdeConnectState* transport = new KdeConnectState;
    return *transport;
}

void SendOrClose(const std::shared_ptr<Link>& link, const kc::Packet& packet) {
    if (link && !link->Send(packet)) {
        link->tls->Shutdown();
    }
}

void Forget(KdeConnectState& t, const std::shared_ptr<Link>& link, const std::string& why, bool problem) {
    std::string label;
    bool bound = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.links.erase(std::remove(t.links.begin(), t.links.end(), link), t.links.end());
        const auto d = t.devices.find(link->deviceId);
        if (d != t.devices.end() && d->second.link == link) {
            d->second.link = nullptr;
            bound = true;
        }
        label = link->deviceId.empty() ? "a KDE Connect link" : Label(t, link->deviceId);
        if (bound) {
            ForgetStrangers(t, link->deviceId);
            if (!t.stopping && t.store.Find(link->deviceId)) {
                d->second.redialDelayMs = 0;
                ArmRedial(t, link->deviceId);
            }
        }
    }
    link->tls->Shutdown();
    if (bound || problem) {
        t.Event(label + " " + why, problem);
    }
}

namespace {

// Handles one line of a bound link. False: the link was closed.
bool HandleLine(KdeConnectState& t, const std::shared_ptr<Link>& link, const std::string& line) {
    std::string error;
    const std::optional<kc::Packet> packet = kc::Parse(line, &error);
    if (!packet) {
        std::string label;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            label = Label(t, link->deviceId);
        }
        t.Problem(label + " sent " + PeerText(error) + "; skipped");
        return true;
    }
    std::string why;
    if (!HandlePacket(t, link, *packet, &why)) {
        Forget(t, link, why, true);
        return false;
    }
    return true;
}

// Every whole line the reader holds. False: the link was closed.
bool DrainLines(KdeConnectState& t, const std::shared_ptr<Link>& link, kc::LineReader* reader) {
    while (std::optional<std::string> line = reader->Next()) {
        if (!HandleLine(t, link, *line)) {
            return false;
        }
    }
    if (reader->Failed()) {
        Forget(t, link, "sent a line longer than " + std::to_string(kc::kMaxLineBytes) + " bytes; refused, closing it",
               true);
        return false;
    }
    return true;
}

}  // namespace

void ReadLink(KdeConnectState& t, const std::shared_ptr<Link>& link, kc::LineReader reader,
              std::optional<std::string> first) {
    pthread_setname_np(pthread_self(), "kde link");  // its share of the host's time, by name
    if ((first && !HandleLine(t, link, *first)) || !DrainLines(t, link, &reader)) {
        return;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const long n = link->tls->Read(buffer.data(), buffer.size(), std::chrono::hours(1));
        if (n == -2) {
            continue;
        }
        if (n <= 0) {
            Forget(t, link, "disconnected", false);
            return;
        }
        reader.Feed(buffer.data(), static_cast<std::size_t>(n));
        if (!DrainLines(t, link, &reader)) {
            return;
        }
    }
}

Dialed Dial(KdeConnectState& t, const std::string& host, int port, const std::string& expectedId,
            const std::string& name, int announced, std::string* error) {
    Dialed out;
    const int fd = kc::ConnectTcp(host, port, kConnectBound, error);
    if (fd < 0) {
        return out;
    }
    if (!kc::WriteAllPlain(fd, kc::Serialize(kc::IdentityPacket(t.own)), kWriteBound)) {
        ::close(fd);
        *error = "the device closed before our identity";
        return out;
    }
    std::unique_ptr<kc::TlsStream> tls = kc::TlsStream::Handshake(fd, *t.credentials, true, kHandshakeBound, error);
    if (!tls) {
        return out;
    }
    // Its certificate names it; an id it announced before must be that one.
    const std::string cn = kc::CommonNameOfPem(tls->PeerCertificatePem());
    if (!kc::ValidDeviceId(cn) || (!expectedId.empty() && cn != expectedId) || cn == t.own.deviceId) {
        const std::string why =
            "its certificate names \"" + PeerText(cn) + "\"" +
            (expectedId.empty() ? std::string(", not a device id of its own") : ", not its device id " + expectedId);
        const std::string text = "a KDE Connect device at " + host + ":" + std::to_string(port) + " was refused: " + why;
        t.Problem(text + "; closed");
        *error = text;
        return out;
    }
    std::shared_ptr<Link> link = NewLink(t, std::move(tls), cn);
    if (!link) {
        *error = "too many links are open, or the host is stopping";
        return out;
    }
    link->port = port;
    std::string why;
    std::optional<kc::Identity> said;
    if (!SecureIdentity(t, link.get(), announced, &out.reader, &said, &out.first, &why)) {
        Forget(t, link, "was refused: it " + why + "; closed", true);
        *error = "refused: it " + why;
        return out;
    }
    if (!Bind(t, link, said ? CleanName(said->deviceName) : name, &why)) {
        Forget(t, link, "was refused: " + why + "; closed", true);
        *error = "refused: " + why;
        return out;
    }
    out.link = link;
    return out;
}

bool StartThread(KdeConnectState& t, std::function<void()> fn, const std::string& what) {
    Reap(t);
    bool started = false, full = false;
    std::string why, line;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        full = t.live >= kMaxThreads;
        if (full) {
            line = Refusal(t, "KDE Connect has " + std::to_string(kMaxThreads) + " threads at work; " + what +
                                  " was refused");
        } else {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread;
            started = hostcommon::StartThread(
                &thread, "a KDE Connect thread",
                [&t, fn = std::move(fn), done] {
                    fn();
                    std::lock_guard<std::mutex> lock(t.mutex);
                    --t.live;
                    done->store(true);
                },
                &why);
            if (started) {
                ++t.live;
                t.threads.push_back({std::move(thread), done});
            }
        }
    }
    TellRefusal(t, line);
    if (!started && !full) {
        std::cerr << "farlink: ERROR " << why << "; " << what << " was refused" << std::endl;
    }
    return started;
}

int OpenListener(int port, int* boundPort, std::string* error) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1, zero = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof(address);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        const int why = errno;
        *error = "cannot listen on TCP port " + std::to_string(port) + ": " + std::strerror(why);
        if (why == EADDRINUSE) {
            // Most often another KDE Connect service of this PC holds the protocol's port.
            *error = "TCP port " + std::to_string(port) +
                     " is taken by another program, most likely another KDE Connect service (kdeconnectd of "
                     "KDE Connect, or GSConnect): stop it (e.g. quit KDE Connect, or turn GSConnect off), or give "
                     "this host another port with --kdeconnect-port N (phones then find it by discovery or by "
                     "ctl connect)";
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *boundPort = ntohs(address.sin6_port);
    return fd;
}

int OpenDiscovery(std::string* error) {
    const int one = 1;
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(kc::kDefaultPort));
    if (udp < 0 || ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
        ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        *error = std::string("cannot listen for discovery on UDP port 1716: ") + std::strerror(errno);
        if (udp >= 0) {
            ::close(udp);
        }
        return -1;
    }
    return udp;
}

void Broadcast(KdeConnectState& t) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(kc::kDefaultPort));
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::string line = kc::Serialize(kc::IdentityPacket(t.own));
    if (::sendto(t.udpFd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        t.Problem(std::string("cannot announce this host by UDP: ") + std::strerror(errno));
    }
}

void AnnounceTo(KdeConnectState& t, const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        return;  // not an IPv4 address: the dialed link stays as it is
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string line = kc::Serialize(kc::IdentityPacket(t.own));
    if (udp < 0 || ::sendto(udp, line.data(), line.size(), 0, found->ai_addr, found->ai_addrlen) < 0) {
        t.Problem("cannot announce this host by UDP to " + host + ": " + std::strerror(errno));
    }
    if (udp >= 0) {
        ::close(udp);
    }
    ::freeaddrinfo(found);
}

void RunAccept(KdeConnectState& t) {
    std::vector<char> datagram(64 * 1024);
    for (;;) {
        std::vector<pollfd> fds = {{t.wake[0], POLLIN, 0}, {t.listenFd, POLLIN, 0}};
        if (t.udpFd >= 0) {
            fds.push_back({t.udpFd, POLLIN, 0});
        }
        bool reap = false;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            reap = !t.threads.empty();
        }
        // While link threads exist, the finished ones are joined at least once a second.
        const int n = ::poll(fds.data(), fds.size(), reap ? 1000 : -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            t.Problem(std::string("the KDE Connect listener failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        Reap(t);
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(t.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const std::string from = PeerOf(fd);
                std::string line;
                std::uint64_t serial = 0;
                {
                    std::lock_guard<std::mutex> lock(t.mutex);
                    serial = Admit(t, fd, from, &line);
                }
                TellRefusal(t, line);
                if (serial == 0 ||
                    !StartThread(
                        t, [&t, fd, from, serial] { ServeAccepted(t, fd, from, serial); },
                        "a KDE Connect connection from " + from)) {
                    if (serial != 0) {
                        Leave(t, serial);
                    }
                    ::close(fd);
                }
            }
        }
        if (fds.size() > 2 && (fds[2].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t got =
                ::recvfrom(t.udpFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got > 0 && from.sin_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
                Heard(t, std::string(datagram.data(), static_cast<std::size_t>(got)), text);
            }
        }
    }
}

void ArmRedial(KdeConnectState& t, const std::string& id) {
    const auto d = t.devices.find(id);
    if (!t.options.after || d == t.devices.end()) {
        return;
    }
    Device& device = d->second;
    device.redialDelayMs =
        device.redialDelayMs == 0 ? kFirstRedialMs : std::min(kMostRedialMs, device.redialDelayMs * 2);
    const std::uint64_t serial = ++device.redialSerial;
    const std::uint64_t generation = t.generation;
    t.options.after(device.redialDelayMs, [id, serial, generation] {
        KdeConnectState& t = T();
        std::string host, line;
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            const auto it = t.devices.find(id);
            const std::optional<kc::PairedDevice> pinned = t.store.Find(id);
            if (!t.started || t.stopping || t.generation != generation || it == t.devices.end() ||
                it->second.redialSerial != serial || it->second.link || !pinned || pinned->address.empty() ||
                pinned->port <= 0) {
                return;  // linked again, unpaired, stopped, or no address to dial
            }
            if (std::find(t.dialing.begin(), t.dialing.end(), id) != t.dialing.end() ||
                t.dialing.size() >= kMaxDials) {
                ArmRedial(t, id);  // the dial gate is full: wait once more
                return;
            }
            t.dialing.push_back(id);
            host = pinned->address;
            port = pinned->port;
            line = Label(t, id);
        }
        auto done = [&t, id](bool linked) {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.dialing.erase(std::remove(t.dialing.begin(), t.dialing.end(), id), t.dialing.end());
            const auto it = t.devices.find(id);
            if (!linked && !t.stopping && it != t.devices.end() && !it->second.link && t.store.Find(id)) {
                ArmRedial(t, id);
            }
        };
        const std::string where = host + ":" + std::to_string(port);
        const bool started = StartThread(
            t,
            [&t, id, host, port, where, line, done] {
                std::string why;
                Dialed dialed = Dial(t, host, port, id, "", 0, &why);
                done(dialed.link != nullptr);
                if (!dialed.link) {
                    t.Event(line + " is not reachable at " + where + " (" + PeerText(why) +
                            "); it is dialed again later");
                    return;
                }
                ReadLink(t, dialed.link, std::move(dialed.reader), dialed.first);
            },
            "dialing " + line + " again at " + where);
        if (!started) {
            done(false);
        }
    });
}

void ArmAnnounce(KdeConnectState& t) {
    if (!t.options.after || t.udpFd < 0) {
        return;
    }
    const std::uint64_t generation = t.generation;
    t.options.after(kAnnounceEveryMs, [generation] {
        KdeConnectState& t = T();
        // Under the lock: the socket is closed at stop under it too.
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started || t.stopping || t.generation != generation || t.udpFd < 0) {
            return;
        }
        ArmAnnounce(t);
        Broadcast(t);
    });
}

void WakeAll(KdeConnectState& t) {
    for (const auto& link : t.links) {
        link->tls->Shutdown();
    }
    for (Admission& a : t.admitting) {
        a.evicted = true;
        ::shutdown(a.evictFd, SHUT_RDWR);
    }
}

}  // namespace kdelink
}  // namespace farlink
