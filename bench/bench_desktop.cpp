// Against real peers on one private desktop: a private Xvfb and a private session bus,
// inside a network namespace of the benchmark's own (only loopback), with dunst (Debian's)
// as the desktop's notification server and velmora-host --live showing its pop-ups on the
// same X server.
// - send to window mapped: a notification handed to each (dunst: its D-Bus Notify call;
//   Velmora: an "add" written to its phone socket; the same 20 KB PNG icon, title and text)
//   until a listener on the root window sees the pop-up's MapNotify; each sample then closes its
//   pop-up (dunst: CloseNotification; Velmora: the phone's "remove") and waits for the
//   UnmapNotify, so every sample starts on an empty desktop. The two alternate, sample by
//   sample; the median of each in a block of pairs, their ratio per block, five blocks.
// - idle memory: the resident size of each with one pop-up shown, after a second at rest.
// - start-up: velmora-host --live until its phone socket takes a connection, against
//   kdeconnectd (Debian's kdeconnect, on the same bus) until it owns its bus name, three
//   starts each after an untimed one, alternated.
// And the KDE Connect road against kdeconnectd (below).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

// After the C++ headers: Xlib defines macros such as Status and Bool.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_names.h"
#include "child_process.h"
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
    velmora_testing::ChildOptions options;
    options.cwd = cwd;
    options.out.path = options.err.path = "/dev/null";
    options.environment = env;
    options.searchPath = true;
    return line != nullptr ? velmora_testing::SpawnChildWithLine(argv, options, line)
                           : velmora_testing::SpawnChild(argv, options);
}

// SIGTERM, then SIGKILL after two seconds.
void Stop(pid_t* pid) { velmora_testing::StopChild(pid); }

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

bool NameOwned(GDBusConnection* bus, const char* name) { return velmora_test::NameHasOwner(bus, name); }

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

    // dunst: Notify, with the icon as an image path and the title and text Velmora's pop-up
    // shows for the same "add" (big-text style: its bigContentTitle and bigText), so that
    // both lay out and draw the same characters; the id, 0 on failure.
    unsigned Notify() {
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(iconPath_.c_str()));
        const char* const summary = "张伟（工作群）";
        const char* const body =
            "明天上午十点在三楼会议室开项目评审会，请带上最新的设计稿和测试报告。"
            "如果时间不合适，请今天下班前回复我，我们再另约时间。";
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", "聊天", 0u, "", summary, body,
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
    // Velmora: an "add" through the phone socket, and its removal. The frame is made
    // before it is timed: a phone builds its message on the phone, and only its write is
    // the host's to answer for.
    std::string AddFrame(int n) const {
        return farlink::EncodeFrame(Envelope(AddPayloadWithIcon(Key(800000 + n), iconBase64_, 0)));
    }
    bool Send(const std::string& frame) {
        return hostcommon::SendAll(phone_, frame);
    }
    bool Add(int n) { return Send(AddFrame(n)); }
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

// The benchmark's own network namespace, entered once (by the thread that runs the
// benchmarks, whose children inherit it); false with a reason.
bool InPrivateNetwork(std::string* why) {
    static std::string failure;
    static const bool entered = velmora_test::EnterPrivateNetwork(&failure);
    *why = failure;
    return entered;
}

