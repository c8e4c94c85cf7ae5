// The live host on Wayland compositors: its X11 desktop through XWayland on sway (wlroots,
// headless) and GNOME's mutter (headless), and its native desktop (layer shell) on sway. Each test starts its compositor, a window of
// its own that holds the keyboard as the user's editor would, velmora-host --desktop x11 or
// wayland --manual-clock and the phone, and looks at what the compositor shows and whom it gives
// the keyboard. Input comes through the compositor where it has a way in: sway's pointer
// is a virtual pointer of its own and its keyboard wtype's virtual keyboard; mutter's keys
// come through its remote-desktop interface (its pointer, which needs a screen-cast stream
// there, is XTEST's inside XWayland).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>

#include "compositor.h"
#include "input_method.h"
#include "kwin_fake_input.h"
#include "virtual_keyboard.h"
#include "virtual_pointer.h"

// Xlib last: its macros (None, True, Status...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace velmora_wayland {
namespace {

using nlohmann::json;
using velmora_e2e::Body;
using velmora_e2e::Messages;

class XWaylandTest : public ::testing::Test {
protected:
    // Starts the compositor; skips (with its reason) only when it cannot run on this machine.
    void Begin(std::unique_ptr<Compositor> compositor) {
        std::string why;
        if (!EnterPrivateDesktopNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_FALSE(dir_.path().empty());
        // The compositor's user must reach its runtime folder inside the run folder.
        ::chmod(dir_.path().c_str(), 0755);
        compositor_ = std::move(compositor);
        if (!compositor_->Start(dir_.path(), &why)) {
            if (compositor_->missing) FAIL() << why;
            GTEST_SKIP() << compositor_->Name() << " cannot run here: " << why;
        }
        env_ = compositor_->env;
        for (const std::string& entry : env_) {
            if (entry.rfind("XAUTHORITY=", 0) == 0) ::setenv("XAUTHORITY", entry.c_str() + 11, 1);
        }
        ASSERT_TRUE(Eventually([&] { return (xlib_ = XOpenDisplay(compositor_->display.c_str())) != nullptr; }))
            << "cannot open XWayland's display " << compositor_->display;
        // The user's window: it has the keyboard, and the test reads what is typed into it.
        holder_ = XCreateSimpleWindow(xlib_, DefaultRootWindow(xlib_), 10, 10, 400, 300, 0, 0, 0xFFFFFF);
        XSelectInput(xlib_, holder_, KeyPressMask | FocusChangeMask);
        XStoreName(xlib_, holder_, "editor");
        XMapWindow(xlib_, holder_);
        XSync(xlib_, False);
        // The user gives it the keyboard (sway's own xlogo may map after it and take it).
        ASSERT_TRUE(Eventually([&] {
            if (compositor_->Name() == "sway") {
                RunTool({"swaymsg", "[id=" + std::to_string(holder_) + "]", "focus"}, env_, dir_.path());
            } else {
                RunTool({"xdotool", "windowactivate", std::to_string(holder_)}, env_, dir_.path());
            }
            return Focus() == holder_;
        })) << "the editor did not get the keyboard";
        liveDir_ = dir_.path() + "/live";
    }

    void TearDown() override {
        host_.reset();
        if (xlib_ != nullptr) XCloseDisplay(xlib_);
        if (compositor_) compositor_->Stop();
    }

    // desktop: x11, wayland, or empty for none named (then `expected` is the one chosen).
    void StartHost(const std::string& desktop = "x11", const std::string& expected = "",
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--live", liveDir_,      "--manual-clock", "--message-center",
                                         "record", "--log-level", "DEBUG",          "--console-level",
                                         "DEBUG"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!desktop.empty()) args.insert(args.end(), {"--desktop", desktop});
        host_ = std::make_unique<Process>(velmora_e2e::kHost, args, dir_.path(), env_);
        const std::string chosen = desktop.empty() ? expected : desktop;
        const std::string where =
            chosen == "x11" ? "X display " + compositor_->display : "Wayland display " + compositor_->wayland;
        ASSERT_TRUE(host_->WaitFor("velmora-host: pop-ups on the " + where)) << host_->Output();
    }

    Window Focus() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(xlib_, &focus, &revert);
        return focus;
    }
    // The X window the host made for a model window class, or 0.
    Window Find(const std::string& className) {
        int status = 0;
        const std::string out =
            RunTool({"xdotool", "search", "--onlyvisible", "--classname", className}, env_, dir_.path(), &status);
        return status == 0 ? std::strtoul(out.c_str(), nullptr, 10) : 0;
    }
    // The keys typed into the editor so far, as text.
    std::string EditorTyped() {
        while (XPending(xlib_) > 0) {
            XEvent event;
            XNextEvent(xlib_, &event);
            if (event.type != KeyPress) continue;
            char text[16] = {};
            KeySym keysym = 0;
            const int n = XLookupString(&event.xkey, text, sizeof(text) - 1, &keysym, nullptr);
            typed_.append(text, static_cast<std::size_t>(std::max(n, 0)));
        }
        return typed_;
    }

    velmora_e2e::CtlResult Ctl(const std::vector<std::string>& words) {
        return velmora_e2e::Ctl(liveDir_, words, dir_.path());
    }
    std::string Windows() { return Ctl({"windows"}).output; }
    std::unique_ptr<Process> Phone(const std::vector<std::string>& command) {
        std::vector<std::string> args = {liveDir_, "--node", "node-1", "--device", "Phone-1"};
        args.insert(args.end(), command.begin(), command.end());
        return std::make_unique<Process>(velmora_e2e::kPhone, args, dir_.path(), env_);
    }
    void Send(const std::vector<std::string>& command) {
        auto phone = Phone(command);
        EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    }
    void QuitHost() {
        EXPECT_EQ(Ctl({"quit"}).status, 0);
        EXPECT_EQ(host_->Finish(), 0) << host_->Output();
    }
    // The model's snapshot, as 0xRRGGBB; its width in *width.
    std::vector<std::uint32_t> Snapshot(int* width = nullptr) {
        const std::string path = dir_.path() + "/model.png";
        EXPECT_EQ(Ctl({"snapshot", path}).status, 0);
        int w = 0, h = 0;
        std::vector<std::uint32_t> pixels = LoadPng(path, &w, &h);
        if (width != nullptr) *width = w;
        return pixels;
    }
    // Where the test writes its screenshot for the README (VELMORA_WAYLAND_SHOTS=DIR).
    static std::string KeepAs(const std::string& name) {
        const char* dir = std::getenv("VELMORA_WAYLAND_SHOTS");
        return dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : std::string();
    }

    // The pop-up of that class, shown; its rectangle from the host.
    Rect WaitForPopup(const std::string& className) {
        Window popup = 0;
        EXPECT_TRUE(Eventually([&] { return (popup = Find(className)) != 0; })) << host_->Output();
        const std::optional<Rect> r = PopupRect(Windows());
        EXPECT_TRUE(r.has_value()) << Windows();
        return r.value_or(Rect{});
    }

