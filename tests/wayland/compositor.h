// A real Wayland compositor, headless, for the live host's tests: sway (wlroots) run as an
// unprivileged user (wlroots refuses root), or GNOME's mutter in a private session bus,
// each with XWayland. The test process first enters a network namespace of its own (only
// loopback) and a mount namespace whose /tmp/.X11-unix is private, so no other X server
// on the machine can take or remove the sockets of this one, and nothing reaches a network.
// Everything is started here and stopped by its PID.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cairo.h>

#include <fstream>
#include <regex>

#include "live_runner.h"
#include "private_network.h"

namespace velmora_wayland {

using velmora_e2e::Process;

constexpr int kOutputWidth = 1280;
constexpr int kOutputHeight = 800;
// The unprivileged user sway runs as (scripts/setup makes it; the test makes it when missing).
constexpr const char* kSessionUser = "velmora-test";

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Polls pred with a real-time bound, for work done by outside processes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// "NAME = "TEXT" at X,Y WxH" in `ctl windows`, for a shown control.
inline std::optional<Rect> ControlRect(const std::string& windows, const std::string& name) {
    const std::regex line("\\n  " + name + " = \"[^\\n]*\" at (-?\\d+),(-?\\d+) (\\d+)x(\\d+)");
    std::smatch m;
    if (!std::regex_search(windows, m, line)) return std::nullopt;
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}
// The topmost pop-up's rectangle in `ctl windows`.
inline std::optional<Rect> PopupRect(const std::string& windows) {
    const std::regex line("\\npop-up 1: [^\\n]* at (-?\\d+),(-?\\d+) (\\d+)x(\\d+)");
    std::smatch m;
    if (!std::regex_search(windows, m, line)) return std::nullopt;
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// A network namespace with only loopback, and a private /tmp/.X11-unix. False with *why.
inline bool EnterPrivateDesktopNamespaces(std::string* why) {
    if (!velmora_test::EnterPrivateNetwork(why)) return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
        return false;
    }
    ::mkdir("/tmp/.X11-unix", 01777);
    if (mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = std::string("cannot mount a private /tmp/.X11-unix: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The whole picture a PNG file holds as 0xRRGGBB, row by row; empty when unreadable.
inline std::vector<std::uint32_t> LoadPng(const std::string& path, int* width, int* height) {
    std::vector<std::uint32_t> pixels;
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
        *width = cairo_image_surface_get_width(png);
        *height = cairo_image_surface_get_height(png);
        cairo_surface_flush(png);
        const unsigned char* data = cairo_image_surface_get_data(png);
        const int stride = cairo_image_surface_get_stride(png);
        for (int y = 0; y < *height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
            for (int x = 0; x < *width; ++x) pixels.push_back(row[x] & 0xFFFFFF);
        }
    }
    cairo_surface_destroy(png);
    return pixels;
}

// Writes 0xRRGGBB pixels of a w x h picture as a PNG file.
inline bool SavePng(const std::vector<std::uint32_t>& pixels, int w, int h, const std::string& path) {
    if (pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return false;
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(out);
    const int stride = cairo_image_surface_get_stride(out);
    for (int y = 0; y < h; ++y) {
        std::memcpy(data + static_cast<std::size_t>(y) * stride, pixels.data() + static_cast<std::size_t>(y) * w,
                    static_cast<std::size_t>(w) * 4);
    }
    cairo_surface_mark_dirty(out);
    const bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(out);
    return ok;
}

// The part r of a picture of width w.
inline std::vector<std::uint32_t> Crop(const std::vector<std::uint32_t>& pixels, int w, const Rect& r) {
    std::vector<std::uint32_t> out;
    for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
            const std::size_t at =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            out.push_back(at < pixels.size() ? pixels[at] : 0xFFFFFFFFu);
        }
    }
    return out;
}

// The inside of a pop-up, its rounded corners left out (how they show depends on what
// is behind them).
inline Rect Inside(const Rect& r) { return Rect{r.x + 12, r.y + 12, r.w - 24, r.h - 24}; }

// One compositor session. Start() fills display (XWayland), wayland (the socket's path)
// and env (what the host and the tools get: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, ...).
class Compositor {
public:
    virtual ~Compositor() = default;
    // False with *why when the compositor cannot run here (the reason it gave).
    virtual bool Start(const std::string& dir, std::string* why) = 0;
    virtual void Stop() = 0;
    virtual std::string Name() const = 0;

    std::string display;
    std::string wayland;
    std::vector<std::string> env;
    // Set by Start when a program it needs is not installed: a failure, not a skip
    // (scripts/setup installs them).
    bool missing = false;

protected:
    bool Installed(const std::vector<std::string>& programs, std::string* why) {
        for (const std::string& program : programs) {
            if (::access(("/usr/bin/" + program).c_str(), X_OK) != 0) {
                missing = true;
                *why = "/usr/bin/" + program + " is not installed (scripts/setup installs it)";
                return false;
            }
        }
        return true;
    }
};

// Runs a tool to its end with the session's environment; its output (stdout and stderr).
inline std::string RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd, int* status = nullptr) {
    Process p("/usr/bin/env", argv, cwd, env);
    const int s = p.Finish();
    if (status != nullptr) *status = s;
    return p.Output();
}

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// sway with the headless backend and the pixman renderer, XWayland on, as kSessionUser.
// An xlogo, started by the session, is the user's focused window.
class Sway : public Compositor {
public:
    bool Start(const std::string& dir, std::string* why) override {
        if (!Installed({"sway", "Xwayland", "xhost", "xlogo", "grim", "wtype", "swaymsg", "wl-paste", "setpriv"},
                       why)) {
            return false;
        }
        runtime_ = dir + "/sway-runtime";
        ::mkdir(runtime_.c_str(), 0700);
        std::vector<std::string> argv;
        if (geteuid() == 0) {
            passwd* user = getpwnam(kSessionUser);
            if (user == nullptr) {
                (void)std::system((std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                   kSessionUser + " >/dev/null 2>&1")
                                      .c_str());
                user = getpwnam(kSessionUser);
            }
            if (user == nullptr) {
                *why = std::string("no user ") + kSessionUser + " to run sway as (scripts/setup makes it)";
                return false;
            }
            if (::chown(runtime_.c_str(), user->pw_uid, user->pw_gid) != 0) {
                *why = "cannot give " + runtime_ + " to " + kSessionUser;
                return false;
            }
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                    "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
        }
        // The session lets root (the test, the host) use its X server, says it is ready and
        // starts the user's window, which keeps XWayland up.
        const std::string config = runtime_ + "/config";
        std::ofstream(config) << "xwayland enable\n"
                                 "output HEADLESS-1 resolution "
                              << kOutputWidth << "x" << kOutputHeight
                              << " position 0 0 bg #204060 solid_color\n"
                                 "default_border none\n"
                                 "exec sh -c 'xhost +si:localuser:root >/dev/null 2>&1; "
                                 "echo \"$DISPLAY $WAYLAND_DISPLAY\" > \"$XDG_RUNTIME_DIR/ready\"; exec xlogo'\n";
        ::chmod(config.c_str(), 0644);
        const std::vector<std::string> session = {"/usr/bin/env",
                                                  "-i",
                                                  "PATH=/usr/bin:/bin",
                                                  "XDG_RUNTIME_DIR=" + runtime_,
                                                  "HOME=" + runtime_,
                                                  "WLR_BACKENDS=headless",
                                                  "WLR_RENDERER=pixman",
                                                  "WLR_LIBINPUT_NO_DEVICES=1",
                                                  "sway",
                                                  "-c",
                                                  config};
        argv.insert(argv.end(), session.begin(), session.end());
        const std::string program = argv[0];
        argv.erase(argv.begin());
        sway_ = std::make_unique<Process>(program, argv, dir);
        const std::string ready = runtime_ + "/ready";
        if (!Eventually([&] { return ReadFile(ready).find('\n') != std::string::npos; }, std::chrono::seconds(20))) {
            *why = "sway did not start: " + sway_->Output().substr(0, 2000);
            return false;
        }
        std::istringstream words(ReadFile(ready));
        std::string socket;
        words >> display >> socket;
        wayland = runtime_ + "/" + socket;
        const std::string listing = RunTool({"sh", "-c", "ls " + runtime_ + " | grep '^sway-ipc'"}, {}, dir);
        const std::string ipc = runtime_ + "/" + Trim(listing);
        env = {"DISPLAY=" + display, "WAYLAND_DISPLAY=" + wayland, "SWAYSOCK=" + ipc, "XDG_RUNTIME_DIR=" + runtime_};
        // The session's xlogo is up before the test's own window, which then keeps the keyboard.
        if (!Eventually([&] {
                int found = -1;
                RunTool({"xdotool", "search", "--onlyvisible", "--class", "xlogo"}, env, dir, &found);
                return found == 0;
            })) {
            *why = "the sway session's xlogo did not show: " + sway_->Output().substr(0, 2000);
            return false;
        }
        return true;
    }
    void Stop() override {
        if (sway_) sway_->Stop();
        sway_.reset();
    }
    std::string Name() const override { return "sway"; }

