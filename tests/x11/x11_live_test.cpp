// The live host on a real X desktop: a private Xvfb, a private session bus with a mock
// notification server, velmora-host --desktop x11 --manual-clock, and xdotool/xclip as
// the user. Every outside part is started here and stopped by its PID.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cairo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <tuple>

#include "bus_names.h"
#include "child_process.h"
#include "live_runner.h"

// Xlib last: its macros (None, True, Status...) must not meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora_e2e {
namespace {

using nlohmann::json;

using velmora_testing::StopChild;

// A child with its output thrown away; when line is given, its descriptor 3 is a pipe and
// the first line it writes there is read (bounded).
pid_t SpawnWithLine(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* line) {
    velmora_testing::ChildOptions options;
    options.out.path = options.err.path = "/dev/null";
    options.environment = env;
    options.searchPath = true;
    return line != nullptr ? velmora_testing::SpawnChildWithLine(argv, options, line)
                           : velmora_testing::SpawnChild(argv, options);
}

// Polls pred with a real-time bound, for work done by outside processes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        // Past the bound the predicate gets one last try, so a condition that came true during the
        // final sleep still counts.
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A rectangle in screen pixels, the unit shared by the host's listing, the X windows and the
// pointer.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// "NAME = "TEXT" at X,Y WxH" in `ctl windows`, for a shown control.
std::optional<Rect> ControlRect(const std::string& windows, const std::string& name) {
    // The line break and two spaces tie the name to the start of a control's line. For example, a
    // line ending in "at 1190,620 16x16" gives x 1190, y 620, w 16, h 16. A control listed without
    // a position does not match. The name goes into the pattern unescaped, so it must hold no
    // regex characters.
    const std::regex line("\\n  " + name + " = \"[^\\n]*\" at (-?\\d+),(-?\\d+) (\\d+)x(\\d+)");
    std::smatch m;
    if (!std::regex_search(windows, m, line)) return std::nullopt;
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

class X11LiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) {
                env_.push_back(entry);
            }
        }
        std::string number;
        xvfb_ = SpawnWithLine({"Xvfb", "-displayfd", "3", "-screen", "0", screen_, "-nolisten", "tcp"}, env_, &number);
        ASSERT_GT(xvfb_, 0) << "cannot start Xvfb (scripts/setup installs it)";
        ASSERT_FALSE(number.empty()) << "Xvfb named no display";
        display_ = ":" + number;
        xlib_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(xlib_, nullptr) << display_;
        std::string address;
        bus_ = SpawnWithLine({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, env_, &address);
        ASSERT_GT(bus_, 0) << "cannot start dbus-daemon";
        ASSERT_FALSE(address.empty());
        // GSettings of the test's own: GNOME's notification schema, kept in a key file here.
        const std::string schemas = dir_.path() + "/schemas";
        ASSERT_EQ(::mkdir(schemas.c_str(), 0700), 0);
        std::ofstream(schemas + "/org.gnome.desktop.notifications.gschema.xml")
            << "<schemalist><schema id=\"org.gnome.desktop.notifications\" path=\"/org/gnome/desktop/notifications/\">"
               "<key name=\"show-banners\" type=\"b\"><default>true</default></key></schema></schemalist>\n";
        ASSERT_EQ(Run({"glib-compile-schemas", schemas}).find("rror"), std::string::npos);
        extra_ = {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + address, "GSETTINGS_BACKEND=keyfile",
                  "GSETTINGS_SCHEMA_DIR=" + schemas, "XDG_CONFIG_HOME=" + dir_.path() + "/config"};
        env_.insert(env_.end(), extra_.begin(), extra_.end());
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(bus, nullptr) << (error ? error->message : "");
        mock_ = SpawnWithLine({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"},
                              env_, nullptr);
        ASSERT_GT(mock_, 0);
        ASSERT_TRUE(Eventually([&] { return NotificationServerOwned(); }))
            << "the mock notification server did not start";
        // A window of ours holds the keyboard, as an editor of the user's would.
        holder_ = XCreateSimpleWindow(xlib_, DefaultRootWindow(xlib_), 10, 10, 200, 100, 0, 0, 0xFFFFFF);
        XMapWindow(xlib_, holder_);
        XSync(xlib_, False);
        ASSERT_TRUE(Eventually([&] {
            XSetInputFocus(xlib_, holder_, RevertToParent, CurrentTime);
            XSync(xlib_, False);
            return Focus() == std::to_string(holder_);
        }));
        liveDir_ = dir_.path() + "/live";
    }

    // Runs after a failed SetUp as well, so every step copes with a part that never started. The
    // host goes first, while its servers still run, and the servers follow in the reverse order of
    // their start.
    void TearDown() override {
        host_.reset();
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        StopChild(&mock_);
        StopChild(&bus_);
        // Closed before the server stops, because Xlib ends the whole process when its connection
        // breaks. The flag prevents a second close in the test that has already done it.
        if (xlib_ != nullptr && !xvfbGone_) XCloseDisplay(xlib_);
        StopChild(&xvfb_);
    }

    void StartHost(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--live",      liveDir_, "--desktop",       "x11",  "--manual-clock",
                                         "--log-level", "DEBUG",  "--console-level", "DEBUG"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = std::make_unique<Process>(kHost, args, dir_.path(), extra_);
        ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
        ASSERT_TRUE(host_->WaitFor("velmora-host: pop-ups on the X display " + display_)) << host_->Output();
    }

    // Runs a tool to its end with the test's display and bus; its output.
    std::string Run(const std::vector<std::string>& argv, int* status = nullptr) {
        // env looks the tool up on the PATH, so callers give a bare name such as "xdotool".
        Process p("/usr/bin/env", argv, dir_.path(), extra_);
        const int s = p.Finish();
        if (status != nullptr) *status = s;
        return p.Output();
    }
    std::string Focus() {
        // xdotool prints the window id in decimal with a line break. Once trimmed, it can be
        // compared with std::to_string of a Window.
        std::string out = Run({"xdotool", "getwindowfocus"});
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    void Click(int x, int y) { Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    void ClickControl(const std::string& name) {
        // Looks the control up afresh each time, because controls move when a pop-up grows. It
        // must be shown; the click goes to its middle, for example x 1190 and width 16 give 1198.
        const std::optional<Rect> r = ControlRect(Windows(), name);
        ASSERT_TRUE(r) << Windows();
        Click(r->x + r->w / 2, r->y + r->h / 2);
    }

    // Only starts the phone program. Send waits for its end, while Listen leaves it running to
    // collect what the host sends.
    std::unique_ptr<Process> Phone(const std::vector<std::string>& command) {
        std::vector<std::string> args = {liveDir_, "--node", "node-1", "--device", "Phone-1"};
        args.insert(args.end(), command.begin(), command.end());
        return std::make_unique<Process>(kPhone, args, dir_.path(), extra_);
    }
    void Send(const std::vector<std::string>& command) {
        auto phone = Phone(command);
        EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    }
    std::unique_ptr<Process> Listen() {
        auto listener = Phone({"listen", "--count", "1"});
        // The phone must be connected before the test makes the host answer, or the message could
        // go out with nobody listening. The listener ends by itself after one message.
        EXPECT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
        return listener;
    }
    // The qualified name is needed: inside the class, Ctl alone would mean this member.
    CtlResult Ctl(const std::vector<std::string>& words) { return velmora_e2e::Ctl(liveDir_, words, dir_.path()); }
    std::string Windows() { return Ctl({"windows"}).output; }

    // The X window the host made for a model window class, or 0.
    Window Find(const std::string& className) {
        int status = 0;
        const std::string out = Run({"xdotool", "search", "--onlyvisible", "--classname", className}, &status);
        return status == 0 ? std::strtoul(out.c_str(), nullptr, 10) : 0;
    }
    // Waits until the X window stands where the model's pop-up does (it grows after showing).
    void Settle(Window window) {
        EXPECT_TRUE(Eventually([&] {
            const Rect r = Geometry(window);
            return Windows().find("at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
                                  "x" + std::to_string(r.h)) != std::string::npos;
        })) << Windows();
    }
    Rect Geometry(Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(xlib_, window, &a);
        return Rect{a.x, a.y, a.width, a.height};
    }
    // The screen's pixels in r as 0xRRGGBB.
    std::vector<std::uint32_t> Screen(const Rect& r) {
        std::vector<std::uint32_t> pixels;
        XImage* image = XGetImage(xlib_, DefaultRootWindow(xlib_), r.x, r.y, static_cast<unsigned>(r.w),
                                  static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        for (int y = 0; y < r.h; ++y) {
            for (int x = 0; x < r.w; ++x)
                pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
        XDestroyImage(image);
        return pixels;
    }
    // The model snapshot's pixels in r as 0xRRGGBB (its windows are opaque).
    std::vector<std::uint32_t> Snapshot(const Rect& r) {
        const std::string path = dir_.path() + "/model.png";
        EXPECT_EQ(Ctl({"snapshot", path}).status, 0);
        std::vector<std::uint32_t> pixels;
        cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
        if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
            const unsigned char* data = cairo_image_surface_get_data(png);
            const int stride = cairo_image_surface_get_stride(png);
            for (int y = r.y; y < r.y + r.h; ++y) {
                const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
                for (int x = r.x; x < r.x + r.w; ++x) pixels.push_back(row[x] & 0xFFFFFF);
            }
        }
        cairo_surface_destroy(png);
        return pixels;
    }
    // The pixels with the four corner squares of a pop-up's rounded corners blanked.
    static std::vector<std::uint32_t> Corners(std::vector<std::uint32_t> pixels, const Rect& r, int radius = 12) {
        if (pixels.size() != static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h)) return pixels;
        for (int y = 0; y < r.h; ++y) {
            for (int x = 0; x < r.w; ++x) {
                const bool cornerX = x < radius || x >= r.w - radius;
                const bool cornerY = y < radius || y >= r.h - radius;
                if (cornerX && cornerY) pixels[static_cast<std::size_t>(y) * r.w + x] = 0;
            }
        }
        return pixels;
    }
    // Part of the screen as a PNG file, each pixel drawn as a zoom x zoom square.
    void SaveArea(const Rect& area, const std::string& path, int zoom) {
        const std::vector<std::uint32_t> pixels = Screen(area);
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.w * zoom, area.h * zoom);
        unsigned char* data = cairo_image_surface_get_data(out);
        const int stride = cairo_image_surface_get_stride(out);
        for (int y = 0; y < area.h * zoom && !pixels.empty(); ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
            for (int x = 0; x < area.w * zoom; ++x) row[x] = pixels[static_cast<std::size_t>(y / zoom) * area.w + x / zoom];
        }
        cairo_surface_mark_dirty(out);
        EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
        cairo_surface_destroy(out);
    }
    // The whole screen as a PNG file.
    void SaveScreen(const std::string& path) {
        const int w = DisplayWidth(xlib_, DefaultScreen(xlib_));
        const int h = DisplayHeight(xlib_, DefaultScreen(xlib_));
        const std::vector<std::uint32_t> pixels = Screen(Rect{0, 0, w, h});
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        unsigned char* data = cairo_image_surface_get_data(out);
        const int stride = cairo_image_surface_get_stride(out);
        for (int y = 0; y < h && !pixels.empty(); ++y) {
            std::memcpy(data + static_cast<std::size_t>(y) * stride, pixels.data() + static_cast<std::size_t>(y) * w,
                        static_cast<std::size_t>(w) * 4);
        }
        cairo_surface_mark_dirty(out);
        EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
        cairo_surface_destroy(out);
    }

    bool NotificationServerOwned() { return velmora_test::NameHasOwner(bus, "org.freedesktop.Notifications"); }
    // The Notify calls the mock server recorded: app name, summary, body, expiry.
    std::vector<json> NotifyCalls() {
        std::vector<json> calls;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply == nullptr) return calls;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            const gchar* method = nullptr;
            guint64 time = 0;
            GVariant* args = nullptr;
            g_variant_get(call, "(t&s@av)", &time, &method, &args);
            if (std::string(method) == "Notify" && g_variant_n_children(args) == 8) {
                auto arg = [&](gsize n) {
                    GVariant* boxed = g_variant_get_child_value(args, n);
                    GVariant* value = g_variant_get_variant(boxed);
                    g_variant_unref(boxed);
                    return value;
                };
                GVariant* app = arg(0);
                GVariant* summary = arg(3);
                GVariant* body = arg(4);
                GVariant* hints = arg(6);
                GVariant* expire = arg(7);
                guchar urgency = 1;  // the notifications protocol's default: normal
                g_variant_lookup(hints, "urgency", "y", &urgency);
                calls.push_back({{"app", g_variant_get_string(app, nullptr)},
                                 {"summary", g_variant_get_string(summary, nullptr)},
                                 {"body", g_variant_get_string(body, nullptr)},
                                 {"urgency", urgency},
                                 {"expire", g_variant_get_int32(expire)}});
                for (GVariant* v : {app, summary, body, hints, expire}) g_variant_unref(v);
            }
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return calls;
    }

    // The mock server answers GetServerInformation with this name from now on.
    void NameServer(const std::string& name) {
        const std::string code = "ret = ('" + name + "', 'test vendor', '1.0', '1.2')";
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.Notifications", "GetServerInformation", "", "ssss", code.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    // The mock server's Inhibited property, announced with PropertiesChanged.
    void SetInhibited(bool inhibited) {
        auto call = [&](const char* method, GVariant* args) {
            GVariant* reply =
                g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.DBus.Mock", method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            return reply != nullptr;
        };
        if (!inhibitedAdded_) {
            ASSERT_TRUE(call("AddProperty", g_variant_new("(ssv)", "org.freedesktop.Notifications", "Inhibited",
                                                          g_variant_new_boolean(FALSE))));
            inhibitedAdded_ = true;
        }
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Inhibited", g_variant_new_boolean(inhibited ? TRUE : FALSE));
        ASSERT_TRUE(call("UpdateProperties", g_variant_new("(sa{sv})", "org.freedesktop.Notifications", &changed)));
    }
    std::size_t TipCount() {
        std::istringstream lines(Ctl({"tips"}).output);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
        return count;
    }

    // The orderly end of a test: the exit status and the log line together show that the plug-in
    // let go of everything before the process ended.
    void QuitHost() {
        EXPECT_EQ(Ctl({"quit"}).status, 0);
        EXPECT_EQ(host_->Finish(), 0) << host_->Output();
        EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host_->Output();
    }

    std::string screen_ = "1280x800x24";  // Xvfb's screen
    RunDir dir_;
    std::string liveDir_;
    std::vector<std::string> env_;    // the whole environment of the servers started here
    std::vector<std::string> extra_;  // what the host, the phone and the tools get on top of ours
    std::string display_;
    pid_t xvfb_ = -1, bus_ = -1, mock_ = -1;
    bool xvfbGone_ = false;
    bool inhibitedAdded_ = false;
    Display* xlib_ = nullptr;
    Window holder_ = 0;
    GDBusConnection* bus = nullptr;
    std::unique_ptr<Process> host_;
};

TEST_F(X11LiveTest, PopupMapsBottomRightPaintsTheModelsPixelsStaysWhileHoveredAndClosesOnItsButton) {
    StartHost({"--message-center", "record"});
    auto listener = Listen();
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    Window popup = 0;
    ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
    // Flush with the work area's bottom right: no window manager, so the screen less the taskbar.
    Settle(popup);
    const Rect r = Geometry(popup);
    EXPECT_EQ(r.x + r.w, 1280);
    EXPECT_EQ(r.y + r.h, 800 - 40);
    EXPECT_GT(r.w, 200);
    EXPECT_NE(Windows().find("at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
                             std::to_string(r.h)),
              std::string::npos)
        << Windows();
    // It did not take the keyboard.
    EXPECT_EQ(Focus(), std::to_string(holder_));
    // The X server shows exactly what the model renders (painting lands asynchronously).
    const std::vector<std::uint32_t> model = Snapshot(r);
    ASSERT_EQ(model.size(), static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
    // Inside its rounded corners (cut out of the X window, so the real desktop shows there).
    EXPECT_TRUE(Eventually([&] { return Corners(Screen(r), r) == Corners(model, r); }))
        << "the X window's pixels differ from the model's";
    SaveScreen(dir_.path() + "/desktop.png");
    if (const char* keep = std::getenv("VELMORA_DESKTOP_PNG"); keep != nullptr && *keep != '\0') SaveScreen(keep);

    // Resting on it keeps it past its 5 s.
    Run({"xdotool", "mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
    ASSERT_TRUE(host_->WaitFor("x11: pointer moves on NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << Windows();
    // The hover shows the close button; the model repainted and so did the X window.
    EXPECT_TRUE(Eventually([&] { return Corners(Screen(r), r) == Corners(Snapshot(r), r); }))
        << "the X window did not follow the hover";

    ClickControl("Velmora_close_btn");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "remove"}, {"sbnKeys", {"0|com.example.app|k1|null|10086"}}}));
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();
    QuitHost();
}

// A pop-up appears with its pixels: by the time the server reports it mapped, it shows
// what the model painted, not the desktop behind it.
TEST_F(X11LiveTest, APopupIsMappedTogetherWithItsPixels) {
    const unsigned long desktop = 0xFF00FF;  // a colour no pop-up paints
    const Window rootWindow = DefaultRootWindow(xlib_);
    XSetWindowBackground(xlib_, rootWindow, desktop);
    XClearWindow(xlib_, rootWindow);
    XSelectInput(xlib_, rootWindow, SubstructureNotifyMask);
    XSync(xlib_, False);
    StartHost({"--message-center", "record"});
    Send({"notify", "--key", "m1", "--title", "Mapped", "--text", "With its pixels"});
    Window popup = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (popup == 0 && std::chrono::steady_clock::now() < deadline) {
        while (popup == 0 && XPending(xlib_) > 0) {
            XEvent event;
            XNextEvent(xlib_, &event);
            if (event.type == MapNotify && event.xmap.override_redirect) popup = event.xmap.window;
        }
        pollfd fd{ConnectionNumber(xlib_), POLLIN, 0};
        if (popup == 0) ::poll(&fd, 1, 100);
    }
    ASSERT_NE(popup, 0u) << host_->Output();
    // Straight after the map: the middle row of the window, its corners aside.
    XWindowAttributes a{};
    ASSERT_NE(XGetWindowAttributes(xlib_, popup, &a), 0);
    XImage* image = XGetImage(xlib_, popup, 16, a.height / 2, static_cast<unsigned>(a.width - 32), 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int desktopPixels = 0;
    for (int x = 0; x < a.width - 32; ++x) desktopPixels += (XGetPixel(image, x, 0) & 0xFFFFFF) == desktop ? 1 : 0;
    XDestroyImage(image);
    EXPECT_EQ(desktopPixels, 0) << "the pop-up was mapped before its pixels were put";
    XSelectInput(xlib_, rootWindow, NoEventMask);
    QuitHost();
}

TEST_F(X11LiveTest, APointerCrossingThePopupOrParkedWhereItAppearsDoesNotHoldIt) {
    StartHost({"--message-center", "record"});
    // Crossing: in and out again at once, on the way elsewhere.
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    Window popup = 0;
    ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
    Settle(popup);
    const Rect r = Geometry(popup);
    Run({"xdotool", "mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
    ASSERT_TRUE(host_->WaitFor("x11: pointer moves on NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "100"}).status, 0);
    Run({"xdotool", "mousemove", "600", "300"});
    ASSERT_TRUE(host_->WaitFor("x11: pointer left NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();

    // Parked: the pointer stays still where the next pop-up appears; it closes on time.
    Run({"xdotool", "mousemove", std::to_string(r.x + r.w - 20), std::to_string(r.y + r.h - 20)});
    Send({"notify", "--key", "k2", "--title", "Tea?", "--text", "At four"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    ASSERT_TRUE(host_->WaitFor("x11: pointer on NotificationNormalDlg", 2)) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();

    // The ctl verb is the rested pointer: it holds the pop-up.
    Send({"notify", "--key", "k3", "--title", "Cake?", "--text", "Now"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    EXPECT_EQ(Ctl({"hover"}).status, 0);
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << Windows();
    QuitHost();
}

// The root window's pattern: 8 px squares, two greys, a red tint every 24 px across.
std::uint32_t Pattern(int x, int y) {
    const bool light = ((x / 8) + (y / 8)) % 2 == 0;
    const std::uint32_t grey = light ? 0xD8D8D8 : 0x585858;
    return (x / 24) % 2 == 0 ? grey : (grey & 0x00FFFF) | 0xC00000;
}

TEST_F(X11LiveTest, RoundedCornersShowTheRealDesktopShapedOrBlendedByACompositingManager) {
    // A patterned desktop behind the pop-up.
    const int screen = DefaultScreen(xlib_);
    const Window rootWindow = RootWindow(xlib_, screen);
    Pixmap tile = XCreatePixmap(xlib_, rootWindow, 48, 16, static_cast<unsigned>(DefaultDepth(xlib_, screen)));
    GC gc = XCreateGC(xlib_, tile, 0, nullptr);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 48; ++x) {
            XSetForeground(xlib_, gc, Pattern(x, y));
            XDrawPoint(xlib_, tile, gc, x, y);
        }
    }
    XFreeGC(xlib_, gc);
    XSetWindowBackgroundPixmap(xlib_, rootWindow, tile);
    XClearWindow(xlib_, rootWindow);
    // As desktop setters announce it: a compositing manager paints the desktop from it.
    XChangeProperty(xlib_, rootWindow, XInternAtom(xlib_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&tile), 1);
    XSync(xlib_, False);

    StartHost({"--message-center", "record"});
    struct Road {
        const char* name;
        bool compositor;
        int depth;
    };
    pid_t compositor = -1;
    for (const Road& road : {Road{"shaped", false, 24}, Road{"blended", true, 32}}) {
        SCOPED_TRACE(road.name);
        if (road.compositor) {
            compositor = SpawnWithLine({"xcompmgr"}, env_, nullptr);
            ASSERT_GT(compositor, 0) << "cannot start xcompmgr (scripts/setup installs it)";
            const Atom selection = XInternAtom(xlib_, "_NET_WM_CM_S0", False);
            ASSERT_TRUE(Eventually([&] { return XGetSelectionOwner(xlib_, selection) != 0; }))
                << "the compositing manager took no _NET_WM_CM_S0";
        }
        Send({"notify", "--key", road.name, "--title", "Corners", "--text", "Rounded, over the real desktop"});
        Window popup = 0;
        ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
        Settle(popup);
        XWindowAttributes attributes{};
        XGetWindowAttributes(xlib_, popup, &attributes);
        EXPECT_EQ(attributes.depth, road.depth);
        Settle(popup);
    const Rect r = Geometry(popup);
        const std::vector<std::uint32_t> model = Snapshot(r);
        auto at = [&](const std::vector<std::uint32_t>& pixels, int x, int y) {
            return pixels[static_cast<std::size_t>(y) * r.w + x];
        };
        // The corner's outermost pixels are the desktop's, the inside is the pop-up's.
        const std::vector<std::pair<int, int>> corners = {{1, 1}, {r.w - 2, 1}, {1, r.h - 2}, {r.w - 2, r.h - 2}};
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::uint32_t> shown = Screen(r);
            if (shown.size() != model.size()) return false;
            for (const auto& [x, y] : corners) {
                if (at(shown, x, y) != Pattern(r.x + x, r.y + y)) return false;
            }
            return Corners(shown, r) == Corners(model, r);
        })) << "corner " << std::hex << at(Screen(r), 1, 1) << " desktop " << Pattern(r.x + 1, r.y + 1)
            << " model " << at(model, 1, 1);
        if (const char* keep = std::getenv("VELMORA_CORNERS_PNG"); keep != nullptr && *keep != '\0' && road.compositor) {
            SaveArea(Rect{r.x - 24, r.y - 24, r.w + 24, r.h + 48}, keep, 2);
        }
        EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
        EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();
    }
    QuitHost();
    StopChild(&compositor);
    XFreePixmap(xlib_, tile);
}

TEST_F(X11LiveTest, WorkAreaOfTheWindowManagerPlacesThePopup) {
    // A panel at the top and one on the right, as a window manager announces them.
    int status = -1;
    Run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 30, 1200, 720"}, &status);
    ASSERT_EQ(status, 0);
    StartHost({"--message-center", "record"});
    EXPECT_TRUE(host_->WaitFor("(work area 0,30 1200x720")) << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    Window popup = 0;
    ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
    Settle(popup);
    const Rect r = Geometry(popup);
    EXPECT_EQ(r.x + r.w, 1200);
    EXPECT_EQ(r.y + r.h, 750);
    // The panels change while the host runs: the next pop-up follows.
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();
    Run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 0, 1100, 700"}, &status);
    ASSERT_EQ(status, 0);
    Send({"notify", "--key", "k2", "--title", "Coffee?", "--text", "At three"});
    ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
    Settle(popup);
    const Rect moved = Geometry(popup);
    EXPECT_EQ(moved.x + moved.w, 1100);
    EXPECT_EQ(moved.y + moved.h, 700);
    QuitHost();
}

TEST_F(X11LiveTest, ReplyTypedThroughTheInputMethodReachesListenAndTheFocusComesBack) {
    StartHost({"--message-center", "record"});
    auto listener = Listen();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101", "--action", "Call"});
    Window popup = 0;
    ASSERT_TRUE(Eventually([&] { return (popup = Find("NotificationSMSDlg")) != 0; })) << host_->Output();
    const Rect before = Geometry(popup);
    EXPECT_EQ(Focus(), std::to_string(holder_)) << "the pop-up took the focus on appearing";
    ClickControl("Velmora_button1");  // Reply: the reply box opens, the pop-up grows upward
    ASSERT_TRUE(Eventually([&] {
        return ControlRect(Windows(), "Velmora_response").has_value() &&
               Windows().find("Velmora_response = \"\" at") != std::string::npos && Geometry(popup).h > before.h;
    })) << Windows();
    const Rect grown = Geometry(popup);
    EXPECT_EQ(grown.y + grown.h, before.y + before.h) << "the bottom edge moved";
    EXPECT_EQ(Focus(), std::to_string(holder_)) << "a button click took the focus";

    ClickControl("Velmora_response");
    ASSERT_TRUE(Eventually([&] { return Focus() == std::to_string(popup); })) << host_->Output();
    // xdotool types a character the keyboard map lacks by mapping it to a spare key and
    // mapping that back after the delay; Xlib takes the new map as it reads it, so a host
    // that reads the press and the map's change in one go (a loaded, sanitized run) would
    // look the key up in the map after the change. 100 ms keeps the two reads apart.
    Run({"xdotool", "type", "--delay", "100", "Dès 8h — 好的!"});
    Run({"xdotool", "key", "BackSpace", "Home", "Delete", "End"});
    Run({"xdotool", "type", "--delay", "100", " ✓"});
    const std::string typed = "ès 8h — 好的 ✓";
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"" + typed + "\"") != std::string::npos; }))
        << Windows() << host_->Output();
    // Select all, cut, and paste back: the X clipboard carries it both ways.
    Run({"xdotool", "key", "ctrl+a", "ctrl+x"});
    ASSERT_TRUE(Eventually([&] { return Run({"xclip", "-o", "-selection", "clipboard"}) == typed; })) << Windows();
    EXPECT_NE(Windows().find("Velmora_response = \"\""), std::string::npos) << Windows();
    Run({"xdotool", "key", "ctrl+v"});
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"" + typed + "\"") != std::string::npos; }))
        << Windows();

    ClickControl("Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "click"},
                                       {"clickId", 101},
                                       {"input", typed},
                                       {"sbnKey", "0|com.example.messages|s1|null|10086"}}));
    // Sent: the pop-up goes and the keyboard goes back to the window that had it.
    EXPECT_TRUE(Eventually([&] { return Find("NotificationSMSDlg") == 0; })) << host_->Output();
    EXPECT_TRUE(Eventually([&] { return Focus() == std::to_string(holder_); })) << host_->Output();
    QuitHost();
}