    velmora_e2e::RunDir dir_;
    std::unique_ptr<Compositor> compositor_;
    std::vector<std::string> env_;
    std::string liveDir_;
    Display* xlib_ = nullptr;
    Window holder_ = 0;
    std::string typed_;
    std::unique_ptr<Process> host_;
};

// ---- sway ------------------------------------------------------------------------------

class SwayXWaylandTest : public XWaylandTest {
protected:
    void SetUp() override { Begin(std::make_unique<Sway>()); }
    // Typing through sway: wtype plugs in a virtual keyboard with its keymap, and XWayland
    // drops keys that come before it has taken that keymap in, so wtype waits a little first.
    void Type(const std::string& text) { RunTool({"wtype", "-s", "300", text}, env_, dir_.path()); }
    // Keys by name, with modifiers held ("ctrl" + "a"), through the same virtual keyboard.
    void Keys(const std::vector<std::string>& keys, const std::string& modifier = "") {
        std::vector<std::string> argv = {"wtype", "-s", "300"};
        if (!modifier.empty()) argv.insert(argv.end(), {"-M", modifier});
        for (const std::string& k : keys) argv.insert(argv.end(), {"-k", k});
        if (!modifier.empty()) argv.insert(argv.end(), {"-m", modifier});
        RunTool(argv, env_, dir_.path());
    }
    std::string Paste() { return RunTool({"wl-paste", "--no-newline"}, env_, dir_.path()); }
    Sway& sway() { return static_cast<Sway&>(*compositor_); }
    // The window sway gives the keyboard (its X window for an XWayland view), or 0.
    unsigned long SwayFocus() {
        const json node = sway().Focused(dir_.path());
        return node.is_object() && node.contains("window") && node["window"].is_number()
                   ? node["window"].get<unsigned long>()
                   : 0;
    }
    // A person's pointer reaches a point in several motions: sway 1.7 misplaces a press that
    // follows the very motion that entered an override-redirect window (the press lands
    // at the output's far corner), so the pointer arrives, then moves once more inside.
    void ClickAt(VirtualPointer& pointer, int x, int y) {
        pointer.Move(x - 2, y);
        pointer.Move(x, y);
        pointer.Button(true);
        pointer.Button(false);
    }
    // Waits until sway shows the topmost pop-up as the model paints it (a surface being made
    // is not under the pointer yet).
    void WaitShown() {
        const std::optional<Rect> r = PopupRect(Windows());
        ASSERT_TRUE(r) << Windows();
        const std::string shot = dir_.path() + "/shown.png";
        const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(*r));
        ASSERT_TRUE(Eventually([&] {
            return Crop(sway().Screenshot(shot, dir_.path()), kOutputWidth, Inside(*r)) == model;
        })) << "sway does not show the pop-up";
    }
    // The pop-up's area on sway's output `name` (width x height pixels, the model's screen)
    // shows the model's pixels one for one: a pop-up drawn at another scale and stretched
    // would not.
    void ExpectShownSharp(const std::string& name, int width, int height) {
        const std::optional<Rect> r = PopupRect(Windows());
        ASSERT_TRUE(r) << Windows();
        int modelWidth = 0;
        const std::vector<std::uint32_t> model = Snapshot(&modelWidth);
        ASSERT_EQ(modelWidth, width);
        const std::vector<std::uint32_t> expected = Crop(model, width, Inside(*r));
        // Within 2 of 255 per channel: the rounded corners' edges, blended over other
        // backgrounds, round differently; a stretched picture is far off on every text edge.
        auto near = [&](const std::vector<std::uint32_t>& shown) {
            if (shown.size() != expected.size()) return false;
            for (std::size_t i = 0; i < shown.size(); ++i) {
                for (int shift : {0, 8, 16}) {
                    const int a = static_cast<int>((shown[i] >> shift) & 0xFF);
                    const int b = static_cast<int>((expected[i] >> shift) & 0xFF);
                    if (std::abs(a - b) > 2) return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(Eventually([&] {
            return near(Crop(sway().ScreenshotOf(name, width, height, dir_.path() + "/out.png", dir_.path()), width,
                             Inside(*r)));
        })) << "sway's "
            << name << " does not show the pop-up as the model paints it";
    }
    void ClickControl(VirtualPointer& pointer, const std::string& name) {
        const std::optional<Rect> r = ControlRect(Windows(), name);
        ASSERT_TRUE(r) << Windows();
        ClickAt(pointer, r->x + r->w / 2, r->y + r->h / 2);
    }
};

TEST_F(SwayXWaylandTest, PopupShowsAtTheBottomRightTakesNoKeyboardAndClosesOnItsTimeOut) {
    StartHost();
    const std::string shot = dir_.path() + "/sway.png";
    const std::vector<std::uint32_t> before = sway().Screenshot(shot, dir_.path());
    ASSERT_FALSE(before.empty()) << "grim took no screenshot";
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    const Rect r = WaitForPopup("NotificationNormalDlg");
    // sway names no work area: the output less the model's taskbar.
    EXPECT_EQ(r.x + r.w, kOutputWidth);
    EXPECT_EQ(r.y + r.h, kOutputHeight - 40);
    EXPECT_GT(r.w, 200);
    // What sway shows there is what the model renders (painting lands asynchronously).
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(r));
    ASSERT_FALSE(model.empty());
    EXPECT_TRUE(Eventually([&] {
        return Crop(sway().Screenshot(shot, dir_.path()), kOutputWidth, Inside(r)) == model;
    })) << "sway shows other pixels than the model's";
    if (const std::string keep = KeepAs("sway-xwayland.png"); !keep.empty()) sway().Screenshot(keep, dir_.path());
    // Neither sway nor XWayland moved the keyboard: the editor has it, and what is typed
    // reaches it.
    EXPECT_EQ(Focus(), holder_);
    EXPECT_EQ(SwayFocus(), holder_);
    Type("ok");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "ok"; })) << EditorTyped();

    // Five seconds later (the manual clock) it closes, and sway shows there what it showed before.
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_TRUE(Eventually([&] {
        return Crop(sway().Screenshot(shot, dir_.path()), kOutputWidth, r) == Crop(before, kOutputWidth, r);
    })) << "the pop-up is still on sway's output";
    EXPECT_EQ(SwayFocus(), holder_);
    QuitHost();
}

