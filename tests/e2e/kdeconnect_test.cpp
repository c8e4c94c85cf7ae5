// The live host's KDE Connect link against real peers, each test in a network namespace
// of its own (only loopback): our phone simulator as the phone, the real KDE Connect
// daemon as the phone or as the PC, velmora-host as the PC.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <functional>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "kdeconnect/packet.h"
#include "kdeconnect/tls.h"
#include "kdeconnect_runner.h"

namespace velmora_e2e {
namespace {

using nlohmann::json;
namespace kc = kdeconnect;

// Pixels of the snapshot inside the rectangle that are (nearly) pure red.
int RedPixels(const std::string& png, int left, int top, int width, int height) {
    int w = 0, h = 0, n = 0;
    // Asking for 3 channels makes stb convert whatever the file holds to RGB, which the offset 3 *
    // (y * w + x) below relies on.
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (pixels == nullptr) {
        ADD_FAILURE() << "cannot read the snapshot " << png;
        return 0;
    }
    int red = 0;
    // The rectangle is cut to the picture, so a pop-up partly off the screen is counted by its
    // visible part and nothing outside the buffer is read.
    for (int y = std::max(0, top); y < std::min(h, top + height); ++y) {
        for (int x = std::max(0, left); x < std::min(w, left + width); ++x) {
            const unsigned char* p = pixels + 3 * (y * w + x);
            // The limits leave room for blending at the edges: (255, 0, 0) and (231, 29, 29)
            // count, (230, 0, 0) does not.
            red += p[0] > 230 && p[1] < 30 && p[2] < 30 ? 1 : 0;
        }
    }
    stbi_image_free(pixels);
    return red;
}

// The rectangle "at X,Y WxH" of the topmost pop-up in a windows answer.
bool TopRect(const std::string& windows, int* x, int* y, int* w, int* h) {
    // The first " at " in the answer is taken. For " at 10,20 300x80" sscanf fills 10, 20, 300 and
    // 80 and returns 4; when the text is missing, the outputs stay as the caller set them.
    const std::size_t at = windows.find(" at ");
    return at != std::string::npos && std::sscanf(windows.c_str() + at, " at %d,%d %dx%d", x, y, w, h) == 4;
}

// The packets a `listen` printed, one JSON per line.
std::vector<json> Packets(const std::string& output) {
    std::vector<json> packets;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Other lines are the phone's own messages, such as "velmora-phone: listening". A line
        // that starts like JSON but does not parse stays in the list as a discarded value instead
        // of throwing here.
        if (!line.empty() && line[0] == '{') {
            packets.push_back(json::parse(line, nullptr, false));
        }
    }
    return packets;
}

// Gives each test a private network, a run folder and helpers that drive the host through ctl and
// the phone through its command line. The host is not started in SetUp, because tests differ in
// port and options. Console output accumulates over a run, so waiting for a repeated line means
// passing how many times it must have appeared; asked_ and shown_ keep such counts.
class KdeConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Where the namespace cannot be made, the test is skipped, not failed. The skip returns
        // from this SetUp only, so a derived SetUp has to check IsSkipped itself.
        if (!EnterPrivateNetwork(&why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_FALSE(dir_.path().empty());
        signal(SIGPIPE, SIG_IGN);  // the raw links write to a host that may have closed them
        liveDir_ = dir_.path() + "/live";
        icon_ = dir_.path() + "/red.png";
        // The temporary stream closes at the end of this statement, so the icon is complete on
        // disk before a phone reads it.
        std::ofstream(icon_, std::ios::binary) << SolidPng(48, 48, 255, 0, 0);
    }

    // Starts the host on a manual clock, so its pop-up and pairing timers move by ctl advance and
    // not by waiting. Its configuration lives in the run folder, so a second StartHost in the same
    // test finds the certificate and the pairings of the first. It returns once the host reports
    // that it is live, since ctl calls follow at once.
    void StartHost(int port = 1716) {
        port_ = port;
        // Assigning a new Process also starts a new Output(), so counts of console lines begin
        // again from zero after a restart.
        host_ = std::make_unique<Process>(
            kHost,
            std::vector<std::string>{"--live", liveDir_, "--manual-clock", "--console-level", "DEBUG", "--kdeconnect",
                                     "--kdeconnect-port", std::to_string(port), "--kdeconnect-name", "Velmora-PC"},
            dir_.path(), std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_.path() + "/host-config"});
        ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
    }
    // Finish waits for the process to end, so after this call the console output and log files can
    // be read as final. host_ stays set for that purpose.
    void QuitHost() {
        CtlOk({"quit"});
        EXPECT_EQ(host_->Finish(), 0) << host_->Output();
    }
    // Read from the certificate file on each call; the result is empty when that file cannot be
    // read.
    std::string HostId() { return CertificateId(dir_.path() + "/host-config/velmora/kdeconnect/certificate.pem"); }
    // The namespace is spelled out because this member hides the free function of the same name.
    CtlResult Ctl(const std::vector<std::string>& words) { return velmora_e2e::Ctl(liveDir_, words, dir_.path()); }
    // Takes at least one word, since the failure message uses words[0]. A failing command is
    // recorded but the test goes on with whatever output came back, because a function that
    // returns a value cannot use ASSERT.
    std::string CtlOk(const std::vector<std::string>& words) {
        const CtlResult r = Ctl(words);
        EXPECT_EQ(r.status, 0) << words[0] << ": " << r.output << "\n" << (host_ ? host_->Output() : "");
        return r.output;
    }

    // velmora-phone --kdeconnect to target with its folder dir_/NAME and device id id.
    std::unique_ptr<Process> Phone(const std::string& name, const std::string& id,
                                   const std::vector<std::string>& command, const std::string& target = "") {
        // Without a target the phone dials the host that StartHost put on port_. Tests against the
        // daemon pass its address instead.
        std::vector<std::string> args = {"--kdeconnect", target.empty() ? "127.0.0.1:" + std::to_string(port_) : target,
                                         "--config",     dir_.path() + "/" + name,
                                         "--id",         id,
                                         "--device",     "Phone-1"};
        args.insert(args.end(), command.begin(), command.end());
        // The process is still running when it is handed back: one-shot commands such as pair need
        // Finish, and a listen runs on until its input is closed.
        return std::make_unique<Process>(kPhone, args, dir_.path());
    }
    // A phone pairs through ctl accept.
    void PairPhone(const std::string& name, const std::string& id) {
        // The phone's pair command stays open while the host is asked to accept, so the order is
        // fixed: start the phone, see the request on the console, accept, then collect the phone's
        // exit status.
        auto pair = Phone(name, id, {"pair"});
        // The count grows with each pairing of the same id. Without it, a second pairing would
        // match the console line of the first and accept before the new request had arrived.
        ASSERT_TRUE(host_->WaitFor(id + " (Phone-1) asks to pair", ++asked_[id])) << host_->Output();
        EXPECT_NE(CtlOk({"accept", id}).find("paired with KDE Connect device " + id), std::string::npos);
        EXPECT_EQ(pair->Finish(), 0) << pair->Output();
        // The id the phone prints must equal the name in the host's own certificate, which shows
        // that both ends mean the same host.
        EXPECT_NE(pair->Output().find("paired with " + HostId()), std::string::npos) << pair->Output();
    }

    // Each name gives its own file in the run folder; using a name again would write over the
    // earlier picture. Callers load the file straight after ctl returns.
    std::string Snapshot(const std::string& name) {
        const std::string file = dir_.path() + "/" + name + ".png";
        CtlOk({"snapshot", file});
        return file;
    }
    // The topmost pop-up shows the red icon.
    void ExpectRedIcon(const std::string& windows, const std::string& name) {
        // A failed ASSERT leaves this helper only, not the test that called it.
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_TRUE(TopRect(windows, &x, &y, &w, &h)) << windows;
        // The icon is 48x48, 2304 pixels. A limit of 100 lets the pop-up draw it smaller (16x16
        // would still give 256) while a few stray red pixels do not pass.
        EXPECT_GT(RedPixels(Snapshot(name), x, y, w, h), 100) << "no icon drawn in the pop-up:\n" << windows;
    }

    RunDir dir_;
    std::string liveDir_, icon_;
    int port_ = 1716;
    // Declared after dir_, so it is destroyed first, before the run folder is removed.
    std::unique_ptr<Process> host_;
    // Requests waited for by PairPhone, by device id. Pair commands that a test starts through
    // Phone directly are not counted here.
    std::map<std::string, std::size_t> asked_;
    // Raised just before a wait, so WaitFor looks for the newest pop-up and not an earlier one.
    // Tests that pass literal counts leave it at 0.
    std::size_t shown_ = 0;  // normal pop-ups shown so far
};

// ---- the simulator as the phone, Velmora as the PC ---------------------------------------

