// The KDE Connect transport of farlink_kdeconnect.h: one thread accepts links (and hears
// discovery), one thread per link reads its packets; the plug-in's sends are written from
// its sending threads; ctl's requests come from the host's main thread.
#include "farlink_kdeconnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "hostcommon/threads.h"
#include "kdeconnect/notification.h"
#include "kdeconnect/packet.h"
#include "kdeconnect/payload.h"
#include "kdeconnect/store.h"
#include "kdeconnect/tls.h"
#include "phone_messages.h"

namespace farlink {

namespace {

using nlohmann::json;
namespace kc = kdeconnect;

constexpr std::chrono::milliseconds kConnectBound{3000};
constexpr std::chrono::milliseconds kHandshakeBound{5000};
constexpr std::chrono::milliseconds kWriteBound{2000};
constexpr std::chrono::milliseconds kPayloadBound{5000};
constexpr std::size_t kMaxLinks = 64;

// One TLS link to a device. tls is set before the link is known to anyone else and then
// only read; its own lock orders reads and writes.
struct Link {
    std::uint64_t serial = 0;
    std::string deviceId;
    std::string address;  // the peer's IP, for its payloads
    std::unique_ptr<kc::TlsStream> tls;

    bool Send(const kc::Packet& packet) { return tls->Write(kc::Serialize(packet), kWriteBound); }
};

enum class Pending { None, Theirs, Ours };

struct Device {
    std::string name;
    std::shared_ptr<Link> link;  // the current link; null when not connected
    Pending pending = Pending::None;
    std::uint64_t pendingSerial = 0;  // tells a lapse which request it was for
    kc::NotificationBook book;
};

// Lock order: Transport::mutex, then eventMutex. A link's TLS lock is never taken while
// mutex is held: writes copy the link and write after unlocking.
struct Transport {
    std::mutex mutex;
    bool started = false;
    bool stopping = false;
    KdeConnectOptions options;
    std::shared_ptr<kc::Credentials> credentials;
    kc::Identity own;
    kc::TrustStore store;
    std::map<std::string, Device> devices;     // known this run: connected, asked, or paired
    std::vector<std::shared_ptr<Link>> links;  // every live link, also before it is bound
    // Link threads; finished ones are joined when the next starts, the rest at stop.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> threads;
    std::uint64_t nextSerial = 1;
    int listenFd = -1, udpFd = -1, port = 0;
    int wake[2] = {-1, -1};
    std::thread acceptThread;

    std::mutex eventMutex;
    void Event(const std::string& line, bool problem = false) {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (options.onEvent) {
            options.onEvent(problem, line);
        } else {
            std::cerr << "kdeconnect: " << line << std::endl;
        }
    }
    void Problem(const std::string& line) { Event(line, true); }
};

// Never destroyed: sends and late lapses may race process exit.
Transport& T() {
    static Transport* transport = new Transport;
    return *transport;
}

// A peer's name is shown and logged: no control characters, at most 64 bytes.
std::string CleanName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
    if (out.size() > 64) {
        out.resize(64);
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
            out.pop_back();
        }
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) {
            out.pop_back();
        }
    }
    return out;
}

// Caller holds t.mutex.
std::string NameOf(Transport& t, const std::string& id) {
    const auto it = t.devices.find(id);
    if (it != t.devices.end() && !it->second.name.empty()) {
        return it->second.name;
    }
    if (const std::optional<kc::PairedDevice> p = t.store.Find(id); p && !p->name.empty()) {
        return p->name;
    }
    return id;
}

std::string Label(Transport& t, const std::string& id) {
    const std::string name = NameOf(t, id);
    return "KDE Connect device " + id + (name == id ? "" : " (" + name + ")");
}

kc::Packet PairPacket(bool pair) {
    kc::Packet p;
    p.type = kc::kPair;
    p.body = {{"pair", pair}};
    return p;
}

void SendOrClose(const std::shared_ptr<Link>& link, const kc::Packet& packet) {
    if (link && !link->Send(packet)) {
        link->tls->Shutdown();
    }
}