TEST_F(SwayXWaylandTest, ClicksReachThePopupButSwayKeepsTheKeyboardFromItsReplyBox) {
    StartHost();
    VirtualPointer pointer(compositor_->wayland, kOutputWidth, kOutputHeight);
    ASSERT_TRUE(pointer.Ready()) << "sway offers no virtual pointer";
    auto listener = Phone({"listen", "--count", "1"});
    ASSERT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    WaitForPopup("NotificationSMSDlg");
    WaitShown();
    ClickControl(pointer, "Velmora_button1");  // Reply, through sway's pointer
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows() << host_->Output();

    // The click into the reply box: the host gives it the X focus, and sway's window
    // manager takes it back (it lets X clients move the focus only within the program
    // that has it), so the editor keeps the keyboard.
    ClickControl(pointer, "Velmora_response");
    ASSERT_TRUE(host_->WaitFor("x11: keyboard focus to NotificationSMSDlg")) << host_->Output();
    EXPECT_TRUE(Eventually([&] { return Focus() == holder_; })) << "sway let the pop-up keep the X focus";
    EXPECT_EQ(SwayFocus(), holder_);
    Type("abc");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "abc"; })) << EditorTyped();
    EXPECT_NE(Windows().find("Velmora_response = \"\" at"), std::string::npos) << Windows();

    // What the host types itself still goes out, by a click through sway on Send.
    EXPECT_EQ(Ctl({"type", "Velmora_response", "On my way"}).status, 0);
    ClickControl(pointer, "Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "click"},
                                       {"clickId", 101},
                                       {"input", "On my way"},
                                       {"sbnKey", "0|com.example.messages|s1|null|10086"}}));
    EXPECT_TRUE(Eventually([&] { return Find("NotificationSMSDlg") == 0; })) << host_->Output();
    EXPECT_EQ(Focus(), holder_);
    QuitHost();
}

// ---- sway, the native desktop (layer shell) ----------------------------------------------

TEST_F(SwayXWaylandTest, NativePopupIsALayerSurfaceAtTheBottomRightTakesNoKeyboardAndClosesOnItsTimeOut) {
    StartHost("wayland");
    const std::string shot = dir_.path() + "/sway.png";
    const std::vector<std::uint32_t> before = sway().Screenshot(shot, dir_.path());
    ASSERT_FALSE(before.empty()) << "grim took no screenshot";
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    const std::optional<Rect> r = PopupRect(Windows());
    ASSERT_TRUE(r) << Windows();
    // The whole output is the work area: the compositor keeps layer surfaces off panels.
    EXPECT_EQ(r->x + r->w, kOutputWidth);
    EXPECT_EQ(r->y + r->h, kOutputHeight);
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(*r));
    EXPECT_TRUE(Eventually([&] {
        return Crop(sway().Screenshot(shot, dir_.path()), kOutputWidth, Inside(*r)) == model;
    })) << "sway shows other pixels than the model's";
    EXPECT_EQ(SwayFocus(), holder_);
    Type("ok");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "ok"; })) << EditorTyped();

    // Five seconds later (the manual clock) it closes, and sway shows there what it showed before.
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_TRUE(Eventually([&] {
        return Crop(sway().Screenshot(shot, dir_.path()), kOutputWidth, *r) == Crop(before, kOutputWidth, *r);
    })) << "the pop-up is still on sway's output";
    EXPECT_EQ(SwayFocus(), holder_);

    // The next one, with the pointer resting on it, stays past its 5 s; its close button
    // closes it.
    VirtualPointer pointer(compositor_->wayland, kOutputWidth, kOutputHeight);
    ASSERT_TRUE(pointer.Ready());
    Send({"notify", "--key", "k2", "--title", "Tea?", "--text", "At four"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", 2)) << host_->Output();
    WaitShown();
    pointer.Move(r->x + r->w / 2, r->y + r->h / 2);
    ASSERT_TRUE(host_->WaitFor("wayland: pointer on NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << Windows();
    ClickControl(pointer, "Velmora_close_btn");
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_EQ(SwayFocus(), holder_);
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativeReplyBoxTakesTheKeyboardOnAClickUsesTheClipboardAndGivesTheKeyboardBack) {
    StartHost("wayland");
    VirtualPointer pointer(compositor_->wayland, kOutputWidth, kOutputHeight);
    ASSERT_TRUE(pointer.Ready()) << "sway offers no virtual pointer";
    auto listener = Phone({"listen", "--count", "1"});
    ASSERT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationSMSDlg")) << host_->Output();
    WaitShown();
    ClickControl(pointer, "Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows() << host_->Output();
    // A button click leaves the keyboard where it was; a click into the reply box takes it.
    EXPECT_EQ(SwayFocus(), holder_);
    Type("no");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "no"; })) << EditorTyped();
    typed_.clear();
    ClickControl(pointer, "Velmora_response");
    ASSERT_TRUE(host_->WaitFor("wayland: NotificationSMSDlg may take the keyboard")) << host_->Output();
    EXPECT_TRUE(Eventually([&] { return SwayFocus() != holder_; })) << "sway kept the keyboard on the editor";
    Type("Dès 8h — 好的!");
    Keys({"BackSpace", "Home", "Delete", "End"});
    Type(" ✓");
    const std::string typed = "ès 8h — 好的 ✓";
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"" + typed + "\"") != std::string::npos; }))
        << Windows() << host_->Output();
    EXPECT_EQ(EditorTyped(), "");
    if (const std::string keep = KeepAs("sway-layer-shell.png"); !keep.empty()) {
        const std::optional<Rect> r = PopupRect(Windows());
        ASSERT_TRUE(r) << Windows();
        pointer.Move(r->x - 60, r->y + 20);  // sway draws its cursor into the picture: out of the way
        EXPECT_TRUE(Eventually([&] {
            return sway().Screenshot(keep, dir_.path()).size() > 0 &&
                   Crop(sway().Screenshot(keep, dir_.path()), kOutputWidth, Inside(*r)) ==
                       Crop(Snapshot(), kOutputWidth, Inside(*r));
        }));
    }
    // Select all, cut, and paste back: the Wayland selection carries it both ways.
    Keys({"a", "x"}, "ctrl");
    ASSERT_TRUE(Eventually([&] { return Paste() == typed; })) << Paste();
    EXPECT_NE(Windows().find("Velmora_response = \"\""), std::string::npos) << Windows();
    Keys({"v"}, "ctrl");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"" + typed + "\"") != std::string::npos; }))
        << Windows();

    ClickControl(pointer, "Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]), (json{{"bzType", "click"},
                                       {"clickId", 101},
                                       {"input", typed},
                                       {"sbnKey", "0|com.example.messages|s1|null|10086"}}));
    // Sent: the surface goes, and sway gives the keyboard back to the editor.
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_TRUE(Eventually([&] { return SwayFocus() == holder_; }));
    Type("back");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "back"; })) << EditorTyped();
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativeCodeReachesTheWaylandClipboardUntilAnotherProgramTakesIt) {
    StartHost("wayland");
    ASSERT_TRUE(host_->WaitFor("clipboard by data control")) << host_->Output();
    Send({"code", "482915"});
    ASSERT_TRUE(Eventually([&] { return Paste() == "482915"; })) << Paste() << host_->Output();
    const std::string types = RunTool({"wl-paste", "--list-types"}, env_, dir_.path());
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "STRING"}) {
        EXPECT_NE(types.find(type), std::string::npos) << types;
    }
    // Through XWayland's bridge too: an X program reads it.
    EXPECT_TRUE(Eventually([&] {
        return RunTool({"xclip", "-o", "-selection", "clipboard"}, env_, dir_.path()) == "482915";
    }));
    Process theirs("/usr/bin/env", {"wl-copy", "--foreground", "theirs"}, dir_.path(), env_);
    EXPECT_TRUE(Eventually([&] { return Paste() == "theirs"; }));
    EXPECT_TRUE(host_->WaitFor("wayland: another program took the selection")) << host_->Output();
    EXPECT_EQ(Ctl({"clipboard"}).output, "482915\n");
    theirs.Stop();
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativeDesktopStopsTheHostCleanlyWhenTheCompositorGoes) {
    StartHost("wayland");
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    XCloseDisplay(xlib_);
    xlib_ = nullptr;
    compositor_->Stop();
    EXPECT_EQ(host_->Finish(), 3) << host_->Output();  // the display went away: no restart
    EXPECT_NE(host_->Output().find("closed the connection; stopping"), std::string::npos) << host_->Output();
    EXPECT_NE(host_->Output().find("the plug-in was unloaded cleanly"), std::string::npos) << host_->Output();
}

