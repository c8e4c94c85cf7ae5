// Runs velmora-host --live, velmora-host ctl and velmora-phone as processes, and waits
// (bounded, real time) for lines in what they print.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_runner.h"

namespace velmora_e2e {

inline const std::string kPhone = std::string(VELMORA_BIN_DIR) + "/velmora-phone";
// Generous: the sanitizer passes start the host slowly.
constexpr std::chrono::seconds kBound{60};

// One child process. Its stdout and stderr are collected together; stdin stays open until
// CloseInput() (or Finish). env: "NAME=VALUE" entries that it gets on top of ours.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        velmora_testing::ChildOptions options;
        options.cwd = cwd;
        options.in.fd = in[0];
        options.out.fd = out[1];
        options.err.fd = out[1];
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = env;
        // Nobody's settings (velmora.conf) or log folder either: the run folder's own.
        for (const std::string& own : {std::string("XDG_CONFIG_HOME=") + cwd + "/config",
                                       std::string("XDG_STATE_HOME=") + cwd + "/state"}) {
            bool named = false;
            for (const std::string& mine : env) {
                named = named || mine.rfind(own.substr(0, own.find('=') + 1), 0) == 0;
            }
            if (!named) {
                environment.push_back(own);
            }
        }
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            // Nobody's desktop or session bus unless a test names its own.
            bool overridden = name == "DISPLAY=" || name == "WAYLAND_DISPLAY=" || name == "DBUS_SESSION_BUS_ADDRESS=";
            for (const std::string& mine : environment) {
                overridden = overridden || mine.rfind(name, 0) == 0;
            }
            if (!overridden) {
                environment.push_back(entry);
            }
        }
        options.environment = environment;
        pid_ = velmora_testing::SpawnChild(argv, options);
        const int spawned = pid_ > 0 ? 0 : -1;
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program;
            pid_ = -1;
            close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (n <= 0) {
                    eof_ = true;
                    changed_.notify_all();
                    break;
                }
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }

    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Finish();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        CloseInput();
    }

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0) {
            ssize_t ignored = write(input_, text.data(), text.size());
            (void)ignored;
        }
    }
    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    // Waits until the output holds text at least `count` times.
    bool WaitFor(const std::string& text, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return Count(output_, text) >= count || eof_; }) &&
               Count(output_, text) >= count;
    }

    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    // Asks it to end (SIGTERM), then Finish().
    int Stop() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
        }
        return Finish();
    }

    // Closes stdin, waits for the end of the output and the exit; the exit status, or -1
    // when it crashed or did not end within the bound (then it is killed).
    int Finish() {
        CloseInput();
        if (pid_ <= 0 || reaped_) {
            return status_;
        }
        bool ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended = changed_.wait_for(lock, kBound, [&] { return eof_; });
        }
        if (!ended) {
            ADD_FAILURE() << "a process did not end; output so far:\n" << Output();
            kill(pid_, SIGKILL);
        }
        const velmora_testing::ChildEnd end = velmora_testing::WaitChild(pid_);
        reaped_ = true;
        status_ = end.exited ? end.status : -1;
        return status_;
    }

    static std::size_t Count(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;  // guarded by mutex_
    bool eof_ = false;    // guarded by mutex_
};

// A live host on the private folder liveDir (made by the host) inside dir. Its clock is
// manual, so a pop-up's 5 s close cannot overtake a test on a busy machine; "advance MS"
// moves time on. Its console shows the plug-in's lines too, which tests wait for.
inline std::unique_ptr<Process> StartLiveHost(const RunDir& dir, const std::string& liveDir) {
    auto host =
        std::make_unique<Process>(kHost,
                                  std::vector<std::string>{"--live", liveDir, "--manual-clock", "--console-level",
                                                           "DEBUG", "--desktop", "model", "--message-center", "record"},
                                  dir.path());
    if (!host->WaitFor("velmora-host: live in")) {
        ADD_FAILURE() << "the live host did not get ready:\n" << host->Output();
    }
    return host;
}

// The JSON lines a `listen` printed (its stderr lines are not JSON).
inline std::vector<nlohmann::json> Messages(const std::string& output) {
    std::vector<nlohmann::json> messages;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') {
            messages.push_back(nlohmann::json::parse(line, nullptr, false));
        }
    }
    return messages;
}

inline nlohmann::json Body(const nlohmann::json& envelope) {
    return envelope.is_object() && envelope.contains("dataContent") && envelope["dataContent"].is_string()
               ? nlohmann::json::parse(envelope["dataContent"].get<std::string>(), nullptr, false)
               : nlohmann::json();
}

struct CtlResult {
    int status = -1;
    std::string output;  // stdout and stderr
};

// velmora-host ctl liveDir WORDS..., run in cwd, to its end.
inline CtlResult Ctl(const std::string& liveDir, const std::vector<std::string>& words, const std::string& cwd) {
    std::vector<std::string> args = {"ctl", liveDir};
    args.insert(args.end(), words.begin(), words.end());
    Process ctl(kHost, args, cwd);
    CtlResult result;
    result.status = ctl.Finish();
    result.output = ctl.Output();
    return result;
}

// A hand-made client on the phone socket, for what velmora-phone never sends.
inline int ConnectRaw(const std::string& liveDir) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = liveDir + "/host.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::string Length(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

inline std::string Frame(const std::string& text) { return Length(static_cast<std::uint32_t>(text.size())) + text; }

// All of bytes, however many writes it takes (a host that reads slowly fills the socket).
inline bool SendBytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmora_e2e
