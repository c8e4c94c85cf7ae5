/*
 * Chooses a folder for logs, makes it private to the user and moves the process into it. The path
 * LogFolder derives from the environment goes to UseLogFolder, whose checks stop at the first
 * failure and leave the reason in `why`. The working directory changes on success and normally on
 * failure too, so a relative path meant for the starting folder must go through AbsolutePath
 * first.
 */
#include "velmora_host/desktop_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora {
namespace host {

namespace {

// mkdir -p, each folder it makes 0700 (as the XDG base directory rules ask); errno set on
// failure.
bool MakePrivateDirs(const std::string& path) {
    // Starting at 1 keeps the leading slash from yielding an empty name: "/a/b" makes "/a", then
    // "/a/b". EEXIST also passes for a plain file, which Prepare's stat check catches at the last
    // component.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string partial = path.substr(0, i);
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

// The folder's regular files that are open to others become the user's alone (a log left
// by an older version, a file copied in).
void CloseFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // A symbolic link is seen as itself, so it fails S_ISREG and is skipped. The mask only
        // removes bits: 0644 becomes 0600.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
            (void)::fchmodat(::dirfd(dir), entry->d_name, st.st_mode & 0700, 0);
        }
    }
    ::closedir(dir);
}

bool Prepare(const std::string& folder, std::string* why) {
    if (folder.empty()) {
        *why = "no log folder: neither XDG_STATE_HOME nor HOME is an absolute path";
        return false;
    }
    if (!MakePrivateDirs(folder)) {
        *why = "cannot make the log folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the log folder " + folder + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = "the log folder " + folder + " belongs to someone else";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        *why = "cannot make the log folder " + folder + " private: " + std::strerror(errno);
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = "cannot write the log folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    CloseFiles(folder);
    if (::chdir(folder.c_str()) != 0) {
        *why = "cannot enter the log folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string LogFolder() {
    // A relative value counts as unset, so HOME is tried next.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/velmora";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/state/velmora";
    }
    return std::string();
}

// The umask stays in force even when this returns false, so files later made in the fallback
// folder are also closed to others.
bool UseLogFolder(const std::string& folder, const std::string& fallback, std::string* why) {
    ::umask(077);
    if (Prepare(folder, why)) {
        return true;
    }
    (void)::chdir(fallback.c_str());
    return false;
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char cwd[4096];
    // On failure the caller gets the relative path back unchanged.
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

}  // namespace host
}  // namespace velmora