TEST_F(SwayXWaylandTest, UnaskedTheNativeDesktopIsChosenOnALayerShellCompositor) {
    StartHost("", "wayland");
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    EXPECT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Find("NotificationNormalDlg"), 0u) << "an X window too";
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativePopupsRoundedCornersShowWhatSwayHasBehindThem) {
    StartHost("wayland");
    const std::string shot = dir_.path() + "/sway.png";
    const std::vector<std::uint32_t> before = sway().Screenshot(shot, dir_.path());
    ASSERT_FALSE(before.empty()) << "grim took no screenshot";
    Send({"notify", "--key", "k1", "--title", "Corners", "--text", "Rounded, over sway's background"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    WaitShown();
    const Rect r = PopupRect(Windows()).value_or(Rect{});
    const std::vector<std::uint32_t> model = Snapshot();
    auto at = [&](const std::vector<std::uint32_t>& pixels, int x, int y) {
        return pixels[static_cast<std::size_t>(r.y + y) * kOutputWidth + static_cast<std::size_t>(r.x + x)];
    };
    // The corner squares blanked: the rest of the pop-up is the model's, pixel for pixel.
    auto squares = [&](const std::vector<std::uint32_t>& pixels) {
        std::vector<std::uint32_t> out = Crop(pixels, kOutputWidth, r);
        constexpr int kRadius = 12;
        for (int y = 0; y < r.h; ++y) {
            for (int x = 0; x < r.w; ++x) {
                if ((x < kRadius || x >= r.w - kRadius) && (y < kRadius || y >= r.h - kRadius)) {
                    out[static_cast<std::size_t>(y) * r.w + x] = 0;
                }
            }
        }
        return out;
    };
    const std::vector<std::pair<int, int>> corners = {{1, 1}, {r.w - 2, 1}, {1, r.h - 2}, {r.w - 2, r.h - 2}};
    for (const auto& [x, y] : corners) {
        // The model paints its own wallpaper there: what sway shows tells the two apart.
        ASSERT_NE(at(model, x, y), at(before, x, y)) << "corner " << x << "," << y;
    }
    std::vector<std::uint32_t> shown;
    EXPECT_TRUE(Eventually([&] {
        shown = sway().Screenshot(shot, dir_.path());
        if (shown.empty()) return false;
        for (const auto& [x, y] : corners) {
            if (at(shown, x, y) != at(before, x, y)) return false;
        }
        return squares(shown) == squares(model);
    })) << std::hex
        << "corner " << (shown.empty() ? 0 : at(shown, 1, 1)) << ", sway's background " << at(before, 1, 1)
        << ", the model's wallpaper " << at(model, 1, 1);
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativePopupsTakeTheOutputsScaleAndGoWhereTheOutputsAre) {
    StartHost("wayland");
    EXPECT_NE(host_->Output().find("output HEADLESS-1 (the compositor's), scale 100%"), std::string::npos)
        << host_->Output();
    int shown = 0;
    // The last pop-up shown, as the host tells it.
    auto lastShown = [&] {
        const std::string out = host_->Output();
        const std::size_t at = out.rfind("wayland: showing NotificationNormalDlg");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    auto close = [&] {
        EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
        EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    };
    auto bottomRight = [&](const Rect& r, int width, int height) {
        EXPECT_EQ(r.x + r.w, width);
        EXPECT_EQ(r.y + r.h, height);
    };

    // At 100%.
    Send({"notify", "--key", "k1", "--title", "Scale", "--text", "Sharp at any scale"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", ++shown)) << host_->Output();
    EXPECT_NE(lastShown().find("on output HEADLESS-1 at 100%"), std::string::npos) << lastShown();
    const Rect one = PopupRect(Windows()).value_or(Rect{});
    bottomRight(one, kOutputWidth, kOutputHeight);
    ExpectShownSharp("HEADLESS-1", kOutputWidth, kOutputHeight);
    close();

    // The output at scale 2: the next pop-up is laid out at 200%, twice as many pixels, each
    // shown as one of the output's.
    ASSERT_EQ(sway().Command({"output", "HEADLESS-1", "scale", "2"}, dir_.path()), 0);
    Send({"notify", "--key", "k2", "--title", "Scale", "--text", "Sharp at any scale"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", ++shown)) << host_->Output();
    EXPECT_NE(lastShown().find("on output HEADLESS-1 at 200%"), std::string::npos) << lastShown();
    const Rect two = PopupRect(Windows()).value_or(Rect{});
    // (Its text's lines need not grow by exactly as much.)
    EXPECT_NEAR(two.w, 2 * one.w, 2);
    EXPECT_GT(two.h, one.h * 3 / 2);
    bottomRight(two, kOutputWidth, kOutputHeight);
    ExpectShownSharp("HEADLESS-1", kOutputWidth, kOutputHeight);
    close();

    // An output added and focused: sway's choice for a layer surface, so the next pop-up's.
    ASSERT_EQ(sway().Command({"create_output"}, dir_.path()), 0);
    ASSERT_EQ(sway().Command({"output", "HEADLESS-2", "resolution", "1024x768", "position", "640", "0"}, dir_.path()),
              0);
    ASSERT_EQ(sway().Command({"focus", "output", "HEADLESS-2"}, dir_.path()), 0);
    Send({"notify", "--key", "k3", "--title", "Scale", "--text", "Sharp at any scale"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", ++shown)) << host_->Output();
    EXPECT_NE(lastShown().find("on output HEADLESS-2 at 100%"), std::string::npos) << lastShown();
    bottomRight(PopupRect(Windows()).value_or(Rect{}), 1024, 768);
    ExpectShownSharp("HEADLESS-2", 1024, 768);
    close();

    // The focus back on the first: so is the next pop-up, at that output's scale. (An output
    // removed is heard the same way, but sway 1.7 cannot remove a headless one: "output
    // HEADLESS-2 disable" says it succeeded and leaves it on; "unplug" came with 1.8.)
    ASSERT_EQ(sway().Command({"focus", "output", "HEADLESS-1"}, dir_.path()), 0);
    Send({"notify", "--key", "k4", "--title", "Scale", "--text", "Sharp at any scale"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", ++shown)) << host_->Output();
    EXPECT_NE(lastShown().find("on output HEADLESS-1 at 200%"), std::string::npos) << lastShown();
    bottomRight(PopupRect(Windows()).value_or(Rect{}), kOutputWidth, kOutputHeight);
    ExpectShownSharp("HEADLESS-1", kOutputWidth, kOutputHeight);
    close();
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativePopupMonitorPointerTakesTheOutputThePointerWasLastOn) {
    // Two outputs side by side, the second focused: sway's choice for a layer surface.
    ASSERT_EQ(sway().Command({"create_output"}, dir_.path()), 0);
    ASSERT_EQ(sway().Command(
                  {"output", "HEADLESS-2", "resolution", "1024x768", "position", std::to_string(kOutputWidth), "0"},
                  dir_.path()),
              0);
    ASSERT_EQ(sway().Command({"focus", "output", "HEADLESS-2"}, dir_.path()), 0);
    StartHost("wayland", "", {"--popup-monitor", "pointer"});
    // The pointer has been on none of the host's surfaces yet: the compositor's choice.
    Send({"notify", "--key", "k1", "--title", "Where", "--text", "Where the pointer was"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    EXPECT_NE(host_->Output().find("on output HEADLESS-2 at 100%"), std::string::npos) << host_->Output();
    ExpectShownSharp("HEADLESS-2", 1024, 768);
    // The pointer (its coordinates span the whole layout) rests on it, then closes it.
    VirtualPointer pointer(compositor_->wayland, kOutputWidth + 1024, kOutputHeight);
    ASSERT_TRUE(pointer.Ready());
    const Rect r = PopupRect(Windows()).value_or(Rect{});
    pointer.Move(kOutputWidth + r.x + r.w / 2, r.y + r.h / 2);
    ASSERT_TRUE(host_->WaitFor("wayland: pointer on NotificationNormalDlg")) << host_->Output();
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_NE(Windows().find("pop-ups: 1"), std::string::npos) << "the rested pointer holds it: " << Windows();
    const std::optional<Rect> close = ControlRect(Windows(), "Velmora_close_btn");
    ASSERT_TRUE(close) << Windows();
    ClickAt(pointer, kOutputWidth + close->x + close->w / 2, close->y + close->h / 2);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    // The focus on the first output, the pointer put there too (sway warps it): the next
    // pop-up still goes where the pointer was last seen, over the host's own surface (a
    // Wayland client hears of the pointer only over its surfaces).
    ASSERT_EQ(sway().Command({"focus", "output", "HEADLESS-1"}, dir_.path()), 0);
    Send({"notify", "--key", "k2", "--title", "Where", "--text", "Where the pointer was"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg", 2)) << host_->Output();
    const std::string out = host_->Output();
    const std::size_t last = out.rfind("wayland: showing NotificationNormalDlg");
    EXPECT_NE(out.find("on output HEADLESS-2 at 100%", last), std::string::npos) << out.substr(last);
    ExpectShownSharp("HEADLESS-2", 1024, 768);
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    QuitHost();
}

TEST_F(SwayXWaylandTest, NativeReplyBoxTakesTheTextAnInputMethodCommits) {
    StartHost("wayland");
    InputMethod im(compositor_->wayland);
    ASSERT_TRUE(im.Ready()) << "sway offers no input method";
    VirtualPointer pointer(compositor_->wayland, kOutputWidth, kOutputHeight);
    ASSERT_TRUE(pointer.Ready());
    auto listener = Phone({"listen", "--count", "1"});
    ASSERT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Ken", "--text", "明日は?", "--action",
          "Reply", "--reply", "--intent", "102"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationSMSDlg")) << host_->Output();
    WaitShown();
    ClickControl(pointer, "Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows();
    // Until the reply box has the keyboard, the input method serves the user's window.
    EXPECT_FALSE(im.Active());
    ClickControl(pointer, "Velmora_response");
    ASSERT_TRUE(host_->WaitFor("wayland: the input method types into the reply box")) << host_->Output();
    ASSERT_TRUE(Eventually([&] { return im.Active(); })) << "sway did not activate the input method";
    // Composed (the input method shows that itself), then committed: the text goes in.
    im.Commit("にほんご", "日本語です");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"日本語です\"") != std::string::npos; }))
        << Windows() << host_->Output();
    Type("!");  // the keyboard still types beside it
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"日本語です!\"") != std::string::npos; }))
        << Windows();
    ClickControl(pointer, "Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0]).value("input", ""), "日本語です!") << Body(messages[0]);
    // Sent: the pop-up goes, and with it the input method's text input.
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_TRUE(Eventually([&] { return !im.Active(); })) << "the input method is still active";
    QuitHost();
}

// A key held in the reply box types again after sway's repeat delay, then at its rate, as
// the host's clock counts (moved by the test); it stops when the key comes up and when the
// keyboard leaves, and never starts once sway says keys do not repeat.
TEST_F(SwayXWaylandTest, NativeReplyBoxRepeatsAHeldKeyOnTheHostsClockUntilItIsReleasedOrTheKeyboardLeaves) {
    StartHost("wayland");
    VirtualPointer pointer(compositor_->wayland, kOutputWidth, kOutputHeight);
    ASSERT_TRUE(pointer.Ready());
    VirtualKeyboard keyboard(compositor_->wayland);
    ASSERT_TRUE(keyboard.Ready()) << "sway offers no virtual keyboard";
    // One every 50 ms after 400 ms, for every keyboard (the test's too).
    auto sway_input = [&](const std::string& setting) {
        const std::string out = RunTool({"swaymsg", "input type:keyboard " + setting}, env_, dir_.path());
        EXPECT_NE(out.find("\"success\": true"), std::string::npos) << setting << ": " << out;
    };
    sway_input("repeat_delay 400");
    sway_input("repeat_rate 20");
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationSMSDlg")) << host_->Output();
    WaitShown();
    ClickControl(pointer, "Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows();
    ClickControl(pointer, "Velmora_response");
    ASSERT_TRUE(host_->WaitFor("wayland: keyboard focus to NotificationSMSDlg")) << host_->Output();
    ASSERT_TRUE(host_->WaitFor("wayland: a held key repeats 20 times a second after 400 ms")) << host_->Output();
    auto reply = [&] {
        const std::string w = Windows();
        const std::string key = "Velmora_response = \"";
        const std::size_t at = w.find(key);
        return at == std::string::npos ? std::string("(none)")
                                       : w.substr(at + key.size(), w.find('"', at + key.size()) - at - key.size());
    };
    auto advance = [&](int ms) { EXPECT_EQ(Ctl({"advance", std::to_string(ms)}).status, 0); };

    keyboard.Press(KEY_X);
    ASSERT_TRUE(host_->WaitFor("wayland: the key held repeats in 400 ms")) << host_->Output();
    EXPECT_EQ(reply(), "x");
    advance(399);
    EXPECT_EQ(reply(), "x") << "repeated before the delay";
    advance(1);
    EXPECT_EQ(reply(), "xx");
    advance(100);  // at 450 and 500 ms
    EXPECT_EQ(reply(), "xxxx");
    keyboard.Release(KEY_X);
    ASSERT_TRUE(host_->WaitFor("wayland: key repeat ends (released)")) << host_->Output();
    advance(1000);
    EXPECT_EQ(reply(), "xxxx") << "repeated after the release";

    // An editing key repeats too, until the keyboard goes to the user's window.
    keyboard.Press(KEY_BACKSPACE);
    ASSERT_TRUE(host_->WaitFor("wayland: the key held repeats in 400 ms", 2)) << host_->Output();
    EXPECT_EQ(reply(), "xxx");
    advance(450);
    EXPECT_EQ(reply(), "x");
    RunTool({"swaymsg", "[id=" + std::to_string(holder_) + "]", "focus"}, env_, dir_.path());
    ASSERT_TRUE(host_->WaitFor("wayland: key repeat ends (the keyboard left)")) << host_->Output();
    advance(1000);
    EXPECT_EQ(reply(), "x") << "repeated after the keyboard left";
    keyboard.Release(KEY_BACKSPACE);

    // Rate 0: a held key types once.
    sway_input("repeat_rate 0");
    ASSERT_TRUE(host_->WaitFor("wayland: held keys do not repeat")) << host_->Output();
    ClickControl(pointer, "Velmora_response");
    ASSERT_TRUE(host_->WaitFor("wayland: keyboard focus to NotificationSMSDlg", 2)) << host_->Output();
    keyboard.Press(KEY_X);
    ASSERT_TRUE(Eventually([&] { return reply() == "xx"; })) << reply();
    advance(2000);
    EXPECT_EQ(reply(), "xx");
    keyboard.Release(KEY_X);
    QuitHost();
}

TEST(WaylandDesktop, WithoutACompositorTheHostSaysSoAndEnds) {
    velmora_e2e::RunDir dir;
    Process host(velmora_e2e::kHost, {"--live", dir.path() + "/live", "--desktop", "wayland"}, dir.path(),
                 {"WAYLAND_DISPLAY=" + dir.path() + "/no-such-socket"});
    EXPECT_EQ(host.Finish(), 1) << host.Output();
    EXPECT_NE(host.Output().find("cannot connect to the Wayland display \"" + dir.path() + "/no-such-socket\""),
              std::string::npos)
        << host.Output();
}

// ---- KDE's kwin_wayland, the native desktop -----------------------------------------------

// The output as KWin shows it, through its screenshot interface: premultiplied ARGB words
// over a pipe. Empty when it gives none.
std::vector<std::uint32_t> KWinScreenshot(const std::string& address) {
    std::vector<std::uint32_t> pixels;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return pixels;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        g_object_unref(bus);
        return pixels;
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
        g_variant_new("(iiuua{sv}h)", 0, 0, static_cast<guint32>(kOutputWidth), static_cast<guint32>(kOutputHeight),
                      &options, 0),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, nullptr, nullptr, &error);
    g_object_unref(list);
    std::string bytes;
    if (reply != nullptr) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        g_variant_unref(reply);
    } else {
        ADD_FAILURE() << "KWin's screenshot: " << (error != nullptr ? error->message : "no answer");
    }
    if (error != nullptr) g_error_free(error);
    close(fds[0]);
    g_object_unref(bus);
    if (bytes.size() != static_cast<std::size_t>(kOutputWidth) * kOutputHeight * 4) return pixels;
    pixels.resize(bytes.size() / 4);
    std::memcpy(pixels.data(), bytes.data(), bytes.size());
    for (std::uint32_t& p : pixels) p &= 0xFFFFFF;
    return pixels;
}

class KWinNativeTest : public XWaylandTest {
protected:
    void SetUp() override { Begin(std::make_unique<KWin>()); }
    KWin& kwin() { return static_cast<KWin&>(*compositor_); }
};

// KWin asks for a fractional scale (its fractional-scale protocol): the pop-up is laid out
// at 150% and shown through the viewporter at its logical size.
class KWinFractionalTest : public XWaylandTest {
protected:
    void SetUp() override {
        auto kwin = std::make_unique<KWin>();
        kwin->scale = 1.5;
        Begin(std::move(kwin));
    }
};

TEST_F(KWinFractionalTest, NativePopupIsLaidOutAtTheScaleKWinAsksFor) {
    StartHost("wayland");
    // wl_output's integer scale would say 2 (200%).
    EXPECT_NE(host_->Output().find("scale 150%"), std::string::npos) << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Scale", "--text", "Sharp at 150%"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    const std::string out = host_->Output();
    EXPECT_NE(out.find(" at 150%", out.rfind("wayland: showing NotificationNormalDlg")), std::string::npos) << out;
    // The model's screen is the output in pixels: 1.5 times KWin's logical size.
    const std::optional<Rect> r = PopupRect(Windows());
    ASSERT_TRUE(r) << Windows();
    EXPECT_EQ(r->x + r->w, kOutputWidth * 3 / 2);
    EXPECT_EQ(r->y + r->h, kOutputHeight * 3 / 2);
    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    QuitHost();
}

// KDE Plasma's compositor has the layer shell and data control: the native desktop runs
// there; input comes from KWin's fake input.
TEST_F(KWinNativeTest, PopupIsALayerSurfaceAtTheBottomRightTakesNoKeyboardTheCodeReachesTheClipboardAndItCloses) {
    StartHost("wayland");
    ASSERT_TRUE(host_->WaitFor("(layer shell, clipboard by data control)")) << host_->Output();
    const std::vector<std::uint32_t> before = KWinScreenshot(kwin().bus);
    ASSERT_FALSE(before.empty());
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationNormalDlg")) << host_->Output();
    const std::optional<Rect> r = PopupRect(Windows());
    ASSERT_TRUE(r) << Windows();
    EXPECT_EQ(r->x + r->w, kOutputWidth);
    EXPECT_EQ(r->y + r->h, kOutputHeight);
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(*r));
    EXPECT_TRUE(Eventually([&] { return Crop(KWinScreenshot(kwin().bus), kOutputWidth, Inside(*r)) == model; }))
        << "KWin shows other pixels than the model's";
    if (const std::string keep = KeepAs("kwin-layer-shell.png"); !keep.empty()) {
        SavePng(KWinScreenshot(kwin().bus), kOutputWidth, kOutputHeight, keep);
    }
    EXPECT_EQ(Focus(), holder_);
    KWinInput input(kwin().wayland);
    ASSERT_TRUE(input.Ready()) << "KWin offers no fake input";
    input.Type("ok");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "ok"; })) << EditorTyped();

    Send({"code", "482915"});
    EXPECT_TRUE(Eventually([&] {
        return RunTool({"wl-paste", "--no-newline"}, env_, dir_.path()) == "482915";
    })) << host_->Output();

    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] {
        return Crop(KWinScreenshot(kwin().bus), kOutputWidth, *r) == Crop(before, kOutputWidth, *r);
    })) << "the pop-up is still on KWin's output";
    EXPECT_EQ(Focus(), holder_);
    QuitHost();
}

TEST_F(KWinNativeTest, AClickGivesThePopupTheKeyboardTheReplyGoesOutAndTheKeyboardComesBack) {
    StartHost("wayland");
    KWinInput input(kwin().wayland);
    ASSERT_TRUE(input.Ready()) << "KWin offers no fake input";
    auto listener = Phone({"listen", "--count", "1"});
    ASSERT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    ASSERT_TRUE(host_->WaitFor("wayland: showing NotificationSMSDlg")) << host_->Output();
    const std::optional<Rect> r = PopupRect(Windows());
    ASSERT_TRUE(r) << Windows();
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(*r));
    ASSERT_TRUE(Eventually([&] { return Crop(KWinScreenshot(kwin().bus), kOutputWidth, Inside(*r)) == model; }));
    auto click = [&](const std::string& name) {
        const std::optional<Rect> c = ControlRect(Windows(), name);
        ASSERT_TRUE(c) << Windows();
        input.Click(c->x + c->w / 2, c->y + c->h / 2);
    };
    click("Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows() << host_->Output();
    // KWin 5.27 gives a clicked layer surface the keyboard even while it asks for none: the
    // click on Reply took it already (typing there reaches no text input).
    ASSERT_TRUE(host_->WaitFor("wayland: keyboard focus to NotificationSMSDlg")) << host_->Output();
    EXPECT_EQ(host_->Output().find("wayland: NotificationSMSDlg may take the keyboard"), std::string::npos);
    input.Type("no");
    click("Velmora_response");
    ASSERT_TRUE(host_->WaitFor("wayland: NotificationSMSDlg may take the keyboard")) << host_->Output();
    input.Type("on my way");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"on my way\"") != std::string::npos; }))
        << Windows();
    EXPECT_EQ(EditorTyped(), "");
    click("Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0])["input"], "on my way");
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    // Where the keyboard goes once the pop-up is gone, as KWin decides it.
    input.Type("back");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "back"; })) << EditorTyped() << host_->Output();
    QuitHost();
}

