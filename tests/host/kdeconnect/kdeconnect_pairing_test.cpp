// The pairing state machine, transition by transition: what each event does from each
// state, the packets it sends, the lines it logs, and which certificate it pins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kdeconnect/notification.h"
#include "kdeconnect/pairing.h"
#include "kdeconnect/tls.h"
#include "kdeconnect/verification.h"

namespace {

using namespace kdeconnect;
using namespace kdeconnect::pairing;

// Neither string is a real certificate. The transition cases need two values that differ: the one
// a request is normally bound to, and another that turns up in its place.
const std::string kReal = "REAL-CERTIFICATE";
const std::string kOther = "OTHER-CERTIFICATE";
// The fields are the id used in commands and short answers, the long name used in log lines, the
// host's own certificate and the prefix of the suggested command. The certificate is empty, so the
// expected lines carry no verification key: "asks to pair: velmora-host ctl DIR accept phone1".
const Who kWho{"phone1", "KDE Connect device phone1 (Phone-1)", "", "velmora-host ctl DIR"};

// Builds a starting state that keeps the machine's own rule: with nothing pending there is no
// certificate and the serial is 0, whatever the caller passes. The default serial 7 equals the one
// in Ev, so a default Lapse event is about this very request, while a Lapse with serial 6 is about
// an older one.
State Make(bool paired, Pending pending, const std::string& certificate = kReal, std::uint64_t serial = 7) {
    State s;
    s.paired = paired;
    s.pending = pending;
    s.certificate = pending == Pending::None ? std::string() : certificate;
    s.serial = pending == Pending::None ? 0 : serial;
    return s;
}

// Two certificates spoke for the id; no request is taken before until (ms).
State ContestedUntil(std::uint64_t until) {
    State s;
    // Compared with the fixed nowMs of 1000 in Ev. An end of 30500 leaves 29.5 s, which the
    // refusal gives as 30 s. An end of 1000 is already over, so the end moment itself no longer
    // blocks a request.
    s.contestedUntilMs = until;
    return s;
}

// Both clocks are fixed so that expected values can be written as constants: nowMs drives
// deadlines and contests, wallSeconds is what request timestamps are made from and checked
// against. The version stays at its default, which the cases treat as protocol 7. An empty
// certificate stands for a device that is not connected.
Event Ev(EventKind kind, const std::string& certificate = kReal, std::uint64_t serial = 7) {
    Event e;
    e.kind = kind;
    e.certificate = certificate;
    e.serial = serial;
    e.nowMs = 1000;
    e.wallSeconds = 1700000000;
    return e;
}

// The same event on a link of protocol 8, with the request's timestamp (if any).
Event V8(EventKind kind, std::optional<std::int64_t> timestamp = std::nullopt, const std::string& certificate = kReal) {
    // The serial stays at Ev's default. Without a timestamp argument the event is like a pair
    // packet that carried none, which is refused as a new request but accepted as the answer to
    // ours.
    Event e = Ev(kind, certificate);
    e.version = 8;
    e.timestamp = timestamp;
    return e;
}

// "pair:true", "pair:false", "request" (ask for all notifications).
std::vector<std::string> Sent(const Step& step) {
    // Flattens the packets to strings, so one vector comparison checks their number, order and
    // content, and a failure prints readably.
    std::vector<std::string> out;
    for (const Packet& p : step.send) {
        if (p.type == kPair) {
            // A missing "pair" field reads as false, and a timestamp is appended only if the
            // packet has one: a stamped request becomes "pair:true@1700000000", a plain acceptance
            // "pair:true". A stamp too many or too few therefore fails the comparison.
            out.push_back(std::string(p.body.value("pair", false) ? "pair:true" : "pair:false") +
                          (p.body.contains("timestamp") ? "@" + std::to_string(p.body["timestamp"].get<long long>())
                                                        : ""));
        } else {
            // An unexpected packet shows up under its raw type, so it breaks the match instead of
            // being dropped.
            out.push_back(p.type == RequestAllPacket().type ? "request" : p.type);
        }
    }
    return out;
}

// One row: a state and an event, then everything the resulting step must show. The fields are
// filled by position, so a new field belongs at the end with a default, as problem has, or each
// row must change.
struct Case {
    const char* what;
    State from;
    Event event;
    Pending pending;                 // after
    bool paired;                     // after
    std::vector<std::string> send;
    std::string pin;                 // certificate pinned, if any
    bool forget;
    bool ok;
    const char* says;                // in a line or the answer; "" for neither
    bool problem = false;            // the line is a problem line
};

// Rows are independent: each makes a single call to Next from its own state, and nothing carries
// over to the next row. Sequences of events are covered by the test with variants further down.
TEST(KdeConnectPairing, EveryTransition) {
    // The same event means different things by state: TheyAsk opens a request from None, is a mere
    // repeat in Theirs, and completes the pairing in Ours. The timestamp rows sit on both sides of
    // the limit, measured from wallSeconds 1700000000: 1700001801 is 1801 s ahead and refused,
    // 1699998199 is 1801 s behind and refused, 1699998200 is exactly 1800 s behind and taken.
    const Case cases[] = {
        // The device asks.
        {"a request from an unpaired device", Make(false, Pending::None), Ev(EventKind::TheyAsk), Pending::Theirs,
         false, {}, "", false, true, "asks to pair: velmora-host ctl DIR accept phone1 (or reject phone1)"},
        {"a repeated request", Make(false, Pending::Theirs), Ev(EventKind::TheyAsk), Pending::Theirs, false, {}, "",
         false, true, ""},
        {"a request from a paired device that forgot us", Make(true, Pending::None), Ev(EventKind::TheyAsk),
         Pending::None, true, {"pair:true"}, "", false, true, ""},
        {"the answer to our request", Make(false, Pending::Ours), Ev(EventKind::TheyAsk), Pending::None, true,
         {"request"}, kReal, false, true, "paired with KDE Connect device phone1 (Phone-1)"},
        {"our request answered from another certificate", Make(false, Pending::Ours), Ev(EventKind::TheyAsk, kOther),
         Pending::None, false, {}, "", false, true, "asked to pair with another certificate", true},
        {"their request repeated from another certificate", Make(false, Pending::Theirs),
         Ev(EventKind::TheyAsk, kOther), Pending::None, false, {}, "", false, true, "the request was cancelled", true},
        // The device refuses or withdraws.
        {"it refuses ours", Make(false, Pending::Ours), Ev(EventKind::TheyRefuse), Pending::None, false, {}, "",
         false, true, "refused to pair"},
        {"it withdraws its own", Make(false, Pending::Theirs), Ev(EventKind::TheyRefuse), Pending::None, false, {},
         "", false, true, "withdrew its pairing request"},
        {"a paired device unpairs itself", Make(true, Pending::None), Ev(EventKind::TheyRefuse), Pending::None, false,
         {}, "", true, true, "unpaired itself"},
        {"a refusal of nothing", Make(false, Pending::None), Ev(EventKind::TheyRefuse), Pending::None, false, {}, "",
         false, true, ""},
        // A link is bound.
        {"the same certificate reconnects", Make(false, Pending::Theirs), Ev(EventKind::LinkBound), Pending::Theirs,
         false, {}, "", false, true, ""},
        {"another certificate takes the link of a request", Make(false, Pending::Theirs),
         Ev(EventKind::LinkBound, kOther), Pending::None, false, {}, "", false, true,
         "connected with another certificate while a pairing request of it was pending; the request was cancelled",
         true},
        {"another certificate takes the link we asked", Make(false, Pending::Ours), Ev(EventKind::LinkBound, kOther),
         Pending::None, false, {}, "", false, true, "pairing request to it was pending", true},
        {"a link while nothing is pending", Make(false, Pending::None), Ev(EventKind::LinkBound, kOther),
         Pending::None, false, {}, "", false, true, ""},
        // ctl pair.
        {"pair asks, stamped", Make(false, Pending::None), Ev(EventKind::UserPair), Pending::Ours, false, {"pair:true@1700000000"}, "",
         false, true, "asked KDE Connect device phone1 (Phone-1) to pair"},
        {"pair after it asked accepts", Make(false, Pending::Theirs), Ev(EventKind::UserPair), Pending::None, true,
         {"pair:true", "request"}, kReal, false, true, "paired with"},
        {"pair when paired", Make(true, Pending::None), Ev(EventKind::UserPair), Pending::None, true, {}, "", false,
         false, "phone1 is paired already"},
        {"pair when not connected", Make(false, Pending::None), Ev(EventKind::UserPair, ""), Pending::None, false, {},
         "", false, false, "phone1 is not connected"},
        // ctl accept.
        {"accept pins the certificate that asked", Make(false, Pending::Theirs), Ev(EventKind::UserAccept),
         Pending::None, true, {"pair:true", "request"}, kReal, false, true, "paired with"},
        {"accept with nothing asked", Make(false, Pending::None), Ev(EventKind::UserAccept), Pending::None, false, {},
         "", false, false, "has not asked to pair (or its request lapsed)"},
        {"accept of our own request", Make(false, Pending::Ours), Ev(EventKind::UserAccept), Pending::Ours, false, {},
         "", false, false, "has not asked to pair"},
        {"accept while not connected", Make(false, Pending::Theirs), Ev(EventKind::UserAccept, ""), Pending::Theirs,
         false, {}, "", false, false, "cannot keep the pairing: it is not connected"},
        {"accept about another certificate pins nothing", Make(false, Pending::Theirs),
         Ev(EventKind::UserAccept, kOther), Pending::None, false, {}, "", false, false,
         "came from another certificate; it was cancelled", true},
        // ctl reject and unpair.
        {"reject", Make(false, Pending::Theirs), Ev(EventKind::UserReject), Pending::None, false, {"pair:false"}, "",
         false, true, "refused to pair with"},
        {"reject with nothing asked", Make(false, Pending::Ours), Ev(EventKind::UserReject), Pending::Ours, false, {},
         "", false, false, "has not asked to pair"},
        {"unpair a paired device", Make(true, Pending::None), Ev(EventKind::UserUnpair), Pending::None, false,
         {"pair:false"}, "", true, true, "unpaired KDE Connect device phone1"},
        {"unpair withdraws our request", Make(false, Pending::Ours), Ev(EventKind::UserUnpair), Pending::None, false,
         {"pair:false"}, "", true, true, "unpaired"},
        {"unpair of a stranger", Make(false, Pending::None), Ev(EventKind::UserUnpair), Pending::None, false, {}, "",
         false, false, "phone1 is not paired"},
        // While two certificates contest the id, no request is taken.
        {"a request while contested", ContestedUntil(30500), Ev(EventKind::TheyAsk, kOther), Pending::None, false,
         {"pair:false"}, "", false, true, "asks to pair, refused: two certificates spoke for that id", true},
        {"pair while contested", ContestedUntil(30500), Ev(EventKind::UserPair), Pending::None, false, {}, "", false, false,
         "cannot ask phone1: two certificates spoke for that id about a pairing request; no request is taken for 30 s"},
        {"a request once the contest is over", ContestedUntil(1000), Ev(EventKind::TheyAsk), Pending::Theirs, false, {}, "",
         false, true, "asks to pair"},
        // Protocol 8: a request needs its timestamp, within 30 minutes of the host's clock.
        {"a protocol-8 request without a timestamp", Make(false, Pending::None), V8(EventKind::TheyAsk), Pending::None,
         false, {"pair:false"}, "", false, true, "asks to pair without a timestamp, which protocol 8 needs; refused",
         true},
        {"a protocol-8 request 1801 s ahead", Make(false, Pending::None), V8(EventKind::TheyAsk, 1700001801),
         Pending::None, false, {"pair:false"}, "", false, true,
         "asks to pair with a timestamp 1801 s off this host's clock (at most 1800): the clocks are out of sync",
         true},
        {"a protocol-8 request 1801 s behind", Make(false, Pending::None), V8(EventKind::TheyAsk, 1699998199),
         Pending::None, false, {"pair:false"}, "", false, true, "-1801 s off this host's clock", true},
        {"a protocol-8 request 1800 s behind is taken", Make(false, Pending::None), V8(EventKind::TheyAsk, 1699998200),
         Pending::Theirs, false, {}, "", false, true, "asks to pair: velmora-host ctl DIR accept phone1"},
        {"a protocol-7 request needs no timestamp", Make(false, Pending::None), Ev(EventKind::TheyAsk),
         Pending::Theirs, false, {}, "", false, true, "asks to pair"},
        {"the answer to our protocol-8 request carries none", Make(false, Pending::Ours), V8(EventKind::TheyAsk),
         Pending::None, true, {"request"}, kReal, false, true, "paired with"},
        {"pair on protocol 8 is stamped too", Make(false, Pending::None), V8(EventKind::UserPair), Pending::Ours,
         false, {"pair:true@1700000000"}, "", false, true, "asked"},
        // Lapses.
        {"the lapse of the pending request", Make(false, Pending::Theirs), Ev(EventKind::Lapse), Pending::None, false,
         {"pair:false"}, "", false, true, "the pairing request of KDE Connect device phone1 (Phone-1) lapsed after 30 s"},
        {"the lapse of our request", Make(false, Pending::Ours), Ev(EventKind::Lapse), Pending::None, false,
         {"pair:false"}, "", false, true, "lapsed"},
        {"the lapse of an older request", Make(false, Pending::Theirs), Ev(EventKind::Lapse, kReal, 6),
         Pending::Theirs, false, {}, "", false, true, ""},
        {"a lapse after the answer", Make(true, Pending::None), Ev(EventKind::Lapse), Pending::None, true, {}, "",
         false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Differs from the 7 used in the starting states, so a new request that kept an old serial
        // instead of drawing from this counter would be noticed.
        std::uint64_t serial = 40;
        const Step step = Next(c.from, c.event, kWho, &serial);
        EXPECT_EQ(step.state.pending, c.pending);
        EXPECT_EQ(step.state.paired, c.paired);
        EXPECT_EQ(Sent(step), c.send);
        EXPECT_EQ(step.pin, c.pin);
        EXPECT_EQ(step.forget, c.forget);
        EXPECT_EQ(step.ok, c.ok);
        // User commands report through the answer and device events through lines. Joining both
        // lets a row name its text without saying where it appears.
        std::string said = step.answer;
        bool problem = false;
        for (const Line& line : step.lines) {
            said += "\n" + line.text;
            // One problem line is enough to mark the whole step, and rows that expect none fail on
            // a single one.
            problem = problem || line.problem;
        }
        // An empty text demands silence in the log, as for a repeated request or a stale lapse.
        // The joined text is printed on failure to show what was said.
        if (*c.says == '\0') {
            EXPECT_TRUE(step.lines.empty()) << said;
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        EXPECT_EQ(problem, c.problem) << said;
        // A new request is bound to the certificate the event came with, and armed.
        const bool started = c.from.pending != c.pending && c.pending != Pending::None;
        // Must hold both ways. A repeated request goes from Theirs to Theirs, so it does not count
        // as started and must not arm a second lapse; a request that ends arms nothing either.
        EXPECT_EQ(step.armLapse, started);
        if (started) {
            // Later events are compared with this certificate, so it has to be the one that came
            // with the event that opened the request.
            EXPECT_EQ(step.state.certificate, c.event.certificate);
            EXPECT_EQ(step.state.serial, 40u);
            // The request takes 40 and the counter moves on to 41, so the next request gets
            // another serial and a late lapse of this one cannot end it.
            EXPECT_EQ(serial, 41u);
            // The 1000 is the nowMs set in Ev.
            EXPECT_EQ(step.state.deadlineMs, 1000 + kLapseMs);
        }
        // Holds after acceptance, refusal, lapse and cancellation alike: a certificate left behind
        // here could be mistaken for that of a later request.
        if (c.pending == Pending::None) {
            EXPECT_TRUE(step.state.certificate.empty());
        }
        // A request remembers its timestamp: theirs on protocol 8, ours always.
        if (started) {
            // Our own request takes the host's clock on either protocol, 1700000000 here. Theirs
            // takes the packet's value on protocol 8, such as 1699998200, and 0 on protocol 7.
            // Dereferencing is valid because a protocol 8 request without a timestamp is refused,
            // so started is false for it.
            const std::int64_t stamp = c.event.kind == EventKind::UserPair ? c.event.wallSeconds
                                       : c.event.version >= 8             ? *c.event.timestamp
                                                                          : 0;
            EXPECT_EQ(step.state.timestamp, stamp);
        }
    }
}

// Certificates of two devices, made once for the key tests.
struct Pair {
    // Left empty if the directory could not be made.
    std::string dir;
    // The test asserts that both are set before it reads a certificate from them.
    std::shared_ptr<Credentials> host, phone;
    Pair() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // then holds the real path.
        std::string pattern = ::testing::TempDir() + "pairing-XXXXXX";
        dir = mkdtemp(pattern.data()) ? pattern : "";
        std::string error;
        // Each side gets its own directory and so its own certificate. The test depends on the two
        // being different.
        host = Credentials::LoadOrCreate(dir + "/host", "", &error);
        phone = Credentials::LoadOrCreate(dir + "/phone", "", &error);
    }
    // The quotes keep a temporary path with spaces in one piece. The result is dropped on purpose,
    // since a failed cleanup should not fail the test.
    ~Pair() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
};

// First checks the key function by itself, then that the state machine shows that same key in its
// line, its answer and KeyOf.
TEST(KdeConnectPairing, TheVerificationKeyIsTheSameOnBothSidesAndNamesTheRequest) {
    const Pair pair;
    ASSERT_TRUE(pair.host && pair.phone);
    const std::string& us = pair.host->CertificatePem();
    const std::string& them = pair.phone->CertificatePem();
    const std::string v7 = VerificationKey(us, them, 7, 0);
    EXPECT_EQ(v7.size(), 8u);
    // Eight upper-case hex digits, short enough for a person to compare on two screens.
    EXPECT_EQ(v7.find_first_not_of("0123456789ABCDEF"), std::string::npos) << v7;
    // Each device passes its own certificate first, so the two sides call with the arguments
    // swapped and must still show the same key.
    EXPECT_EQ(VerificationKey(them, us, 7, 0), v7) << "the order of the two keys matters";
    EXPECT_EQ(VerificationKey(us, them, 7, 1700000000), v7) << "protocol 7 has no timestamp";
    const std::string v8 = VerificationKey(us, them, 8, 1700000000);
    EXPECT_EQ(VerificationKey(them, us, 8, 1700000000), v8);
    EXPECT_NE(v8, v7);
    EXPECT_NE(VerificationKey(us, them, 8, 1700000001), v8) << "the timestamp is not covered";
    // Replacing one certificate changes the key, so it depends on both and not just on the host's.
    EXPECT_NE(VerificationKey(us, us, 7, 0), v7);
    // Input that cannot be read as a certificate gives an empty key, not a failure.
    EXPECT_EQ(VerificationKey(us, "not a certificate", 7, 0), "");

    // The request's line and ctl's answer name the key of the certificate the request is bound to.
    const Who who{"phone1", "KDE Connect device phone1 (Phone-1)", us, "velmora-host ctl /run/velmora"};
    std::uint64_t serial = 1;
    // The stamp is 100 s ahead of the host's clock: within the 1800 s allowed, yet different from
    // wallSeconds, so a key made from the host's own time would not match the expected one.
    const Event ask = V8(EventKind::TheyAsk, 1700000100, them);
    const Step asked = Next(Make(false, Pending::None), ask, who, &serial);
    const std::string key = VerificationKey(us, them, 8, 1700000100);
    EXPECT_EQ(asked.key, key);
    ASSERT_EQ(asked.lines.size(), 1u);
    // The whole text is compared, because the user acts on it: it must hold the key to compare and
    // a command that can be typed as shown.
    EXPECT_EQ(asked.lines[0].text, "KDE Connect device phone1 (Phone-1) asks to pair, verification key " + key +
                                       " (compare it with the device's screen): velmora-host ctl /run/velmora accept "
                                       "phone1 (or reject phone1)");
    // Recomputed from the state alone, which shows that the request kept its timestamp.
    EXPECT_EQ(KeyOf(asked.state, 8, us, them), key);
    // The accept event has no timestamp of its own, so the right key in the answer can only come
    // from the one remembered with the request.
    const Step accepted = Next(asked.state, V8(EventKind::UserAccept, std::nullopt, them), who, &serial);
    EXPECT_EQ(accepted.answer, "paired with KDE Connect device phone1 (Phone-1), verification key " + key);
    // Once paired, protocol 8 has no key to show (its request is gone); 7 has one always.
    EXPECT_EQ(KeyOf(accepted.state, 8, us, them), "");
    EXPECT_EQ(KeyOf(accepted.state, 7, us, them), v7);
    // Ev makes this a protocol 7 request. The packet is stamped all the same, but the key leaves
    // the stamp out, hence the 0 in the expected key.
    const Step ours = Next(Make(false, Pending::None), Ev(EventKind::UserPair, them), who, &serial);
    EXPECT_NE(ours.answer.find("to pair, verification key " + VerificationKey(us, them, 7, 0)), std::string::npos)
        << ours.answer;
}

// An impostor's certificate is never pinned, whichever way the three variants go.
TEST(KdeConnectPairing, AnImpostorsCertificateIsNeverPinned) {
    struct Variant {
        const char* what;
        std::vector<Event> events;  // from an unpaired device with nothing pending
    };
    // In the second variant the last accept would pin the other certificate if the ask before it
    // had been taken, so that ask must be turned down. The fourth has no LinkBound event, so the
    // certificate must also be checked when the answer itself arrives. All events share nowMs
    // 1000, so no contest runs out midway.
    const Variant variants[] = {
        {"a pending request taken over, then accepted",
         {Ev(EventKind::TheyAsk), Ev(EventKind::LinkBound, kOther), Ev(EventKind::UserAccept, kOther)}},
        {"a request, another certificate reconnects and asks, then accepted",
         {Ev(EventKind::TheyAsk), Ev(EventKind::LinkBound, kOther), Ev(EventKind::TheyAsk, kOther),
          Ev(EventKind::UserAccept, kOther)}},
        {"the host asks, another certificate answers",
         {Ev(EventKind::UserPair), Ev(EventKind::LinkBound, kOther), Ev(EventKind::TheyAsk, kOther)}},
        {"the host asks, another certificate answers over the old link's place without a new bind",
         {Ev(EventKind::UserPair), Ev(EventKind::TheyAsk, kOther)}},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        // Unlike in the transition table, the state and the serial counter live through the whole
        // sequence.
        State state = Make(false, Pending::None);
        std::uint64_t serial = 1;
        std::vector<std::string> pins;
        bool cancelled = false;
        for (const Event& e : v.events) {
            const Step step = Next(state, e, kWho, &serial);
            // Pins are gathered from each step, since one made midway would not show in the final
            // state.
            if (!step.pin.empty()) {
                pins.push_back(step.pin);
            }
            for (const Line& line : step.lines) {
                // Remembers the message from whichever step logged it; later steps may log
                // something else.
                cancelled = cancelled || line.text.find("the request was cancelled") != std::string::npos;
            }
            state = step.state;
        }
        // The streamed message is evaluated only when the check fails, and then pins has a first
        // element.
        EXPECT_TRUE(pins.empty()) << pins.front();
        // Without this, a sequence in which the machine ignored the events would pass as well.
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(state.pending, Pending::None);
    }
}

// PinFailed and ForgetFailed build the step used when the certificate store reports an error. They
// get the state the event started from, so the outcome is as if the pairing had not changed.
TEST(KdeConnectPairing, AStoreThatFailsLeavesTheRequestOrSaysSo) {
    const Step pin = PinFailed(Make(false, Pending::Theirs), Ev(EventKind::UserAccept), kWho, "disk full");
    EXPECT_FALSE(pin.ok);
    EXPECT_EQ(pin.answer, "cannot keep the pairing: disk full");
    // The request stays open, so the user can accept again once the cause is gone.
    EXPECT_EQ(pin.state.pending, Pending::Theirs);
    // No "pair:true" may go out, or the device would believe in a pairing that the host has not
    // kept.
    EXPECT_TRUE(pin.send.empty());
    // Here the device's answer triggered the pinning and no command is waiting for a reply, so the
    // failure has to appear as a problem line.
    const Step answer = PinFailed(Make(false, Pending::Ours), Ev(EventKind::TheyAsk), kWho, "disk full");
    ASSERT_EQ(answer.lines.size(), 1u);
    EXPECT_TRUE(answer.lines[0].problem);
    EXPECT_NE(answer.lines[0].text.find("cannot keep the pairing with KDE Connect device phone1"), std::string::npos);
    const Step forget = ForgetFailed(Make(true, Pending::None), Ev(EventKind::UserUnpair), kWho, "read-only");
    EXPECT_FALSE(forget.ok);
    EXPECT_EQ(forget.answer, "cannot forget phone1: read-only");
    // The stored certificate is still there, so the state must go on saying paired to agree with
    // the store.
    EXPECT_TRUE(forget.state.paired);
}

}  // namespace
