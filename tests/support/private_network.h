// A network namespace of the test process's own, with only loopback up: nothing the test
// or its children do can reach another address, and ports are its alone. Header-only.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora_test {

// Moves this process into it. False with a reason (not root, no unshare): the caller skips.
inline bool EnterPrivateNetwork(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root for a private network namespace";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        close(fd);
    }
    if (!up) {
        *why = std::string("cannot bring loopback up: ") + std::strerror(errno);
    }
    return up;
}

// True when a TCP socket of this namespace (IPv4 or IPv6) listens on port: how the tests
// and the benchmarks see that a daemon they started is ready.
inline bool ListeningOn(int port) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace velmora_test
