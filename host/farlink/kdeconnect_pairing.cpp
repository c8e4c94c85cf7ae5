// The pairing of the KDE Connect transport's devices (farlink_kdeconnect.h): each event
// goes through the pure state machine (kdeconnect/pairing.h) with the device's state and
// the clocks, and what it decides is applied here: the lapse on the host's clock, the
// typed events for the pairing prompt, the lines to log and the packets to send.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "farlink_kdeconnect.h"
#include "kdeconnect_links.h"

namespace farlink {
namespace kdelink {

namespace pairing = kc::pairing;

// Caller holds t.mutex.
std::string NameOf(KdeConnectState& t, const std::string& id) {
    const auto it = t.devices.find(id);
    if (it != t.devices.end() && !it->second.name.empty()) {
        return it->second.name;
    }
    if (const std::optional<kc::PairedDevice> p = t.store.Find(id); p && !p->name.empty()) {
        return p->name;
    }
    return id;
}

namespace {

// Caller holds t.mutex. A request of the device's own began or ended with this step.
void TellPairing(KdeConnectState& t, const std::string& id, const pairing::State& before, const pairing::Step& step,
                 pairing::EventKind kind) {
    const bool was = before.pending == pairing::Pending::Theirs;
    const bool is = step.state.pending == pairing::Pending::Theirs;
    if (!t.options.onPairing || (was == is && (!is || before.serial == step.state.serial))) {
        return;
    }
    KdePairingEvent event;
    event.id = id;
    event.name = NameOf(t, id);
    if (is) {  // asked, or asked anew in place of its earlier request: the prompt shows or is replaced
        event.asked = true;
        event.verificationKey = step.key;
    } else {
        event.outcome = step.state.paired                        ? "paired"
                        : kind == pairing::EventKind::UserReject ? "refused"
                        : kind == pairing::EventKind::Lapse      ? "lapsed"
                        : kind == pairing::EventKind::TheyRefuse ? "withdrawn"
                                                                 : "cancelled";
    }
    t.options.onPairing(event);
}

}  // namespace

std::string Label(KdeConnectState& t, const std::string& id) {
    const std::string name = NameOf(t, id);
    return "KDE Connect device " + id + (name == id ? "" : " (" + name + ")");
}

pairing::State PairingOf(KdeConnectState& t, Device& d, const std::string& id) {
    pairing::State state = d.pairing;
    state.paired = t.store.Find(id).has_value();
    return state;
}

namespace {

// Caller holds t.mutex. The lapse of the request the step just started.
void ArmLapse(KdeConnectState& t, const std::string& id, std::uint64_t serial, std::uint64_t delayMs) {
    if (!t.options.after) {
        return;
    }
    t.options.after(delayMs, [id, serial] {
        KdeConnectState& t = T();
        std::shared_ptr<Link> link;
        pairing::Step step;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            const auto it = t.devices.find(id);
            if (!t.started || it == t.devices.end()) {
                return;
            }
            pairing::Event event;
            event.kind = pairing::EventKind::Lapse;
            event.serial = serial;
            step = RunPairing(t, id, it->second, event);
            link = it->second.link;
            ForgetStrangers(t, id);
        }
        Finish(t, step, link);
    });
}

}  // namespace

namespace {

std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

pairing::Step RunPairing(KdeConnectState& t, const std::string& id, Device& d, const pairing::Event& timeless) {
    pairing::Event event = timeless;
    event.nowMs = t.options.now ? t.options.now()
                                : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                                 .count());
    event.wallSeconds = WallSeconds();
    const std::optional<kc::PairedDevice> pinned = t.store.Find(id);
    event.version = d.link ? d.link->version : pinned && pinned->version > 0 ? pinned->version : 7;
    pairing::Who who{id, Label(t, id), t.credentials ? t.credentials->CertificatePem() : std::string()};
    if (!t.options.ctl.empty()) {
        who.ctl = t.options.ctl;
    }
    const pairing::State before = PairingOf(t, d, id);
    pairing::Step step = pairing::Next(before, event, who, &t.nextSerial);
    std::string error;
    kc::PairedDevice keep;
    keep.name = d.name;
    keep.certificatePem = step.pin;
    keep.version = event.version;
    if (d.link && d.link->port > 0) {
        keep.address = d.link->address;
        keep.port = d.link->port;
    }
    if (!step.pin.empty() && !t.store.Add(id, keep, &error)) {
        step = pairing::PinFailed(before, event, who, error);
    } else if (step.forget && !t.store.Remove(id, &error)) {
        step = pairing::ForgetFailed(before, event, who, error);
    }
    d.pairing = step.state;
    TellPairing(t, id, before, step, event.kind);
    if (step.armLapse) {
        ArmLapse(t, id, step.state.serial, step.state.deadlineMs - event.nowMs);
    }
    return step;
}

void Finish(KdeConnectState& t, const pairing::Step& step, const std::shared_ptr<Link>& link) {
    for (const pairing::Line& line : step.lines) {
        t.Event(line.text, line.problem);
    }
    for (const kc::Packet& p : step.send) {
        SendOrClose(link, p);
    }
}

}  // namespace kdelink
}  // namespace farlink
