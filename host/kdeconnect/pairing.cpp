/*
 * Decides how pairing with one device proceeds, as a state machine that does no I/O of its own.
 * Next takes the current State and one Event and returns a Step: the new state, packets to send,
 * lines to report, an answer for the user, and whether to pin or forget a certificate. Carrying
 * these out is left to the caller; when a pin or forget cannot be stored, PinFailed or
 * ForgetFailed gives the step to use instead, built from the state before the event. A pending
 * request is bound to one certificate, and a different one cancels it and blocks new requests for
 * a while.
 */
#include "kdeconnect/pairing.h"

#include <algorithm>

#include "kdeconnect/notification.h"
#include "kdeconnect/verification.h"

namespace kdeconnect {
namespace pairing {

namespace {

// The starting point of the steps here: the state carried over unchanged, with nothing to send,
// pin or report yet. The cases then change only what differs.
Step Stay(const State& state) {
    Step step;
    step.state = state;
    return step;
}

Step Refuse(const State& state, const std::string& why) {
    Step step = Stay(state);
    step.ok = false;
    step.answer = why;
    return step;
}

// A request bound to another certificate than the one the event is about.
bool OtherCertificate(const State& state, const Event& event) {
    // An empty event certificate also differs from the bound one, so the user's cases test for a
    // missing connection before they call this.
    return state.pending != Pending::None && event.certificate != state.certificate;
}

// The request is dropped because a link with another certificate spoke for the id.
Step Cancel(const State& state, std::uint64_t now, const Who& who, const char* how) {
    Step step = Stay(state);
    step.state.pending = Pending::None;
    step.state.certificate.clear();
    // The later end wins, so a second conflict can prolong the contest but not shorten it.
    step.state.contestedUntilMs = std::max(state.contestedUntilMs, now + kLapseMs);
    // The wording depends on state.pending, the value before the step, since step.state.pending is
    // None by now.
    step.lines.push_back({true, who.label + " " + how + " another certificate while a pairing request " +
                                    (state.pending == Pending::Ours ? "to it" : "of it") +
                                    " was pending; the request was cancelled, nothing was pinned"});
    return step;
}

// Binds the request to the event's certificate and gives it a fresh serial. armLapse asks for a
// timer whose Lapse event has to carry that serial; Next ignores one with another serial.
void Arm(Step* step, Pending who, const Event& event, std::int64_t timestamp, std::uint64_t* nextSerial) {
    step->state.pending = who;
    step->state.certificate = event.certificate;
    step->state.serial = (*nextSerial)++;
    step->state.deadlineMs = event.nowMs + kLapseMs;
    step->state.timestamp = timestamp;
    step->armLapse = true;
}

// The request's key for the user to compare, and how it reads in a line.
std::string KeyText(const std::string& key) { return key.empty() ? "" : ", verification key " + key; }

// Pins the certificate the pending request is bound to; the device is paired after.
void Pin(Step* step, const State& state) {
    // Read from the state before the step, because the copy inside step is cleared a few lines
    // below.
    step->pin = state.certificate;
    step->state.paired = true;
    step->state.pending = Pending::None;
    step->state.certificate.clear();
    step->state.timestamp = 0;
    // The yes has to stay first in the list: the case where the peer answers our own request
    // removes it by position.
    step->send.push_back(PairPacket(true));
    step->send.push_back(RequestAllPacket());
}

const std::string kNotAsked = " has not asked to pair (or its request lapsed)";

// The end is exclusive: at contestedUntilMs itself requests are taken again.
bool Contested(const State& state, const Event& event) { return event.nowMs < state.contestedUntilMs; }

std::string ContestText(const State& state, const Event& event) {
    return "two certificates spoke for that id about a pairing request; no request is taken for " +
           std::to_string((state.contestedUntilMs - event.nowMs + 999) / 1000) + " s more";
}

}  // namespace

Packet PairPacket(bool pair) {
    Packet p;
    p.type = kPair;
    p.body = {{"pair", pair}};
    return p;
}

Packet RequestPacket(std::int64_t timestamp) {
    Packet p = PairPacket(true);
    p.body["timestamp"] = timestamp;
    return p;
}

std::string KeyOf(const State& state, int version, const std::string& ownCertificate,
                  const std::string& peerCertificate) {
    // While a request is pending the key comes from the certificate and timestamp bound to it, and
    // peerCertificate is ignored. Otherwise version 8 and later has no request timestamp to work
    // with and gives no key, while an older version gets one with timestamp 0.
    if (state.pending != Pending::None) {
        return VerificationKey(ownCertificate, state.certificate, version, state.timestamp);
    }
    return version >= 8 || peerCertificate.empty() ? std::string()
                                                   : VerificationKey(ownCertificate, peerCertificate, version, 0);
}

std::string PendingText(Pending pending) {
    return pending == Pending::Theirs ? "requested by the device"
           : pending == Pending::Ours ? "requested by this host"
                                      : "";
}

Step Next(const State& state, const Event& event, const Who& who, std::uint64_t* nextSerial) {
    switch (event.kind) {
        case EventKind::LinkBound:
            return OtherCertificate(state, event) ? Cancel(state, event.nowMs, who, "connected with") : Stay(state);

        case EventKind::TheyAsk: {
            if (state.paired) {
                Step step = Stay(state);  // it forgot us; we did not forget it
                step.send.push_back(PairPacket(true));
                return step;
            }
            // Tested before any branch on the request, so that below here a pending request and
            // this event share one certificate. That is what makes it right for Pin to take the
            // bound certificate.
            if (OtherCertificate(state, event)) {
                return Cancel(state, event.nowMs, who, "asked to pair with");
            }
            Step step = Stay(state);
            // The order of these branches matters: the clock test reads *event.timestamp, which
            // the branch before it has shown to be present. A device that repeats its own pending
            // request matches no branch, so the request keeps its serial, deadline and key and
            // nothing is sent.
            if (state.pending == Pending::Ours) {
                step.key = KeyOf(state, event.version, who.ownCertificate, "");
                Pin(&step, state);
                step.send.erase(step.send.begin());  // it said yes to our request: no answer due
                step.lines.push_back({false, "paired with " + who.label + KeyText(step.key)});
            } else if (state.pending == Pending::None && Contested(state, event)) {
                step.send.push_back(PairPacket(false));
                step.lines.push_back({true, who.label + " asks to pair, refused: " + ContestText(state, event)});
            } else if (state.pending == Pending::None && event.version >= 8 && !event.timestamp) {
                step.send.push_back(PairPacket(false));
                step.lines.push_back({true, who.label + " asks to pair without a timestamp, which protocol " +
                                                std::to_string(event.version) + " needs; refused"});
            } else if (state.pending == Pending::None && event.version >= 8 &&
                       (*event.timestamp > event.wallSeconds + kMaxClockSkewSeconds ||
                        *event.timestamp < event.wallSeconds - kMaxClockSkewSeconds)) {
                // Both directions are refused, while a difference of exactly the limit still
                // passes. The printed difference is signed: positive when the device's clock is
                // ahead, negative when it is behind.
                step.send.push_back(PairPacket(false));
                step.lines.push_back({true, who.label + " asks to pair with a timestamp " +
                                                std::to_string(*event.timestamp - event.wallSeconds) +
                                                " s off this host's clock (at most " +
                                                std::to_string(kMaxClockSkewSeconds) +
                                                "): the clocks are out of sync; refused"});
            } else if (state.pending == Pending::None) {
                Arm(&step, Pending::Theirs, event, event.version >= 8 ? *event.timestamp : 0, nextSerial);
                // Uses step.state, where Arm has just put the certificate and timestamp. The old
                // state still has no pending request and, with no peer certificate given, would
                // yield an empty key.
                step.key = KeyOf(step.state, event.version, who.ownCertificate, "");
                step.lines.push_back({false, who.label + " asks to pair" + KeyText(step.key) +
                                                 (step.key.empty() ? "" : " (compare it with the device's screen)") +
                                                 ": " + who.ctl + " accept " + who.id + " (or reject " + who.id +
                                                 ")"});
            }
            return step;
        }

        case EventKind::TheyRefuse: {
            // One packet has three meanings, told apart by the state before it: a paired device
            // unpairs, our request is refused, or the device withdraws its own. No answer is sent,
            // and with nothing paired or pending no line is written.
            Step step = Stay(state);
            step.state.pending = Pending::None;
            step.state.certificate.clear();
            if (state.paired) {
                step.forget = true;
                step.state.paired = false;
                step.lines.push_back({false, who.label + " unpaired itself"});
            } else if (state.pending != Pending::None) {
                step.lines.push_back({false, who.label + (state.pending == Pending::Ours
                                                              ? " refused to pair"
                                                              : " withdrew its pairing request")});
            }
            return step;
        }

        case EventKind::UserPair: {
            if (state.paired) {
                return Refuse(state, who.id + " is paired already");
            }
            // Must come before OtherCertificate: an empty certificate differs from the bound one,
            // so a mere disconnection would otherwise cancel the request and start a contest.
            if (event.certificate.empty()) {
                return Refuse(state, who.id + " is not connected");
            }
            if (OtherCertificate(state, event)) {
                Step step = Cancel(state, event.nowMs, who, "is linked with");
                step.ok = false;
                step.answer = "the request of " + who.id + " came from another certificate; it was cancelled";
                return step;
            }
            if (state.pending == Pending::None && Contested(state, event)) {
                return Refuse(state, "cannot ask " + who.id + ": " + ContestText(state, event));
            }
            Step step = Stay(state);
            if (state.pending == Pending::Theirs) {  // it asked first: asking back is accepting
                step.key = KeyOf(state, event.version, who.ownCertificate, "");
                Pin(&step, state);
                step.answer = "paired with " + who.label + KeyText(step.key);
            } else {
                // Every request is stamped: a peer of protocol 8 needs it, an older one ignores it.
                Arm(&step, Pending::Ours, event, event.wallSeconds, nextSerial);
                // Asking again while our request is pending comes here too. The new serial makes
                // the earlier timer harmless, and the packet below carries the same wallSeconds
                // that Arm stored for the key.
                step.key = KeyOf(step.state, event.version, who.ownCertificate, "");
                step.send.push_back(RequestPacket(event.wallSeconds));
                step.answer = "asked " + who.label + " to pair" + KeyText(step.key) +
                              (step.key.empty() ? "" : " (compare it with the device's screen)");
            }
            return step;
        }

        case EventKind::UserAccept: {
            // Only a request made by the device can be accepted here; one of ours waits for the
            // device's answer.
            if (state.pending != Pending::Theirs) {
                return Refuse(state, who.id + kNotAsked);
            }
            if (event.certificate.empty()) {
                // The request stays pending, so the user can still accept once the device is back
                // with the same certificate, as long as the request has not lapsed.
                return Refuse(state, "cannot keep the pairing: it is not connected");
            }
            if (OtherCertificate(state, event)) {
                Step step = Cancel(state, event.nowMs, who, "is linked with");
                step.ok = false;
                step.answer = "the request of " + who.id + " came from another certificate; it was cancelled";
                return step;
            }
            Step step = Stay(state);
            step.key = KeyOf(state, event.version, who.ownCertificate, "");
            Pin(&step, state);
            step.answer = "paired with " + who.label + KeyText(step.key);
            return step;
        }

        case EventKind::UserReject: {
            if (state.pending != Pending::Theirs) {
                return Refuse(state, who.id + kNotAsked);
            }
            Step step = Stay(state);
            step.state.pending = Pending::None;
            step.state.certificate.clear();
            step.send.push_back(PairPacket(false));
            step.answer = "refused to pair with " + who.label;
            return step;
        }

        case EventKind::UserUnpair: {
            // Also the way to take back a request of our own, which UserReject refuses. forget is
            // then set though nothing was pinned; TrustStore::Remove counts an id it does not hold
            // as success.
            if (!state.paired && state.pending == Pending::None) {
                return Refuse(state, who.id + " is not paired");
            }
            Step step = Stay(state);
            step.forget = true;
            step.state.paired = false;
            step.state.pending = Pending::None;
            step.state.certificate.clear();
            step.send.push_back(PairPacket(false));
            step.answer = "unpaired " + who.label;
            return step;
        }

        case EventKind::Lapse: {
            // Timers are not cancelled but outdated: if request 4 was replaced by request 5, the
            // timer of 4 finds serial 5 and changes nothing.
            if (state.pending == Pending::None || event.serial != state.serial) {
                return Stay(state);  // answered, withdrawn, or another request by now
            }
            Step step = Stay(state);
            step.state.pending = Pending::None;
            step.state.certificate.clear();
            step.lines.push_back({false, "the pairing request of " + who.label + " lapsed after " +
                                             std::to_string(kLapseMs / 1000) + " s"});
            // Tells the device too, so that it need not go on showing or awaiting a request that
            // is over here.
            step.send.push_back(PairPacket(false));
            return step;
        }
    }
    return Stay(state);
}

Step PinFailed(const State& before, const Event& event, const Who& who, const std::string& error) {
    // The step that wanted the pin is to be dropped whole, its yes to the device included, since
    // the certificate was not kept.
    Step step = Stay(before);  // the request stays: the user may try again
    // When the device's packet caused the pin no user command is waiting for an answer, so the
    // error goes out as a line.
    if (event.kind == EventKind::TheyAsk) {
        step.lines.push_back({true, "cannot keep the pairing with " + who.label + ": " + error});
    } else {
        step.ok = false;
        step.answer = "cannot keep the pairing: " + error;
    }
    return step;
}

Step ForgetFailed(const State& before, const Event& event, const Who& who, const std::string& error) {
    // The device stays paired, because its entry could not be removed. After a refusal by the
    // device the pending request is dropped all the same; after a user's command the whole state
    // stays.
    Step step = Stay(before);
    if (event.kind == EventKind::TheyRefuse) {
        step.state.pending = Pending::None;
        step.state.certificate.clear();
        step.lines.push_back({true, "cannot forget " + who.label + ": " + error});
    } else {
        step.ok = false;
        step.answer = "cannot forget " + who.id + ": " + error;
    }
    return step;
}

}  // namespace pairing
}  // namespace kdeconnect
