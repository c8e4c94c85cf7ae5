// The whole programs, run as a user runs them (velmora-host beside velmora-bench):
// - the scripted host plays one burst of "add" messages at DEBUG and at ERROR; its time
//   at DEBUG against its time at ERROR, each the median of its own runs;
// - the live host takes a burst of N "add" messages through its phone socket, each with
//   a PNG icon of 4 to 20 KB, then a verification code; a ctl command waits for their
//   effect. Five pairs of bursts, 1,000 and 10,000, each on a new host after one warm-up
//   message. Judged: the time from 1,000 to 10,000 messages grows linearly (the exponent
//   of N, median over the pairs), at most one pop-up is on the desktop at any moment (from
//   the host's own "pop-up shown" / "pop-up hidden" lines in its log file), and the growth
//   of its peak resident size stays within 1.3 times the text bytes the store then holds
//   for the burst (median over the pairs).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "farlink_socket.h"
#include "hostcommon/sockets.h"
#include "child_process.h"
#include "fixtures.h"
#include "targets.h"
#include "velmoramgr/velmora_parser.h"

namespace velmora_bench {
namespace {

constexpr double kScriptLimit = 1.5;
constexpr double kExponentLimit = 1.05;
constexpr double kBurstMemoryLimit = 1.3;
constexpr double kWindowsLimit = 1;
// The whole host (every thread) per message of the burst against nlohmann's parse of it.
constexpr double kBurstCpuLimit = 0.5;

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
// errFd, when given, is the program's standard error instead of err.
pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::string& cwd, int errFd = -1) {
    velmora_testing::ChildOptions options;
    options.cwd = cwd;
    options.out.path = out.empty() ? "/dev/null" : out;
    if (errFd >= 0) {
        options.err.fd = errFd;
    } else {
        options.err.path = err.empty() ? "/dev/null" : err;
    }
    return velmora_testing::SpawnChild(args, options);
}

int Wait(pid_t pid) {
    const velmora_testing::ChildEnd end = velmora_testing::WaitChild(pid);
    return end.exited ? end.status : 128;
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

// Side by side: the bursts run in pairs, 1,000 then 10,000, each on a new host, so that a
// slow spell of the machine falls on both sizes of a pair; each target is judged on the
// median over the pairs.
constexpr int kBurstPairs = 5;
constexpr int kSmallBurst = 1000;
constexpr int kLargeBurst = 10000;
constexpr const char* kWarmCode = "135790";  // the warm-up's verification code; the burst's is another

// Processor time of every thread of a process, by thread name (threads of one name
// summed), in seconds: each thread's time on a processor (schedstat, nanoseconds); and the
// whole process's user and system time (stat, clock ticks), which also counts threads that
// have ended.
struct ProcessorTimes {
    std::map<std::string, double> byThread;
    double whole = 0;
};

ProcessorTimes ProcessorTimesOf(pid_t pid) {
    ProcessorTimes times;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto fieldsAfterName = [](const std::string& stat, std::string* name) {
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            return std::vector<std::string>();
        }
        *name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        return fields;  // fields[0] is the state (the stat's third field)
    };
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
        std::ifstream statFile(task.path() / "stat");
        std::ifstream schedFile(task.path() / "schedstat");
        std::string stat, name;
        std::getline(statFile, stat);
        double ns = 0;
        if (!fieldsAfterName(stat, &name).empty() && (schedFile >> ns)) {
            times.byThread[name] += ns / 1e9;
        }
    }
    std::ifstream statFile(proc + "/stat");
    std::string stat, name;
    std::getline(statFile, stat);
    const std::vector<std::string> fields = fieldsAfterName(stat, &name);
    if (fields.size() > 12) {  // utime and stime are the stat's 14th and 15th fields
        times.whole = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return times;
}

struct Burst {
    bool ok = false;
    double seconds = 0;      // first frame of the burst sent until a ctl command saw their effect
    double growthBytes = 0;  // peak resident size after, less resident size before
    double textBytes = 0;    // the texts the store holds for them
    int windowsAtMost = 0;   // pop-ups on the desktop at one moment, from the host's console
    int popupsShown = 0;     // pop-ups shown in the host's life (the warm-up's among them)
    double cpuSeconds = 0;   // the host's processor time over the burst, all its threads
    std::map<std::string, double> cpuByThread;  // the same by thread name (threads alive at the end)
    double floorSeconds = 0;  // nlohmann's parse of both layers of one of its messages, processor time
    std::string why;
};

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

// What a phone sends for one burst: made once per size, as the phone's, not the host's.
struct BurstFrames {
    std::string hello;
    std::string warm;                 // one "add" before the burst, its key outside it, then a code
    std::vector<std::string> frames;  // the burst: N adds, then the verification code
    double textBytes = 0;             // of the N adds, as the store holds them
    std::vector<std::string> oneOfEachIcon;  // an add's envelope for each icon, as the burst cycles them
};

const BurstFrames& FramesOf(int count) {
    static std::map<int, BurstFrames> made;
    auto it = made.find(count);
    if (it != made.end()) {
        return it->second;
    }
    BurstFrames& f = made[count];
    f.hello = farlink::EncodeFrame(
        nlohmann::json{{"hello", {{"nodeId", "a1b2c3d4e5f60718"}, {"deviceName", "我的手机"}}}}.dump());
    f.warm = farlink::EncodeFrame(Envelope(AddPayloadWithIcon(Key(499999), Icons()[0], 0))) +
             farlink::EncodeFrame(Envelope(VerifyCodePayload(kWarmCode)));
    std::map<std::size_t, std::size_t> textBytesByIcon;
    for (int i = 0; i < count; ++i) {
        const std::string payload = BurstPayload(i);
        const std::size_t icon = static_cast<std::size_t>(i) % Icons().size();
        if (textBytesByIcon.count(icon) == 0) {
            textBytesByIcon[icon] = TextBytesOf(payload);
        }
        f.textBytes += static_cast<double>(textBytesByIcon[icon]);
        if (f.oneOfEachIcon.size() < Icons().size()) {
            f.oneOfEachIcon.push_back(Envelope(payload));
        }
        f.frames.push_back(farlink::EncodeFrame(Envelope(payload)));
    }
    f.frames.push_back(farlink::EncodeFrame(Envelope(VerifyCodePayload("987654"))));
    return f;
}

int ConnectPhone(const std::string& path) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host is starting
    }
    return -1;
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The nlohmann floor of a burst's messages in processor time: both layers of each icon's
// message parsed into a DOM, the median of a block of repeats each; their mean, since the
// burst takes the icons in turn.
double FloorPerMessage(const BurstFrames& f) {
    double sum = 0;
    for (const std::string& message : f.oneOfEachIcon) {
        std::vector<double> samples;
        for (int i = 0; i < 23; ++i) {
            const double start = ThreadSeconds();
            nlohmann::json envelope = nlohmann::json::parse(message);
            nlohmann::json payload = nlohmann::json::parse(envelope.at("dataContent").get_ref<const std::string&>());
            benchmark::DoNotOptimize(payload);
            if (i >= 3) {  // three warm-ups
                samples.push_back(ThreadSeconds() - start);
            }
        }
        sum += Median(samples);
    }
    return f.oneOfEachIcon.empty() ? 0.0 : sum / static_cast<double>(f.oneOfEachIcon.size());
}

