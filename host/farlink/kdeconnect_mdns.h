// mDNS/DNS-SD discovery beside the UDP broadcast (as the KDE Connect apps do), through the
// avahi daemon where the machine runs one: this host is published as a _kdeconnect._udp
// service (its name the device id, its port the discovery port, TXT id, name, type and
// protocol), and every other such service found is told this host's identity by UDP, so
// that it dials us, as an announcement would make it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kdeconnect/packet.h"

namespace farlink {
namespace kdelink {

class Mdns {
public:
    // found(id, address, port) runs on avahi's own thread for each other device found.
    using Found = std::function<void(const std::string& id, const std::string& address, int port)>;
    // Publishes and browses; nullptr with a reason when no avahi daemon answers.
    static std::unique_ptr<Mdns> Start(const kdeconnect::Identity& own, Found found, std::string* why);
    // Unpublishes and stops avahi's thread; no found() runs after it returns.
    ~Mdns();
    Mdns(const Mdns&) = delete;
    Mdns& operator=(const Mdns&) = delete;

    struct State;  // avahi's objects, touched only on its thread (and here, with it stopped)

private:
    Mdns() = default;
    std::unique_ptr<State> state_;
};

}  // namespace kdelink
}  // namespace farlink