    // The sway tree's focused node, or null.
    nlohmann::json Focused(const std::string& cwd) const {
        const nlohmann::json tree =
            nlohmann::json::parse(RunTool({"swaymsg", "-t", "get_tree"}, env, cwd), nullptr, false);
        std::function<nlohmann::json(const nlohmann::json&)> find = [&](const nlohmann::json& node) -> nlohmann::json {
            if (!node.is_object()) return nullptr;
            if (node.value("focused", false)) return node;
            for (const char* children : {"nodes", "floating_nodes"}) {
                if (!node.contains(children)) continue;
                for (const nlohmann::json& child : node[children]) {
                    nlohmann::json hit = find(child);
                    if (!hit.is_null()) return hit;
                }
            }
            return nullptr;
        };
        return find(tree);
    }

    // The output as the compositor shows it (grim), as 0xRRGGBB.
    std::vector<std::uint32_t> Screenshot(const std::string& path, const std::string& cwd) const {
        int status = -1;
        RunTool({"grim", path}, env, cwd, &status);
        int w = 0, h = 0;
        if (status != 0) return {};
        std::vector<std::uint32_t> pixels = LoadPng(path, &w, &h);
        return w == kOutputWidth && h == kOutputHeight ? pixels : std::vector<std::uint32_t>{};
    }
    // One output only (grim -o), expected at width x height pixels; empty otherwise.
    std::vector<std::uint32_t> ScreenshotOf(const std::string& output, int width, int height, const std::string& path,
                                            const std::string& cwd) const {
        int status = -1;
        RunTool({"grim", "-o", output, path}, env, cwd, &status);
        int w = 0, h = 0;
        if (status != 0) return {};
        std::vector<std::uint32_t> pixels = LoadPng(path, &w, &h);
        return w == width && h == height ? pixels : std::vector<std::uint32_t>{};
    }
    // A sway command; its status.
    int Command(const std::vector<std::string>& words, const std::string& cwd) const {
        std::vector<std::string> argv = {"swaymsg"};
        argv.insert(argv.end(), words.begin(), words.end());
        int status = -1;
        RunTool(argv, env, cwd, &status);
        return status;
    }

private:
    std::string runtime_;
    std::unique_ptr<Process> sway_;
};

// GNOME's mutter, headless with one virtual monitor, in a private session bus, XWayland on
// (mutter makes its X authority file and names the display in its log).
class Mutter : public Compositor {
public:
    bool Start(const std::string& dir, std::string* why) override {
        if (!Installed({"mutter", "Xwayland", "dbus-run-session", "xdotool"}, why)) return false;
        runtime_ = dir + "/mutter-runtime";
        ::mkdir(runtime_.c_str(), 0700);
        mutter_ = std::make_unique<Process>(
            "/usr/bin/env",
            std::vector<std::string>{
                "-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_, "dbus-run-session", "--",
                "sh", "-c",
                "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$XDG_RUNTIME_DIR/bus\"; echo $$ > \"$XDG_RUNTIME_DIR/pid\"; "
                "exec mutter "
                "--headless --wayland --virtual-monitor " +
                    std::to_string(kOutputWidth) + "x" + std::to_string(kOutputHeight)},
            dir);
        const std::regex named("public X11 display (:\\d+)");
        std::smatch m;
        std::string out;
        if (!Eventually(
                [&] {
                    out = mutter_->Output();
                    return std::regex_search(out, m, named);
                },
                std::chrono::seconds(20))) {
            *why = "mutter did not start XWayland: " + out.substr(0, 2000);
            return false;
        }
        display = m[1];
        const std::string listing =
            Trim(RunTool({"sh", "-c", "ls -a " + runtime_ + " | grep '^.mutter-Xwaylandauth'"}, {}, dir));
        wayland = runtime_ + "/wayland-0";
        bus = Trim(ReadFile(runtime_ + "/bus"));
        env = {"DISPLAY=" + display, "XAUTHORITY=" + runtime_ + "/" + listing, "WAYLAND_DISPLAY=" + wayland,
               "XDG_RUNTIME_DIR=" + runtime_};
        return !listing.empty() && !bus.empty();
    }
    // mutter first (by the PID it wrote), so that the session bus's runner sees it end and
    // stops its bus.
    void Stop() override {
        const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(runtime_ + "/pid").c_str()));
        if (pid > 0) kill(pid, SIGTERM);
        if (mutter_) mutter_->Finish();
        mutter_.reset();
    }
    std::string Name() const override { return "mutter"; }

    std::string bus;  // the session bus mutter serves its remote-desktop interface on