// Pop-ups on the desktop at once, from the host's own lines on its console (standard
// error, read through a pipe as the host writes it: every line of the host's life, where
// its log file rolls over and keeps the last 30 MB): on the desktop from "shown" until
// "hidden" (a closing pop-up leaves the desktop at once, before its window is destroyed,
// "closed").
class PopupCounter {
public:
    // The pipe's read end; the counting runs on a thread of its own until the write end
    // closes (the host ended).
    explicit PopupCounter(int readFd) : fd_(readFd), thread_([this] { Count(); }) {}
    ~PopupCounter() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    // After the host ended: the most at once, and how many were shown; -1 when no pop-up
    // was seen at all (every host shows the warm-up's: the lines were not where looked for).
    int Finish(int* shown) {
        thread_.join();
        *shown = shown_;
        return shown_ > 0 ? most_ : -1;
    }

private:
    // Reads what has come every 20 ms, never waiting in a read: a reader asleep on the
    // pipe would be woken by each of the host's lines, which the host would pay for. The
    // pipe holds 1 MiB, some 20,000 lines, so the host never waits for the reader either.
    void Count() {
        (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
        (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                Line(std::string_view(pending).substr(start, end - start));
            }
            pending.erase(0, start);
        }
        Line(pending);
    }
    void Line(std::string_view line) {
        if (line.find("pop-up shown: ") != std::string_view::npos) {
            ++shown_;
            most_ = std::max(most_, ++open_);
        } else if (line.find("pop-up hidden: ") != std::string_view::npos) {
            --open_;
        }
    }

    int fd_;
    int open_ = 0, most_ = 0, shown_ = 0;  // the counting thread's until Finish joins it
    std::thread thread_;
};

