// Child processes for the tests and the benchmarks: a program started with its standard
// streams where the caller wants them, in a folder of its choosing, and its end waited for.
// Header-only, without GoogleTest, so the benchmarks share it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velmora_testing {

// Where one of a child's standard streams goes: a descriptor of ours (duplicated onto
// it), else a file (made or emptied, mode 0600), else it stays ours.
struct ChildStream {
    int fd = -1;
    std::string path;
};

struct ChildOptions {
    std::string cwd;  // empty: ours
    ChildStream in, out, err;
    // The whole environment ("NAME=VALUE" entries); none: ours.
    std::optional<std::vector<std::string>> environment;
    // A descriptor of ours that becomes the child's descriptor 3; -1: none.
    int fd3 = -1;
    // argv[0] is a name looked up on our PATH, not a path.
    bool searchPath = false;
};

// Starts argv[0] (a path) with argv; its pid, or -1 when it could not be started.
inline pid_t SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    if (argv.empty()) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::pair<int, const ChildStream*> streams[] = {{0, &options.in}, {1, &options.out}, {2, &options.err}};
    for (const auto& [number, stream] : streams) {
        if (stream->fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stream->fd, number);
        } else if (!stream->path.empty()) {
            posix_spawn_file_actions_addopen(&actions, number, stream->path.c_str(),
                                             number == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
    }
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    if (options.fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
        for (const std::string& e : *options.environment) {
            env.push_back(const_cast<char*>(e.c_str()));
        }
        env.push_back(nullptr);
    }
    pid_t pid = -1;
    char** const childEnvironment = options.environment ? env.data() : environ;
    const int spawned = options.searchPath
                            ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), childEnvironment)
                            : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), childEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// How a child ended.
struct ChildEnd {
    bool exited = false;  // false: a signal ended it (a crash)
    int status = -1;      // the exit status when it exited
};

inline ChildEnd WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return {};
        }
    }
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    return end;
}

// Starts a child whose descriptor 3 is the write end of a pipe, and reads the first line it
// writes there, waiting at most bound: Xvfb's display number (-displayfd 3), dbus-daemon's
// address (--print-address=3). The pid, or -1; *line stays empty when no line came.
inline pid_t SpawnChildWithLine(const std::vector<std::string>& argv, ChildOptions options, std::string* line,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    int pipefd[2] = {-1, -1};
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        return -1;
    }
    options.fd3 = pipefd[1];
    const pid_t pid = SpawnChild(argv, options);
    close(pipefd[1]);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline && line->find('\n') == std::string::npos) {
        pollfd fd{pipefd[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(pipefd[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        line->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipefd[0]);
    const std::size_t nl = line->find('\n');
    line->resize(nl == std::string::npos ? 0 : nl);
    return pid;
}

// Ends a child: SIGTERM, then SIGKILL once grace has passed; it is reaped and *pid set to
// -1. Nothing when *pid is not a child's.
inline void StopChild(pid_t* pid, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (*pid <= 0) {
        return;
    }
    kill(*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(*pid, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(*pid, SIGKILL);
            while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(5000);
    }
    *pid = -1;
}

}  // namespace velmora_testing
