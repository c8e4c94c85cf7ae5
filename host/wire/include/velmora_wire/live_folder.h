// The live folder shared by the live host, ctl and the phone simulator: its default, the
// clients' check that it is there, and the host's claim on it. Header-only: the phone
// simulator uses it too.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora {
namespace host {

// $XDG_RUNTIME_DIR/velmora (the user's own runtime folder), else velmora-<uid> in the
// temporary folder ($TMPDIR, else /tmp). The host makes it 0700 and refuses it when it
// belongs to someone else or is open to others.
inline std::string DefaultLiveFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/velmora";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base + "/velmora-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// A client (ctl, a phone) never makes the folder: a folder that is not there means no host
// runs in it. False with the reason.
inline bool LiveFolderExists(const std::string& dir, std::string* why) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        *why = errno == ENOENT ? "there is no folder " + dir
                               : "cannot read the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a folder (or is a link)";
        return false;
    }
    return true;
}

// The live host's claim on its folder: an exclusive lock on DIR/host.lock, held while the
// process lives, holding its process id. A second host finds it taken before it loads the
// plug-in or touches a socket, so the first one's phones and ctl never notice it.
class LiveFolderLock {
public:
    LiveFolderLock() = default;
    LiveFolderLock(const LiveFolderLock&) = delete;
    LiveFolderLock& operator=(const LiveFolderLock&) = delete;
    ~LiveFolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // False with the reason when another host holds the folder or the lock cannot be made.
    bool Acquire(const std::string& dir, std::string* why) {
        const std::string path = dir + "/host.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            *why = held ? "another host is already listening in " + dir + Holder() +
                              "; stop it first (velmora-host ctl " + dir + " quit) or use another folder"
                        : "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
        // The lock itself is what counts; the id only makes a refusal friendlier.
        const bool written =
            ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
        (void)written;
        return true;
    }

private:
    // " (process N)" from the lock file, or nothing.
    std::string Holder() const {
        char text[32] = {};
        const ssize_t n = ::pread(fd_, text, sizeof(text) - 1, 0);
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        return pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string();
    }

    int fd_ = -1;
};

}  // namespace host
}  // namespace velmora