// One burst on a new host. Before it (untimed, outside the memory's "before"): the hello,
// and one "add" with its pop-up, which the host handles as any message but, being the
// first, also with what it does only once (what a first pop-up loads, first allocations);
// both sizes then time the same steady work. The memory's "before" is read after one more
// ctl, so the host's release of freed memory after the last answer is done.
Burst LiveBurst(int count) {
    Burst burst;
    const BurstFrames& f = FramesOf(count);
    burst.textBytes = f.textBytes;
    const std::string dir = Scratch();
    const std::string phones = dir + "/phones";
    const std::string bin = ProgramFolder();
    auto cleanUp = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    };

    // Its log folder and settings are the scratch folder's, not the user's.
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // Its console (standard error): the pop-ups are counted there, over its whole life.
    int console[2];
    if (::pipe2(console, O_CLOEXEC) != 0) {
        burst.why = "no pipe for the host's console";
        cleanUp();
        return burst;
    }
    const pid_t host = Start({bin + "/velmora-host", "--live", phones}, "", "", dir, console[1]);
    ::close(console[1]);
    PopupCounter popups(console[0]);
    if (host < 0) {
        burst.why = "cannot start velmora-host";
        cleanUp();
        return burst;
    }
    const int fd = ConnectPhone(farlink::PhoneSocketPath(phones));
    if (fd < 0) {
        burst.why = "the live host did not listen";
        kill(host, SIGTERM);
        Wait(host);
        cleanUp();
        return burst;
    }
    auto ctl = [&](const char* command, std::string* out) {
        return Run({bin + "/velmora-host", "ctl", phones, command}, dir, out);
    };
    // Its code on the clipboard: the "add" before it has been handled (a ctl command also
    // waits for what the phones delivered, but may come before the socket read them).
    std::string answer;
    bool warm = hostcommon::SendAll(fd, f.hello) && hostcommon::SendAll(fd, f.warm);
    for (int attempt = 0; warm && attempt < 500 && answer.find(kWarmCode) == std::string::npos; ++attempt) {
        ctl("clipboard", &answer);
    }
    if (!warm || answer.find(kWarmCode) == std::string::npos || ctl("phones", nullptr) != 0) {
        burst.why = "the host did not take the warm-up message: " + answer.substr(0, 200);
    }
    const long before = StatusKb(std::to_string(host), "VmRSS");
    const ProcessorTimes cpuBefore = ProcessorTimesOf(host);
    if (burst.why.empty()) {
        burst.seconds = TimeOf([&] {
            for (const std::string& frame : f.frames) {
                if (!hostcommon::SendAll(fd, frame)) {
                    burst.why = "the host closed the phone's connection";
                    return;
                }
            }
            ctl("clipboard", &answer);
        });
    }
    const ProcessorTimes cpuAfter = ProcessorTimesOf(host);
    burst.cpuSeconds = cpuAfter.whole - cpuBefore.whole;
    for (const auto& [name, seconds] : cpuAfter.byThread) {
        const auto was = cpuBefore.byThread.find(name);
        burst.cpuByThread[name] = seconds - (was != cpuBefore.byThread.end() ? was->second : 0.0);
    }
    const long peak = StatusKb(std::to_string(host), "VmHWM");
    ::close(fd);
    ctl("quit", nullptr);
    Wait(host);
    if (burst.why.empty() && answer.find("987654") == std::string::npos) {
        burst.why = "the burst's last message had no effect: " + answer.substr(0, 200);
    }
    if (burst.why.empty()) {
        burst.growthBytes = static_cast<double>(peak - before) * 1024.0;
        burst.windowsAtMost = popups.Finish(&burst.popupsShown);
        burst.ok = true;
    }
    cleanUp();
    // Right after the burst, on the same processors: the floor of the same messages.
    burst.floorSeconds = FloorPerMessage(f);
    return burst;
}

void ReportBurst(benchmark::State& state, const Burst& burst, int count) {
    state.counters["N"] = count;
    state.counters["seconds"] = burst.seconds;
    state.counters["us_per_message"] = burst.seconds / count * 1e6;
    state.counters["peak_growth_MB"] = burst.growthBytes / 1e6;
    state.counters["text_MB"] = burst.textBytes / 1e6;
    state.counters["windows_at_most"] = burst.windowsAtMost;
    state.counters["popups_shown"] = burst.popupsShown;
    state.counters["cpu_us_per_message"] = burst.cpuSeconds / count * 1e6;
    state.counters["floor_us"] = burst.floorSeconds * 1e6;
    for (const auto& [name, seconds] : burst.cpuByThread) {
        if (seconds * 1e6 / count >= 0.5) {  // the threads that did any work in the burst
            state.counters["us:" + name] = seconds / count * 1e6;
        }
    }
}