TEST_F(X11LiveTest, ActionButtonReachesListenAndTheMessageBoxItOpensShowsAndClosesOnAClick) {
    StartHost({"--message-center", "record"});
    auto listener = Listen();
    Send({"notify", "--key", "s2", "--app", "com.example.messages", "--title", "Ben", "--text", "Call me", "--action",
          "Reply", "--reply", "--action", "Call", "--activity", "--intent", "202"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationSMSDlg") != 0; })) << host_->Output();
    ClickControl("Velmora_button2");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output() << host_->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(
        Body(messages[0]),
        (json{
            {"bzType", "click"}, {"clickId", 202}, {"input", ""}, {"sbnKey", "0|com.example.messages|s2|null|10086"}}));
    // The phone screen's message box is a window of the desktop too; a click closes it.
    Window box = 0;
    ASSERT_TRUE(Eventually([&] { return (box = Find("#32770")) != 0; })) << host_->Output();
    EXPECT_TRUE(Eventually([&] { return Find("NotificationSMSDlg") == 0; })) << host_->Output();
    const Rect r = Geometry(box);
    EXPECT_TRUE(Eventually([&] { return Screen(r) == Snapshot(r); })) << "the message box's pixels differ";
    Click(r.x + r.w / 2, r.y + r.h / 2);
    EXPECT_TRUE(Eventually([&] { return Find("#32770") == 0; })) << host_->Output();
    EXPECT_EQ(Focus(), std::to_string(holder_));
    QuitHost();
}

TEST_F(X11LiveTest, CodeReachesTheXClipboardAndTipsReachTheNotificationServer) {
    StartHost();  // the message center's default: the bus has a notification server
    ASSERT_TRUE(host_->WaitFor("message center: the desktop's notification server")) << host_->Output();
    Send({"code", "482915"});
    ASSERT_TRUE(Eventually([&] {
        return Run({"xclip", "-o", "-selection", "clipboard"}) == "482915";
    })) << host_->Output();
    EXPECT_EQ(Run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}), "482915");
    const std::string targets = Run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << targets;
    }
    // Another program takes the selection: it is theirs, and the host's clipboard keeps its text.
    std::ofstream(dir_.path() + "/theirs.txt") << "theirs";
    Process taker("/usr/bin/env", {"xclip", "-quiet", "-i", "-selection", "clipboard", "-loops", "1", "theirs.txt"},
                  dir_.path(), extra_);
    EXPECT_TRUE(Eventually([&] { return Run({"xclip", "-o", "-selection", "clipboard"}) == "theirs"; }));
    EXPECT_TRUE(host_->WaitFor("x11: another program took the CLIPBOARD selection")) << host_->Output();
    EXPECT_EQ(Ctl({"clipboard"}).output, "482915\n");

    EXPECT_EQ(Ctl({"msgcenter", "open"}).status, 0);
    Send({"notify", "--key", "m1", "--title", "Invoice", "--text", "Ready to pay"});
    ASSERT_TRUE(Eventually([&] { return !NotifyCalls().empty(); })) << host_->Output();
    const std::vector<json> calls = NotifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    const json tip = json::parse(Ctl({"tips"}).output, nullptr, false);
    ASSERT_TRUE(tip.is_object());
    EXPECT_EQ(calls[0]["app"], "Velmora");
    EXPECT_EQ(calls[0]["summary"], tip["title"]);
    for (const char* part : {"description", "content"}) {
        const std::string text = tip[part];
        if (!text.empty()) {
            EXPECT_NE(calls[0]["body"].get<std::string>().find(text), std::string::npos) << calls[0];
        }
    }
    EXPECT_EQ(calls[0]["expire"], tip["close_delay"].get<int>() > 0 ? tip["close_delay"].get<int>() : -1);
    EXPECT_EQ(Find("NotificationNormalDlg"), 0u) << "a pop-up showed with the message center open";
    QuitHost();
}