// Caller holds t.mutex. Starts the lapse of the device's request now pending.
void ArmLapse(Transport& t, const std::string& id, Device& d, Pending who) {
    d.pending = who;
    d.pendingSerial = t.nextSerial++;
    if (!t.options.after) {
        return;
    }
    const std::uint64_t serial = d.pendingSerial;
    t.options.after(kPairingLapseMs, [id, serial] {
        Transport& t = T();
        std::shared_ptr<Link> link;
        std::string label;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            const auto it = t.devices.find(id);
            if (!t.started || it == t.devices.end() || it->second.pending == Pending::None ||
                it->second.pendingSerial != serial) {
                return;  // answered, withdrawn, or another request by now
            }
            it->second.pending = Pending::None;
            link = it->second.link;
            label = Label(t, id);
        }
        t.Event("the pairing request of " + label + " lapsed after " + std::to_string(kPairingLapseMs / 1000) + " s");
        SendOrClose(link, PairPacket(false));
    });
}

// Caller holds t.mutex. Pins the certificate of the link the answer came over (the
// device's current link when the user answers) and makes the device paired.
bool MakePaired(Transport& t, const std::string& id, Device& d, const std::shared_ptr<Link>& link, std::string* error) {
    if (!link) {
        *error = "it is not connected";
        return false;
    }
    if (!t.store.Add(id, {d.name, link->tls->PeerCertificatePem()}, error)) {
        return false;
    }
    d.pending = Pending::None;
    return true;
}

// Ends a link: forgets it and, if it is still its device's link, unbinds it.
void Forget(Transport& t, const std::shared_ptr<Link>& link, const std::string& why, bool problem) {
    std::string label;
    bool bound = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto it = t.links.begin(); it != t.links.end(); ++it) {
            if (*it == link) {
                t.links.erase(it);
                break;
            }
        }
        const auto d = t.devices.find(link->deviceId);
        if (d != t.devices.end() && d->second.link == link) {
            d->second.link = nullptr;
            bound = true;
        }
        label = link->deviceId.empty() ? "a KDE Connect link" : Label(t, link->deviceId);
    }
    link->tls->Shutdown();
    if (bound || problem) {
        t.Event(label + " " + why, problem);
    }
}

// Judges a link whose TLS is up: the certificate's CN must be the device id, and a paired
// device's certificate the pinned one. Then binds it to its device. False: refused (the
// reason is logged; the caller closes it).
bool Bind(Transport& t, const std::shared_ptr<Link>& link, const std::string& name, std::string* why) {
    const std::string cn = kc::CommonNameOfPem(link->tls->PeerCertificatePem());
    if (cn != link->deviceId) {
        *why = "its certificate is for \"" + cn + "\", not for its device id " + link->deviceId;
        return false;
    }
    std::shared_ptr<Link> old;
    bool paired = false;
    std::string label;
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
        paired = pinned.has_value();
        Device& d = t.devices[link->deviceId];
        if (!name.empty()) {
            d.name = name;
        } else if (d.name.empty() && pinned) {
            d.name = pinned->name;
        }
        old = d.link;
        d.link = link;
        label = Label(t, link->deviceId);
    }
    if (old) {
        old->tls->Shutdown();  // the new link takes its place
    }
    t.Event(label + " connected" + (paired ? " (paired)" : " (not paired)"));
    if (paired) {
        SendOrClose(link, kc::RequestAllPacket());
    }
    return true;
}