private:
    std::string runtime_;
    std::unique_ptr<Process> mutter_;
};

// KDE's kwin_wayland, with its virtual backend, in a private session bus. Debian's binary
// carries the file capability cap_sys_resource, which a container without that capability
// refuses at exec ("Operation not permitted"); a copy of it, which has no capability, runs.
// Screenshots come from its screenshot interface, and input from its fake-input protocol,
// their permission checks off.
class KWin : public Compositor {
public:
    std::string scaleArgument() const {
        if (scale <= 0) return "";
        std::ostringstream value;
        value << " --scale " << scale;
        return value.str();
    }

    bool Start(const std::string& dir, std::string* why) override {
        if (!Installed({"kwin_wayland", "dbus-run-session", "wl-paste"}, why)) return false;
        runtime_ = dir + "/kwin-runtime";
        ::mkdir(runtime_.c_str(), 0700);
        const std::string copy = dir + "/kwin_wayland";
        int status = -1;
        RunTool({"cp", "/usr/bin/kwin_wayland", copy}, {}, dir, &status);
        if (status != 0) {
            *why = "cannot copy /usr/bin/kwin_wayland (scripts/setup installs kwin-wayland)";
            return false;
        }
        // XWayland on, for the user's window; the session's first program says where it is.
        const std::string ready = runtime_ + "/ready";
        kwin_ = std::make_unique<Process>(
            "/usr/bin/env",
            std::vector<std::string>{"-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_,
                                     "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1", "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1",
                                     "dbus-run-session", "--", "sh", "-c",
                                     "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$XDG_RUNTIME_DIR/bus\"; echo $$ > "
                                     "\"$XDG_RUNTIME_DIR/pid\"; exec " +
                                         copy + " --virtual --xwayland --width " + std::to_string(kOutputWidth) +
                                         " --height " + std::to_string(kOutputHeight) + scaleArgument() +
                                         " \"sh -c 'echo \\$DISPLAY \\$XAUTHORITY > " + ready + "'\""},
            dir);
        wayland = runtime_ + "/wayland-0";
        if (!Eventually([&] { return ReadFile(ready).find('\n') != std::string::npos; }, std::chrono::seconds(20))) {
            *why = "kwin_wayland did not start: " + kwin_->Output().substr(0, 2000);
            return false;
        }
        std::istringstream words(ReadFile(ready));
        std::string authority;
        words >> display >> authority;
        bus = Trim(ReadFile(runtime_ + "/bus"));
        env = {"DISPLAY=" + display, "XAUTHORITY=" + authority, "WAYLAND_DISPLAY=" + wayland,
               "XDG_RUNTIME_DIR=" + runtime_, "DBUS_SESSION_BUS_ADDRESS=" + bus};
        return !bus.empty();
    }
    void Stop() override {
        const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(runtime_ + "/pid").c_str()));
        if (pid > 0) kill(pid, SIGTERM);
        if (kwin_) kwin_->Finish();
        kwin_.reset();
    }
    std::string Name() const override { return "kwin"; }
    // The virtual output's scale (--scale), for a test that sets it before Start; 0: KWin's own.
    double scale = 0;

    std::string bus;

private:
    std::string runtime_;
    std::unique_ptr<Process> kwin_;
};

}  // namespace velmora_wayland