// A muted app's notification is recorded and is no banner: no X window, and no Notify on
// the bus even while the message center is open (the banner road of every other tip then);
// where the server has a quiet form it goes there, into its list.
TEST_F(X11LiveTest, AMutedAppsNotificationReachesNeitherTheScreenNorTheNotificationServersBanners) {
    StartHost({"--mute", "com.example.chat"});
    ASSERT_TRUE(host_->WaitFor("message center: the desktop's notification server")) << host_->Output();
    EXPECT_EQ(Ctl({"msgcenter", "open"}).status, 0);
    Send({"notify", "--app", "com.example.chat", "--key", "c1", "--title", "Muted", "--text", "quiet"});
    Send({"notify", "--app", "com.example.mail", "--key", "m1", "--title", "Invoice", "--text", "Ready"});
    ASSERT_TRUE(Eventually([&] { return !NotifyCalls().empty(); })) << host_->Output();
    EXPECT_EQ(Ctl({"msgcenter", "closed"}).status, 0);
    Send({"notify", "--app", "com.example.chat", "--key", "c2", "--title", "Muted too", "--text", "quiet"});
    const std::string tips = Ctl({"tips"}).output;
    EXPECT_NE(tips.find("\"title\":\"Muted\""), std::string::npos) << tips;
    EXPECT_NE(tips.find("\"title\":\"Muted too\""), std::string::npos) << tips;
    const std::vector<json> calls = NotifyCalls();
    ASSERT_EQ(calls.size(), 1u) << host_->Output();
    EXPECT_EQ(calls[0]["summary"], "Invoice");
    EXPECT_EQ(Find("NotificationNormalDlg"), 0u) << "a muted app's pop-up reached the X server";
    QuitHost();
}