DeskRun RunDesk() {
    DeskRun run;
    std::string why;
    if (!InPrivateNetwork(&why)) {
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
            const double d = desk.UntilMapped([&] { return (id = desk.Notify()) != 0; });
            const bool dunstClosed = id != 0 && desk.CloseNotification(id) && desk.WaitFor(UnmapNotify);
            const std::string add = desk.AddFrame(n);
            const double v = desk.UntilMapped([&] { return desk.Send(add); });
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
    const unsigned id = desk.Notify();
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


// ---- the KDE Connect road against kdeconnectd --------------------------------------------------
//
// One TLS peer, velmora-phone --kdeconnect (listening, one command a line on its input),
// paired first with kdeconnectd (through the daemon's D-Bus acceptPairing) and then with
// velmora-host --live --kdeconnect (ctl accept), sends 1,000 notifications to each in turn:
// kdeconnectd until a counting notification server on its private bus has had 1,000
// Notify calls; velmora-host until its pop-up shows the last one's title (asked with
// `ctl windows` again and again, which the host's time and processor time include). Each
// program's processor time over that (its /proc stat, all threads, in clock ticks) and the
// time, five rounds alternated, each on new processes of both (already paired: the
// daemon's time grows with its age); the ratios per round. No icons: each would be a TLS
// payload connection of its own for either.

constexpr int kKdeNotifications = 1000;
constexpr int kKdeRounds = 5;
constexpr double kKdeLimit = 0.5;
constexpr int kHostKdePort = 1800;  // the daemon takes 1716

// A notification server on a bus that counts the Notify calls it answers, on a thread of
// its own running a main loop.
class CountingNotificationServer {
public:
    ~CountingNotificationServer() {
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Start(const std::string& address) {
        std::promise<bool> ready;
        std::future<bool> started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { Run(address, &ready); });
        return started.get();
    }
    int Count() const { return count_.load(); }

private:
    void Run(const std::string& address, std::promise<bool>* ready) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const char* const kXml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
            "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&CountingNotificationServer::Call, nullptr, nullptr, {}};
        const bool registered =
            bus != nullptr && info != nullptr &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr) > 0;
        bool owned = false;
        if (registered) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned = answer == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        loop_ = g_main_loop_new(context, FALSE);
        ready->set_value(owned);
        if (owned) {
            g_main_loop_run(loop_);
        }
        g_main_loop_unref(loop_);
        if (info != nullptr) {
            g_dbus_node_info_unref(info);
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<CountingNotificationServer*>(self);
        if (std::strcmp(method, "Notify") == 0) {
            const unsigned id = static_cast<unsigned>(++server->count_);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (std::strcmp(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (std::strcmp(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "counting", "velmora-bench", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::atomic<int> count_{0};
    GMainLoop* loop_ = nullptr;  // set before Start returns; quit from any thread
    std::thread thread_;
};

// velmora-phone --kdeconnect listening: commands written to its input, its output kept in
// a file.
class PhoneProcess {
public:
    PhoneProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& outFile)
        : out_(outFile) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        // Both output streams to the one file, appended in the order written.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        velmora_testing::ChildOptions options;
        options.cwd = cwd;
        options.in.fd = in[0];
        options.out.fd = options.err.fd = out;
        options.environment = env;
        pid_ = out >= 0 ? velmora_testing::SpawnChild(args, options) : -1;
        if (out >= 0) {
            ::close(out);
        }
        ::close(in[0]);
        input_ = in[1];
    }
    ~PhoneProcess() {
        if (input_ >= 0) {
            ::close(input_);
        }
        Stop(&pid_);
    }
    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (input_ >= 0 && done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return input_ >= 0;
    }
    std::string Output() const {
        std::ifstream in(out_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool Has(const std::string& text) const { return Output().find(text) != std::string::npos; }
    bool Started() const { return pid_ > 0; }
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return PollUntil([&] { return Has(text); }, bound, std::chrono::milliseconds(10));
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// Processor seconds of a process so far, all its threads (user and system).
double ProcessSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK))
                              : 0;
}

using velmora_test::ListeningOn;

struct KdeRun {
    bool ran = false;
    std::string why;
    std::vector<double> cpuRatios, timeRatios;
    std::vector<double> velmoraCpu, kdeCpu, velmoraSeconds, kdeSeconds;
};

// The command line of the phone's i-th notification of round r.
std::string NotifyLine(int round, int i) {
    return "notify --key r" + std::to_string(round) + "n" + std::to_string(i) + " --app-name Chat --title T" +
           std::to_string(round) + "-" + std::to_string(i) + " --text 明天上午十点在三楼会议室开项目评审会";
}

KdeRun RunKde() {
    KdeRun run;
    std::string why;
    if (!InPrivateNetwork(&why)) {
        run.why = why;
        return run;
    }
    std::string pattern = "/tmp/velmora-bench-kde-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        run.why = "no scratch folder";
        return run;
    }
    const std::string dir = pattern;
    struct CleanUp {
        std::string dir;
        ~CleanUp() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanUp{dir};
    for (const char* sub : {"/home", "/config", "/data", "/cache", "/run", "/tmp", "/host-config", "/phone"}) {
        mkdir((dir + sub).c_str(), 0700);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
            entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), {"HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
                           "XDG_DATA_HOME=" + dir + "/data", "XDG_CACHE_HOME=" + dir + "/cache",
                           "XDG_RUNTIME_DIR=" + dir + "/run", "TMPDIR=" + dir + "/tmp", "QT_QPA_PLATFORM=offscreen"});
    std::string address;
    pid_t busDaemon = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, env, dir, &address);
    struct StopBus {
        pid_t* pid;
        ~StopBus() { Stop(pid); }
    } stopBus{&busDaemon};
    if (busDaemon < 0 || address.empty()) {
        run.why = "cannot start dbus-daemon";
        return run;
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) {
        run.why = "cannot connect to the private bus";
        return run;
    }
    struct CloseBus {
        GDBusConnection* bus;
        ~CloseBus() {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    } closeBus{bus};
    CountingNotificationServer server;
    if (!server.Start(address)) {
        run.why = "the counting notification server did not take its name";
        return run;
    }
    // The daemon reads the notification server's capabilities once, at its start.
    pid_t daemon = Spawn({kKdeDaemon}, env, dir);
    struct StopDaemon {
        pid_t* pid;
        ~StopDaemon() { Stop(pid); }
    } stopDaemon{&daemon};
    if (daemon < 0 || !PollUntil([&] { return ListeningOn(1716) && NameOwned(bus, "org.kde.kdeconnect"); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(20))) {
        run.why = "kdeconnectd did not start (scripts/setup installs kdeconnect)";
        return run;
    }
    const std::string bin = SelfFolder();
    const std::string live = dir + "/live";
    std::vector<std::string> hostEnv = env;  // its own configuration folder: its own certificate
    for (std::string& e : hostEnv) {
        if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) {
            e = "XDG_CONFIG_HOME=" + dir + "/host-config";
        }
    }
    const std::vector<std::string> hostArgs = {bin + "/velmora-host", "--live", live, "--desktop", "model",
                                               "--message-center", "record", "--kdeconnect", "--kdeconnect-port",
                                               std::to_string(kHostKdePort), "--kdeconnect-name", "Velmora-PC"};
    pid_t host = Spawn(hostArgs, hostEnv, dir);
    struct StopHost {
        pid_t* pid;
        ~StopHost() { Stop(pid); }
    } stopHost{&host};
    if (host < 0 || !PollUntil([&] { return ListeningOn(kHostKdePort); }, std::chrono::seconds(20),
                               std::chrono::milliseconds(20))) {
        run.why = "velmora-host did not listen for KDE Connect";
        return run;
    }
    // The phone, one process per PC, each with a folder (certificate and trusted PCs) of its
    // own: paired with each first.
    auto phoneFor = [&](const std::string& target, const std::string& name) {
        const std::string config = dir + "/phone-" + (target.find(":1716") != std::string::npos ? "daemon" : "host");
        mkdir(config.c_str(), 0700);
        return std::make_unique<PhoneProcess>(
            std::vector<std::string>{bin + "/velmora-phone", "--kdeconnect", target, "--config", config, "--id",
                                     "phone1", "--device", "Phone-1", "listen"},
            env, dir, dir + "/" + name + ".out");
    };
    auto toDaemon = phoneFor("127.0.0.1:1716", "to-daemon");
    if (!toDaemon->WaitFor("velmora-phone: listening")) {
        run.why = toDaemon->Started() ? "velmora-phone did not connect to kdeconnectd: " + toDaemon->Output()
                                      : "cannot start " + bin + "/velmora-phone";
        return run;
    }
    auto toHost = phoneFor("127.0.0.1:" + std::to_string(kHostKdePort), "to-host");
    if (!toHost->WaitFor("velmora-phone: listening")) {
        run.why = "velmora-phone did not connect to velmora-host: " + toHost->Output();
        return run;
    }
    toDaemon->Send("pair");
    const std::string device = "/modules/kdeconnect/devices/phone1";
    auto requested = [&] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.kde.kdeconnect", device.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.kdeconnect.device", "hasPairingRequests"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        bool yes = false;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            yes = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            if (value != nullptr) {
                g_variant_unref(value);
            }
            g_variant_unref(reply);
        }
        return yes;
    };
    if (!PollUntil(requested, std::chrono::seconds(20), std::chrono::milliseconds(20))) {
        PhoneProcess list({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.kde.kdeconnect",
                           "/modules/kdeconnect", "org.kde.kdeconnect.daemon.devices"},
                          env, dir, dir + "/devices.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.why = "kdeconnectd saw no pairing request; its devices: " + list.Output() + "; the phone: " +
                  toDaemon->Output();
        return run;
    }
    GVariant* accepted = g_dbus_connection_call_sync(bus, "org.kde.kdeconnect", device.c_str(),
                                                     "org.kde.kdeconnect.device", "acceptPairing", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (accepted != nullptr) {
        g_variant_unref(accepted);
    }
    toHost->Send("pair");
    // Accepted once the host has the request (ctl accept fails before).
    const bool hostAsked = PollUntil(
        [&] {
            pid_t accept = Spawn({bin + "/velmora-host", "ctl", live, "accept", "phone1"}, env, dir);
            int status = 0;
            if (accept > 0) {
                waitpid(accept, &status, 0);
            }
            return toHost->WaitFor("velmora-phone: paired with", std::chrono::milliseconds(200));
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (accepted == nullptr || !toDaemon->WaitFor("velmora-phone: paired with") || !hostAsked) {
        run.why = "the phone did not pair with both";
        return run;
    }
    // The last title on the host's desktop: its pop-up.
    auto hostShows = [&](const std::string& title) {
        const std::string out = dir + "/windows.out";
        velmora_testing::ChildOptions options;
        options.out.path = out;
        options.err.path = "/dev/null";
        options.environment = env;
        const pid_t p = velmora_testing::SpawnChild({bin + "/velmora-host", "ctl", live, "windows"}, options);
        if (p > 0) {
            velmora_testing::WaitChild(p);
        }
        std::ifstream in(out);
        std::stringstream all;
        all << in.rdbuf();
        return all.str().find("\"" + title + "\"") != std::string::npos;
    };
    for (int round = 0; round < kKdeRounds; ++round) {
        if (round > 0) {
            // Each round on new processes of both, already paired: kdeconnectd's time grows
            // with its age (the notifications it has handled, even once removed), so every
            // round starts where the first did.
            toDaemon.reset();
            toHost.reset();
            Stop(&daemon);
            Stop(&host);
            daemon = Spawn({kKdeDaemon}, env, dir);
            host = Spawn(hostArgs, hostEnv, dir);
            if (daemon < 0 || host < 0 ||
                !PollUntil([&] { return ListeningOn(1716) && NameOwned(bus, "org.kde.kdeconnect"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(20)) ||
                !PollUntil([&] { return ListeningOn(kHostKdePort); }, std::chrono::seconds(20),
                           std::chrono::milliseconds(20))) {
                run.why = "kdeconnectd or velmora-host did not start again";
                return run;
            }
            toDaemon = phoneFor("127.0.0.1:1716", "to-daemon-" + std::to_string(round));
            toHost = phoneFor("127.0.0.1:" + std::to_string(kHostKdePort), "to-host-" + std::to_string(round));
            if (!toDaemon->WaitFor("(paired)") || !toDaemon->WaitFor("velmora-phone: listening") ||
                !toHost->WaitFor("(paired)") || !toHost->WaitFor("velmora-phone: listening")) {
                run.why = "the phone did not reconnect as paired: " + toDaemon->Output() + " / " + toHost->Output();
                return run;
            }
        }
        // kdeconnectd.
        const int before = server.Count();
        double cpu0 = ProcessSeconds(daemon);
        auto start = Clock::now();
        for (int i = 0; i < kKdeNotifications; ++i) {
            toDaemon->Send(NotifyLine(round, i));
        }
        if (!PollUntil([&] { return server.Count() - before >= kKdeNotifications; }, std::chrono::seconds(120),
                       std::chrono::milliseconds(2))) {
            run.why = "kdeconnectd showed " + std::to_string(server.Count() - before) + " of the notifications";
            return run;
        }
        const double kdeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double kdeCpu = ProcessSeconds(daemon) - cpu0;
        // velmora-host.
        cpu0 = ProcessSeconds(host);
        start = Clock::now();
        for (int i = 0; i < kKdeNotifications; ++i) {
            toHost->Send(NotifyLine(round, i));
        }
        const std::string last = "T" + std::to_string(round) + "-" + std::to_string(kKdeNotifications - 1);
        if (!PollUntil([&] { return hostShows(last); }, std::chrono::seconds(120), std::chrono::milliseconds(5))) {
            run.why = "velmora-host did not show the last notification";
            return run;
        }
        const double hostSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double hostCpu = ProcessSeconds(host) - cpu0;
        run.kdeSeconds.push_back(kdeSeconds);
        run.kdeCpu.push_back(kdeCpu);
        run.velmoraSeconds.push_back(hostSeconds);
        run.velmoraCpu.push_back(hostCpu);
        run.cpuRatios.push_back(kdeCpu > 0 ? hostCpu / kdeCpu : HUGE_VAL);
        run.timeRatios.push_back(hostSeconds / kdeSeconds);
    }
    run.ran = true;
    return run;
}

const KdeRun& TheKdeRun() {
    static const KdeRun run = RunKde();
    return run;
}

void KdeTarget(benchmark::State& state, const std::string& label, bool cpu) {
    state.SetLabel(label);
    for (auto _ : state) {
    }
    const KdeRun& run = TheKdeRun();
    const std::size_t i = static_cast<std::size_t>(state.range(0));
    if (!run.ran || i >= run.cpuRatios.size()) {
        state.SkipWithError(run.why.empty() ? "the KDE Connect run failed" : run.why.c_str());
        return;
    }
    state.counters["velmora_s"] = cpu ? run.velmoraCpu[i] : run.velmoraSeconds[i];
    state.counters["kdeconnectd_s"] = cpu ? run.kdeCpu[i] : run.kdeSeconds[i];
    ReportTarget(state, label, cpu ? run.cpuRatios[i] : run.timeRatios[i], kKdeLimit);
}
void BM_KdeConnect_ProcessorTimeAgainstKdeconnectd(benchmark::State& state) {
    KdeTarget(state, "KDE Connect road, 1,000 notifications: processor time / kdeconnectd's", true);
}
BENCHMARK(BM_KdeConnect_ProcessorTimeAgainstKdeconnectd)->DenseRange(0, kKdeRounds - 1)->Iterations(1);
void BM_KdeConnect_TimeAgainstKdeconnectd(benchmark::State& state) {
    KdeTarget(state, "KDE Connect road, 1,000 notifications: time / kdeconnectd's", false);
}
BENCHMARK(BM_KdeConnect_TimeAgainstKdeconnectd)->DenseRange(0, kKdeRounds - 1)->Iterations(1);

}  // namespace
}  // namespace velmora_bench