TEST_F(KdeConnectTest, SimulatorPhoneAndHostMapEveryDirection) {
    StartHost();
    PairPhone("phone", "phone1");
    // The pairing outlives the link: the phone's pair command has ended, so the device is listed
    // as paired and disconnected.
    EXPECT_NE(CtlOk({"devices"}).find("phone1 \"Phone-1\" paired disconnected"), std::string::npos);

    // The same folder and id as for the pairing, so the phone shows the certificate the host
    // pinned and is taken as paired.
    auto phone = Phone("phone", "phone1", {"listen"});
    ASSERT_TRUE(host_->WaitFor("phone1 (Phone-1) connected (paired)")) << host_->Output();
    // Every reconnect of a paired phone asks for its current notifications.
    ASSERT_TRUE(phone->WaitFor("{\"body\":{\"request\":true},\"type\":\"kdeconnect.notification.request\"}"))
        << phone->Output();

    // A notification with a reply id becomes the SMS pop-up, its icon drawn.
    phone->Send(json({"notify", "--key", "n1", "--title", "Anna", "--text", "See you at 8?", "--reply", "r1",
                      "--action", "Call", "--icon", icon_})
                    .dump());
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationSMSDlg")) << host_->Output();
    // One answer is kept for both the text checks and the icon check, so the rectangle and the
    // texts belong to the same moment.
    const std::string windows = CtlOk({"windows"});
    for (const char* shown :
         {"Velmora_app_name = \"Messages", "Phone-1", "Velmora_title = \"Anna\"", "Velmora_content = \"See you at 8?\"",
          "Velmora_button1 = \"Reply\"", "Velmora_button2 = \"Call\""}) {
        EXPECT_NE(windows.find(shown), std::string::npos) << shown << "\n" << windows;
    }
    ExpectRedIcon(windows, "sms");

    // A typed reply, an action press and the close button, each on its own notification.
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_button1"});
    // The three words reach the phone as one text joined by spaces, "On my way" in the expected
    // reply below.
    CtlOk({"type", "Velmora_response", "On", "my", "way"});
    CtlOk({"click", "Velmora_button_send"});
    // Waiting for each answer before the next notification fixes the order of the packets, which
    // the comparison at the end depends on.
    ASSERT_TRUE(phone->WaitFor("kdeconnect.notification.reply")) << phone->Output();

    // No reply id this time. The action alone still brings the SMS pop-up, and Call now sits on
    // the first button, where Reply was for n1.
    phone->Send(json({"notify", "--key", "n2", "--title", "Bob", "--text", "Call me", "--action", "Call"}).dump());
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationSMSDlg", 2)) << host_->Output();
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_button1"});
    ASSERT_TRUE(phone->WaitFor("kdeconnect.notification.action")) << phone->Output();

    // The phone takes a command either as a JSON array of words or as a line with shell quoting;
    // this covers the second form, with escaped quotes inside the text.
    phone->Send(R"(notify --key n3 --title Cleo --text "Hi \"there\"")");  // a line as a shell splits it
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    // The windows answer puts texts in quotes and escapes the quotes inside them, so the search
    // text carries the backslashes as well.
    EXPECT_NE(CtlOk({"windows"}).find(R"(Velmora_content = "Hi \"there\"")"), std::string::npos);
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_close_btn"});
    // The cancel for n3 must be in before n4 is sent; it shares its packet type with the earlier
    // request for current notifications, so the wait looks for the word itself.
    ASSERT_TRUE(phone->WaitFor("\"cancel\"")) << phone->Output();

    // isCancel from the phone closes its pop-up.
    phone->Send(json({"notify", "--key", "n4", "--title", "Dan", "--text", "Bye"}).dump());
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", 2)) << host_->Output();
    phone->Send("remove n4");
    // The second closing of a normal pop-up: the first was n3, closed by its button.
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationNormalDlg", 2)) << host_->Output();
    EXPECT_NE(CtlOk({"windows"}).find("pop-ups: 0"), std::string::npos);

    std::vector<json> answers;
    // Drops the request for current notifications that the host sends on connecting. A cancel has
    // the same packet type, so the body decides: one with "request" goes, one with "cancel" stays.
    for (const json& p : Packets(phone->Output())) {
        if (p.value("type", "") != kc::kNotificationRequest || !p["body"].contains("request")) {
            answers.push_back(p);
        }
    }
    // One packet for each thing the user did, in that order. n4 has none, because the phone itself
    // took it back and needs no cancel in return.
    const std::vector<json> expected = {
        {{"type", "kdeconnect.notification.reply"}, {"body", {{"requestReplyId", "r1"}, {"message", "On my way"}}}},
        {{"type", "kdeconnect.notification.action"}, {"body", {{"key", "n2"}, {"action", "Call"}}}},
        {{"type", "kdeconnect.notification.request"}, {"body", {{"cancel", "n3"}}}}};
    EXPECT_EQ(answers, expected) << phone->Output();
    QuitHost();
}

// The middle of a snapshot (a message box opens at the centre of the work area), as bytes.
std::string MiddleOf(const std::string& png) {
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (pixels == nullptr) {
        ADD_FAILURE() << "cannot read the snapshot " << png;
        return std::string();
    }
    std::string middle;
    // Copies 80 rows of 200 pixels around the centre, 48000 bytes. For a 1920x1080 picture these
    // are columns 860 to 1059 and rows 500 to 579. Nothing is clipped, so the picture must be at
    // least 200x80.
    for (int y = h / 2 - 40; y < h / 2 + 40; ++y) {
        middle.append(reinterpret_cast<const char*>(pixels + 3 * (y * w + w / 2 - 100)), 3 * 200);
    }
    stbi_image_free(pixels);
    return middle;
}

// A real phone's habits: silent replays, the same again, icons by hash, hidden contents,
// conversations, missed calls and alarms, what cannot be cleared, and an action that runs
// on the phone without the plug-in's phone-screen mirror.
TEST_F(KdeConnectTest, SimulatorPhonesHabitsReachThePluginAsARealPhoneMeansThem) {
    StartHost();
    PairPhone("phone", "phone1");
    auto phone = Phone("phone", "phone1", {"listen"});
    // The host's request shows that the paired link is up, so the notifications that follow go
    // over one live connection, in order.
    ASSERT_TRUE(phone->WaitFor("\"request\":true")) << phone->Output();
    // A JSON array keeps each word whole, so titles and texts with spaces, quotes or bars need no
    // quoting.
    auto send = [&](const std::vector<std::string>& words) { phone->Send(json(words).dump()); };
    // Polls ctl until a text is on screen, for steps where the test waits for a content and not
    // for a count of console lines. A single ctl call could answer before the packet has been
    // handled. The last answer is returned even when the wait runs out, so later checks can print
    // it.
    auto windowsWith = [&](const std::string& shown) {
        std::string windows;
        EXPECT_TRUE(WaitUntil([&] {
            windows = CtlOk({"windows"});
            return windows.find(shown) != std::string::npos;
        })) << shown
            << "\n"
            << windows;
        return windows;
    };

    // What the phone showed before the link came up comes silent: kept, not shown; the
    // next new one is the first pop-up.
    send({"notify", "--key", "old", "--title", "Old", "--text", "Before", "--silent"});
    // Sent after the silent one on the same link, so its pop-up also marks the point by which the
    // silent one has had its turn.
    send({"notify", "--key", "n1", "--title", "Anna", "--text", "Hi", "--icon", icon_});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    std::string windows = CtlOk({"windows"});
    // One pop-up without "Old" means that the silent notification was held back, not that it is
    // merely late.
    EXPECT_NE(windows.find("pop-ups: 1\n"), std::string::npos) << windows;
    EXPECT_EQ(windows.find("Old"), std::string::npos) << windows;
    // The same again (a reconnect's replay), then an update naming its icon by hash only:
    // the update is shown with the icon; the replay never was.
    send({"notify", "--key", "n1", "--title", "Anna", "--text", "Hi", "--icon-hash", icon_, "--silent"});
    // The option is given the icon's file, but only its hash travels. The text differs from the
    // replay above, which is what makes this an update worth showing.
    send({"notify", "--key", "n1", "--title", "Anna", "--text", "Hi again", "--icon-hash", icon_});
    windows = windowsWith("Velmora_content = \"Hi again\"");
    EXPECT_NE(windows.find("pop-ups: 1\n"), std::string::npos) << windows;
    // No picture came with the update, so the red pixels can come only from the icon sent with the
    // first n1.
    ExpectRedIcon(windows, "by-hash");
    // The silent one changed and not silent: now it pops up.
    send({"notify", "--key", "old", "--title", "Old", "--text", "After"});
    windowsWith("Velmora_content = \"After\"");
    CtlOk({"advance", "10000"});  // both close by themselves
    // Two closings are awaited, n1 and old, so that neither is still on screen when the next steps
    // look at the topmost pop-up.
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationNormalDlg", 2)) << host_->Output();

    // Hidden contents: the app's name is the title.
    send({"notify", "--key", "h1", "--app-name", "Signal", "--hidden"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationOnlyTitleDlg")) << host_->Output();
    // No title or text is given to the phone here, so the app name is the only thing left to show.
    windows = CtlOk({"windows"});
    EXPECT_NE(windows.find("Velmora_title = \"Signal\""), std::string::npos) << windows;
    // A group chat says which group.
    send(
        {"notify", "--key", "g1", "--title", "Anna", "--text", "Hi all", "--group", "Family", "--conversation", "Fam"});
    // The group takes the title and the sender moves in front of the text: Anna with "Hi all" in
    // Family becomes "Family" over "Anna: Hi all".
    windows = windowsWith("Velmora_title = \"Family\"");
    EXPECT_NE(windows.find("Velmora_content = \"Anna: Hi all\""), std::string::npos) << windows;
    // A missed call and an alarm get their own pop-ups.
    send({"notify", "--key", "0|com.android.server.telecom|1|MissedCallNotifier|1000", "--app-name", "Phone", "--title",
          "Missed call", "--text", "Anna"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationMissedCallDlg")) << host_->Output();
    send({"notify", "--key", "0|com.google.android.deskclock|5|null|10110", "--app-name", "Clock", "--title", "Alarm",
          "--text", "Wake up"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationAlarmDlg")) << host_->Output();
    // Clears the desktop by the host's clock before the steps that close a pop-up by hand.
    CtlOk({"advance", "10000"});
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationAlarmDlg")) << host_->Output();

    // What the user cannot clear on the phone: closing the pop-up sends no cancel.
    send({"notify", "--key", "fixed", "--title", "Upload", "--text", "Running", "--not-clearable"});
    // The pop-up must be up before the hover and click below, which act on what is on screen at
    // that moment.
    windowsWith("Velmora_title = \"Upload\"");
    CtlOk({"hover"});
    CtlOk({"click", "Velmora_close_btn"});
    // The pop-up closes on the host all the same. That no cancel went out is checked at the end,
    // where the list of answers holds nothing for this key.
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationNormalDlg", 3)) << host_->Output();

    // An action press: the action reaches the phone, the pop-up closes, and no mirror box
    // is left on the desktop.
    send({"notify", "--key", "a1", "--title", "Bob", "--text", "New mail", "--action", "Mark as read"});
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationSMSDlg")) << host_->Output();
    CtlOk({"hover"});
    // Taken before the click, while the centre of the desktop holds no message box; it is the
    // picture the later ones must match.
    const std::string before = MiddleOf(Snapshot("before-action"));
    CtlOk({"click", "Velmora_button1"});
    ASSERT_TRUE(phone->WaitFor("kdeconnect.notification.action")) << phone->Output();
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationSMSDlg")) << host_->Output();
    // Numbers the snapshots, so each round of the poll writes and compares a fresh file.
    int snapshots = 0;
    // Polled, because the desktop may need a moment to settle after the click. A box that stays
    // keeps the bytes different until the wait runs out.
    EXPECT_TRUE(WaitUntil([&] { return MiddleOf(Snapshot("after-action-" + std::to_string(++snapshots))) == before; }))
        << "a message box stays on the desktop after the action";
    // The host goes first and the phone is then run to its end, so the packet list below is
    // complete and a late cancel could not slip past it.
    QuitHost();
    phone->CloseInput();
    phone->Finish();

    std::vector<json> answers;
    for (const json& p : Packets(phone->Output())) {
        if (p.value("type", "") != kc::kNotificationRequest || !p["body"].contains("request")) {
            answers.push_back(p);
        }
    }
    // The action press on a1 is the one thing the phone should hear of. Replays, updates, pop-ups
    // that timed out and the closed "Upload" send it nothing.
    const std::vector<json> expected = {
        {{"type", "kdeconnect.notification.action"}, {"body", {{"key", "a1"}, {"action", "Mark as read"}}}}};
    EXPECT_EQ(answers, expected) << phone->Output();
}

// The pixels of a snapshot inside control NAME of the topmost pop-up of a windows answer.
std::string ControlPixels(const std::string& png, const std::string& windows, const std::string& name) {
    // The line break and two spaces before the name tie the match to the start of a control's
    // line, so the name inside some text is not taken. The first match belongs to the topmost
    // pop-up.
    const std::size_t line = windows.find("\n  " + name + " = ");
    // Looks for the closing quote together with " at ", so a text such as "See you at 8?" is not
    // mistaken for the position. When the control is missing, npos is passed on and the check
    // below reports it.
    const std::size_t at = line == std::string::npos ? line : windows.find("\" at ", line);
    int x = 0, y = 0, w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(windows.c_str() + at, "\" at %d,%d %dx%d", &x, &y, &w, &h) != 4) {
        ADD_FAILURE() << "no control " << name << " in\n" << windows;
        return std::string();
    }
    int width = 0, height = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &n, 3);
    if (pixels == nullptr) {
        ADD_FAILURE() << "cannot read the snapshot " << png;
        return std::string();
    }
    std::string area;
    for (int row = std::max(0, y); row < std::min(height, y + h); ++row) {
        const int left = std::max(0, x), right = std::min(width, x + w);
        // Copies the visible part of each row. With x = 1900, w = 100 and a picture 1920 wide that
        // is 20 pixels, 60 bytes; a control wholly off to one side adds 0 bytes and not a negative
        // count.
        area.append(reinterpret_cast<const char*>(pixels + 3 * (row * width + left)), 3 * std::max(0, right - left));
    }
    stbi_image_free(pixels);
    return area;
}

// A one-time code in a text: on the clipboard once, in the pop-up as the phone wrote it, and
// in the clear nowhere else the host writes (its output and log, the plug-in's debug file,
// ctl's answers).
TEST_F(KdeConnectTest, ACodeInATextReachesTheClipboardAndThePopupButNoLogOrAnswer) {
    const std::string text = "Your verification code is 483920. Do not share it.";
    StartHost();
    PairPhone("phone", "phone1");
    auto phone = Phone("phone", "phone1", {"listen"});
    ASSERT_TRUE(phone->WaitFor("\"request\":true")) << phone->Output();
    phone->Send(
        json({"notify", "--key", "sms1", "--app-name", "Messages", "--title", "Example Bank", "--text", text}).dump());
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    std::string clipboard;
    EXPECT_TRUE(WaitUntil([&] {
        // Plain Ctl, so an answer with a non-zero status while the code is still on its way does
        // not fail the test; the wait itself decides.
        clipboard = Ctl({"clipboard"}).output;
        return clipboard.find("483920") != std::string::npos;
    })) << clipboard;
    // ctl reads the pop-up with the code hidden; the pop-up itself draws what the phone
    // wrote: the same pixels as the same text from a phone of our own, not those of the
    // text with the code hidden.
    const std::string windows = CtlOk({"windows"});
    EXPECT_NE(windows.find("Velmora_content = \"Your verification code is ******. Do not share it.\""),
              std::string::npos)
        << windows;
    const std::string drawn = ControlPixels(Snapshot("code-kdeconnect"), windows, "Velmora_content");
    // Collects the ctl answers that must not show the code, checked together at the end. The
    // clipboard answer is left out, since the code belongs there.
    std::vector<std::string> answers = {windows};
    // Shows content through a phone that writes to the live folder instead of the KDE Connect
    // link, and returns how it is drawn. The pop-up before it is closed first, so the new one is
    // the topmost and stands alone. With shown_ at 1, the first call waits for closing 1 and then
    // for pop-up 2; the second waits for closing 2 and pop-up 3.
    auto drawnFromOwnPhone = [&](const std::string& name, const std::string& content) {
        CtlOk({"advance", "10000"});
        EXPECT_TRUE(host_->WaitFor("pop-up closed: NotificationNormalDlg", shown_)) << host_->Output();
        Process own(kPhone,
                    {liveDir_, "--node", "node-1", "notify", "--key", name, "--app-name", "Messages", "--title",
                     "Example Bank", "--text", content},
                    dir_.path());
        EXPECT_EQ(own.Finish(), 0) << own.Output();
        EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
        answers.push_back(CtlOk({"windows"}));
        return ControlPixels(Snapshot(name), answers.back(), "Velmora_content");
    };
    // ControlPixels returns an empty string when it fails, and two empty strings would compare
    // equal below.
    EXPECT_FALSE(drawn.empty());
    // The same text drawn from a source outside KDE Connect gives the reference picture: equal
    // pixels mean that the pop-up shows the real digits, although ctl reports asterisks.
    EXPECT_EQ(drawn, drawnFromOwnPhone("clear", text)) << "the pop-up does not show the text as it came";
    // The counter-check: the masked text must draw differently, which shows that the comparison
    // can tell the two apart.
    EXPECT_NE(drawn, drawnFromOwnPhone("hidden", "Your verification code is ******. Do not share it."));

    // A replay (reconnect) or the same again hands no code a second time: the clipboard
    // keeps what the user put there since.
    CtlOk({"advance", "10000"});
    ASSERT_TRUE(host_->WaitFor("pop-up closed: NotificationNormalDlg", shown_)) << host_->Output();
    phone->Send(json({"notify", "--key", "sms1", "--app-name", "Messages", "--title", "Example Bank", "--text", text,
                      "--silent"})
                    .dump());
    // Sent behind the silent replay on the same link, so once its pop-up is up the replay has been
    // dealt with and the count below can be taken.
    phone->Send(json({"notify", "--key", "n2", "--title", "Anna", "--text", "Hi"}).dump());
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    const std::string out = host_->Output();
    std::size_t handed = 0;
    // Counts the occurrences of the line; each search starts one character after the last hit, and
    // the loop ends when find reports npos.
    for (std::size_t at = out.find("handle new coming verify code"); at != std::string::npos;
         at = out.find("handle new coming verify code", at + 1)) {
        ++handed;
    }
    EXPECT_EQ(handed, 1u) << out;
    answers.push_back(CtlOk({"tips"}));
    answers.push_back(CtlOk({"devices"}));
    // The host is ended before its output and files are searched, so lines written while it shuts
    // down are covered too.
    QuitHost();
    phone->CloseInput();
    phone->Finish();

    // The output is read after the end of the process, so this covers the whole run at DEBUG
    // level.
    EXPECT_EQ(host_->Output().find("483920"), std::string::npos) << host_->Output();
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.find("483920"), std::string::npos) << answer;
    }
    // The live host's log folder (live_runner.h gives it state/ in the run folder).
    for (const char* file : {"/state/velmora/jsonData.log", "/state/velmora/velmora-host.log"}) {
        EXPECT_EQ(ReadFile(dir_.path() + file).find("483920"), std::string::npos) << file;
    }
    // ReadFile answers a missing file with an empty string, in which no code would be found
    // either; this makes the search above mean something.
    EXPECT_FALSE(ReadFile(dir_.path() + "/state/velmora/jsonData.log").empty()) << "the plug-in wrote no debug file";
    // The texts themselves are in the lines, with the code hidden.
    EXPECT_NE(host_->Output().find("Your verification code is ******. Do not share it."), std::string::npos);
}

// Covers the ways a request ends without a pairing: the phone's request runs out, the user rejects
// it, and the host's own request runs out. The manual clock lets the test stand exactly on either
// side of the 30-second limit.
TEST_F(KdeConnectTest, PairingRequestsLapseOnTheHostClockOrAreRejected) {
    StartHost();
    auto pair = Phone("phone", "phone1", {"pair"});
    ASSERT_TRUE(host_->WaitFor("phone1 (Phone-1) asks to pair")) << host_->Output();
    // One millisecond short of the limit: at 29999 ms the request must still be open, and the
    // single step below takes it to 30000.
    CtlOk({"advance", "29999"});
    EXPECT_NE(CtlOk({"devices"}).find("phone1 \"Phone-1\" not-paired connected pairing requested by the device"),
              std::string::npos);
    CtlOk({"advance", "1"});
    ASSERT_TRUE(host_->WaitFor("lapsed after 30 s")) << host_->Output();
    // The phone's command ends by itself with status 1 once the host has turned the request down;
    // nothing here stops it.
    EXPECT_EQ(pair->Finish(), 1) << pair->Output();
    EXPECT_NE(pair->Output().find("refused to pair"), std::string::npos) << pair->Output();
    // Accepting after the limit must fail, or a request the user no longer sees could still lead
    // to a pairing.
    const CtlResult late = Ctl({"accept", "phone1"});
    EXPECT_NE(late.status, 0);
    EXPECT_NE(late.output.find("has not asked to pair"), std::string::npos) << late.output;

    // A lapsed request does not bar the device: the same phone asks again and gets a request of
    // its own, the second on the console.
    auto again = Phone("phone", "phone1", {"pair"});
    ASSERT_TRUE(host_->WaitFor("phone1 (Phone-1) asks to pair", 2)) << host_->Output();
    EXPECT_NE(CtlOk({"reject", "phone1"}).find("refused to pair"), std::string::npos);
    EXPECT_EQ(again->Finish(), 1) << again->Output();
    EXPECT_NE(CtlOk({"devices"}).find("phone1 \"Phone-1\" not-paired"), std::string::npos);

    // The host's own request lapses the same way, and the phone is told.
    auto listener = Phone("phone", "phone1", {"listen"});
    // The third unpaired link of phone1: the two pair commands above made the first two.
    ASSERT_TRUE(host_->WaitFor("phone1 (Phone-1) connected (not paired)", 3)) << host_->Output();
    EXPECT_NE(CtlOk({"pair", "phone1"}).find("asked KDE Connect device phone1 (Phone-1) to pair"), std::string::npos);
    // The whole packet is matched as text, which works because nlohmann::json writes object keys
    // in sorted order, "body" before "type".
    ASSERT_TRUE(listener->WaitFor("{\"body\":{\"pair\":true},\"type\":\"kdeconnect.pair\"}")) << listener->Output();
    EXPECT_NE(CtlOk({"devices"}).find("pairing requested by this host"), std::string::npos);
    // Takes the clock past the limit for the host's own request in one step; the phone must then
    // receive pair:false, so it does not go on showing a request that is over.
    CtlOk({"advance", "30000"});
    ASSERT_TRUE(host_->WaitFor("lapsed after 30 s", 2)) << host_->Output();
    EXPECT_TRUE(listener->WaitFor("{\"body\":{\"pair\":false},\"type\":\"kdeconnect.pair\"}")) << listener->Output();

    // Requests the host cannot do.
    const std::pair<std::vector<std::string>, const char*> refusals[] = {
        {{"accept", "nosuch"}, "no KDE Connect device nosuch is known"},
        {{"unpair", "phone1"}, "phone1 is not paired"},
        {{"connect", "127.0.0.1:1"}, "cannot connect to 127.0.0.1:1"},
        {{"connect", "127.0.0.1:http"}, "is not HOST or HOST:PORT"},
        {{"pair"}, "usage: pair ID"},
    };
    // Each command must fail with its reason while the host stays up for the next. Nothing listens
    // on port 1 in the private namespace, so that connect fails without leaving the machine.
    for (const auto& [words, why] : refusals) {
        const CtlResult r = Ctl(words);
        EXPECT_NE(r.status, 0) << words[0];
        EXPECT_NE(r.output.find(why), std::string::npos) << r.output;
    }
    listener->CloseInput();
    listener->Finish();
    QuitHost();
}

// A raw link from the test itself: identity, then TLS as the server, with these credentials.
std::unique_ptr<kc::TlsStream> RawLink(const kc::Credentials& credentials, const std::string& claimedId, int port,
                                       const std::string& name = "Raw") {
    // Connects, sends the identity line in the clear and only then begins TLS, the order the host
    // expects. claimedId is sent as given and need not match the id in the credentials, which is
    // how tests claim another device's name. Failures are recorded here, but the result can still
    // be null, so callers check it before use.
    std::string error;
    const int fd = kc::ConnectTcp("127.0.0.1", port, std::chrono::seconds(5), &error);
    EXPECT_GE(fd, 0) << error;
    kc::Identity identity;
    identity.deviceId = claimedId;
    identity.deviceName = name;
    identity.deviceType = "phone";
    EXPECT_TRUE(kc::WriteAllPlain(fd, kc::Serialize(kc::IdentityPacket(identity)), std::chrono::seconds(5)));
    auto tls = kc::TlsStream::Handshake(fd, credentials, true, std::chrono::seconds(5), &error);
    EXPECT_TRUE(tls) << error;
    return tls;
}

// True once the host closed the link (bounded).
bool ClosedByHost(kc::TlsStream& tls) {
    char buffer[4096];
    // Up to 100 reads of 100 ms, so about ten seconds at most. Data that arrives is dropped, and a
    // result other than 0 or -1 keeps the loop going.
    for (int i = 0; i < 100; ++i) {
        const long n = tls.Read(buffer, sizeof(buffer), std::chrono::milliseconds(100));
        if (n == 0 || n == -1) {
            return true;
        }
    }
    return false;
}

bool PlainClosedByHost(int fd) {
    char buffer[4096];
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        // The same bound for a link without TLS, 100 waits of 100 ms. Bytes that the host sent
        // before closing are read and dropped; 0 or an error from recv counts as closed. The
        // descriptor stays open for the caller to close.
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

// Runs one host through a row of bad links. Each case must bring its own warning, and the host has
// to outlive them all, since the next case and the paired phone at the end use the same process.
TEST_F(KdeConnectTest, RefusesLinksThatBreakTheRulesAndServesTheOthers) {
    StartHost();
    PairPhone("phone", "phone1");
    std::string error;
    // Loads the folder that PairPhone used, so this is the pinned certificate and raw links can
    // act as the paired phone. The stranger's folder is new and gives a certificate the host has
    // never seen.
    const auto paired = kc::Credentials::LoadOrCreate(dir_.path() + "/phone", "phone1", &error);
    const auto stranger = kc::Credentials::LoadOrCreate(dir_.path() + "/stranger", "stranger1", &error);
    ASSERT_TRUE(paired && stranger) << error;
    // One byte over the limit, 1048577 bytes and no line break, so the host has to give up on
    // length and cannot wait for the end of the line.
    const std::string longLine(kc::kMaxLineBytes + 1, 'x');

    // One bad link: what it does, and a piece of the console line it must cause. The pieces differ
    // from case to case, because the wait below would otherwise be met by an earlier case's line.
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* warning;
    };
    const Case cases[] = {
        {"another certificate for a paired id",
         [&] {
             // It may finish its write before the host has judged it; what counts is the host.
             auto impostor = Phone("impostor", "phone1", {"notify", "--title", "Fake"});
             impostor->Finish();
         },
         "phone1 (Phone-1) was refused: its certificate does not match the one pinned when it was paired; closed"},
        {"a certificate for another id",
         [&] {
             // The name claimed in the clear and the one in the certificate differ, and the
             // certificate is what shows it.
             auto tls = RawLink(*stranger, "someone-else", port_);
             ASSERT_TRUE(tls);
             EXPECT_TRUE(ClosedByHost(*tls));
         },
         "its certificate is for \"stranger1\", not for its device id someone-else"},
        {"a notification while not paired",
         [&] {
             auto tls = RawLink(*stranger, "stranger1", port_);
             ASSERT_TRUE(tls);
             // The last two fields of a packet are the size and port of its payload; left empty,
             // the notification comes without one.
             tls->Write(kc::Serialize({kc::kNotification, {{"id", "1"}, {"title", "Spam"}}, {}, {}}),
                        std::chrono::seconds(5));
             EXPECT_TRUE(ClosedByHost(*tls));
         },
         "stranger1 (Raw) sent a kdeconnect.notification packet while not paired; refused, closing it"},
        {"an identity line over the bound",
         [&] {
             const int fd = kc::ConnectTcp("127.0.0.1", port_, std::chrono::seconds(5), &error);
             ASSERT_GE(fd, 0) << error;
             // The result is ignored: the host may close the link before the whole line is out,
             // and then the write fails.
             kc::WriteAllPlain(fd, longLine, std::chrono::seconds(5));
             EXPECT_TRUE(PlainClosedByHost(fd));
             close(fd);
         },
         "sent an identity line longer than 1048576 bytes; refused, closed"},
        {"a packet line over the bound",
         [&] {
             auto tls = RawLink(*paired, "phone1", port_);
             ASSERT_TRUE(tls);
             tls->Write(longLine, std::chrono::seconds(5));
             EXPECT_TRUE(ClosedByHost(*tls));
         },
         "sent a line longer than 1048576 bytes; refused, closing it"},
        {"no identity within a second",
         [&] {
             const int fd = kc::ConnectTcp("127.0.0.1", port_, std::chrono::seconds(5), &error);
             ASSERT_GE(fd, 0) << error;
             EXPECT_TRUE(PlainClosedByHost(fd));  // a real network bound, not a pop-up timer
             close(fd);
         },
         "sent no identity within 1000 ms; closed"},
        {"a payload on a port outside the range",
         [&] {
             auto tls = RawLink(*paired, "phone1", port_);
             ASSERT_TRUE(tls);
             // The size of 10 bytes is within bounds, so the port alone causes the refusal. The
             // pop-up still comes: the payload is dropped, not the notification or the link.
             tls->Write(kc::Serialize({kc::kNotification, {{"id", "p1"}, {"title", "Port"}, {"text", "80"}}, 10, 80}),
                        std::chrono::seconds(5));
             ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
         },
         "offered a payload on port 80 (only 1739-1764); the payload was dropped"},
        {"a payload over the bound",
         [&] {
             auto tls = RawLink(*paired, "phone1", port_);
             ASSERT_TRUE(tls);
             // The port is inside the range and the size is one byte too large, 8388609 against
             // 8388608, so this case tests the size rule by itself.
             tls->Write(kc::Serialize({kc::kNotification,
                                       {{"id", "p2"}, {"title", "Big"}, {"text", "icon"}},
                                       kc::kMaxPayloadBytes + 1,
                                       1739}),
                        std::chrono::seconds(5));
             ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
         },
         "offered a payload of 8388609 bytes (at most 8388608); the payload was dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        // Waited for and not just looked up, since the host may close a link before its warning
        // reaches the console.
        EXPECT_TRUE(host_->WaitFor(c.warning)) << host_->Output();
        EXPECT_NE(host_->Output().find(std::string("WARN  velmora-host: ")), std::string::npos);
    }
    // Nothing a refused link sent reached the plug-in.
    for (const char* refused : {"Fake", "Spam"}) {
        // The log holds the plug-in's JSON as an escaped string, so its quotes appear with a
        // backslash in front, and the search text needs the same form.
        EXPECT_EQ(host_->Output().find(std::string("\\\"contentTitle\\\":\\\"") + refused), std::string::npos)
            << refused;
    }
    // The positive counterpart: a notification that was let through is found in this form, so the
    // searches above fail to match for the right reason.
    EXPECT_NE(host_->Output().find("\\\"contentTitle\\\":\\\"Port\\\""), std::string::npos) << host_->Output();
    // The paired phone is still served.
    auto phone = Phone("phone", "phone1", {"notify", "--key", "ok", "--title", "Still", "--text", "here"});
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    QuitHost();
}

// Bad KDE Connect options end the host before it starts anything; without --kdeconnect its
// commands say so. No network needed.
TEST(KdeConnectOptions, BadValuesAreRefusedAndTheCommandsNeedTheOption) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    // One case for each way to go wrong: a number below the range, digits followed by a letter
    // (which must not pass as 17), an option without the one it belongs to, and an option with its
    // value missing.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--kdeconnect", "--kdeconnect-port", "0"}, "--kdeconnect-port takes a port number 1-65535, not \"0\""},
        {{"--kdeconnect", "--kdeconnect-port", "17x"}, "--kdeconnect-port takes a port number 1-65535"},
        {{"--kdeconnect-name", "PC"}, "go with --kdeconnect"},
        {{"--kdeconnect", "--kdeconnect-port"}, "--kdeconnect-port needs a value"},
    };
    for (const auto& [options, why] : cases) {
        std::vector<std::string> args = {"--live", live};
        args.insert(args.end(), options.begin(), options.end());
        Process host(kHost, args, dir.path());
        // No quit is sent, so Finish depends on the host ending by itself; status 2 marks bad
        // options.
        EXPECT_EQ(host.Finish(), 2) << host.Output();
        EXPECT_NE(host.Output().find(why), std::string::npos) << host.Output();
    }
    // The same folder now serves a host started without the option, which must refuse the device
    // commands yet quit normally.
    auto host = StartLiveHost(dir, live);
    const CtlResult r = Ctl(live, {"devices"}, dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("KDE Connect is not on"), std::string::npos) << r.output;
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
}

// ---- the real daemon as the PC, the simulator as the phone ---------------------------------

TEST_F(KdeConnectTest, DaemonAsPcTakesTheSimulatorsPacketsAndAnswers) {
    // No velmora-host takes part here. The daemon holds port 1716, and the phone is pointed at it
    // by address.
    KdeDaemon daemon(dir_.path());
    std::string why;
    ASSERT_TRUE(daemon.Start(&why)) << why;
    auto phone = Phone("phone", "phone1", {"listen"}, "127.0.0.1:1716");
    ASSERT_TRUE(phone->WaitFor("velmora-phone: listening")) << phone->Output();
    // The command goes to the running listener through its input, so the pairing happens on the
    // same link that later carries the notification and the answers.
    phone->Send("pair");
    ASSERT_TRUE(WaitUntil([&] {
        // The request has to be on the daemon's side before it can be accepted over D-Bus, so the
        // test polls for it first.
        return daemon.Property("phone1", "hasPairingRequests").find("true") != std::string::npos;
    })) << daemon.Output();
    EXPECT_EQ(daemon.Call(daemon.DevicePath("phone1"), {"org.kde.kdeconnect.device.acceptPairing"}).status, 0);
    ASSERT_TRUE(phone->WaitFor("velmora-phone: paired with " + daemon.Id())) << phone->Output();

    phone->Send(json({"notify", "--key", "n1", "--app-name", "Chat", "--title", "Anna", "--text", "See you", "--reply",
                      "r1", "--action", "Yes", "--action", "No", "--icon", icon_})
                    .dump());
    const std::string list = daemon.DevicePath("phone1") + "/notifications";
    std::string object;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string out =
            daemon.Call(list, {"org.kde.kdeconnect.device.notifications.activeNotifications"}).output;
        const std::size_t at = out.find("string \"");
        if (at != std::string::npos) {
            // Cuts out the first string of the list: 8 is the length of the word string, a space
            // and the opening quote. In string "1" found at 0, the text starts at 8, the closing
            // quote is at 9, and the length is 1.
            object = out.substr(at + 8, out.find('"', at + 8) - at - 8);
        }
        return !object.empty();
    })) << daemon.Output();
    // The daemon read our fields.
    const std::string fields =
        daemon
            .Call(list + "/" + object, {"org.freedesktop.DBus.Properties.GetAll",
                                        "string:org.kde.kdeconnect.device.notifications.notification"})
            .output;
    for (const char* value : {"\"Chat\"", "\"Anna\"", "\"See you\"", "\"r1\""}) {
        EXPECT_NE(fields.find(value), std::string::npos) << value << "\n" << fields;
    }
    // It fetched the icon from our payload port, over TLS, byte for byte.
    const std::size_t pathAt = fields.find("\"iconPath\"");
    ASSERT_NE(pathAt, std::string::npos) << fields;
    // The search starts 10 characters on, past "iconPath" with its quotes, and so finds the
    // property's value.
    const std::size_t open = fields.find("string \"", pathAt + 10);
    const std::string iconPath = fields.substr(open + 8, fields.find('"', open + 8) - open - 8);
    // SolidPng gives the same bytes for the same arguments, so the expected file can be built
    // again here instead of being kept.
    EXPECT_EQ(ReadFile(iconPath), SolidPng(48, 48, 255, 0, 0)) << iconPath;
    const std::string item = "org.kde.kdeconnect.device.notifications.notification";
    EXPECT_EQ(daemon.Call(list + "/" + object, {item + ".sendReply", "string:On my way"}).status, 0);
    EXPECT_EQ(
        daemon.Call(list, {"org.kde.kdeconnect.device.notifications.sendAction", "string:n1", "string:Yes"}).status, 0);
    // Dismissed last, after the reply and the action have used the notification. Its cancel is
    // then the last packet, so once it has arrived the phone's output holds the other two as well.
    EXPECT_EQ(daemon.Call(list + "/" + object, {item + ".dismiss"}).status, 0);
    ASSERT_TRUE(phone->WaitFor("\"cancel\"")) << phone->Output();

    std::vector<json> answers;
    for (const json& p : Packets(phone->Output())) {
        // Leaves out the pairing packets and the daemon's own requests for current notifications,
        // so only the three answers remain.
        if (p.value("type", "") != kc::kPair && !(p["body"].contains("request"))) {
            answers.push_back(p);
        }
    }
    const std::vector<json> expected = {
        {{"type", "kdeconnect.notification.reply"}, {"body", {{"requestReplyId", "r1"}, {"message", "On my way"}}}},
        {{"type", "kdeconnect.notification.action"}, {"body", {{"key", "n1"}, {"action", "Yes"}}}},
        {{"type", "kdeconnect.notification.request"}, {"body", {{"cancel", "n1"}}}}};
    EXPECT_EQ(answers, expected) << phone->Output();
    phone->CloseInput();
    phone->Finish();
    daemon.Stop();
}

