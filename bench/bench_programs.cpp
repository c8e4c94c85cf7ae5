// The whole programs, run as a user runs them (velmora-host beside velmora-bench):
// - the scripted host plays one burst of "add" messages at DEBUG and at ERROR; its time
//   at DEBUG against its time at ERROR, each the median of its own runs;
// - the live host takes a burst of N "add" messages through its phone socket, each with
//   a PNG icon of 4 to 20 KB, then a verification code; a ctl command waits for their
//   effect. Judged: the time from 1,000 to 10,000 messages grows linearly (the exponent
//   of N), at most one pop-up exists at any moment (from the host's own "pop-up shown" /
//   "pop-up closed" lines in its log file), and the growth of its peak resident size
//   stays within 1.3 times the text bytes the store then holds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "farlink_socket.h"
#include "fixtures.h"
#include "targets.h"
#include "velmoramgr/velmora_parser.h"

extern char** environ;

namespace velmora_bench {
namespace {

constexpr double kScriptLimit = 1.5;
constexpr double kExponentLimit = 1.05;
constexpr double kBurstMemoryLimit = 1.3;
constexpr double kWindowsLimit = 1;

std::string ProgramFolder() {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

std::string Scratch() {
    std::string pattern = "/tmp/velmora-bench-programs-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Starts the program with its output to the files (or /dev/null); the pid, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::string& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int Run(const std::vector<std::string>& args, const std::string& cwd, std::string* out = nullptr) {
    const std::string file = cwd + "/run.out";
    const pid_t pid = Start(args, out != nullptr ? file : "", "", cwd);
    if (pid < 0) {
        return -1;
    }
    const int status = Wait(pid);
    if (out != nullptr) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        *out = text.str();
    }
    return status;
}

// Icons of 4 to 20 KB, a few of each size, as the phone's base64.
const std::vector<std::string>& Icons() {
    static const std::vector<std::string> icons = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 17; ++i) {
            out.push_back(
                PhoneBase64Of(PngIcon(static_cast<std::size_t>((4 + i) * 1024), static_cast<unsigned>(i + 11))));
        }
        return out;
    }();
    return icons;
}

std::string BurstPayload(int i) {
    return AddPayloadWithIcon(Key(500000 + i), Icons()[static_cast<std::size_t>(i) % Icons().size()], 0);
}

// ---- the scripted host --------------------------------------------------------------------

void BM_ScriptedHost_DebugAgainstError(benchmark::State& state) {
    const std::string label = "scripted host at DEBUG / at ERROR, 200-message burst";
    state.SetLabel(label);
    const std::string dir = Scratch();
    const std::string script = dir + "/burst.jsonl";
    {
        std::ofstream out(script);
        for (int i = 0; i < 200; ++i) {
            out << nlohmann::json{{"at", i * 100}, {"phone", {{"payload", nlohmann::json::parse(BurstPayload(i))}}}}
                       .dump()
                << "\n";
        }
    }
    const std::string host = ProgramFolder() + "/velmora-host";
    std::vector<double> debug;
    std::vector<double> error;
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            for (const char* level : {"DEBUG", "ERROR"}) {
                // Each run in a folder of its own, all removed after the last run: in a shared
                // one, a run would truncate the report and log file the run before it left and
                // unlink its rolled-over logs (a DEBUG run's are tens of megabytes), time
                // charged to the other level; removed between runs, the file system's freeing
                // of them would overlap the next run.
                const std::string folder = dir + "/run-" + std::to_string(run) + "-" + level;
                std::filesystem::create_directory(folder);
                int status = 0;
                const double seconds = TimeOf([&] {
                    status = Run({host, "--script", script, "--report", folder + "/report.json", "--log-level", level},
                                 folder);
                });
                if (status != 0) {
                    state.SkipWithError("the scripted host failed");
                    return;
                }
                (std::strcmp(level, "DEBUG") == 0 ? debug : error).push_back(seconds);
            }
        }
        state.SetIterationTime(Median(debug));
    }
    state.counters["debug_s"] = Median(debug);
    state.counters["error_s"] = Median(error);
    ReportTarget(state, label, Median(debug) / Median(error), kScriptLimit);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ScriptedHost_DebugAgainstError)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- the live host ------------------------------------------------------------------------

struct Burst {
    bool ok = false;
    double seconds = 0;      // first frame sent until a ctl command saw their effect
    double growthBytes = 0;  // peak resident size after, less resident size before
    double textBytes = 0;    // the texts the store holds for them
    int windowsAtMost = 0;   // pop-ups existing at one moment, from the host's log
    std::string why;
};

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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

std::size_t TextBytesOf(const std::string& payload) {
    const Velmora::Notification n =
        Velmora::VelmoraParser::GetInstance().ParseNotification(nlohmann::json::parse(payload));
    std::size_t bytes = n.packageName_.size() + n.sbnKey_.size() + n.channelId_.size() + n.smallIcon_.size() +
                        n.headerAppname_.size() + n.contentTitle_.size() + n.contentText_.size() + n.largeIcon_.size() +
                        std::strlen("a1b2c3d4e5f60718") + std::strlen("我的手机");
    for (const auto& action : n.actions_) {
        bytes += action.title.size() * sizeof(wchar_t);
    }
    return bytes;
}