// KWin through XWayland: the X11 desktop. KWin lets the pop-up take the X focus, but then
// routes the keys to no one: what is typed reaches neither the reply box nor the editor.
TEST_F(KWinNativeTest, ThroughXWaylandThePopupGetsTheXFocusButKWinSendsItNoKeys) {
    StartHost("x11");
    KWinInput input(kwin().wayland);
    ASSERT_TRUE(input.Ready()) << "KWin offers no fake input";
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    const Rect r = WaitForPopup("NotificationSMSDlg");
    const Window popup = Find("NotificationSMSDlg");
    EXPECT_EQ(r.x + r.w, kOutputWidth);
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, Inside(r));
    ASSERT_TRUE(Eventually([&] { return Crop(KWinScreenshot(kwin().bus), kOutputWidth, Inside(r)) == model; }))
        << "KWin shows other pixels than the model's";
    EXPECT_EQ(Focus(), holder_);
    auto click = [&](const std::string& name) {
        const std::optional<Rect> c = ControlRect(Windows(), name);
        ASSERT_TRUE(c) << Windows();
        input.Click(c->x + c->w / 2, c->y + c->h / 2);
    };
    click("Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows() << host_->Output();
    // A button click left the keyboard with the editor.
    input.Type("no");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "no"; })) << EditorTyped() << host_->Output();
    click("Velmora_response");
    ASSERT_TRUE(Eventually([&] { return Focus() == popup; })) << host_->Output();
    input.Type("lost");
    // The user clicks the editor and types on: that arrives, after the lost keys.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(xlib_, holder_, DefaultRootWindow(xlib_), 200, 150, &x, &y, &child);
    input.Click(x, y);
    input.Type("back");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "noback"; })) << EditorTyped() << host_->Output();
    EXPECT_NE(Windows().find("Velmora_response = \"\" at"), std::string::npos) << Windows();
    QuitHost();
}

