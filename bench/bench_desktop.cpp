// Against real peers on one private desktop: a private Xvfb and a private session bus,
// inside a network namespace of the benchmark's own (only loopback), with dunst (Debian's)
// as the desktop's notification server and velmora-host --live showing its pop-ups on the
// same X server.
// - send to window mapped: a notification handed to each (dunst: its D-Bus Notify call;
//   Velmora: an "add" written to its phone socket, with the same 20 KB PNG icon) until a
//   listener on the root window sees the pop-up's MapNotify; each sample then closes its
//   pop-up (dunst: CloseNotification; Velmora: the phone's "remove") and waits for the
//   UnmapNotify, so every sample starts on an empty desktop. The two alternate, sample by
//   sample; the median of each in a block of pairs, their ratio per block, five blocks.
// - idle memory: the resident size of each with one pop-up shown, after a second at rest.
// - start-up: velmora-host --live until its phone socket takes a connection, against
//   kdeconnectd (Debian's kdeconnect, on the same bus) until it owns its bus name, three
//   starts each after an untimed one, alternated.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

// After the C++ headers: Xlib defines macros such as Status and Bool.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "farlink_socket.h"
#include "fixtures.h"
#include "hostcommon/sockets.h"
#include "private_network.h"
#include "targets.h"

extern char** environ;