// ---- the real daemon as the phone, Velmora as the PC ---------------------------------------

class DaemonAsPhoneTest : public KdeConnectTest {
protected:
    void SetUp() override {
        KdeConnectTest::SetUp();
        // The skip in the base class returns from that SetUp only. Without this check the daemon
        // and host would be started even though the private network is missing.
        if (IsSkipped()) {
            return;
        }
        daemon_ = std::make_unique<KdeDaemon>(dir_.path());
        std::string why;
        ASSERT_TRUE(daemon_->Start(&why)) << why;
        // The daemon already listens on 1716, so the host takes 1800.
        StartHost(kHostPort);
    }
    void TearDown() override {
        // The host goes before the daemon it is linked to. QuitHost leaves host_ set, so this also
        // runs for a host that has already ended.
        if (host_) {
            host_->Stop();
        }
        daemon_.reset();
    }

    // Links to the daemon; answers its id.
    std::string Connect(const char* state) {
        // The daemon's id is the name in its certificate, so the expected console line can be
        // built before the link is up.
        const std::string id = daemon_->Id();
        EXPECT_NE(CtlOk({"connect", "127.0.0.1:1716"}).find("connected to KDE Connect device " + id),
                  std::string::npos);
        EXPECT_TRUE(host_->WaitFor(id + " connected (" + state + ")")) << host_->Output();
        return id;
    }
    // The host asks, the daemon's user accepts over D-Bus, its notifications plug-in goes on.
    void Pair(const std::string& id) {
        // The steps depend on each other: the host asks, the daemon must have the request before
        // it is accepted, and the host must report the pairing before the plug-in is switched on
        // for this device.
        EXPECT_NE(CtlOk({"pair", id}).find("asked KDE Connect device " + id + " to pair"), std::string::npos);
        const std::string self = HostId();
        // The daemon learns of the request over the network, some time after ctl has returned;
        // accepting too early would find nothing to accept.
        ASSERT_TRUE(WaitUntil([&] {
            return daemon_->Property(self, "hasPairingRequests").find("true") != std::string::npos;
        })) << daemon_->Output();
        EXPECT_EQ(daemon_->Call(daemon_->DevicePath(self), {"org.kde.kdeconnect.device.acceptPairing"}).status, 0);
        ASSERT_TRUE(host_->WaitFor("paired with KDE Connect device " + id)) << host_->Output();
        EXPECT_EQ(daemon_
                      ->Call(daemon_->DevicePath(self), {"org.kde.kdeconnect.device.setPluginEnabled",
                                                         "string:kdeconnect_sendnotifications", "boolean:true"})
                      .status,
                  0);
    }