// A notification's icon, fetched from the link's peer; empty (with a line) when refused.
std::string FetchIcon(Transport& t, const Link& link, const kc::Packet& packet, const std::string& label) {
    if (!packet.payloadSize) {
        return std::string();
    }
    const std::int64_t size = *packet.payloadSize;
    const int port = packet.payloadPort.value_or(-1);
    std::string why;
    if (size < 0 || size > kc::kMaxPayloadBytes) {
        why = "a payload of " + std::to_string(size) + " bytes (at most " + std::to_string(kc::kMaxPayloadBytes) + ")";
    } else if (port < kc::kPayloadPortLow || port > kc::kPayloadPortHigh) {
        why = "a payload on port " + std::to_string(port) + " (only " + std::to_string(kc::kPayloadPortLow) + "-" +
              std::to_string(kc::kPayloadPortHigh) + ")";
    } else {
        std::string bytes;
        if (kc::FetchPayload(link.address, port, size, *t.credentials, link.tls->PeerCertificatePem(), kPayloadBound,
                             &bytes, &why)) {
            return bytes;
        }
    }
    t.Problem(label + " offered " + why + "; the payload was dropped");
    return std::string();
}

// One packet of a bound link. False: the link must close (why says why).
bool HandlePacket(Transport& t, const std::shared_ptr<Link>& link, const kc::Packet& packet, std::string* why) {
    const std::string& id = link->deviceId;
    if (packet.type == kc::kIdentity) {
        return true;  // said before TLS already
    }
    if (packet.type == kc::kPair) {
        const bool pair = kc::BoolMember(packet.body, "pair");
        std::string line, error;
        bool problem = false, requestAll = false, answer = false;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            Device& d = t.devices[id];
            const bool paired = t.store.Find(id).has_value();
            const std::string label = Label(t, id);
            if (pair && paired) {
                answer = true;  // it forgot us; we did not forget it
            } else if (pair && d.pending == Pending::Ours) {
                if (MakePaired(t, id, d, link, &error)) {
                    line = "paired with " + label;
                    requestAll = true;
                } else {
                    line = "cannot keep the pairing with " + label + ": " + error;
                    problem = true;
                }
            } else if (pair) {
                if (d.pending != Pending::Theirs) {
                    ArmLapse(t, id, d, Pending::Theirs);
                    line = label + " asks to pair: velmora-host ctl DIR accept " + id + " (or reject " + id + ")";
                }
            } else if (paired) {
                if (!t.store.Remove(id, &error)) {
                    line = "cannot forget " + label + ": " + error;
                    problem = true;
                } else {
                    line = label + " unpaired itself";
                }
                d.pending = Pending::None;
            } else if (d.pending != Pending::None) {
                line = label + (d.pending == Pending::Ours ? " refused to pair" : " withdrew its pairing request");
                d.pending = Pending::None;
            }
        }
        if (!line.empty()) {
            t.Event(line, problem);
        }
        if (answer) {
            SendOrClose(link, PairPacket(true));
        }
        if (requestAll) {
            SendOrClose(link, kc::RequestAllPacket());
        }
        return true;
    }
    std::string label;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        label = Label(t, id);
        if (!t.store.Find(id)) {
            *why = "sent a " + packet.type + " packet while not paired; refused, closing it";
            return false;
        }
    }
    if (packet.type != kc::kNotification) {
        return true;  // nothing else was asked for in our identity
    }
    const std::string icon = FetchIcon(t, *link, packet, label);
    std::string error, name;
    std::optional<std::vector<std::string>> payloads;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        payloads = t.devices[id].book.FromPacket(packet, icon, &error);
        name = NameOf(t, id);
    }
    if (!payloads) {
        t.Problem(label + " sent " + error + "; skipped");
        return true;
    }
    for (const std::string& payload : *payloads) {  // none for a silent one or the same again
        DeliverAsync(velmora::phone::Envelope(payload, id, name));
    }
    return true;
}

void ReadLink(Transport& t, const std::shared_ptr<Link>& link) {
    kc::LineReader reader;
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
        while (std::optional<std::string> line = reader.Next()) {
            std::string error;
            const std::optional<kc::Packet> packet = kc::Parse(*line, &error);
            if (!packet) {
                std::lock_guard<std::mutex> lock(t.mutex);
                const std::string label = Label(t, link->deviceId);
                t.Problem(label + " sent " + error + "; skipped");
                continue;
            }
            std::string why;
            if (!HandlePacket(t, link, *packet, &why)) {
                Forget(t, link, why, true);
                return;
            }
        }
        if (reader.Failed()) {
            Forget(t, link,
                   "sent a line longer than " + std::to_string(kc::kMaxLineBytes) + " bytes; refused, closing it",
                   true);
            return;
        }
    }
}