namespace velmora_bench {
namespace {

constexpr double kMapLimit = 0.5;      // Velmora's send-to-mapped at most half of dunst's
constexpr double kMemoryLimit = 1.0;   // its idle resident size at most dunst's
constexpr double kStartUpLimit = 1.0;  // its start-up under kdeconnectd's
constexpr int kBlocks = 5;
constexpr int kPairsPerBlock = 12;
constexpr int kWarmPairs = 3;
const char* const kKdeDaemon = "/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd";

using Clock = std::chrono::steady_clock;

std::string SelfFolder() {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// Starts argv[0] (looked up on PATH) with env, its output to /dev/null; when line is given,
// the program's descriptor 3 is a pipe and its first line is read into it (Xvfb's display
// number, dbus-daemon's address). The pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            std::string* line = nullptr) {
    int pipefd[2] = {-1, -1};
    if (line != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (line != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 3);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    std::vector<std::string> environment = env;
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, cargv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (line == nullptr) {
        return pid;
    }
    close(pipefd[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid > 0 && Clock::now() < deadline && line->find('\n') == std::string::npos) {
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
    if (const std::size_t nl = line->find('\n'); nl != std::string::npos) {
        line->resize(nl);
    }
    return pid;
}

// SIGTERM, then SIGKILL after two seconds.
void Stop(pid_t* pid) {
    if (*pid <= 0) {
        return;
    }
    kill(*pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (waitpid(*pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(*pid, SIGKILL);
            waitpid(*pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *pid = -1;
}

template <typename Check>
bool PollUntil(Check check, std::chrono::milliseconds bound, std::chrono::microseconds step) {
    const auto deadline = Clock::now() + bound;
    while (!check()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

bool NameOwned(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

int ConnectUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// The private desktop and both notification programs on it.
class Desk {
public:
    ~Desk() {
        if (phone_ >= 0) {
            ::close(phone_);
        }
        Stop(&host_);
        Stop(&dunst_);
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        Stop(&busDaemon_);
        if (x_ != nullptr) {
            XCloseDisplay(x_);
        }
        Stop(&xvfb_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    bool Start(std::string* why) {
        std::string pattern = "/tmp/velmora-bench-desk-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return Fail(why, "no scratch folder");
        }
        dir_ = pattern;
        for (const char* sub : {"/home", "/config", "/run", "/data", "/cache"}) {
            mkdir((dir_ + sub).c_str(), 0700);
        }
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
                entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) {
                env_.push_back(entry);
            }
        }
        env_.insert(env_.end(), {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/config",
                                 "XDG_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
                                 "XDG_CACHE_HOME=" + dir_ + "/cache"});
        std::string number;
        xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, env_, dir_,
                      &number);
        if (xvfb_ < 0 || number.empty()) {
            return Fail(why, "cannot start Xvfb");
        }
        display_ = ":" + number;
        x_ = XOpenDisplay(display_.c_str());
        if (x_ == nullptr) {
            return Fail(why, "cannot open " + display_);
        }
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XSync(x_, False);
        std::string address;
        busDaemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, env_, dir_, &address);
        if (busDaemon_ < 0 || address.empty()) {
            return Fail(why, "cannot start dbus-daemon");
        }
        env_.push_back("DISPLAY=" + display_);
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) {
            return Fail(why, "cannot connect to the private bus");
        }
        // dunst with its built-in settings (an empty configuration file).
        std::ofstream(dir_ + "/dunstrc").flush();
        dunst_ = Spawn({"dunst", "-config", dir_ + "/dunstrc"}, env_, dir_);
        if (dunst_ < 0 || !PollUntil([&] { return NameOwned(bus_, "org.freedesktop.Notifications"); },
                                     std::chrono::seconds(10), std::chrono::milliseconds(10))) {
            return Fail(why, "dunst did not take the notification server's name (scripts/setup installs it)");
        }
        // Velmora records its message-center tips instead of handing them to dunst, so that
        // only its own pop-ups map.
        host_ = StartHost(env_);
        phone_ = -1;
        PollUntil([&] { return (phone_ = ConnectUnix(farlink::PhoneSocketPath(dir_ + "/phones"))) >= 0; },
                  std::chrono::seconds(10), std::chrono::milliseconds(5));
        if (host_ < 0 || phone_ < 0) {
            return Fail(why, "velmora-host did not listen");
        }
        const std::string hello = farlink::EncodeFrame(
            nlohmann::json{{"hello", {{"nodeId", "a1b2c3d4e5f60718"}, {"deviceName", "我的手机"}}}}.dump());
        if (!hostcommon::SendAll(phone_, hello)) {
            return Fail(why, "the host closed the phone's connection");
        }
        iconPath_ = dir_ + "/icon.png";
        const std::string png = PngIcon(20 * 1024, 41);
        std::ofstream(iconPath_, std::ios::binary) << png;
        iconBase64_ = PhoneBase64Of(png);
        return true;
    }

    pid_t StartHost(const std::vector<std::string>& env) const {
        return Spawn({SelfFolder() + "/velmora-host", "--live", dir_ + "/phones", "--desktop", "x11", "--display",
                      display_, "--message-center", "record"},
                     env, dir_);
    }

    // Seconds from the call until the next MapNotify (each an own sample: earlier events
    // are dropped first); negative when none came within 5 s.
    template <typename Send>
    double UntilMapped(Send send) {
        Drain();
        const auto start = Clock::now();
        if (!send()) {
            return -1;
        }
        if (!WaitFor(MapNotify)) {
            return -1;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    bool WaitFor(int type) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            while (XPending(x_) > 0) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type == type) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd fd{ConnectionNumber(x_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
    }
    void Drain() {
        XSync(x_, False);
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
        }
    }

    // dunst: Notify, with the icon as an image path; the id, 0 on failure.
    unsigned Notify(int n) {
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(iconPath_.c_str()));
        const std::string summary = "张伟 " + std::to_string(n);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", "聊天", 0u, "", summary.c_str(), "明天上午十点在三楼会议室开项目评审会",
                          nullptr, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        unsigned id = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
        }
        return id;
    }
    bool CloseNotification(unsigned id) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "CloseNotification", g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        return reply != nullptr;
    }
    // Velmora: an "add" through the phone socket, and its removal.
    bool Add(int n) {
        return hostcommon::SendAll(phone_,
                                   farlink::EncodeFrame(Envelope(AddPayloadWithIcon(Key(800000 + n), iconBase64_, 0))));
    }
    bool Remove(int n) {
        return hostcommon::SendAll(phone_, farlink::EncodeFrame(Envelope(RemoveKeyPayload(Key(800000 + n)))));
    }

    GDBusConnection* Bus() const { return bus_; }
    pid_t Dunst() const { return dunst_; }
    pid_t Host() const { return host_; }
    const std::string& Dir() const { return dir_; }
    const std::vector<std::string>& Env() const { return env_; }

private:
    static bool Fail(std::string* why, const std::string& what) {
        *why = what;
        return false;
    }

    std::string dir_, display_, iconPath_, iconBase64_;
    std::vector<std::string> env_;
    pid_t xvfb_ = -1, busDaemon_ = -1, dunst_ = -1, host_ = -1;
    Display* x_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    int phone_ = -1;
};

// The results of the one desktop run the targets below judge.
struct DeskRun {
    bool ran = false;
    std::string why;
    std::vector<double> mapRatios;                 // per block
    std::vector<double> velmoraMapMs, dunstMapMs;  // per block, medians
    double velmoraKb = 0, dunstKb = 0;
    std::vector<double> startRatios;  // per start pair
    std::vector<double> velmoraStartMs, kdeStartMs;
};

// Starts of velmora-host and of kdeconnectd on the desk's bus, alternated: seconds until
// the host's phone socket takes a connection, and until the daemon owns its bus name.
void StartUps(Desk& desk, DeskRun* run) {
    // The first start of each is untimed: kdeconnectd makes its key and certificate then.
    for (int i = 0; i < 4; ++i) {
        const std::string dir = desk.Dir() + "/start-" + std::to_string(i);
        std::filesystem::create_directories(dir + "/config");
        std::vector<std::string> env = desk.Env();
        env.push_back("QT_QPA_PLATFORM=offscreen");
        const auto hostStart = Clock::now();
        pid_t host = Spawn({SelfFolder() + "/velmora-host", "--live", dir + "/phones", "--desktop", "model"}, env, dir);
        int fd = -1;
        const bool hostUp = PollUntil([&] { return (fd = ConnectUnix(farlink::PhoneSocketPath(dir + "/phones"))) >= 0; },
                                      std::chrono::seconds(10), std::chrono::microseconds(500));
        const double hostSeconds = std::chrono::duration<double>(Clock::now() - hostStart).count();
        if (fd >= 0) {
            ::close(fd);
        }
        Stop(&host);
        const auto kdeStart = Clock::now();
        pid_t kde = Spawn({kKdeDaemon}, env, dir);
        const bool kdeUp = PollUntil([&] { return NameOwned(desk.Bus(), "org.kde.kdeconnect"); },
                                     std::chrono::seconds(20), std::chrono::microseconds(500));
        const double kdeSeconds = std::chrono::duration<double>(Clock::now() - kdeStart).count();
        Stop(&kde);
        PollUntil([&] { return !NameOwned(desk.Bus(), "org.kde.kdeconnect"); }, std::chrono::seconds(5),
                  std::chrono::milliseconds(10));
        if (!hostUp || !kdeUp) {
            run->why = hostUp ? "kdeconnectd did not start (scripts/setup installs kdeconnect)" : "velmora-host did not start";
            return;
        }
        if (i == 0) {
            continue;
        }
        run->velmoraStartMs.push_back(hostSeconds * 1e3);
        run->kdeStartMs.push_back(kdeSeconds * 1e3);
        run->startRatios.push_back(hostSeconds / kdeSeconds);
    }
}

DeskRun RunDesk() {
    DeskRun run;
    std::string why;
    if (!velmora_test::EnterPrivateNetwork(&why)) {
        run.why = why;
        return run;
    }
    Desk desk;
    if (!desk.Start(&why)) {
        run.why = why;
        return run;
    }
    int n = 0;
    for (int block = 0; block < kBlocks; ++block) {
        std::vector<double> velmora, dunst;
        for (int pair = 0; pair < kPairsPerBlock + (block == 0 ? kWarmPairs : 0); ++pair, ++n) {
            unsigned id = 0;
            const double d = desk.UntilMapped([&] { return (id = desk.Notify(n)) != 0; });
            const bool dunstClosed = id != 0 && desk.CloseNotification(id) && desk.WaitFor(UnmapNotify);
            const double v = desk.UntilMapped([&] { return desk.Add(n); });
            const bool velmoraClosed = desk.Remove(n) && desk.WaitFor(UnmapNotify);
            if (d < 0 || v < 0 || !dunstClosed || !velmoraClosed) {
                run.why = d < 0 || !dunstClosed ? "dunst's pop-up did not map and unmap"
                                                : "Velmora's pop-up did not map and unmap";
                return run;
            }
            if (block > 0 || pair >= kWarmPairs) {
                dunst.push_back(d);
                velmora.push_back(v);
            }
        }
        run.velmoraMapMs.push_back(Median(velmora) * 1e3);
        run.dunstMapMs.push_back(Median(dunst) * 1e3);
        run.mapRatios.push_back(Median(velmora) / Median(dunst));
    }
    // One pop-up shown on each, then a second at rest.
    const unsigned id = desk.Notify(n);
    desk.WaitFor(MapNotify);
    desk.Add(n + 1);
    desk.WaitFor(MapNotify);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.velmoraKb = static_cast<double>(StatusKb(std::to_string(desk.Host()), "VmRSS"));
    run.dunstKb = static_cast<double>(StatusKb(std::to_string(desk.Dunst()), "VmRSS"));
    desk.CloseNotification(id);
    StartUps(desk, &run);
    run.ran = run.why.empty() && run.velmoraKb > 0 && run.dunstKb > 0;
    if (run.why.empty() && !run.ran) {
        run.why = "no resident size read";
    }
    return run;
}

const DeskRun& TheDeskRun() {
    static const DeskRun run = RunDesk();
    return run;
}

void BM_Desktop_MapAgainstDunst(benchmark::State& state) {
    const std::string label = "send to window mapped / dunst's, same Xvfb";
    state.SetLabel(label);
    for (auto _ : state) {
    }
    const DeskRun& run = TheDeskRun();
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    if (!run.ran || block >= run.mapRatios.size()) {
        state.SkipWithError(run.why.empty() ? "the desktop run failed" : run.why.c_str());
        return;
    }
    state.counters["velmora_ms"] = run.velmoraMapMs[block];
    state.counters["dunst_ms"] = run.dunstMapMs[block];
    ReportTarget(state, label, run.mapRatios[block], kMapLimit);
}
BENCHMARK(BM_Desktop_MapAgainstDunst)->DenseRange(0, kBlocks - 1)->Iterations(1);

void BM_Desktop_IdleMemoryAgainstDunst(benchmark::State& state) {
    const std::string label = "idle resident memory, one pop-up shown / dunst's";
    state.SetLabel(label);
    for (auto _ : state) {
    }
    const DeskRun& run = TheDeskRun();
    if (!run.ran) {
        state.SkipWithError(run.why.empty() ? "the desktop run failed" : run.why.c_str());
        return;
    }
    state.counters["velmora_MB"] = run.velmoraKb / 1024.0;
    state.counters["dunst_MB"] = run.dunstKb / 1024.0;
    ReportTarget(state, label, run.velmoraKb / run.dunstKb, kMemoryLimit);
}
BENCHMARK(BM_Desktop_IdleMemoryAgainstDunst)->Iterations(1);

void BM_Desktop_StartUpAgainstKdeconnectd(benchmark::State& state) {
    const std::string label = "start-up / kdeconnectd's";
    state.SetLabel(label);
    for (auto _ : state) {
    }
    const DeskRun& run = TheDeskRun();
    const std::size_t i = static_cast<std::size_t>(state.range(0));
    if (!run.ran || i >= run.startRatios.size()) {
        state.SkipWithError(run.why.empty() ? "the desktop run failed" : run.why.c_str());
        return;
    }
    state.counters["velmora_ms"] = run.velmoraStartMs[i];
    state.counters["kdeconnectd_ms"] = run.kdeStartMs[i];
    ReportTarget(state, label, run.startRatios[i], kStartUpLimit);
}
BENCHMARK(BM_Desktop_StartUpAgainstKdeconnectd)->DenseRange(0, 2)->Iterations(1);

}  // namespace
}  // namespace velmora_bench