    std::unique_ptr<KdeDaemon> daemon_;
};

TEST_F(DaemonAsPhoneTest, DesktopNotificationsBecomePopupsAndUpdates) {
    const std::string id = Connect("not paired");
    Pair(id);
    const CtlResult sent = daemon_->NotifySend({"-p", "-a", "TestApp", "-i", icon_, "Title", "Body"});
    ASSERT_EQ(sent.status, 0) << sent.output;
    // The -p option prints the notification's id on a line of its own; the text before the first
    // line break goes to -r below.
    const std::string notifyId = sent.output.substr(0, sent.output.find('\n'));
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    const std::string windows = CtlOk({"windows"});
    for (const char* shown :
         {"Velmora_app_name = \"TestApp", "Velmora_title = \"Title\"", "Velmora_content = \"Body\""}) {
        EXPECT_NE(windows.find(shown), std::string::npos) << shown << "\n" << windows;
    }
    ExpectRedIcon(windows, "daemon");

    // Replacing it (-r): this daemon sends that as a notification of a new id, without a
    // payloadHash; the newest takes the one pop-up, with the new texts.
    ASSERT_EQ(daemon_->NotifySend({"-r", notifyId, "-a", "TestApp", "Title 2", "Body 2"}).status, 0);
    std::string updated;
    // The old pop-up is already on screen, so the test polls for the new title and does not take
    // the first answer.
    EXPECT_TRUE(WaitUntil([&] {
        updated = CtlOk({"windows"});
        return updated.find("Velmora_title = \"Title 2\"") != std::string::npos;
    })) << updated;
    EXPECT_NE(updated.find("pop-ups: 1\n"), std::string::npos) << updated;
    EXPECT_NE(updated.find("Velmora_content = \"Body 2\""), std::string::npos) << updated;

    // After unpair the daemon no longer counts us as paired, so nothing more comes.
    EXPECT_NE(CtlOk({"unpair", id}).find("unpaired KDE Connect device " + id), std::string::npos);
    const std::string self = HostId();
    // The daemon hears of the unpairing over the link, so its view is polled until it no longer
    // trusts the host.
    EXPECT_TRUE(WaitUntil([&] { return daemon_->Property(self, "isTrusted").find("false") != std::string::npos; }));
    // Unpairing ends the trust but not the connection: the device is listed as not paired and
    // still connected, with its id as its name.
    EXPECT_NE(CtlOk({"devices"}).find(id + " \"" + id + "\" not-paired connected"), std::string::npos);
    QuitHost();
}

