// The KDE Connect side of the host on hostile input: a byte stream cut into packet lines,
// each line read as a packet, as an identity and (for notifications) through the mapping
// to the plug-in's payload and back; the pairing state machine driven by a sequence of
// events over two certificates; and every peer text through the door into a line.
//
// Input: a header byte (low 5 bits: the number of pairing events that follow, high 3
// bits: the chunk size the stream is fed in), one byte per pairing event (kind, which
// certificate, how far the clock moves), then the stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "hostcommon/peer_text.h"
#include "kdeconnect/notification.h"
#include "kdeconnect/packet.h"
#include "kdeconnect/pairing.h"
#include "velmora_wire/wire.h"

namespace {

namespace kc = kdeconnect;
namespace pairing = kdeconnect::pairing;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "KDE Connect check failed: %s\n", what);
        std::abort();
    }
}

// What the door lets into a line: no C0, DEL, C1 or line separator, and valid UTF-8.
void CheckLineSafe(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        Check(c >= 0x20 && c != 0x7F, "a C0 control or DEL came through the door");
        if (c == 0xC2 && i + 1 < text.size()) {
            Check(static_cast<unsigned char>(text[i + 1]) >= 0xA0, "a C1 control came through the door");
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const unsigned char last = static_cast<unsigned char>(text[i + 2]);
            Check(last != 0xA8 && last != 0xA9, "a line separator came through the door");
        }
    }
    Check(!hostcommon::HasLineBreak(text), "a line break came through the door");
}

void Pairing(velmora::fuzz::Input& in, int events) {
    const std::string certificates[] = {"", "CERT-A", "CERT-B"};
    const pairing::Who who{"dev", "KDE Connect device dev", "", "velmora-host ctl DIR"};
    pairing::State state;
    std::uint64_t serial = 1, now = 0;
    for (int i = 0; i < events; ++i) {
        const std::uint8_t b = in.Byte();
        pairing::Event event;
        event.kind = static_cast<pairing::EventKind>(b % 8);
        event.certificate = certificates[(b / 8) % 3];
        event.serial = serial - 1 - (b >> 7);  // the latest request, or the one before
        now += (b >> 5 & 3) * 10000;
        event.nowMs = now;
        // Protocol 8 half the time, with a timestamp that is missing, in time or far off.
        const std::uint8_t v = in.Byte();
        event.version = v & 1 ? 8 : 7;
        event.wallSeconds = 1700000000;
        if (v & 2) {
            event.timestamp = 1700000000 + (static_cast<std::int64_t>(v >> 2) - 32) * 100;
        }
        const pairing::State before = state;
        const pairing::Step step = pairing::Next(state, event, who, &serial);
        // A pin is always the certificate the request was bound to, and the event's own.
        if (!step.pin.empty()) {
            Check(step.pin == before.certificate, "pinned a certificate the request was not bound to");
            Check(step.pin == event.certificate, "pinned a certificate other than the deciding link's");
        }
        if (before.pending == pairing::Pending::None && step.state.pending != pairing::Pending::None) {
            Check(event.nowMs >= before.contestedUntilMs, "a request was taken while the id was contested");
            Check(step.state.certificate == event.certificate, "a request bound to another link's certificate");
        }
        Check(step.state.pending != pairing::Pending::None || step.state.certificate.empty(),
              "a certificate is held without a request");
        Check(!step.armLapse || step.state.pending != pairing::Pending::None, "a lapse armed for nothing");
        Check(step.ok || step.send.empty(), "a refused request sent packets");
        if (event.kind == pairing::EventKind::TheyAsk && event.version >= 8 &&
            before.pending == pairing::Pending::None && step.state.pending == pairing::Pending::Theirs) {
            Check(event.timestamp && *event.timestamp >= event.wallSeconds - pairing::kMaxClockSkewSeconds &&
                      *event.timestamp <= event.wallSeconds + pairing::kMaxClockSkewSeconds,
                  "a protocol-8 request without a timestamp in time was taken");
        }
        for (const pairing::Line& line : step.lines) {
            Check(!line.text.empty(), "an empty line");
        }
        state = step.state;
    }
}

