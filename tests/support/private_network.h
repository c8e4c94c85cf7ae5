// A network namespace of the test process's own, with only loopback up: nothing the test
// or its children do can reach another address, and ports are its alone. Header-only.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace velmora_test