TEST_F(DaemonAsPhoneTest, ACodeInADesktopNotificationReachesTheClipboardHidden) {
    const std::string id = Connect("not paired");
    Pair(id);
    // A code in a Chinese text with full-width punctuation right after the digits, so finding it
    // cannot depend on English words or on spaces.
    ASSERT_EQ(daemon_->NotifySend({"-a", "Messages", "Example Bank", "验证码：483920，5分钟内有效"}).status, 0);
    ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg")) << host_->Output();
    std::string clipboard;
    EXPECT_TRUE(WaitUntil([&] {
        clipboard = Ctl({"clipboard"}).output;
        return clipboard.find("483920") != std::string::npos;
    })) << clipboard;
    // ctl reads the pop-up with the code hidden (the pop-up draws it: the simulator's test).
    const std::string windows = CtlOk({"windows"});
    // Only the six digits are replaced; the 5 of the validity period and the rest of the text
    // stay.
    EXPECT_NE(windows.find("Velmora_content = \"验证码：******，5分钟内有效\""), std::string::npos) << windows;
    QuitHost();
    EXPECT_EQ(host_->Output().find("483920"), std::string::npos) << host_->Output();
}

TEST_F(DaemonAsPhoneTest, NotificationsOfADeviceNotPairedHereAreRefused) {
    const std::string id = Connect("not paired");
    Pair(id);
    // The host forgets the pairing while the daemon still trusts it.
    QuitHost();
    // Written while no host is running, so the next one starts with an empty list. The certificate
    // beside it is untouched, so the daemon still knows this host and goes on sending.
    std::ofstream(dir_.path() + "/host-config/velmora/kdeconnect/devices.json") << "{\"devices\":{}}\n";
    StartHost(kHostPort);
    // The state "not paired" shows that the new host really forgot the device, which the refusal
    // below depends on.
    Connect("not paired");
    ASSERT_EQ(daemon_->NotifySend({"-a", "TestApp", "Title", "Body"}).status, 0);
    ASSERT_TRUE(host_->WaitFor(id + " sent a kdeconnect.notification packet while not paired; refused, closing it"))
        << host_->Output();
    EXPECT_NE(host_->Output().find("WARN  velmora-host: KDE Connect device " + id + " sent a kdeconnect.notification"),
              std::string::npos);
    EXPECT_NE(CtlOk({"windows"}).find("pop-ups: 0"), std::string::npos);
    // The refused link was closed, unlike after an unpair, where the device stays connected.
    EXPECT_NE(CtlOk({"devices"}).find(id + " \"" + id + "\" not-paired disconnected"), std::string::npos);
    QuitHost();
}