// The wire's direct writers against the JSON writer, on the peer's bytes as they came: a
// string, a notification's payload of every style, and the envelope around it.
void WrittenAsTheJsonWriterWrites(const std::string& line) {
    namespace phone = velmora::phone;
    std::string quoted;
    phone::AppendJsonString(&quoted, line);
    Check(quoted == phone::Compact(nlohmann::json(line)), "a string written otherwise than the JSON writer writes it");
    const std::size_t third = line.size() / 3;
    phone::Notification n;
    n.sbnKey = line.substr(0, third);
    n.title = line.substr(third, third);
    n.text = line.substr(2 * third);
    n.appName = line.substr(0, 8);
    n.style = static_cast<long long>(line.size() % 5);
    n.when = static_cast<long long>(line.size()) * 1000;
    n.applock = line.size() % 7 == 0;
    n.clone = line.size() % 3 == 0;
    if (line.size() % 2 == 0) {
        n.icon = n.title;
        n.actions = nlohmann::json::array({{{"title", n.text}, {"intent", 1}}});
    }
    const std::string payload = phone::AddPayloadText(n);
    Check(payload == phone::Compact(phone::AddPayload(n)), "a payload written otherwise than the JSON writer writes it");
    const nlohmann::json envelope = {{"packageName", "com.android.systemui"},
                                     {"nodeId", n.sbnKey},
                                     {"deviceName", n.title},
                                     {"msgType", "NORMAL_MSG"},
                                     {"dataContent", line}};
    Check(phone::Envelope(line, n.sbnKey, n.title) == phone::Compact(envelope),
          "an envelope written otherwise than the JSON writer writes it");
}

void Stream(const std::string& bytes, std::size_t chunk) {
    kc::LineReader reader(4096);
    kc::NotificationBook book;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        reader.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        Check(reader.Pending() <= 4096 + chunk + 64 * 1024, "the line reader holds more than its bound");
        while (std::optional<std::string> line = reader.Next()) {
            Check(line->size() <= 4096 && !line->empty(), "a line past the bound or empty");
            CheckLineSafe(hostcommon::EscapePeerText(*line));
            CheckLineSafe(hostcommon::PeerText(*line));
            WrittenAsTheJsonWriterWrites(*line);
            std::string error;
            const std::optional<kc::Packet> packet = kc::Parse(*line, &error);
            if (!packet) {
                Check(!error.empty(), "a refusal without a reason");
                CheckLineSafe(hostcommon::PeerText(error));
                continue;
            }
            Check(!packet->type.empty() && packet->body.is_object(), "a packet without a type or body");
            CheckLineSafe(hostcommon::PeerText(packet->type));
            if (const std::optional<kc::Identity> identity = kc::ParseIdentity(*packet, &error)) {
                Check(kc::ValidDeviceId(identity->deviceId), "an identity with an invalid id");
                Check(identity->tcpPort >= 0 && identity->tcpPort <= 65535, "a port past the range");
                Check(identity->protocolVersion >= 0 && identity->protocolVersion <= 1000, "a version past the range");
                CheckLineSafe(hostcommon::PeerText(identity->deviceName));
            }
            if (packet->type == kc::kNotification) {
                std::string why;
                // A list of phone messages (none for a silent or unchanged one), or none with a reason.
                const std::optional<std::vector<std::string>> payloads =
                    book.FromPacket(*packet, std::string(), &why);
                Check(payloads.has_value() || !why.empty(), "a skipped notification without a reason");
                Check(book.Size() <= kc::NotificationBook::kMaxEntries, "the book grew past its bound");
                if (payloads) {
                    for (const std::string& payload : *payloads) {
                        std::vector<std::string> problems;
                        book.ToPackets(payload, &problems);
                    }
                }
            }
            // The same line as if the plug-in had written it.
            std::vector<std::string> problems;
            for (const kc::Packet& p : book.ToPackets(*line, &problems)) {
                Check(!p.type.empty(), "an outbound packet without a type");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Input in(data, size);
    const std::uint8_t header = in.Byte();
    Pairing(in, header & 31);
    const std::size_t chunks[] = {1, 3, 17, 256, 1024, 4096, 8192, 65536};
    Stream(in.Rest(), chunks[header >> 5]);
    return 0;
}
