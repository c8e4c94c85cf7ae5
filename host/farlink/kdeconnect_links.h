// Inside the KDE Connect transport (farlink_kdeconnect.h): its shared state, and the
// links' half (kdeconnect_links.cpp): the listener and the discovery socket, accepting,
// dialing, a thread per link reading its packets, binding a link to its device and
// forgetting it, and the counted gates every thread, connection and announcement passes.
// The registry, the pairing, the routing of packets and ctl are farlink_kdeconnect.cpp's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "farlink_kdeconnect.h"
#include "kdeconnect_mdns.h"
#include "kdeconnect/notification.h"
#include "kdeconnect/packet.h"
#include "kdeconnect/pairing.h"
#include "kdeconnect/store.h"
#include "kdeconnect/tls.h"

namespace farlink {
namespace kdelink {

namespace kc = kdeconnect;

constexpr std::chrono::milliseconds kConnectBound{3000};
// A dialed link's TLS handshake; an accepted one has the shorter kAcceptedHandshakeBound,
// so a stalled stranger holds its slot briefly.
constexpr std::chrono::milliseconds kHandshakeBound{5000};
constexpr std::chrono::milliseconds kAcceptedHandshakeBound{3000};
constexpr std::chrono::milliseconds kWriteBound{2000};
constexpr std::chrono::milliseconds kPayloadBound{5000};
// A link we dialed without knowing the peer's protocol: how long we wait for a protocol-8
// identity inside TLS before taking it for an older peer.
constexpr std::chrono::milliseconds kSecureIdentityProbe{500};

// Every bound below is also stated in docs/protocol.md's security section.
constexpr std::size_t kMaxLinks = 64;               // links whose TLS is up, in total
constexpr std::size_t kMaxUnpairedLinks = 16;       // of them, links of devices not paired
constexpr std::size_t kMaxUnpairedPerAddress = 8;   // ... from one address
constexpr std::size_t kMaxAdmitting = 32;           // accepted connections before TLS is up (strangers)
constexpr std::size_t kMaxAdmittingPerAddress = 16; // ... from one address
constexpr std::size_t kMaxAdmittingPerPairedId = 2; // connections naming one paired device
constexpr std::size_t kMaxDials = 4;                // links being dialed after an announcement
constexpr std::size_t kMaxThreads = 128;            // the transport's threads, in total
constexpr std::size_t kMaxRememberedStrangers = 32; // unpaired devices kept in the list once gone
// Reconnecting by itself, on the host's clock: a paired device that dropped off is dialed
// again after 2 s, then 4, 8, ... at most 5 min apart, for as long as it stays away; while
// discovery is on, this host's identity is announced again every minute.
constexpr std::uint64_t kFirstRedialMs = 2000;
constexpr std::uint64_t kMostRedialMs = 300000;
constexpr std::uint64_t kAnnounceEveryMs = 60000;

// One TLS link to a device. tls is set before the link is known to anyone else and then
// only read; its own lock orders reads and writes.
struct Link {
    std::uint64_t serial = 0;
    std::string deviceId;
    std::string address;  // the peer's IP, for its payloads
    int port = 0;         // the TCP port it listens on (its identity's, or the one we dialed); 0: unknown
    int version = 7;      // the protocol spoken on this link: the peer's, at most ours
    std::unique_ptr<kc::TlsStream> tls;
    bool evicted = false;  // closed to make room for a newer one; under KdeConnectState::mutex