// ---- the network door: floods, impostors, hostile text, numbers ---------------------------

// The threads of a process now.
int Threads(pid_t pid) {
    // Reads the count from the kernel's status file. In "Threads:", followed by a tab and 12, the
    // number starts after 8 characters, and atoi skips the tab. The answer is -1 when the process
    // is gone or the line is missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// A connection that says who it is in the clear (unless id is empty) and then never
// answers the TLS handshake.
int StalledConnection(int port, const std::string& id) {
    std::string error;
    // The open descriptor is handed to the caller, who has to close it; until then the connection
    // occupies the host.
    const int fd = kc::ConnectTcp("127.0.0.1", port, std::chrono::seconds(5), &error);
    EXPECT_GE(fd, 0) << error;
    kc::Identity identity;
    identity.deviceId = id;
    identity.deviceName = "Flood";
    if (fd >= 0 && !id.empty()) {
        kc::WriteAllPlain(fd, kc::Serialize(kc::IdentityPacket(identity)), std::chrono::seconds(5));
    }
    return fd;
}

// A hostile peer's TLS: a self-signed certificate with any CN at all, shown as the TLS
// server over a connection that claimed claimedId in the clear.
class HostileLink {
public:
    // Builds the certificate by hand, because the CN has to be free text, unrelated to the claimed
    // id. The identity goes out in the clear first, then this side acts as the TLS server. A
    // failed handshake is kept in up_ and does not fail the test.
    HostileLink(int port, const std::string& claimedId, const std::string& cn) {
        std::string error;
        fd_ = kc::ConnectTcp("127.0.0.1", port, std::chrono::seconds(5), &error);
        EXPECT_GE(fd_, 0) << error;
        kc::Identity identity;
        identity.deviceId = claimedId;
        identity.deviceName = "Hostile";
        EXPECT_TRUE(kc::WriteAllPlain(fd_, kc::Serialize(kc::IdentityPacket(identity)), std::chrono::seconds(5)));
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        // X.509 counts versions from zero, so 2 means version 3.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // Valid from a minute ago until an hour from now, so a clock read slightly differently
        // does not make it look not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        // The length is passed explicitly, so the name goes in as given, line breaks and control
        // characters included.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
        X509_set_issuer_name(cert_, name);
        // Signed last, since the signature covers the fields set above. The issuer equals the
        // subject, which makes the certificate self-signed.
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);
        // Asks the host for its certificate and accepts whatever it shows, so this side does not
        // end the handshake over it.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        up_ = SSL_accept(ssl_) == 1;
    }
    // SSL_set_fd leaves the descriptor with its owner, so it is closed here separately. The
    // context holds its own references to the certificate and key, which is why both are freed
    // here too.
    ~HostileLink() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
        close(fd_);
    }
    bool Up() const { return up_; }

