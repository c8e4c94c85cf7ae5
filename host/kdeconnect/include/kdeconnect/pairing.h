// Pairing with one KDE Connect device as a pure state machine: the device's pairing
// state and one event in; the new state, the packets to send to the device, the lines to
// log and what to do with the pinned certificate out. The caller owns the clock (it
// passes the time in), the links and the trust store, and does what the step says.
//
// A request is bound to the certificate of the link that asked or was asked: only an
// answer, an accept or a reject about that certificate decides it. A link with another
// certificate for the same id cancels the request (with a line) and never inherits it;
// for kLapseMs after, no new request for that id is taken. So no one who claims a device's
// id can have their certificate pinned in its place.
//
// Each request names its verification key (kdeconnect/verification.h) in its line and
// answer, for the user to compare with the device's screen. From protocol 8 a request
// carries its timestamp: one without, or more than kMaxClockSkewSeconds off the host's
// clock, is refused; the key then covers the timestamp too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kdeconnect/packet.h"

namespace kdeconnect {
namespace pairing {

constexpr std::uint64_t kLapseMs = 30000;
constexpr std::int64_t kMaxClockSkewSeconds = 1800;

enum class Pending { None, Theirs, Ours };

struct State {
    bool paired = false;          // a certificate is pinned for the id
    Pending pending = Pending::None;
    std::string certificate;      // PEM of the link the pending request is bound to
    std::uint64_t serial = 0;     // names the pending request to its lapse
    std::uint64_t deadlineMs = 0; // when it lapses, on the caller's clock
    std::int64_t timestamp = 0;   // the pending request's timestamp (seconds), 0 when none
    // Two certificates spoke for the id about a request: until then no request for it is
    // taken, so the one who came second cannot ask in the place of the one who was
    // cancelled. The user is told; either may ask again afterwards.
    std::uint64_t contestedUntilMs = 0;
};

enum class EventKind {
    LinkBound,     // a link's TLS is up and it is now the device's link (certificate: its own)
    TheyAsk,       // {"pair":true} came over a link (certificate: that link's)
    TheyRefuse,    // {"pair":false} came over a link
    UserPair,      // ctl pair (certificate: the device's current link's, empty when none)
    UserAccept,    // ctl accept
    UserReject,    // ctl reject
    UserUnpair,    // ctl unpair
    Lapse,         // the lapse of the request named serial came due
};

struct Event {
    EventKind kind = EventKind::LinkBound;
    std::string certificate;  // see EventKind; empty: the device is not connected
    std::uint64_t serial = 0; // Lapse: the request it was armed for
    std::uint64_t nowMs = 0;  // the caller's clock
    int version = 7;          // the protocol the device's link speaks
    // TheyAsk: the request's "timestamp" as sent (nullopt: none, or not a whole number).
    std::optional<std::int64_t> timestamp;
    std::int64_t wallSeconds = 0;  // the host's wall clock: stamps our requests, checks theirs
};

// Names in the lines: the device's id and its label ("KDE Connect device ID (NAME)", the
// name already made safe for a line).
struct Who {
    std::string id;
    std::string label;
    std::string ownCertificate;  // this host's PEM, for the verification key
    std::string ctl = "velmora-host ctl DIR";  // how the user reaches this host, for the hints
};

struct Line {
    bool problem = false;
    std::string text;
};

struct Step {
    State state;
    std::vector<Packet> send;  // to the device's link, in order
    std::vector<Line> lines;   // to log, in order
    // What the caller does with the trust store before sending: pin this certificate
    // (not empty), or forget the device's pin. If that fails, PinFailed/ForgetFailed give
    // the step to take instead.
    std::string pin;
    bool forget = false;
    bool armLapse = false;  // start the lapse of state.serial, due at state.deadlineMs
    // For ctl events: whether the user's request was done, and the answer.
    bool ok = true;
    std::string answer;
    std::string key;  // the verification key of the request started or answered, if any
};

// One event. nextSerial is the caller's counter of request serials (taken from when a
// request starts).
Step Next(const State& state, const Event& event, const Who& who, std::uint64_t* nextSerial);

// The step to take instead when the trust store could not do what a step asked.
Step PinFailed(const State& before, const Event& event, const Who& who, const std::string& error);
Step ForgetFailed(const State& before, const Event& event, const Who& who, const std::string& error);

// "", "requested by the device" or "requested by this host".
std::string PendingText(Pending pending);

Packet PairPacket(bool pair);
// {"pair": true, "timestamp": T}: a request (an answer carries no timestamp).
Packet RequestPacket(std::int64_t timestamp);

// The verification key of a device's pairing: for protocol 8 only while a request is
// pending (it covers that request's timestamp); before 8, whenever a certificate of the
// device is known (the pending request's, else peerCertificate). Empty when none.
std::string KeyOf(const State& state, int version, const std::string& ownCertificate,
                  const std::string& peerCertificate);

}  // namespace pairing
}  // namespace kdeconnect