// ---- mutter ----------------------------------------------------------------------------

// Keys through mutter's own input: a remote-desktop session on its private bus (the
// session lives as long as this connection).
class MutterKeyboard {
public:
    explicit MutterKeyboard(const std::string& address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) return;
        GVariant* reply = Call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                               nullptr, G_VARIANT_TYPE("(o)"));
        if (reply == nullptr) return;
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        session_ = path;
        g_variant_unref(reply);
        reply = Call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr);
        if (reply == nullptr) {
            session_.clear();
            return;
        }
        g_variant_unref(reply);
    }
    ~MutterKeyboard() {
        if (!session_.empty()) {
            if (GVariant* r = Call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr)) {
                g_variant_unref(r);
            }
        }
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool Ready() const { return !session_.empty(); }
    void Type(const std::string& latin) {
        for (char c : latin) {
            for (bool down : {true, false}) {
                GVariant* r =
                    Call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                         g_variant_new("(ub)", static_cast<guint32>(static_cast<unsigned char>(c)), down), nullptr);
                if (r != nullptr) g_variant_unref(r);
            }
        }
    }

private:
    GVariant* Call(const std::string& path, const char* interface, const char* method, GVariant* args,
                   const GVariantType* type) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface, method, args,
                                        type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << "mutter's remote desktop: " << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }
    GDBusConnection* bus_ = nullptr;
    std::string session_;
};