private:
    int fd_ = -1;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool up_ = false;
};

// No line of the console or the log file starts where a peer put a line break, and no
// byte a terminal acts on is in either.
void ExpectNoForgedLines(const std::string& text, const std::string& where) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only lines with the marker matter. If a line break had got through raw, getline would
        // split there and the marker's line would begin with the forged prefix.
        if (line.find("FORGED") == std::string::npos) {
            continue;
        }
        // The break must appear as the visible characters \x0a, on the same line as the text that
        // followed it.
        EXPECT_NE(line.find("\\x0aINFO  velmora-host: FORGED"), std::string::npos) << where << ": " << line;
        EXPECT_NE(line.rfind("INFO  velmora-host: FORGED", 0), 0u) << where << ": " << line;
    }
    // The escape sequence start, two C1 controls in their UTF-8 form and the carriage return; a
    // terminal could act on them even inside an otherwise correct line.
    for (const char* raw : {"\x1b[", "\xc2\x9b", "\xc2\x85", "\r"}) {
        EXPECT_EQ(text.find(raw), std::string::npos) << where << " holds a raw control";
    }
}

// First holds 128 connections open that never finish a handshake, then lets unpaired devices
// finish it and idle. In both phases the paired phone must get its notification through, and the
// thread count must stay bounded.
TEST_F(KdeConnectTest, AFloodOfStalledHandshakesNeverOutlastsItselfNorKeepsThePairedPhoneOut) {
    StartHost();
    PairPhone("phone", "phone1");
    std::vector<int> flood;
    for (int i = 0; i < 128; ++i) {
        // Even numbers name themselves and then stall in TLS; odd ones send nothing at all. That
        // gives 64 of each, so both waiting stages are filled.
        flood.push_back(StalledConnection(port_, i % 2 == 0 ? "flood" + std::to_string(i) : std::string()));
    }
    // During the flood the paired phone still links and is served.
    auto during = Phone("phone", "phone1", {"notify", "--key", "d1", "--title", "During", "--text", "flood"});
    EXPECT_EQ(during->Finish(), 0) << during->Output() << host_->Output();
    EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    // Well below the 128 open connections, so a host that gave each of them a thread would fail
    // here.
    EXPECT_LE(Threads(host_->Pid()), 80) << "the flood holds a thread each";
    for (const int fd : flood) {
        close(fd);
    }
    // After it, the phone and a newcomer are served as before.
    auto after = Phone("phone", "phone1", {"notify", "--key", "d2", "--title", "After", "--text", "flood"});
    EXPECT_EQ(after->Finish(), 0) << after->Output() << host_->Output();
    EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    std::string error;
    const auto stranger = kc::Credentials::LoadOrCreate(dir_.path() + "/stranger", "stranger1", &error);
    ASSERT_TRUE(stranger) << error;
    auto tls = RawLink(*stranger, "stranger1", port_);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(host_->WaitFor("stranger1 (Raw) connected (not paired)")) << host_->Output();
    // The newcomer was linked, and up to this point no link was turned away for the host being
    // full.
    EXPECT_EQ(host_->Output().find("are being served; refused"), std::string::npos);
    // Strangers whose TLS is up and who then idle take a bounded share of the links: the
    // oldest idle one makes room, and the paired phone is still served.
    std::vector<std::unique_ptr<kc::TlsStream>> idle;
    // Twenty more from one address, with stranger1's link still open, go well past the 8 that the
    // host's message allows, so it has to close older ones to let the later ones in.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "idle" + std::to_string(i);
        const auto credentials = kc::Credentials::LoadOrCreate(dir_.path() + "/" + id, id, &error);
        ASSERT_TRUE(credentials) << error;
        // Kept in the vector so that the links stay open and idle; dropping them here would free
        // their places and no limit would be reached.
        idle.push_back(RawLink(*credentials, id, port_));
        ASSERT_TRUE(host_->WaitFor(id + " (Raw) connected (not paired)")) << host_->Output();
    }
    EXPECT_TRUE(host_->WaitFor("not paired are linked (8 from one address at most); the oldest idle one was closed"))
        << host_->Output();
    auto still = Phone("phone", "phone1", {"notify", "--key", "d3", "--title", "Still", "--text", "served"});
    EXPECT_EQ(still->Finish(), 0) << still->Output() << host_->Output();
    EXPECT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
    // Closing the idle links lets their workers finish before the thread count is polled.
    idle.clear();
    // The finished workers are joined: the host is back near its own threads.
    EXPECT_TRUE(WaitUntil([&] { return Threads(host_->Pid()) <= 40; })) << Threads(host_->Pid());
    QuitHost();
}

// Someone claims the id of a device that is not paired yet, with another certificate.
TEST_F(KdeConnectTest, APairingDecisionNeverPinsAnImpostorsCertificate) {
    StartHost();
    std::string error;
    struct Variant {
        const char* id;
        const char* how;
    };
    // The variants differ in who asks and what the second certificate does. In each, two
    // certificates speak for one id while a request is open, and the request must end with nothing
    // pinned.
    const Variant variants[] = {{"realA", "a pending request taken over, the impostor asking too"},
                                {"realB", "a request, then another certificate reconnecting"},
                                {"realC", "the host asks, another certificate answers"}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.how);
        const std::string id = v.id;
        // Both sets carry the same id in the certificate but come from different folders and so
        // have different keys; the name check alone cannot tell them apart.
        const auto real = kc::Credentials::LoadOrCreate(dir_.path() + "/" + id, id, &error);
        const auto impostor = kc::Credentials::LoadOrCreate(dir_.path() + "/" + id + "-impostor", id, &error);
        ASSERT_TRUE(real && impostor) << error;
        const kc::Packet ask{kc::kPair, {{"pair", true}}, {}, {}};
        // Kept open to the end of the round, so the impostor arrives while the real device is
        // still linked and its request pending.
        auto realLink = RawLink(*real, id, port_);
        ASSERT_TRUE(realLink);
        ASSERT_TRUE(host_->WaitFor(id + " (Raw) connected (not paired)")) << host_->Output();
        if (id != "realC") {
            realLink->Write(kc::Serialize(ask), std::chrono::seconds(5));
            ASSERT_TRUE(host_->WaitFor(id + " (Raw) asks to pair")) << host_->Output();
        } else {
            EXPECT_NE(CtlOk({"pair", id}).find("asked KDE Connect device " + id + " (Raw) to pair"), std::string::npos);
        }
        // The same id and the same name, so to a user reading the console the two links look
        // alike.
        auto fake = RawLink(*impostor, id, port_, "Raw");
        ASSERT_TRUE(fake);
        EXPECT_TRUE(host_->WaitFor(id + " (Raw) connected with another certificate while a pairing request"))
            << host_->Output();
        EXPECT_TRUE(host_->WaitFor("the request was cancelled, nothing was pinned")) << host_->Output();
        // In realB the impostor only connects; the certificate alone must be enough to cancel the
        // request. In the other two it also asks, and that is refused.
        if (id != "realB") {
            fake->Write(kc::Serialize(ask), std::chrono::seconds(5));
            EXPECT_TRUE(host_->WaitFor(id + " (Raw) asks to pair, refused: two certificates spoke for that id"))
                << host_->Output();
        }
        // An accept typed after the switch must find no request, or the user's yes would go to the
        // other certificate. For realC the host itself asked, so there is nothing to accept.
        if (id != "realC") {
            const CtlResult accept = Ctl({"accept", id});
            EXPECT_NE(accept.status, 0) << accept.output;
            EXPECT_NE(accept.output.find("has not asked to pair"), std::string::npos) << accept.output;
        }
        EXPECT_NE(CtlOk({"devices"}).find(id + " \"Raw\" not-paired"), std::string::npos);
        EXPECT_EQ(host_->Output().find("paired with KDE Connect device " + id), std::string::npos);
        EXPECT_FALSE(ReadFile(dir_.path() + "/host-config/velmora/kdeconnect/devices.json").find(id) !=
                     std::string::npos);
    }
    // Once the contest is over, the real device pairs, and its certificate is the one pinned.
    CtlOk({"advance", "30000"});
    // The folder already holds the real device's certificate, so this loads the one used in the
    // loop and makes no new one.
    const auto real = kc::Credentials::LoadOrCreate(dir_.path() + "/realA", "realA", &error);
    auto realLink = RawLink(*real, "realA", port_);
    ASSERT_TRUE(realLink);
    realLink->Write(kc::Serialize({kc::kPair, {{"pair", true}}, {}, {}}), std::chrono::seconds(5));
    ASSERT_TRUE(host_->WaitFor("realA (Raw) asks to pair", 2)) << host_->Output();
    EXPECT_NE(CtlOk({"accept", "realA"}).find("paired with KDE Connect device realA"), std::string::npos);
    EXPECT_NE(ReadFile(dir_.path() + "/host-config/velmora/kdeconnect/devices.json").find("realA"),
              std::string::npos);
    QuitHost();
}

