// The private folder a transport's socket lives in, and the peer's user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostcommon/sockets.h"

namespace hostcommon {

// Makes or verifies a folder that only the effective user can enter, and checks that the process
// at the other end of a socket runs as that user. Both functions compare with geteuid(); the
// folder checks stop at the first failure.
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
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make " + noun + " " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below.
    if (lstat(dir.c_str(), &st) != 0) {
        return fail("cannot read " + noun + " " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(noun + " " + dir + " is not a folder (or is a link)");
    }
    if (st.st_uid != geteuid()) {
        return fail(noun + " " + dir + " belongs to another user");
    }
    // A folder that already existed keeps its old mode: 0750 & 077 leaves 050, so it is refused.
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

}  // namespace hostcommon