TEST_F(X11LiveTest, AMutedAppsNotificationGoesInTheQuietFormWhereTheServerHasOne) {
    NameServer("gnome-shell");
    StartHost({"--mute", "com.example.chat"});
    ASSERT_TRUE(host_->WaitFor("notification server (gnome-shell")) << host_->Output();
    EXPECT_EQ(Ctl({"msgcenter", "open"}).status, 0);
    Send({"notify", "--app", "com.example.chat", "--key", "c1", "--title", "Muted", "--text", "quiet"});
    ASSERT_TRUE(Eventually([&] { return NotifyCalls().size() == 1; })) << host_->Output();
    EXPECT_EQ(NotifyCalls()[0]["summary"], "Muted");
    EXPECT_EQ(NotifyCalls()[0]["urgency"], 0) << "a muted app's notification went as a banner";
    EXPECT_EQ(Find("NotificationNormalDlg"), 0u);
    QuitHost();
}

// A notification is shown to the user once: the record of a pop-up that timed out is no
// second banner; only the message center's hand-off (while it is open) is one.
TEST_F(X11LiveTest, ATimedOutPopupIsOnlyRecordedWhereTheServerHasNoQuietForm) {
    StartHost();
    ASSERT_TRUE(host_->WaitFor("notification server (mock-notify; only while open)")) << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();
    EXPECT_EQ(TipCount(), 1u) << "the time-out's record is in the message center";
    // A pop-up already showing when the message center opens, timing out after: seen once.
    Send({"notify", "--key", "k2", "--title", "Tea?", "--text", "At four"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    EXPECT_EQ(Ctl({"msgcenter", "open"}).status, 0);
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_EQ(TipCount(), 2u);
    // The hand-off while open is the one banner.
    Send({"notify", "--key", "k3", "--title", "Invoice", "--text", "Ready to pay"});
    ASSERT_TRUE(Eventually([&] { return !NotifyCalls().empty(); })) << host_->Output();
    const std::vector<json> calls = NotifyCalls();
    ASSERT_EQ(calls.size(), 1u) << json(calls).dump();
    EXPECT_EQ(calls[0]["summary"], "Invoice");
    EXPECT_EQ(calls[0]["urgency"], 1);
    EXPECT_EQ(TipCount(), 3u);
    QuitHost();
}

TEST_F(X11LiveTest, ATimedOutPopupGoesInTheQuietFormWhereTheServerHasOne) {
    NameServer("gnome-shell");  // keeps low-urgency notifications in its list, no banner
    StartHost();
    ASSERT_TRUE(host_->WaitFor("notification server (gnome-shell; banners while open, else its quiet form)"))
        << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    ASSERT_TRUE(Eventually([&] { return NotifyCalls().size() == 1; })) << host_->Output();
    EXPECT_EQ(NotifyCalls()[0]["summary"], "Lunch?");
    EXPECT_EQ(NotifyCalls()[0]["urgency"], 0) << "the time-out's record went as a banner";
    EXPECT_EQ(Ctl({"msgcenter", "open"}).status, 0);
    Send({"notify", "--key", "k2", "--title", "Invoice", "--text", "Ready to pay"});
    ASSERT_TRUE(Eventually([&] { return NotifyCalls().size() == 2; })) << host_->Output();
    EXPECT_EQ(NotifyCalls()[1]["summary"], "Invoice");
    EXPECT_EQ(NotifyCalls()[1]["urgency"], 1);
    // In no-disturb the center's entry stays quiet, open or not.
    EXPECT_EQ(Ctl({"conflict", "2"}).status, 0);
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    Send({"notify", "--key", "k3", "--title", "Later", "--text", "In the quiet"});
    ASSERT_TRUE(Eventually([&] { return NotifyCalls().size() == 3; })) << host_->Output();
    EXPECT_EQ(NotifyCalls()[2]["summary"], "Later");
    EXPECT_EQ(NotifyCalls()[2]["urgency"], 0);
    QuitHost();
}

TEST_F(X11LiveTest, TheDesktopsDoNotDisturbHoldsPopupsBackUntilItEnds) {
    NameServer("gnome-shell");  // show-banners is GNOME Shell's setting
    StartHost({"--message-center", "record"});
    ASSERT_TRUE(host_->WaitFor(
        "following the desktop's do-not-disturb (GNOME's show-banners and the notification server's Inhibited)"))
        << host_->Output();
    const std::string on = "the desktop is in do-not-disturb: the host is in no-disturb";
    const std::string off = "the desktop left do-not-disturb";
    // Each road in: GNOME's setting, then the notification server's inhibition.
    struct Road {
        const char* name;
        std::function<void(bool quiet)> set;
    };
    const Road roads[] = {
        {"GNOME's show-banners",
         [&](bool quiet) {
             int status = -1;
             Run({"gsettings", "set", "org.gnome.desktop.notifications", "show-banners", quiet ? "false" : "true"},
                 &status);
             ASSERT_EQ(status, 0);
         }},
        {"the server's Inhibited", [&](bool quiet) { SetInhibited(quiet); }},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ++round;
        road.set(true);
        ASSERT_TRUE(host_->WaitFor(on, round)) << host_->Output();
        EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
        Send({"notify", "--key", "k" + std::to_string(round), "--title", "Held", "--text", "Until it ends"});
        EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
        EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();
        road.set(false);
        ASSERT_TRUE(host_->WaitFor(off, round)) << host_->Output();
        EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
        EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << "the held notification did not show";
        EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
        EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    }
    QuitHost();
}

TEST_F(X11LiveTest, FollowDndOffLeavesThePopupsAlone) {
    int status = -1;
    Run({"gsettings", "set", "org.gnome.desktop.notifications", "show-banners", "false"}, &status);
    ASSERT_EQ(status, 0);
    StartHost({"--message-center", "record", "--follow-dnd", "off"});
    EXPECT_EQ(host_->Output().find("following the desktop's do-not-disturb"), std::string::npos);
    Send({"notify", "--key", "k1", "--title", "Shown", "--text", "All the same"});
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    QuitHost();
    // On, the same setting holds the first one back from the start.
    NameServer("gnome-shell");
    StartHost({"--message-center", "record"});
    ASSERT_TRUE(host_->WaitFor("the desktop is in do-not-disturb: the host is in no-disturb")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    Send({"notify", "--key", "k2", "--title", "Held", "--text", "From the start"});
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();
    QuitHost();
}

// GNOME's show-banners is GNOME Shell's own setting: with another server it holds nothing
// back, and once GNOME Shell takes the server's name it does.
TEST_F(X11LiveTest, ShowBannersIsFollowedOnlyWhileGnomeShellServes) {
    int status = -1;
    Run({"gsettings", "set", "org.gnome.desktop.notifications", "show-banners", "false"}, &status);
    ASSERT_EQ(status, 0);
    StartHost({"--message-center", "record"});
    ASSERT_TRUE(host_->WaitFor("following the desktop's do-not-disturb (the notification server's Inhibited)"))
        << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Shown", "--text", "Not GNOME"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    EXPECT_EQ(host_->Output().find("the desktop is in do-not-disturb"), std::string::npos) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    ASSERT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    // GNOME Shell takes the name (its name is answered from its first call on).
    StopChild(&mock_);
    const std::string gnome = dir_.path() + "/gnome_shell_mock.py";
    std::ofstream(gnome) << "from dbusmock.templates.notification_daemon import *\n"
                            "from dbusmock.templates import notification_daemon as base\n"
                            "def load(mock, parameters):\n"
                            "    base.load(mock, parameters)\n"
                            "    mock.AddMethod(MAIN_IFACE, 'GetServerInformation', '', 'ssss',\n"
                            "                   'ret = (\"gnome-shell\", \"test vendor\", \"1.0\", \"1.2\")')\n";
    mock_ = SpawnWithLine({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", gnome}, env_, nullptr);
    ASSERT_GT(mock_, 0);
    ASSERT_TRUE(host_->WaitFor("the desktop is in do-not-disturb: the host is in no-disturb")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    Send({"notify", "--key", "k2", "--title", "Held", "--text", "GNOME"});
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 0"), std::string::npos) << Windows();
    Run({"gsettings", "set", "org.gnome.desktop.notifications", "show-banners", "true"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(host_->WaitFor("the desktop left do-not-disturb")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "1000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << "the held notification did not show";
    QuitHost();
}

// Two monitors side by side on one 2560x1024 X screen, as xrandr --setmonitor makes them:
// L 1280x1024 at 96 dpi, and the primary R 1280x800 at 192 dpi to its right.
class X11MonitorsTest : public X11LiveTest {
protected:
    X11MonitorsTest() { screen_ = "2560x1024x24"; }
    void SetUp() override {
        X11LiveTest::SetUp();
        if (HasFatalFailure()) return;
        SetMonitor("L", "1280/338x1024/270+0+0");
        SetMonitor("*R", "1280/169x800/106+1280+0");
        // Each monitor in a colour of its own, the screen's uncovered part dark.
        const int screen = DefaultScreen(xlib_);
        const Window rootWindow = RootWindow(xlib_, screen);
        Pixmap background =
            XCreatePixmap(xlib_, rootWindow, 2560, 1024, static_cast<unsigned>(DefaultDepth(xlib_, screen)));
        GC gc = XCreateGC(xlib_, background, 0, nullptr);
        const std::tuple<unsigned long, int, int, int, int> areas[] = {
            {0x202428, 0, 0, 2560, 1024}, {0x2F5D8C, 0, 0, 1280, 1024}, {0x3C8C6E, 1280, 0, 1280, 800}};
        for (const auto& [colour, x, y, w, h] : areas) {
            XSetForeground(xlib_, gc, colour);
            XFillRectangle(xlib_, background, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        }
        XFreeGC(xlib_, gc);
        XSetWindowBackgroundPixmap(xlib_, rootWindow, background);
        XClearWindow(xlib_, rootWindow);
        XFreePixmap(xlib_, background);
        XSync(xlib_, False);
    }
    void SetMonitor(const std::string& name, const std::string& geometry) {
        int status = -1;
        Run({"xrandr", "--setmonitor", name, geometry, "none"}, &status);
        ASSERT_EQ(status, 0);
    }
    // The next pop-up's rectangle once it has shown and settled; it is then timed out.
    Rect NextPopup(const std::string& key) {
        Send({"notify", "--key", key, "--title", "Where?", "--text", "On the monitor it belongs to"});
        Window popup = 0;
        EXPECT_TRUE(Eventually([&] { return (popup = Find("NotificationNormalDlg")) != 0; })) << host_->Output();
        if (popup == 0) return Rect{};
        Settle(popup);
        const Rect r = Geometry(popup);
        if (const char* keep = std::getenv("VELMORA_MONITORS_PNG"); keep != nullptr && *keep != '\0' && key == "first") {
            SaveScreen(keep);
        }
        EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
        EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();
        return r;
    }
};

TEST_F(X11MonitorsTest, PopupsGoToThePrimaryMonitorAtItsScaleAndFollowMonitorsComingAndGoing) {
    StartHost({"--message-center", "record"});
    EXPECT_TRUE(host_->WaitFor("monitor R (work area 1280,0 1280x760, scale 150%)")) << host_->Output();
    // At the primary's bottom right, drawn at 150% for its 192 dpi.
    Rect r = NextPopup("first");
    EXPECT_EQ(r.x + r.w, 2560);
    EXPECT_EQ(r.y + r.h, 760);
    EXPECT_EQ(r.w, 540) << "360 design pixels at 150%";
    // The primary goes away: the next one is on L, at 100%.
    int status = -1;
    Run({"xrandr", "--delmonitor", "R"}, &status);
    ASSERT_EQ(status, 0);
    r = NextPopup("second");
    EXPECT_EQ(r.x + r.w, 1280);
    EXPECT_EQ(r.y + r.h, 1024 - 40);
    EXPECT_EQ(r.w, 360);
    // A new primary comes, a short one on the right.
    SetMonitor("*T", "1280/338x600/160+1280+0");
    r = NextPopup("third");
    EXPECT_EQ(r.x + r.w, 2560);
    EXPECT_EQ(r.y + r.h, 600 - 40);
    EXPECT_EQ(r.w, 360);
    QuitHost();
}

TEST_F(X11MonitorsTest, WithPopupMonitorPointerThePopupGoesWhereThePointerIs) {
    StartHost({"--message-center", "record", "--popup-monitor", "pointer"});
    Run({"xdotool", "mousemove", "300", "300"});  // on L
    Rect r = NextPopup("on-l");
    EXPECT_EQ(r.x + r.w, 1280);
    EXPECT_EQ(r.y + r.h, 1024 - 40);
    Run({"xdotool", "mousemove", "1500", "100"});  // on R
    r = NextPopup("on-r");
    EXPECT_EQ(r.x + r.w, 2560);
    EXPECT_EQ(r.y + r.h, 760);
    QuitHost();
}

TEST_F(X11LiveTest, LosingTheXServerStopsTheHostCleanly) {
    StartHost({"--message-center", "record"});
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    ASSERT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    XCloseDisplay(xlib_);
    xvfbGone_ = true;
    StopChild(&xvfb_);
    // 3: the display is gone, which a service manager must not restart for (velmora.service).
    EXPECT_EQ(host_->Finish(), 3) << host_->Output();
    EXPECT_NE(host_->Output().find("closed the connection; stopping"), std::string::npos) << host_->Output();
    EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host_->Output();
}

}  // namespace
}  // namespace velmora_e2e