// Sends text of a peer's choosing through each place where the host prints it: packet types at
// three stages, the certificate's name and the device name. It must come out escaped on the
// console, in the log file and in ctl's answer.
TEST_F(KdeConnectTest, PeerTextCannotForgeLinesShowControlsOrACodeInClear) {
    StartHost();
    PairPhone("phone", "phone1");
    std::string error;
    const auto paired = kc::Credentials::LoadOrCreate(dir_.path() + "/phone", "phone1", &error);
    const auto stranger = kc::Credentials::LoadOrCreate(dir_.path() + "/stranger", "stranger1", &error);
    ASSERT_TRUE(paired && stranger) << error;
    // A line break followed by a perfect imitation of the host's own log prefix, then a colour
    // sequence and a carriage return; printed raw, it would look like a line from the host.
    const std::string forged = "\nINFO  velmora-host: FORGED \x1b[31mred\r";
    struct Case {
        const char* how;
        std::function<void()> act;
        std::string shown;  // the line as it must come out
    };
    const Case cases[] = {
        {"a type before TLS",
         [&] {
             std::string e;
             const int fd = kc::ConnectTcp("127.0.0.1", port_, std::chrono::seconds(5), &e);
             ASSERT_GE(fd, 0) << e;
             // JSON escapes the controls on the wire, so the packet is still one line; the raw
             // characters first appear when the host parses it.
             kc::WriteAllPlain(fd, json({{"type", "t1" + forged}, {"body", json::object()}}).dump() + "\n",
                               std::chrono::seconds(5));
             EXPECT_TRUE(PlainClosedByHost(fd));
             close(fd);
         },
         "sent a t1\\x0aINFO  velmora-host: FORGED \\x1b[31mred\\x0d packet where an identity was due"},
        {"a type while not paired",
         [&] {
             auto tls = RawLink(*stranger, "stranger1", port_);
             ASSERT_TRUE(tls);
             tls->Write(kc::Serialize({"t2" + forged, json::object(), {}, {}}), std::chrono::seconds(5));
             EXPECT_TRUE(ClosedByHost(*tls));
         },
         "sent a t2\\x0aINFO  velmora-host: FORGED \\x1b[31mred\\x0d packet while not paired"},
        {"a type whose body is not an object, after pairing",
         [&] {
             auto tls = RawLink(*paired, "phone1", port_);
             ASSERT_TRUE(tls);
             tls->Write(json({{"type", "t3" + forged}, {"body", json::array()}}).dump() + "\n",
                        std::chrono::seconds(5));
             // A good notification behind the bad packet on the same link: its pop-up shows that
             // the packet was skipped and the link kept.
             tls->Write(kc::Serialize({kc::kNotification, {{"id", "f3"}, {"title", "Next"}, {"text", "one"}}, {}, {}}),
                        std::chrono::seconds(5));
             ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
         },
         "sent a t3\\x0aINFO  velmora-host: FORGED \\x1b[31mred\\x0d packet whose body is not an object; skipped"},
        {"a certificate's CN",
         [&] { HostileLink link(port_, "someone1", "cn" + forged); },
         "its certificate is for \"cn\\x0aINFO  velmora-host: FORGED \\x1b[31mred\\x0d\", not for its device id "
         "someone1"},
        {"a verification code as the CN",
         [&] { HostileLink link(port_, "someone2", R"(tls {"verifyCode":"531907"})"); },
         R"(its certificate is for "tls {"verifyCode":"******"}", not for its device id someone2)"},
        {"C1 controls in a name",
         [&] {
             // The literal is split after \x9b because a hex escape takes in all hex digits that
             // follow, and the 31 would become part of it.
             auto tls = RawLink(*stranger, "stranger1", port_, "Evil\xc2\x9b" "31mRed\xc2\x85" "Next");
             ASSERT_TRUE(tls);
         },
         "stranger1 (Evil\\u009b31mRed\\u0085Next) connected (not paired)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.act();
        EXPECT_TRUE(host_->WaitFor(c.shown)) << host_->Output();
    }
    const std::string devices = CtlOk({"devices"});
    // In ctl's answer the name is a quoted text, so the backslash of the escape is itself escaped:
    // two of them here, one on the console.
    EXPECT_NE(devices.find("stranger1 \"Evil\\\\u009b31mRed\\\\u0085Next\""), std::string::npos) << devices;
    QuitHost();
    const std::string file = ReadFile(dir_.path() + "/state/velmora/velmora-host.log");  // live_runner.h gives the host this state folder
    // An unreadable file would come back empty and pass the checks below without having been
    // tested.
    EXPECT_NE(file.find("packet while not paired"), std::string::npos) << "the log file was not written";
    for (const auto& [where, text] : {std::pair<std::string, std::string>{"the console", host_->Output()},
                                      {"the log file", file},
                                      {"ctl devices", devices}}) {
        ExpectNoForgedLines(text, where);
        EXPECT_EQ(text.find("531907"), std::string::npos) << where << " shows the code";
    }
}

// Port numbers wider than 32 or even 63 bits must be judged as they were sent; cut down first, two
// of these would land inside the permitted range.
TEST_F(KdeConnectTest, PortsAPeerNamesAreRangeCheckedBeforeTheyAreNarrowed) {
    StartHost();
    PairPhone("phone", "phone1");
    std::string error;
    const auto paired = kc::Credentials::LoadOrCreate(dir_.path() + "/phone", "phone1", &error);
    ASSERT_TRUE(paired) << error;
    auto tls = RawLink(*paired, "phone1", port_);
    ASSERT_TRUE(tls);
    // 2^32 + 1739 and -(2^32) + 1740 once became 1739 and 1740.
    for (const char* port : {"4294969035", "-4294965556", "18446744073709551615"}) {
        SCOPED_TRACE(port);
        // The line is written by hand, so the number goes out exactly as spelled. It is part of
        // the id as well, which makes each round a new notification with a pop-up of its own.
        const std::string line = std::string(R"({"id":1,"type":"kdeconnect.notification","body":{"id":"p)") + port +
                                 R"(","title":"Port","text":"x"},"payloadSize":10,"payloadTransferInfo":{"port":)" +
                                 port + "}}\n";
        tls->Write(line, std::chrono::seconds(5));
        ASSERT_TRUE(host_->WaitFor("pop-up shown: NotificationNormalDlg", ++shown_)) << host_->Output();
        // The last value is 2^64 - 1, which read as a signed 64-bit number is -1, and so it
        // appears in the warning.
        const std::string shown = std::string(port) == "18446744073709551615" ? "-1" : port;
        EXPECT_TRUE(host_->WaitFor("offered a payload on port " + shown + " (only 1739-1764); the payload was dropped"))
            << host_->Output();
    }
    QuitHost();
}

// Announces 500 different devices that all point to a port where nobody answers, and watches that
// the host dials a limited number at a time instead of starting a thread for each.
TEST_F(KdeConnectTest, DiscoveryAnnouncementsStartBoundedWork) {
    // Started here and not through StartHost, because it needs the discovery option. TCP is moved
    // to 1800; the announcements go to UDP port 1716.
    host_ = std::make_unique<Process>(
        kHost,
        std::vector<std::string>{"--live", liveDir_, "--manual-clock", "--kdeconnect", "--kdeconnect-port", "1800",
                                 "--kdeconnect-discover"},
        dir_.path(), std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_.path() + "/host-config"});
    ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
    // A port that takes connections (the kernel's backlog) and never answers one.
    const int stall = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(1801);
    ASSERT_EQ(bind(stall, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections up to the backlog without an accept call. 1024 leaves room
    // for all 500, so the host gets through to the port and then waits.
    ASSERT_EQ(listen(stall, 1024), 0);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(1716);
    // Taken before the first announcement, so the limit below counts only what the announcements
    // add.
    const int before = Threads(host_->Pid());
    int most = 0;
    for (int i = 0; i < 500; ++i) {
        kc::Identity identity;
        // A new id each time, so the host cannot drop the later ones as repeats of a device it is
        // already dialing.
        identity.deviceId = "announced" + std::to_string(i);
        identity.tcpPort = 1801;
        const std::string line = kc::Serialize(kc::IdentityPacket(identity));
        sendto(udp, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // Sampled after each datagram, because a short peak would not show in a single reading at
        // the end.
        most = std::max(most, Threads(host_->Pid()));
    }
    EXPECT_TRUE(host_->WaitFor("devices are being dialed; ignored")) << host_->Output();
    // More samples after the last datagram, for threads that start with some delay.
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, Threads(host_->Pid()));
    }
    // The limit is relative to the count before, so it holds however many threads the host runs by
    // itself.
    EXPECT_LE(most, before + 8) << "each announcement started a thread" << host_->Output();
    close(udp);
    close(stall);
    QuitHost();
}

}  // namespace
}  // namespace velmora_e2e
