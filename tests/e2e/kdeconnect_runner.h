// For the KDE Connect tests: a private network namespace for the test process (only
// loopback, so nothing it or its children do can reach another address), and the real
// KDE Connect daemon of Debian's kdeconnect package with its own session bus and a stub
// notification server, each started here and stopped by its PID.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kdeconnect/tls.h"
#include "live_runner.h"
#include "private_network.h"

namespace velmora_e2e {

inline const std::string kDaemon = "/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd";
// Ports inside the namespace: the daemon takes 1716, so our host listens beside it.
constexpr int kHostPort = 1800;

using velmora_test::EnterPrivateNetwork;

// Polls (real time, bounded) until check() holds; for outside processes getting ready.
template <typename Check>
bool WaitUntil(Check check, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True when a TCP socket of this namespace listens on port.
inline bool Listening(int port) { return velmora_test::ListeningOn(port); }

// A process run to its end; its status and output.
inline CtlResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {}) {
    Process p(program, args, cwd, env);
    CtlResult r;
    r.status = p.Finish();
    r.output = p.Output();
    return r;
}

// The subject CN of a PEM certificate file.
inline std::string CertificateId(const std::string& path) {
    std::string pem;
    return kdeconnect::ReadWholeFile(path, &pem) ? kdeconnect::CommonNameOfPem(pem) : std::string();
}

// The KDE Connect daemon, headless, with a session bus and a stub notification server of
// its own in dir/daemon.
class KdeDaemon {
public:
    explicit KdeDaemon(const std::string& dir) : dir_(dir + "/daemon") {
        for (const char* sub : {"", "/home", "/config", "/data", "/cache", "/run", "/tmp"}) {
            mkdir((dir_ + sub).c_str(), 0700);
        }
        bus_ = "unix:path=" + dir_ + "/bus.sock";
        env_ = {"HOME=" + dir_ + "/home",           "XDG_CONFIG_HOME=" + dir_ + "/config",
                "XDG_DATA_HOME=" + dir_ + "/data",  "XDG_CACHE_HOME=" + dir_ + "/cache",
                "XDG_RUNTIME_DIR=" + dir_ + "/run", "TMPDIR=" + dir_ + "/tmp",
                "QT_QPA_PLATFORM=offscreen",        "DBUS_SESSION_BUS_ADDRESS=" + bus_};
    }
    ~KdeDaemon() { Stop(); }

    // Bus, stub server, daemon; false with a reason.
    bool Start(std::string* why) {
        busProcess_ = std::make_unique<Process>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + bus_, "--print-address"},
            dir_, env_);
        if (!busProcess_->WaitFor(bus_)) {
            *why = "the session bus did not start: " + busProcess_->Output();
            return false;
        }
        // The daemon reads the notification server's capabilities once, at its start.
        stub_ = std::make_unique<Process>(
            "/usr/bin/python3",
            std::vector<std::string>{"-m", "dbusmock", "--session", "--template", "notification_daemon"}, dir_, env_);
        if (!WaitUntil([&] { return HasOwner("org.freedesktop.Notifications"); })) {
            *why = "the stub notification server did not start: " + stub_->Output();
            return false;
        }
        daemon_ = std::make_unique<Process>(kDaemon, std::vector<std::string>{}, dir_, env_);
        if (!WaitUntil([&] { return Listening(1716) && HasOwner("org.kde.kdeconnect"); })) {
            *why = "the KDE Connect daemon did not listen: " + daemon_->Output();
            return false;
        }
        return true;
    }

    // Daemon first (it takes more than a second on SIGTERM), then the stub, then the bus.
    void Stop() {
        for (std::unique_ptr<Process>* p : {&daemon_, &stub_, &busProcess_}) {
            if (*p) {
                (*p)->Stop();
                p->reset();
            }
        }
    }

    const std::vector<std::string>& Env() const { return env_; }
    const std::string& Dir() const { return dir_; }
    std::string Id() const { return CertificateId(dir_ + "/config/kdeconnect/certificate.pem"); }
    std::string Output() const { return daemon_ ? daemon_->Output() : std::string(); }

    // One D-Bus call to the daemon (dbus-send's arguments after the object path).
    CtlResult Call(const std::string& path, const std::vector<std::string>& methodAndArgs) const {
        std::vector<std::string> args = {"--session", "--print-reply", "--dest=org.kde.kdeconnect", path};
        args.insert(args.end(), methodAndArgs.begin(), methodAndArgs.end());
        return Run("/usr/bin/dbus-send", args, dir_, env_);
    }
    std::string DevicePath(const std::string& id) const { return "/modules/kdeconnect/devices/" + id; }
    // A device property of the daemon's view of device id, as dbus-send prints it.
    std::string Property(const std::string& id, const std::string& name) const {
        return Call(DevicePath(id),
                    {"org.freedesktop.DBus.Properties.Get", "string:org.kde.kdeconnect.device", "string:" + name})
            .output;
    }
    // notify-send on the daemon's bus.
    CtlResult NotifySend(const std::vector<std::string>& args) const {
        return Run("/usr/bin/notify-send", args, dir_, env_);
    }

private:
    bool HasOwner(const std::string& name) const {
        const CtlResult r = Run("/usr/bin/dbus-send",
                                {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                                dir_, env_);
        return r.status == 0 && r.output.find("boolean true") != std::string::npos;
    }

    std::string dir_, bus_;
    std::vector<std::string> env_;
    std::unique_ptr<Process> busProcess_, stub_, daemon_;
};

// A solid-colour RGB PNG, written with zlib's stored blocks by hand: no image library
// needed, and any PNG reader takes it.
inline std::string SolidPng(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    auto crc = [](const std::string& data) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (const unsigned char byte : data) {
            c ^= byte;
            for (int k = 0; k < 8; ++k) {
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            }
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width; ++x) {
            raw += static_cast<char>(r);
            raw += static_cast<char>(g);
            raw += static_cast<char>(b);
        }
    }
    // zlib: header, stored blocks of at most 65535 bytes, Adler-32.
    std::string z = "\x78\x01";
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z += raw.substr(at, n);
    }
    std::uint32_t a = 1, bsum = 0;
    for (const unsigned char byte : raw) {
        a = (a + byte) % 65521;
        bsum = (bsum + a) % 65521;
    }
    z += be32((bsum << 16) | a);
    const std::string header = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height)) +
                               std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace velmora_e2e
