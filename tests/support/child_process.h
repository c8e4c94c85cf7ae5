// Child processes for the tests and the benchmarks: a program started with its standard
// streams where the caller wants them, in a folder of its choosing, and its end waited for.
// Header-only, without GoogleTest, so the benchmarks share it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    const int spawned =
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), options.environment ? env.data() : environ);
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

}  // namespace velmora_testing