// Registers a link whose TLS is up but which is not bound yet; null when there are too
// many or the transport is stopping.
std::shared_ptr<Link> NewLink(Transport& t, std::unique_ptr<kc::TlsStream> tls, const std::string& id) {
    auto link = std::make_shared<Link>();
    link->address = tls->PeerAddress();
    link->tls = std::move(tls);
    link->deviceId = id;
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.stopping || t.links.size() >= kMaxLinks) {
        return nullptr;
    }
    link->serial = t.nextSerial++;
    t.links.push_back(link);
    return link;
}

void DropLink(Transport& t, const std::shared_ptr<Link>& link) {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.links.begin(); it != t.links.end(); ++it) {
        if (*it == link) {
            t.links.erase(it);
            break;
        }
    }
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

// An accepted connection: its identity in the clear within kIdentityBound, then TLS as
// the client. Runs on its own link thread.
void ServeAccepted(Transport& t, int fd) {
    const std::string from = PeerOf(fd);
    auto refuse = [&](const std::string& why) { t.Problem("a KDE Connect connection from " + from + " " + why); };
    std::string line;
    const int got = kc::ReadFirstLine(fd, kIdentityBound, &line);
    if (got != 1) {
        refuse(got == 0    ? "sent no identity within " + std::to_string(kIdentityBound.count()) + " ms; closed"
               : got == -1 ? "sent an identity line longer than " + std::to_string(kc::kMaxLineBytes) +
                                 " bytes; refused, closed"
               : got == -3 ? "did not wait for TLS after its identity; refused, closed"
                           : "closed before its identity");
        ::close(fd);
        return;
    }
    std::string error;
    std::optional<kc::Packet> packet = kc::Parse(line, &error);
    std::optional<kc::Identity> identity = packet ? kc::ParseIdentity(*packet, &error) : std::nullopt;
    if (!identity || identity->deviceId == t.own.deviceId) {
        refuse("sent " + (identity ? std::string("our own device id") : error) + "; refused, closed");
        ::close(fd);
        return;
    }
    std::unique_ptr<kc::TlsStream> tls = kc::TlsStream::Handshake(fd, *t.credentials, false, kHandshakeBound, &error);
    if (!tls) {
        refuse("(device " + identity->deviceId + "): " + error + "; closed");
        return;
    }
    std::shared_ptr<Link> link = NewLink(t, std::move(tls), identity->deviceId);
    if (!link) {
        refuse("came while " + std::to_string(kMaxLinks) + " links are open or the host is stopping; closed");
        return;
    }
    std::string why;
    if (!Bind(t, link, CleanName(identity->deviceName), &why)) {
        Forget(t, link, "was refused: " + why + "; closed", true);
        return;
    }
    ReadLink(t, link);
}