Burst LiveBurst(int count) {
    Burst burst;
    const std::string dir = Scratch();
    const std::string phones = dir + "/phones";
    const std::string bin = ProgramFolder();
    // The frames first: they are the phone's, not the host's.
    std::vector<std::string> frames;
    frames.push_back(farlink::EncodeFrame(
        nlohmann::json{{"hello", {{"nodeId", "a1b2c3d4e5f60718"}, {"deviceName", "我的手机"}}}}.dump()));
    std::map<std::size_t, std::size_t> textBytesByIcon;
    for (int i = 0; i < count; ++i) {
        const std::string payload = BurstPayload(i);
        const std::size_t icon = static_cast<std::size_t>(i) % Icons().size();
        if (textBytesByIcon.count(icon) == 0) {
            textBytesByIcon[icon] = TextBytesOf(payload);
        }
        burst.textBytes += static_cast<double>(textBytesByIcon[icon]);
        frames.push_back(farlink::EncodeFrame(Envelope(payload)));
    }
    frames.push_back(farlink::EncodeFrame(Envelope(VerifyCodePayload("987654"))));

    const pid_t host = Start({bin + "/velmora-host", "--live", phones}, "", "", dir);
    if (host < 0) {
        burst.why = "cannot start velmora-host";
        return burst;
    }
    const std::string path = farlink::PhoneSocketPath(phones);
    int fd = -1;
    for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host is starting
        }
    }
    if (fd < 0) {
        burst.why = "the live host did not listen";
        kill(host, SIGTERM);
        Wait(host);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return burst;
    }
    std::string answer;
    Run({bin + "/velmora-host", "ctl", phones, "clipboard"}, dir, &answer);  // warm: the plug-in is up
    const long before = StatusKb(std::to_string(host), "VmRSS");
    burst.seconds = TimeOf([&] {
        for (const std::string& frame : frames) {
            if (!SendAll(fd, frame)) {
                burst.why = "the host closed the phone's connection";
                return;
            }
        }
        Run({bin + "/velmora-host", "ctl", phones, "clipboard"}, dir, &answer);
    });
    const long peak = StatusKb(std::to_string(host), "VmHWM");
    ::close(fd);
    Run({bin + "/velmora-host", "ctl", phones, "quit"}, dir);
    Wait(host);
    if (!burst.why.empty()) {
        return burst;
    }
    if (answer.find("987654") == std::string::npos) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        burst.why = "the burst's last message had no effect: " + answer.substr(0, 200);
        return burst;
    }
    burst.growthBytes = static_cast<double>(peak - before) * 1024.0;
    // Pop-ups existing at once, from the host's own lines (written out at its end).
    std::ifstream log(dir + "/velmora-host.log");
    std::string line;
    // On the desktop from "shown" until "hidden": a closing pop-up leaves the desktop at
    // once, before its window is destroyed ("closed").
    int open = 0;
    while (std::getline(log, line)) {
        if (line.find("pop-up shown: ") != std::string::npos) {
            burst.windowsAtMost = std::max(burst.windowsAtMost, ++open);
        } else if (line.find("pop-up hidden: ") != std::string::npos) {
            --open;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    burst.ok = true;
    return burst;
}

void ReportBurst(benchmark::State& state, const Burst& burst, int count) {
    state.counters["N"] = count;
    state.counters["seconds"] = burst.seconds;
    state.counters["us_per_message"] = burst.seconds / count * 1e6;
    state.counters["peak_growth_MB"] = burst.growthBytes / 1e6;
    state.counters["text_MB"] = burst.textBytes / 1e6;
    state.counters["windows_at_most"] = burst.windowsAtMost;
}

std::map<int, Burst>& Bursts() {
    static std::map<int, Burst> bursts;
    return bursts;
}

void BM_LiveBurst(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Burst burst;
    for (auto _ : state) {
        burst = LiveBurst(count);
        state.SetIterationTime(burst.seconds);
    }
    if (!burst.ok) {
        state.SkipWithError(burst.why.c_str());
        return;
    }
    ReportBurst(state, burst, count);
    Bursts()[count] = burst;
}
BENCHMARK(BM_LiveBurst)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The burst's targets, judged on the runs above.
void BurstTarget(benchmark::State& state, const std::string& label, double limit, double (*ratio)()) {
    state.SetLabel(label);
    for (auto _ : state) {
    }
    if (!Bursts()[1000].ok || !Bursts()[10000].ok) {
        state.SkipWithError("the bursts did not run");
        return;
    }
    ReportTarget(state, label, ratio(), limit);
}
void BM_LiveBurstExponent(benchmark::State& state) {
    BurstTarget(state, "live burst: time exponent of N, 1,000 to 10,000 adds", kExponentLimit,
                [] { return std::log(Bursts()[10000].seconds / Bursts()[1000].seconds) / std::log(10.0); });
}
BENCHMARK(BM_LiveBurstExponent)->Iterations(1);
void BM_LiveBurstWindows(benchmark::State& state) {
    BurstTarget(state, "live burst: pop-up windows at most, 10,000 adds", kWindowsLimit,
                [] { return static_cast<double>(Bursts()[10000].windowsAtMost); });
}
BENCHMARK(BM_LiveBurstWindows)->Iterations(1);
void BM_LiveBurstMemory(benchmark::State& state) {
    BurstTarget(state, "live burst: peak RSS growth / stored text bytes, 10,000 adds", kBurstMemoryLimit,
                [] { return Bursts()[10000].growthBytes / Bursts()[10000].textBytes; });
}
BENCHMARK(BM_LiveBurstMemory)->Iterations(1);

}  // namespace
}  // namespace velmora_bench