class MutterXWaylandTest : public XWaylandTest {
protected:
    // The keyboard is plugged in once; keys typed before XWayland has it are lost, so the
    // editor is typed into until one arrives.
    void SetUp() override {
        Begin(std::make_unique<Mutter>());
        if (IsSkipped() || HasFatalFailure()) return;
        keyboard_ = std::make_unique<MutterKeyboard>(mutter().bus);
        ASSERT_TRUE(keyboard_->Ready()) << "mutter's remote-desktop session did not start";
        for (int tries = 0; tries < 20 && EditorTyped().empty(); ++tries) {
            keyboard_->Type("x");
            Eventually([&] { return !EditorTyped().empty(); }, std::chrono::milliseconds(500));
        }
        ASSERT_FALSE(EditorTyped().empty()) << "mutter's keyboard never reached the editor";
        XSync(xlib_, False);
        EditorTyped();
        typed_.clear();
    }
    void TearDown() override {
        keyboard_.reset();
        XWaylandTest::TearDown();
    }
    Mutter& mutter() { return static_cast<Mutter&>(*compositor_); }
    void ClickControl(const std::string& name) {
        const std::optional<Rect> r = ControlRect(Windows(), name);
        ASSERT_TRUE(r) << Windows();
        RunTool(
            {"xdotool", "mousemove", std::to_string(r->x + r->w / 2), std::to_string(r->y + r->h / 2), "click", "1"},
            env_, dir_.path());
    }
    // The pixels XWayland holds for a window, as 0xRRGGBB.
    std::vector<std::uint32_t> WindowPixels(Window window, int w, int h) {
        std::vector<std::uint32_t> pixels;
        XImage* image =
            XGetImage(xlib_, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
        XDestroyImage(image);
        return pixels;
    }
    std::unique_ptr<MutterKeyboard> keyboard_;
};

TEST_F(MutterXWaylandTest, PopupShowsAtTheBottomRightTakesNoKeyboardAndClosesOnItsTimeOut) {
    StartHost();
    // mutter names its work area: the whole virtual monitor.
    ASSERT_TRUE(host_->WaitFor("(work area 0,0 1280x800")) << host_->Output();
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon at the usual place"});
    const Rect r = WaitForPopup("NotificationNormalDlg");
    EXPECT_EQ(r.x + r.w, kOutputWidth);
    EXPECT_EQ(r.y + r.h, kOutputHeight);
    const Window popup = Find("NotificationNormalDlg");
    // Inside its rounded corners: with mutter compositing, the window holds only its own
    // pixels and the corners are left clear for mutter to blend.
    const Rect in = Inside(r);
    const std::vector<std::uint32_t> model = Crop(Snapshot(), kOutputWidth, in);
    EXPECT_TRUE(Eventually([&] {
        return Crop(WindowPixels(popup, r.w, r.h), r.w, Rect{in.x - r.x, in.y - r.y, in.w, in.h}) == model;
    })) << "XWayland holds other pixels than the model's";
    if (const std::string keep = KeepAs("mutter-xwayland.png"); !keep.empty()) {
        // mutter lends outside clients no screenshot (its screen cast needs PipeWire): the
        // picture is what XWayland holds for the editor and the pop-up, at their places.
        std::vector<std::uint32_t> canvas(static_cast<std::size_t>(kOutputWidth) * kOutputHeight, 0x2E3440);
        auto put = [&](Window window) {
            XWindowAttributes a{};
            Window child = 0;
            int x = 0, y = 0;
            XGetWindowAttributes(xlib_, window, &a);
            XTranslateCoordinates(xlib_, window, DefaultRootWindow(xlib_), 0, 0, &x, &y, &child);
            const std::vector<std::uint32_t> pixels = WindowPixels(window, a.width, a.height);
            for (int row = 0; row < a.height && !pixels.empty(); ++row) {
                for (int col = 0; col < a.width; ++col) {
                    if (x + col >= 0 && x + col < kOutputWidth && y + row >= 0 && y + row < kOutputHeight) {
                        canvas[static_cast<std::size_t>(y + row) * kOutputWidth + static_cast<std::size_t>(x + col)] =
                            pixels[static_cast<std::size_t>(row) * a.width + static_cast<std::size_t>(col)];
                    }
                }
            }
        };
        put(holder_);
        put(popup);
        SavePng(canvas, kOutputWidth, kOutputHeight, keep);
    }
    EXPECT_EQ(Focus(), holder_);
    keyboard_->Type("ok");
    EXPECT_TRUE(Eventually([&] { return EditorTyped() == "ok"; })) << EditorTyped();

    EXPECT_EQ(Ctl({"advance", "6000"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Windows().find("pop-ups: 0") != std::string::npos; })) << Windows();
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") == 0; })) << host_->Output();
    EXPECT_EQ(Focus(), holder_);
    QuitHost();
}

TEST_F(MutterXWaylandTest, ReplyBoxTakesTheKeyboardAfterAClickAndGivesItBack) {
    StartHost();
    auto listener = Phone({"listen", "--count", "1"});
    ASSERT_TRUE(host_->WaitFor("phone node-1 (Phone-1) connected")) << host_->Output();
    Send({"notify", "--key", "s1", "--app", "com.example.messages", "--title", "Anna", "--text", "See you at 8?",
          "--action", "Reply", "--reply", "--intent", "101"});
    WaitForPopup("NotificationSMSDlg");
    const Window popup = Find("NotificationSMSDlg");
    ClickControl("Velmora_button1");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"\" at") != std::string::npos; }))
        << Windows();
    EXPECT_EQ(Focus(), holder_) << "a button click took the keyboard";
    // mutter lets an override-redirect window take the X focus, and sends it the keys.
    ClickControl("Velmora_response");
    ASSERT_TRUE(Eventually([&] { return Focus() == popup; })) << host_->Output();
    keyboard_->Type("On my way");
    ASSERT_TRUE(Eventually([&] { return Windows().find("Velmora_response = \"On my way\"") != std::string::npos; }))
        << Windows();
    EXPECT_EQ(EditorTyped(), "");
    ClickControl("Velmora_button_send");
    EXPECT_EQ(listener->Finish(), 0) << listener->Output();
    const std::vector<json> messages = Messages(listener->Output());
    ASSERT_EQ(messages.size(), 1u) << listener->Output();
    EXPECT_EQ(Body(messages[0])["input"], "On my way");
    EXPECT_TRUE(Eventually([&] { return Find("NotificationSMSDlg") == 0; })) << host_->Output();
    EXPECT_TRUE(Eventually([&] { return Focus() == holder_; })) << "the keyboard did not come back";
    QuitHost();
}

// GNOME stays on XWayland: mutter has no layer shell; asked for, the native desktop says
// so and ends; unasked, the host goes through XWayland.
TEST_F(MutterXWaylandTest, NativeDesktopIsRefusedForWantOfALayerShellAndUnaskedXWaylandIsUsed) {
    Process refused(velmora_e2e::kHost, {"--live", liveDir_, "--desktop", "wayland"}, dir_.path(), env_);
    EXPECT_EQ(refused.Finish(), 1) << refused.Output();
    EXPECT_NE(refused.Output().find("has no layer shell (zwlr_layer_shell_v1; GNOME has none: use --desktop x11"),
              std::string::npos)
        << refused.Output();
    StartHost("", "x11");
    Send({"notify", "--key", "k1", "--title", "Lunch?", "--text", "Noon"});
    EXPECT_TRUE(Eventually([&] { return Find("NotificationNormalDlg") != 0; })) << host_->Output();
    QuitHost();
}

}  // namespace
}  // namespace velmora_wayland