// Connects to a listening device, says who we are, runs TLS as the server. expectedId:
// the id it announced by UDP, or empty. The link, or null with a reason.
std::shared_ptr<Link> Dial(Transport& t, const std::string& host, int port, const std::string& expectedId,
                           const std::string& name, std::string* error) {
    const int fd = kc::ConnectTcp(host, port, kConnectBound, error);
    if (fd < 0) {
        return nullptr;
    }
    if (!kc::WriteAllPlain(fd, kc::Serialize(kc::IdentityPacket(t.own)), kWriteBound)) {
        ::close(fd);
        *error = "the device closed before our identity";
        return nullptr;
    }
    std::unique_ptr<kc::TlsStream> tls = kc::TlsStream::Handshake(fd, *t.credentials, true, kHandshakeBound, error);
    if (!tls) {
        return nullptr;
    }
    // Its certificate names it; an id it announced before must be that one.
    const std::string cn = kc::CommonNameOfPem(tls->PeerCertificatePem());
    std::shared_ptr<Link> link = NewLink(t, std::move(tls), cn);
    if (!link) {
        *error = "too many links are open, or the host is stopping";
        return nullptr;
    }
    std::string why;
    if (!kc::ValidDeviceId(link->deviceId) || (!expectedId.empty() && link->deviceId != expectedId) ||
        link->deviceId == t.own.deviceId) {
        why = "its certificate names \"" + link->deviceId + "\"" +
              (expectedId.empty() ? std::string(", not a device id of its own") : ", not its device id " + expectedId);
        const std::string text =
            "a KDE Connect device at " + host + ":" + std::to_string(port) + " was refused: " + why;
        DropLink(t, link);
        t.Problem(text + "; closed");
        *error = text;
        return nullptr;
    }
    if (!Bind(t, link, name, &why)) {
        Forget(t, link, "was refused: " + why + "; closed", true);
        *error = "refused: " + why;
        return nullptr;
    }
    return link;
}

// Starts fn on a link thread. False, with an ERROR line, when the system has no thread to
// give: that piece of work (what) is refused and the caller cleans up after it.
bool StartThread(Transport& t, std::function<void()> fn, const std::string& what) {
    std::vector<std::thread> finished;
    bool started = false;
    std::string why;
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
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        started = hostcommon::StartThread(
            &thread, "a KDE Connect thread",
            [fn = std::move(fn), done] {
                fn();
                done->store(true);
            },
            &why);
        if (started) {
            t.threads.push_back({std::move(thread), done});
        }
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
    if (!started) {
        std::cerr << "farlink: ERROR " << why << "; " << what << " was refused" << std::endl;
    }
    return started;
}

// A device announced itself by UDP: connect to it unless it is us or already linked.
void Heard(Transport& t, const std::string& text, const std::string& from) {
    std::string error;
    const std::optional<kc::Packet> packet = kc::Parse(text.substr(0, text.find('\n')), &error);
    const std::optional<kc::Identity> identity = packet ? kc::ParseIdentity(*packet, &error) : std::nullopt;
    if (!identity || identity->deviceId == t.own.deviceId) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.devices.find(identity->deviceId);
        if (it != t.devices.end() && it->second.link) {
            return;
        }
    }
    const kc::Identity who = *identity;
    StartThread(
        t,
        [&t, who, from] {
            std::string why;
            std::shared_ptr<Link> link = Dial(t, from, who.tcpPort, who.deviceId, CleanName(who.deviceName), &why);
            if (!link) {
                t.Problem("cannot link to the KDE Connect device " + who.deviceId + " at " + from + ": " + why);
                return;
            }
            ReadLink(t, link);
        },
        "linking to " + from);
}

void Broadcast(Transport& t) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(kc::kDefaultPort));
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::string line = kc::Serialize(kc::IdentityPacket(t.own));
    if (::sendto(t.udpFd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        t.Problem(std::string("cannot announce this host by UDP: ") + std::strerror(errno));
    }
}

