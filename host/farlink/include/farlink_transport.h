// The SDK stand-in's transports: what carries the plug-in's messages to phones. The SDK
// keeps them in one list, asked in order of rank, as a phone-link daemon keeps its link
// providers.
//
// - Handoff_SendMsg reads each message's envelope once (velmora::phone::ReadOutbound) and
//   hands the bytes with what was read to the transports, highest rank first, until one
//   takes it. A message no transport takes goes nowhere (it is still captured).
// - A transport owns node ids: it takes a message whose node is one of its own devices,
//   and carries it or drops it with a line of its own. The phone socket (farlink_socket.h)
//   ranks last and takes whatever is left, since a simulated phone may name any node;
//   KDE Connect (farlink_kdeconnect.h) takes the ids of its known devices.
// - A transport that owns no node (a recorder) ranks first and takes nothing: it sees every
//   message, already read.
// - Transports are called on the plug-in's sending threads, several at once, before a
//   blocked send waits, and never with the SDK's lock held. Reset() leaves the list as it is.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "farlink_control.h"

namespace farlink {

// Ranks of the transports the stand-in has; a higher rank is asked first.
constexpr int kRankWatcher = 200;    // owns no node, sees every message (a recorder)
constexpr int kRankDevices = 100;    // owns the nodes of its own devices (KDE Connect, loopback)
constexpr int kRankEveryNode = 0;    // takes whatever is left (the phone socket)

class FARLINK_API Transport {
public:
    virtual ~Transport() = default;
    // Its place in the list; asked once, when it is added.
    virtual int Rank() const = 0;
    // True when the message's node is one of its own: it has carried the message (or
    // dropped it with a line of its own) and no other transport sees it. False leaves it to
    // the next one. Must not wait for a phone.
    virtual bool Take(const OutboundMessage& message) = 0;
};

// Puts the transport in the list, after those of the same rank. Adding one twice is a no-op.
FARLINK_API void AddTransport(std::shared_ptr<Transport> transport);
// Takes it off the list: no send that starts after this sees it (one already inside it
// finishes; the list's reference keeps it alive until then). Safe when not in the list.
FARLINK_API void RemoveTransport(const Transport* transport);
// The transports in the list, in the order they are asked.
FARLINK_API std::vector<std::shared_ptr<Transport>> Transports();

// A transport inside the process, for tests: it owns the nodes it is given and keeps what
// it takes.
class FARLINK_API LoopbackTransport : public Transport {
public:
    struct Taken {
        std::string nodeId, body, bytes;
    };

    explicit LoopbackTransport(std::vector<std::string> nodes, int rank = kRankDevices);

    int Rank() const override { return rank_; }
    bool Take(const OutboundMessage& message) override;

    std::vector<Taken> TakenMessages() const;

private:
    const std::vector<std::string> nodes_;
    const int rank_;
    mutable std::mutex mutex_;  // guards taken_; sending threads append
    std::vector<Taken> taken_;
};

}  // namespace farlink