// The bursts of each size, in the order run.
std::vector<Burst>& Bursts(int count) {
    static std::map<int, std::vector<Burst>> bursts;
    return bursts[count];
}

void BM_LiveBurst(benchmark::State& state, int count) {
    // Every burst's frames are made before the first burst runs: making 10,000 of them
    // just before a burst slowed the burst that followed.
    FramesOf(kSmallBurst);
    FramesOf(kLargeBurst);
    Burst burst;
    for (auto _ : state) {
        burst = LiveBurst(count);
        state.SetIterationTime(burst.seconds);
    }
    Bursts(count).push_back(burst);
    if (!burst.ok) {
        state.SkipWithError(burst.why.c_str());
        return;
    }
    ReportBurst(state, burst, count);
}

// Registered here, in pairs, so they run in this order (before the targets below).
const bool g_burstsRegistered = [] {
    for (int pair = 1; pair <= kBurstPairs; ++pair) {
        for (int count : {kSmallBurst, kLargeBurst}) {
            benchmark::RegisterBenchmark(
                ("BM_LiveBurst/" + std::to_string(count) + "/pair:" + std::to_string(pair)).c_str(),
                [count](benchmark::State& state) { BM_LiveBurst(state, count); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    }
    return true;
}();

// Whether pair (0-based) has both its bursts.
bool PairRan(std::size_t pair) {
    return Bursts(kSmallBurst).size() > pair && Bursts(kLargeBurst).size() > pair && Bursts(kSmallBurst)[pair].ok &&
           Bursts(kLargeBurst)[pair].ok;
}

// The burst's targets, judged on the runs above: one report per pair (its median is judged),
// the pop-ups once, as the most of every 10,000 burst.
void BurstTarget(benchmark::State& state, const std::string& label, double limit, bool ran,
                 double (*ratio)(std::size_t)) {
    state.SetLabel(label);
    for (auto _ : state) {
    }
    if (!ran) {
        state.SkipWithError("the bursts did not run");
        return;
    }
    ReportTarget(state, label, ratio(static_cast<std::size_t>(state.range(0))), limit);
}
void BM_LiveBurstExponent(benchmark::State& state) {
    BurstTarget(state, "live burst: time exponent of N, 1,000 to 10,000 adds", kExponentLimit,
                PairRan(static_cast<std::size_t>(state.range(0))), [](std::size_t pair) {
                    return std::log(Bursts(kLargeBurst)[pair].seconds / Bursts(kSmallBurst)[pair].seconds) /
                           std::log(10.0);
                });
}
BENCHMARK(BM_LiveBurstExponent)->DenseRange(0, kBurstPairs - 1)->Iterations(1);
void BM_LiveBurstWindows(benchmark::State& state) {
    bool ran = true;
    for (std::size_t pair = 0; pair < kBurstPairs; ++pair) {
        ran = ran && PairRan(pair);
    }
    BurstTarget(state, "live burst: pop-up windows at most, every pop-up of 10,000 adds", kWindowsLimit, ran, [](std::size_t) {
        int most = 0;
        for (const Burst& burst : Bursts(kLargeBurst)) {
            if (burst.windowsAtMost < 0) {
                return HUGE_VAL;  // not counted: missed, never met by default
            }
            most = std::max(most, burst.windowsAtMost);
        }
        return static_cast<double>(most);
    });
}
BENCHMARK(BM_LiveBurstWindows)->Arg(0)->Iterations(1);
void BM_LiveBurstMemory(benchmark::State& state) {
    BurstTarget(state, "live burst: peak RSS growth / stored text bytes, 10,000 adds", kBurstMemoryLimit,
                PairRan(static_cast<std::size_t>(state.range(0))), [](std::size_t pair) {
                    return Bursts(kLargeBurst)[pair].growthBytes / Bursts(kLargeBurst)[pair].textBytes;
                });
}
BENCHMARK(BM_LiveBurstMemory)->DenseRange(0, kBurstPairs - 1)->Iterations(1);
void BM_LiveBurstProcessorTime(benchmark::State& state) {
    BurstTarget(state, "live burst: host processor time / nlohmann floor, 10,000 adds", kBurstCpuLimit,
                PairRan(static_cast<std::size_t>(state.range(0))), [](std::size_t pair) {
                    const Burst& burst = Bursts(kLargeBurst)[pair];
                    return burst.cpuSeconds / kLargeBurst / burst.floorSeconds;
                });
}
BENCHMARK(BM_LiveBurstProcessorTime)->DenseRange(0, kBurstPairs - 1)->Iterations(1);

}  // namespace
}  // namespace velmora_bench