void RunAccept(Transport& t) {
    std::vector<char> datagram(64 * 1024);
    for (;;) {
        std::vector<pollfd> fds = {{t.wake[0], POLLIN, 0}, {t.listenFd, POLLIN, 0}};
        if (t.udpFd >= 0) {
            fds.push_back({t.udpFd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            t.Problem(std::string("the KDE Connect listener failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(t.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            std::size_t running = 0;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                running = t.threads.size();
            }
            if (fd >= 0 && running >= 2 * kMaxLinks) {
                ::close(fd);
                t.Problem("a KDE Connect connection came while " + std::to_string(running) +
                          " are being served; refused, closed");
            } else if (fd >= 0) {
                if (!StartThread(
                        t, [&t, fd] { ServeAccepted(t, fd); }, "an accepted KDE Connect connection")) {
                    ::close(fd);
                }
            }
        }
        if (fds.size() > 2 && (fds[2].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n =
                ::recvfrom(t.udpFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && from.sin_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
                Heard(t, std::string(datagram.data(), static_cast<std::size_t>(n)), text);
            }
        }
    }
}

// The plug-in's message for one of our devices; false when it is not ours. Sending threads.
bool Claim(const SentMessage& message) {
    Transport& t = T();
    const json envelope = json::parse(message.bytes, nullptr, false);
    const std::string node = kc::TextMember(envelope, "nodeId");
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
        const auto it = t.devices.emplace(node, Device{}).first;
        label = Label(t, node);
        link = it->second.link;
        if (!link || !t.store.Find(node)) {
            problems.push_back("a message for it was dropped: it is " +
                               std::string(link ? "not paired" : "not connected"));
        } else {
            packets = it->second.book.ToPackets(kc::TextMember(envelope, "dataContent"), &problems);
        }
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

// Runs a pairing decision on a known device under the lock; the packets to send after.
template <typename Fn>
KdeResult Decide(const std::string& id, Fn&& fn) {
    Transport& t = T();
    std::shared_ptr<Link> link;
    std::vector<kc::Packet> send;
    KdeResult result;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started) {
            return Fail("KDE Connect is not on (velmora-host --live DIR --kdeconnect)");
        }
        const auto it = t.devices.find(id);
        if (it == t.devices.end() && !t.store.Find(id)) {
            return Fail("no KDE Connect device " + id + " is known; see devices");
        }
        Device& d = t.devices[id];
        link = d.link;
        result = fn(t, d, &send);
    }
    if (result.ok) {
        t.Event(result.text);
    }
    for (const kc::Packet& p : send) {
        SendOrClose(link, p);
    }
    return result;
}

}  // namespace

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
void CloseListening(Transport& t) {
    ::close(t.listenFd);
    if (t.udpFd >= 0) {
        ::close(t.udpFd);
    }
    ::close(t.wake[0]);
    ::close(t.wake[1]);
    t.listenFd = t.udpFd = t.wake[0] = t.wake[1] = -1;
    t.credentials.reset();
    t.started = false;
}

}  // namespace

bool StartKdeConnect(const KdeConnectOptions& options, std::string* error) {
    Transport& t = T();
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
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1, zero = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(options.port));
    socklen_t len = sizeof(address);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        *error = "cannot listen on TCP port " + std::to_string(options.port) + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    int udp = -1;
    if (options.discover) {
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
            ::close(fd);
            return false;
        }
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
        t.own.tcpPort = ntohs(address.sin6_port);
        t.own.incoming = {kc::kNotification};
        t.own.outgoing = {kc::kNotificationRequest, kc::kNotificationReply, kc::kNotificationAction};
        t.listenFd = fd;
        t.udpFd = udp;
        t.port = t.own.tcpPort;
        t.wake[0] = wake[0];
        t.wake[1] = wake[1];
        t.started = true;
        t.stopping = false;
    }
    SetClaimingTransport(Claim);
    if (udp >= 0) {
        Broadcast(t);
    }
    std::string why;
    if (!hostcommon::StartThread(
            &t.acceptThread, "the KDE Connect listener", [&t] { RunAccept(t); }, &why)) {
        SetClaimingTransport(nullptr);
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
    Transport& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started || t.stopping) {
            return;
        }
        t.stopping = true;
    }
    SetClaimingTransport(nullptr);
    const char stop = 1;
    while (::write(t.wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    if (t.acceptThread.joinable()) {
        t.acceptThread.join();
    }
    // No new link can start now; wake every link's reader and wait for all of them.
    for (;;) {
        std::vector<Transport::Worker> threads;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            for (const auto& link : t.links) {
                link->tls->Shutdown();
            }
            threads.swap(t.threads);
        }
        if (threads.empty()) {
            break;
        }
        for (Transport::Worker& worker : threads) {
            worker.thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    t.links.clear();
    t.devices.clear();
    CloseListening(t);
}

std::string KdeConnectDeviceId() {
    Transport& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.started ? t.own.deviceId : std::string();
}

int KdeConnectPort() {
    Transport& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.started ? t.port : 0;
}

std::vector<KdeDevice> KdeDevices() {
    Transport& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::map<std::string, KdeDevice> all;
    for (const auto& [id, p] : t.store.All()) {
        all[id] = {id, NameOf(t, id), true, false, ""};
    }
    for (const auto& [id, d] : t.devices) {
        KdeDevice& k = all[id];
        k.id = id;
        k.name = NameOf(t, id);
        k.paired = t.store.Find(id).has_value();
        k.connected = d.link != nullptr;
        k.pending = d.pending == Pending::Theirs ? "requested by the device"
                    : d.pending == Pending::Ours ? "requested by this host"
                                                 : "";
    }
    std::vector<KdeDevice> out;
    for (const auto& [id, k] : all) {
        out.push_back(k);
    }
    return out;
}

KdeResult ConnectKdeDevice(const std::string& hostPort) {
    Transport& t = T();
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
    std::shared_ptr<Link> link = Dial(t, host, port, "", "", &error);
    if (!link) {
        return Fail(error);
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        text = "connected to " + Label(t, link->deviceId);
    }
    if (!StartThread(
            t, [&t, link] { ReadLink(t, link); }, "serving " + text)) {
        Forget(t, link, "could not be served (no thread); closed", true);
        return Fail("no thread to serve it; closed");
    }
    return {true, text};
}

KdeResult PairKdeDevice(const std::string& id) {
    return Decide(id, [&](Transport& t, Device& d, std::vector<kc::Packet>* send) -> KdeResult {
        if (t.store.Find(id)) {
            return Fail(id + " is paired already");
        }
        if (!d.link) {
            return Fail(id + " is not connected");
        }
        std::string error;
        if (d.pending == Pending::Theirs) {  // it asked first: asking back is accepting
            if (!MakePaired(t, id, d, d.link, &error)) {
                return Fail("cannot keep the pairing: " + error);
            }
            send->push_back(PairPacket(true));
            send->push_back(kc::RequestAllPacket());
            return {true, "paired with " + Label(t, id)};
        }
        ArmLapse(t, id, d, Pending::Ours);
        send->push_back(PairPacket(true));
        return {true, "asked " + Label(t, id) + " to pair"};
    });
}

KdeResult AcceptKdeDevice(const std::string& id) {
    return Decide(id, [&](Transport& t, Device& d, std::vector<kc::Packet>* send) -> KdeResult {
        if (d.pending != Pending::Theirs) {
            return Fail(id + " has not asked to pair (or its request lapsed)");
        }
        std::string error;
        if (!MakePaired(t, id, d, d.link, &error)) {
            return Fail("cannot keep the pairing: " + error);
        }
        send->push_back(PairPacket(true));
        send->push_back(kc::RequestAllPacket());
        return {true, "paired with " + Label(t, id)};
    });
}

KdeResult RejectKdeDevice(const std::string& id) {
    return Decide(id, [&](Transport& t, Device& d, std::vector<kc::Packet>* send) -> KdeResult {
        if (d.pending != Pending::Theirs) {
            return Fail(id + " has not asked to pair (or its request lapsed)");
        }
        d.pending = Pending::None;
        send->push_back(PairPacket(false));
        return {true, "refused to pair with " + Label(t, id)};
    });
}

KdeResult UnpairKdeDevice(const std::string& id) {
    return Decide(id, [&](Transport& t, Device& d, std::vector<kc::Packet>* send) -> KdeResult {
        if (!t.store.Find(id) && d.pending == Pending::None) {
            return Fail(id + " is not paired");
        }
        std::string error;
        if (!t.store.Remove(id, &error)) {
            return Fail("cannot forget " + id + ": " + error);
        }
        d.pending = Pending::None;
        send->push_back(PairPacket(false));
        return {true, "unpaired " + Label(t, id)};
    });
}

}  // namespace farlink