    bool Send(const kc::Packet& packet) { return tls->Write(kc::Serialize(packet), kWriteBound); }
};

struct Device {
    std::string name;
    std::shared_ptr<Link> link;  // the current link; null when not connected
    kc::pairing::State pairing;
    kc::NotificationBook book;
    // A paired device that dropped off is dialed again at its last address: the next wait
    // (doubling from kFirstRedialMs to kMostRedialMs) and the serial naming the one armed.
    std::uint64_t redialDelayMs = 0;
    std::uint64_t redialSerial = 0;
};

// An accepted connection whose TLS is not up yet. evictFd is a duplicate of the worker's
// socket, owned by this entry: shutting it down wakes the worker however far it got,
// and it cannot name another socket while the entry lives.
struct Admission {
    std::uint64_t serial = 0;
    int evictFd = -1;
    std::string address;
    std::string pairedId;  // set once its identity names a paired device
    bool evicted = false;
};

// Lock order: KdeConnectState::mutex, then eventMutex. A link's TLS lock is never taken while
// mutex is held: writes copy the link and write after unlocking.
struct KdeConnectState {
    std::mutex mutex;
    bool started = false;
    bool stopping = false;
    KdeConnectOptions options;
    std::shared_ptr<kc::Credentials> credentials;
    kc::Identity own;
    kc::TrustStore store;
    std::map<std::string, Device> devices;     // known this run: connected, asked, or paired
    std::vector<std::shared_ptr<Link>> links;  // every live link, also before it is bound
    std::vector<Admission> admitting;          // accepted, TLS not up yet; oldest first
    std::vector<std::string> dialing;          // device ids being dialed after an announcement
    std::vector<std::string> strangers;        // unpaired devices gone idle, oldest first
    // Link threads; the finished ones are joined by the listener and at each start, the
    // rest at stop. live counts those whose work has not ended.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> threads;
    std::size_t live = 0;
    std::uint64_t nextSerial = 1;
    std::uint64_t generation = 0;  // counts starts, so a timer of an earlier run does nothing
    std::uint64_t refusedSinceLine = 0;  // refusals not yet told, so a flood costs few lines
    int listenFd = -1, udpFd = -1, port = 0;
    // With discovery on and an avahi daemon answering: this host on mDNS. Made at start and
    // destroyed at stop, without mutex (its thread's callbacks take no lock of ours).
    std::unique_ptr<Mdns> mdns;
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
KdeConnectState& T();

// ---- the registry's side (farlink_kdeconnect.cpp) -------------------------------------------
// A peer's name made safe for a line (the peer-text door), at most 64 bytes.
std::string CleanName(const std::string& name);
// Caller holds t.mutex. The device's name: from its identity, else as paired, else its id.
std::string NameOf(KdeConnectState& t, const std::string& id);
// ---- its pairing (kdeconnect_pairing.cpp) ----------------------------------------------------
// Caller holds t.mutex. "KDE Connect device ID (NAME)".
std::string Label(KdeConnectState& t, const std::string& id);
// Caller holds t.mutex. The device's pairing state, its paired flag read from the store.
kc::pairing::State PairingOf(KdeConnectState& t, Device& d, const std::string& id);
// Caller holds t.mutex. Runs a pairing event; the lines to log and packets to send after
// unlocking go to lines and send.
kc::pairing::Step RunPairing(KdeConnectState& t, const std::string& id, Device& d, const kc::pairing::Event& event);
// Logs a step's lines and sends its packets over link (null: none). Without t.mutex.
void Finish(KdeConnectState& t, const kc::pairing::Step& step, const std::shared_ptr<Link>& link);
// One packet of a bound link. False: the link must close (why says why).
bool HandlePacket(KdeConnectState& t, const std::shared_ptr<Link>& link, const kc::Packet& packet, std::string* why);

// ---- the links' side (kdeconnect_links.cpp) -------------------------------------------------
void SendOrClose(const std::shared_ptr<Link>& link, const kc::Packet& packet);
// Ends a link: forgets it and, if it is still its device's link, unbinds it.
void Forget(KdeConnectState& t, const std::shared_ptr<Link>& link, const std::string& why, bool problem);
// Reads a bound link's packets until it ends; reader holds what came before it was bound,
// first a line that was read already.
void ReadLink(KdeConnectState& t, const std::shared_ptr<Link>& link, kc::LineReader reader = kc::LineReader(),
              std::optional<std::string> first = std::nullopt);
// What a dial brought: the link (null on failure), what came in on it before it was bound.
struct Dialed {
    std::shared_ptr<Link> link;
    kc::LineReader reader;
    std::optional<std::string> first;
};
// Connects to a listening device, says who we are, runs TLS as the server, and binds it.
// announced: the protocol version its announcement named, 0 when not known (then a
// protocol-8 identity inside TLS is waited for briefly).
Dialed Dial(KdeConnectState& t, const std::string& host, int port, const std::string& expectedId,
            const std::string& name, int announced, std::string* error);
// Starts fn on a link thread when the thread gate has room. False, with a line, when not:
// that piece of work (what) is refused and the caller cleans up after it.
bool StartThread(KdeConnectState& t, std::function<void()> fn, const std::string& what);
// Opens the TCP listener on options.port; its fd and port, or -1 with a reason.
int OpenListener(int port, int* boundPort, std::string* error);
// Opens the discovery socket on UDP 1716; its fd, or -1 with a reason.
int OpenDiscovery(std::string* error);
// Announces this host's identity once on the discovery socket.
void Broadcast(KdeConnectState& t);
// Sends this host's identity by UDP to one address's discovery port (as "add a device by
// its address" does), so that the device there dials us and says who it is.
void AnnounceTo(KdeConnectState& t, const std::string& host, int port = kc::kDefaultPort);
// The listener thread: accepts connections and hears announcements until woken.
void RunAccept(KdeConnectState& t);
// With t.mutex held: id's device went idle (no link, no request) or changed; an idle
// unpaired device is remembered among the last kMaxRememberedStrangers, the older ones
// are forgotten, so strangers cost bounded memory.
void ForgetStrangers(KdeConnectState& t, const std::string& id);
// With t.mutex held: wakes every admission and link (at stop).
void WakeAll(KdeConnectState& t);
// With t.mutex held: arms the next dial of paired device id at its last address (after
// its back-off wait; 0: the first wait). A later link or arm cancels it.
void ArmRedial(KdeConnectState& t, const std::string& id);
// With t.mutex held: announces this host again in kAnnounceEveryMs, and so on while the
// transport runs with discovery on.
void ArmAnnounce(KdeConnectState& t);

}  // namespace kdelink
}  // namespace farlink
