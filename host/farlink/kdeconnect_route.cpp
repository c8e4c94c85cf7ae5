// KDE Connect as one of the SDK's transports: see kdeconnect_route.h.
#include "kdeconnect_route.h"

#include <memory>

#include "farlink_transport.h"

namespace farlink {

namespace {

// Ranked above the phone socket, so a message for a KDE Connect device never reaches a
// simulated phone that names the same node.
class KdeConnectRoute : public Transport {
public:
    int Rank() const override { return kRankDevices; }
    bool Take(const OutboundMessage& message) override { return detail::TakeForKdeConnect(message); }
};

// Lives for the process, as the KDE Connect transport's state does.
const std::shared_ptr<Transport>& Route() {
    static const auto* route = new std::shared_ptr<Transport>(std::make_shared<KdeConnectRoute>());
    return *route;
}

}  // namespace

namespace detail {

void AttachKdeConnectRoute() { AddTransport(Route()); }
void DetachKdeConnectRoute() { RemoveTransport(Route().get()); }

}  // namespace detail

}  // namespace farlink
