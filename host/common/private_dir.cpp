// The private folder a transport's socket lives in, the socket itself, and the peer's user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostcommon/sockets.h"

namespace hostcommon {

// Prepares the place of a Unix socket, opens the socket and identifies the user at its other end.
// The three functions share no state, and OpenUnixSocket does not look at the folder, so a caller
// relying on a private one must call PreparePrivateDir first. Failures of these two leave a reason
// in *error unless it is null.
bool PreparePrivateDir(const std::string& dir, const std::string& noun, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    if (dir.empty()) {
        return fail("the name of " + noun + " is empty");
    }
    // EEXIST also comes back for a file or a link, so what is there is judged by the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make " + noun + " " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0) {
        return fail("cannot read " + noun + " " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(noun + " " + dir + " is not a folder (or is a link)");
    }
    if (st.st_uid != geteuid()) {
        return fail(noun + " " + dir + " belongs to another user");
    }
    // One group or other bit is enough to refuse: 0750 & 077 leaves 050.
    if ((st.st_mode & 077) != 0) {
        return fail(noun + " " + dir + " is open to other users; make it mode 0700");
    }
    return true;
}

bool PeerIsThisUser(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == geteuid();
}

int OpenUnixSocket(const std::string& path, UnixSocketRole role, std::string* error) {
    auto fail = [&](const std::string& why, int fd) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (error != nullptr) {
            *error = why;
        }
        return -1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, since the copy below needs one more byte for the terminating
    // null.
    if (path.size() >= sizeof(address.sun_path)) {
        return fail("the socket path " + path + " is too long", -1);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(std::string("cannot make a socket: ") + std::strerror(errno), -1);
    }
    const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
    if (role == UnixSocketRole::Connect) {
        if (::connect(fd, at, sizeof(address)) != 0) {
            return fail("cannot connect to " + path + ": " + std::strerror(errno), fd);
        }
        return fd;
    }
    struct stat st {};
    // A leftover socket file would make bind fail; anything else at the path is kept, and bind
    // then reports it.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    if (::bind(fd, at, sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
        return fail("cannot listen on " + path + ": " + std::strerror(errno), fd);
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}

}  // namespace hostcommon
