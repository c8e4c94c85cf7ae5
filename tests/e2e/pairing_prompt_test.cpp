// The pairing prompt through the live host: a simulated KDE Connect phone asks to pair
// (each test in a network namespace of its own, only loopback) and the prompt shows on the
// desktop: on a mock notification server with buttons (python3-dbusmock on a private bus,
// answered with ActionInvoked), or, where the server has none, as the host's own window on
// the model desktop, clicked through ctl. Lapses run on the manual clock.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>

#include "kdeconnect_runner.h"

namespace velmora_e2e {
namespace {

using nlohmann::json;

// One string serves as both the bus name and the interface name: Calls uses it as the destination,
// Choose also as the interface of the signal.
constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One call the mock server recorded.
struct Call {
    // Copied out of the reply, so it outlives the GVariant that Calls reads it from.
    std::string method;
    // Kept in call order, so a Notify is read by position: 0 application name, 3 summary, 4 body,
    // 5 actions, 6 hints, 7 expiry time.
    json args;  // strings, numbers, string lists; a{sv} as an object of what it holds
};

// Turns a D-Bus value into JSON by recursion, so the tests can compare arguments with plain
// literals. The caller keeps its reference to v; the children fetched here are released here.
json ToJson(GVariant* v) {
    // Variants are unwrapped first, because a variant also counts as a container and would
    // otherwise come out as a one-element array.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        json out = ToJson(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
    // This has to stand before the container case. A hint map holding urgency 2 becomes
    // {"urgency":2} here, but the general branch would make it [["urgency",2]] and a lookup by
    // name would fail.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a{sv}"))) {
        json out = json::object();
        GVariantIter iter;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, v);
        // "&s" lends the key from v, so it is not freed; "v" hands out a new reference, which the
        // loop body has to release.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            out[key] = ToJson(value);
            g_variant_unref(value);
        }
        return out;
    }
    // Arrays, tuples and other dictionaries become JSON arrays. The argument list "av" passes
    // through here too, its elements unwrapped by the variant case.
    if (g_variant_is_container(v)) {
        json out = json::array();
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            GVariant* child = g_variant_get_child_value(v, i);
            out.push_back(ToJson(child));
            g_variant_unref(child);
        }
        return out;
    }
    // A type not handled above, such as a 64-bit integer or a double, becomes null instead of
    // stopping the test.
    return nullptr;
}

// Holds one private bus, a client connection to it, an optional mock server and one host per test.
// The order is StartServer if wanted, then StartHost, then Ask; the mock's call log and the host's
// output are what the tests then read.
class PairingPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Without the namespace the test is skipped, not failed. TearDown still runs after a skip,
        // which is why it checks each pointer before use.
        if (!EnterPrivateNetwork(&why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_FALSE(dir_.path().empty());
        liveDir_ = dir_.path() + "/live";
        // The socket lies in the run directory, and env_ carries its address to the mock and the
        // host, so both meet on this bus and not on the user's session bus. The host's
        // configuration is kept in the run directory the same way.
        address_ = "unix:path=" + dir_.path() + "/bus.sock";
        env_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_CONFIG_HOME=" + dir_.path() + "/host-config"};
        bus_ = std::make_unique<Process>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address"},
            dir_.path(), env_);
        // The daemon prints its address once it listens; connecting earlier could find no socket.
        ASSERT_TRUE(bus_->WaitFor(address_)) << bus_->Output();
        GError* error = nullptr;
        // The message bus flag makes GDBus register with the daemon first; without it the bus
        // would not route calls from this connection.
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(conn_, nullptr) << (error ? error->message : "");
    }

    void TearDown() override {
        // The host goes first, while its bus and the mock are still there, so that it can shut
        // down in the ordinary way. The pointer is empty after a skipped or failed start, and when
        // a test has already ended the host itself.
        if (host_) {
            Ctl({"quit"});
            host_->Finish();
        }
        if (conn_ != nullptr) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        // The mock is stopped before the bus it is connected to; a test without a server leaves
        // mock_ empty.
        for (std::unique_ptr<Process>* p : {&mock_, &bus_}) {
            if (*p) (*p)->Stop();
        }
    }

    // The mock notification server, with the "actions" capability or without.
    void StartServer(bool actions) {
        // Capabilities are words separated by spaces. Without "actions" the markup capability goes
        // too, so that server takes neither buttons nor markup.
        const std::string caps = actions ? "body actions body-markup" : "body";
        mock_ = std::make_unique<Process>(
            "/usr/bin/python3",
            std::vector<std::string>{"-m", "dbusmock", "--session", "--template", "notification_daemon", "-p",
                                     json({{"capabilities", caps}}).dump()},
            dir_.path(), env_);
        // A running process is not yet a server: the name must be owned before StartHost, or the
        // host could start on a bus that has no notification server.
        ASSERT_TRUE(WaitUntil([&] { return ServerOwned(); })) << mock_->Output();
    }
    // With the manual clock, time moves through ctl advance, so a lapse of 30 seconds needs no
    // real waiting. The fixed port does not clash between tests, since each has a network
    // namespace of its own.
    void StartHost() {
        host_ = std::make_unique<Process>(
            kHost,
            std::vector<std::string>{"--live", liveDir_, "--manual-clock", "--desktop", "model", "--console-level",
                                     "DEBUG", "--kdeconnect", "--kdeconnect-port", "1716", "--kdeconnect-name",
                                     "Velmora-PC"},
            dir_.path(), env_);
        // Ctl needs the host's live directory to be served, so nothing is sent before this line
        // appears.
        ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
    }
    // velmora-phone asks to pair and waits for the answer; the prompt is up when this returns.
    std::unique_ptr<Process> Ask(const std::string& id = "phone1", const std::string& name = "Anna's <b>Phone</b>") {
        // The configuration directory is named after the id, so asking again with the same id
        // comes from the same simulated device with the settings it kept.
        auto phone = std::make_unique<Process>(
            kPhone,
            std::vector<std::string>{"--kdeconnect", "127.0.0.1:1716", "--config", dir_.path() + "/" + id, "--id", id,
                                     "--device", name, "pair"},
            dir_.path());
        // The host's output keeps the lines of earlier prompts, so the count makes a second Ask
        // wait for the second line and not match the first. asked_ counts over all ids while the
        // text names one, so a test stays with one id.
        EXPECT_TRUE(host_->WaitFor("pairing prompt shown for " + id, ++asked_)) << host_->Output();
        return phone;
    }
    // The namespace is spelled out because this member hides the free function of the same name.
    CtlResult Ctl(const std::vector<std::string>& words) { return velmora_e2e::Ctl(liveDir_, words, dir_.path()); }
    std::string CtlOk(const std::vector<std::string>& words) {
        // A failing command marks the test as failed but still returns its output: an ASSERT
        // cannot be used in a function that returns a value.
        const CtlResult r = Ctl(words);
        EXPECT_EQ(r.status, 0) << words[0] << ": " << r.output << "\n" << host_->Output();
        return r.output;
    }

    // Asks the bus daemon, not the server, so it gets an answer even while nobody owns the name. A
    // failed call counts as not owned, and the WaitUntil around it asks again.
    bool ServerOwned() {
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kServer), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned != FALSE;
    }
    // Fetches the mock's whole log on each call and keeps the entries of one method, in call
    // order. A failed call gives an empty list, the same as no calls so far, so polling callers
    // just try again.
    std::vector<Call> Calls(const std::string& method) {
        std::vector<Call> calls;
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, kServer, kPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                        G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply == nullptr) return calls;
        // The reply is a tuple of one element; the array of calls is inside it.
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            const gchar* name = nullptr;
            guint64 time = 0;
            GVariant* args = nullptr;
            // "&s" borrows the name from call, and "@av" gives a new reference to the arguments.
            // The name is therefore copied into the result before call is released.
            g_variant_get(call, "(t&s@av)", &time, &name, &args);
            if (method == name) calls.push_back({name, ToJson(args)});
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return calls;
    }
    // The Notify calls that asked a question (with actions).
    std::vector<Call> Prompts() {
        std::vector<Call> out;
        for (Call& c : Calls("Notify")) {
            // Position 5 is the action list, empty for a plain notification. Those are left out
            // here, but they still use up ids on the server, which NotifyIdOf takes into account.
            if (!c.args[5].empty()) out.push_back(std::move(c));
        }
        return out;
    }
    // Waits until CloseNotification(id) was called.
    bool Closed(std::uint32_t id) {
        // Polls because the host's call may reach the mock later than the phone gets its answer.
        return WaitUntil([&] {
            for (const Call& c : Calls("CloseNotification")) {
                if (c.args[0] == id) return true;
            }
            return false;
        });
    }
    // The server says the user chose action on notification id (from the server's own name).
    void Choose(std::uint32_t id, const std::string& action) {
        // EmitSignal takes the signal's arguments as a list of variants, and "us" tells the mock
        // their types: the notification id and the action key. g_variant_new consumes the builder,
        // so it is not cleared here.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&args, "v", g_variant_new_string(action.c_str()));
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, kServer, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", kServer, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    // The one prompt shown so far, checked for its texts and buttons; its id.
    std::uint32_t ThePrompt() {
        // Waits for a first prompt, then reads the log again for the checks. The result is 0 on
        // failure, which cannot be a real id because the mock counts from 1.
        EXPECT_TRUE(WaitUntil([&] { return !Prompts().empty(); })) << host_->Output();
        const std::vector<Call> prompts = Prompts();
        // Returns before prompts[0] is touched; a second prompt for one request also counts as a
        // failure.
        if (prompts.size() != 1) {
            ADD_FAILURE() << prompts.size() << " prompts";
            return 0;
        }
        const json& a = prompts[0].args;
        EXPECT_EQ(a[0], "Velmora");
        // The summary is plain text in the notification protocol, so the tags in the device name
        // arrive unescaped here, unlike in the body.
        EXPECT_EQ(a[3], "Pairing request from Anna's <b>Phone</b>");
        // The body is markup for this server: the device's own text stays text.
        const std::string key = KeyLine();
        EXPECT_FALSE(key.empty()) << "no verification key for the request: " << Devices();
        // The key is read back through ctl, so the prompt and ctl have to show the same one. For a
        // key K the body is the sentence, a line break, then "Verification key: K".
        EXPECT_EQ(a[4], "Anna&apos;s &lt;b&gt;Phone&lt;/b&gt; (phone1) asks to pair with this PC." +
                            (key.empty() ? "" : "\n" + key));
        // The list alternates key and label. "accept" and "reject" are the keys that Choose sends
        // back; the capitalised words are what the user sees.
        EXPECT_EQ(a[5], json({"accept", "Accept", "reject", "Reject"}));
        // The default of 0 makes a missing hint fail as well; 2 is the protocol's critical level.
        EXPECT_EQ(a[6].value("urgency", 0), 2);  // stays until answered
        EXPECT_EQ(a[7], 0);                      // no expiry of the server's: the host closes it
        return static_cast<std::uint32_t>(NotifyIdOf(prompts[0]));
    }
    // The id the mock server gave a Notify (its ids count from 1 in call order).
    std::uint32_t NotifyIdOf(const Call& prompt) {
        // Plain notifications are counted too: if one came first, the prompt stands at index 1 and
        // its id is 2.
        const std::vector<Call> all = Calls("Notify");
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Calls are matched by their arguments, so of two equal Notify calls the earlier one's
            // id is returned.
            if (all[i].args == prompt.args) return static_cast<std::uint32_t>(i + 1);
        }
        return 0;
    }
    std::string Devices() { return CtlOk({"devices"}); }
    // The verification key ctl devices shows for the pending request; empty when none is known.
    std::string KeyOfRequest() {
        const std::string devices = Devices();
        const std::string mark = " verification key ";
        const std::size_t at = devices.find(mark);
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + mark.size();
        // The key ends at the next space or line break, so " verification key K paired" would give
        // K. With neither, the length is huge and substr stops at the end of the text.
        return devices.substr(from, devices.find_first_of(" \n", from) - from);
    }
    // The prompt's key line: the one ctl devices names, or none.
    std::string KeyLine() {
        const std::string key = KeyOfRequest();
        return key.empty() ? std::string() : "Verification key: " + key;
    }

    // Declared first and so destroyed last, after the processes that work in this directory.
    RunDir dir_;
    std::string liveDir_, address_;
    std::vector<std::string> env_;
    GDBusConnection* conn_ = nullptr;
    // Destroyed in reverse order: host, mock, then the bus that both use.
    std::unique_ptr<Process> bus_, mock_, host_;
    // How many prompts Ask has waited for in this test.
    std::size_t asked_ = 0;
};

// ---- the notification server with buttons ------------------------------------------------

TEST_F(PairingPromptTest, AcceptOnTheNotificationPairsAndClosesIt) {
    // The server comes up first so that the host finds its "actions" capability and asks there.
    StartServer(true);
    StartHost();
    auto phone = Ask();
    const std::uint32_t id = ThePrompt();
    // Stops here, since an answer to id 0 would prove nothing.
    ASSERT_NE(id, 0u);

    // Only the server may answer: the same signal from another connection is not taken.
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn_, nullptr, kPath, kServer, "ActionInvoked",
                                              g_variant_new("(us)", id, "accept"), nullptr));
    // Emitting only queues the signal; the flush sends it before the state is checked.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    // The request is still open, so the foreign signal neither accepted nor rejected it.
    EXPECT_NE(Devices().find("not-paired connected pairing requested by the device"), std::string::npos);

    // The same id and action as before, now emitted by the mock and so from the owner of the
    // server's name.
    Choose(id, "accept");
    ASSERT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_NE(phone->Output().find("velmora-phone: paired with"), std::string::npos) << phone->Output();
    EXPECT_NE(Devices().find("phone1 \"Anna's <b>Phone</b>\" paired"), std::string::npos) << Devices();
    EXPECT_TRUE(Closed(id)) << host_->Output();
    // The log gives the reason for closing, which the CloseNotification call does not carry.
    EXPECT_TRUE(host_->WaitFor("pairing prompt for phone1 closed (paired)")) << host_->Output();
}

TEST_F(PairingPromptTest, RejectOnTheNotificationRefusesAndClosesIt) {
    StartServer(true);
    StartHost();
    auto phone = Ask();
    const std::uint32_t id = ThePrompt();
    Choose(id, "reject");
    // Waits for the phone to end; its message is checked, not its exit status.
    phone->Finish();
    EXPECT_NE(phone->Output().find("refused to pair"), std::string::npos) << phone->Output();
    EXPECT_NE(Devices().find("not-paired"), std::string::npos);
    EXPECT_TRUE(Closed(id)) << host_->Output();
    // An action the prompt never offered, after it is closed, changes nothing.
    Choose(id, "accept");
    EXPECT_NE(Devices().find("not-paired"), std::string::npos);
}

TEST_F(PairingPromptTest, ALapseOrCtlAcceptClosesTheNotification) {
    StartServer(true);
    StartHost();
    {
        auto phone = Ask();
        const std::uint32_t id = ThePrompt();
        // One millisecond before the limit: 29999 leaves the request and its notification open,
        // and the 1 below makes 30000, where it lapses.
        CtlOk({"advance", "29999"});
        EXPECT_NE(Devices().find("pairing requested by the device"), std::string::npos);
        EXPECT_TRUE(Calls("CloseNotification").empty());
        CtlOk({"advance", "1"});
        EXPECT_TRUE(Closed(id)) << host_->Output();
        EXPECT_TRUE(host_->WaitFor("pairing prompt for phone1 closed (lapsed)")) << host_->Output();
        // The phone sees a lapse as a refusal, the same text as after Reject.
        phone->Finish();
        EXPECT_NE(phone->Output().find("refused to pair"), std::string::npos) << phone->Output();
    }
    // Asked again, answered with ctl: the new prompt closes too.
    auto phone = Ask();
    // The log still holds the first prompt, so the second one makes two. ThePrompt would fail on
    // that count, hence the id is looked up from the newest entry.
    ASSERT_TRUE(WaitUntil([&] { return Prompts().size() == 2; })) << host_->Output();
    const std::uint32_t id = NotifyIdOf(Prompts().back());
    EXPECT_NE(CtlOk({"accept", "phone1"}).find("paired with"), std::string::npos);
    EXPECT_TRUE(Closed(id)) << host_->Output();
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
}

// ---- no buttons on the server: the host's own window ------------------------------------

TEST_F(PairingPromptTest, WithoutActionsTheWindowAsksAndItsButtonsDecide) {
    // A server is present but offers no buttons, so the host has to choose by capability and not
    // by whether the name is owned.
    StartServer(false);
    StartHost();
    EXPECT_TRUE(host_->WaitFor("pairing prompts in a window of their own: the notification server shows no buttons"))
        << host_->Output();
    auto phone = Ask();
    std::string windows = CtlOk({"windows"});
    // The model desktop lists its widgets as name = "text". The title keeps its raw tags, since
    // the window shows plain text.
    for (const char* shown : {"VelmoraPairingPrompt", "Velmora_pair_title = \"Pairing request from Anna's <b>Phone</b>\"",
                              "Velmora_pair_device = \"Device id: phone1\"",
                              "Velmora_pair_accept = \"Accept\"",
                              "Velmora_pair_reject = \"Reject\""}) {
        EXPECT_NE(windows.find(shown), std::string::npos) << shown << "\n" << windows;
    }
    const std::string key = KeyLine();
    EXPECT_FALSE(key.empty()) << "no verification key for the request: " << Devices();
    // With a key K this looks for Velmora_pair_key = "Verification key: K"; without one, for an
    // empty text marked hidden.
    EXPECT_NE(windows.find("Velmora_pair_key = \"" + key + "\"" + (key.empty() ? " (hidden)" : "")), std::string::npos)
        << windows;
    EXPECT_TRUE(Prompts().empty());  // nothing asked on a server that could not answer

    CtlOk({"click", "Velmora_pair_reject"});
    phone->Finish();
    EXPECT_NE(phone->Output().find("refused to pair"), std::string::npos) << phone->Output();
    // The window may close a moment after the phone has its answer, so the listing is polled.
    EXPECT_TRUE(WaitUntil([&] { return CtlOk({"windows"}).find("pop-ups: 0") != std::string::npos; }));

    // A lapse closes the window.
    phone = Ask();
    EXPECT_NE(CtlOk({"windows"}).find("VelmoraPairingPrompt"), std::string::npos);
    // The full limit in one step; the exact edge is tested with the notification above.
    CtlOk({"advance", "30000"});
    EXPECT_TRUE(WaitUntil([&] { return CtlOk({"windows"}).find("pop-ups: 0") != std::string::npos; }));
    // Lets the refused phone end before the next one asks under the same id.
    phone->Finish();

    // Accept pairs; ctl's answer and the window agree.
    phone = Ask();
    CtlOk({"click", "Velmora_pair_accept"});
    EXPECT_EQ(phone->Finish(), 0) << phone->Output();
    EXPECT_NE(Devices().find("paired"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return CtlOk({"windows"}).find("pop-ups: 0") != std::string::npos; }));
}

TEST_F(PairingPromptTest, CtlRejectClosesTheWindow) {
    // With nobody owning the notification name, the host falls back to its window as it does for a
    // server without buttons.
    StartHost();  // no notification server at all
    auto phone = Ask();
    EXPECT_NE(CtlOk({"windows"}).find("VelmoraPairingPrompt"), std::string::npos);
    EXPECT_NE(CtlOk({"reject", "phone1"}).find("refused to pair"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return CtlOk({"windows"}).find("pop-ups: 0") != std::string::npos; }));
    phone->Finish();
}

// ---- on a real X server ------------------------------------------------------------------

// The window on Xvfb: mapped at the bottom right, and a real click on Accept pairs.
TEST_F(PairingPromptTest, OnAnXServerTheWindowShowsAndAClickOnAcceptPairs) {
    // A display of this test's own (its socket is in the shared /tmp/.X11-unix).
    int number = 0;
    struct stat st {};
    // The network namespace does not separate /tmp, so display numbers are shared with other
    // tests. Starting from the process id spreads them: id 12345 gives 100 + 445 = 545. From there
    // the first number without a lock file is taken.
    for (number = 100 + getpid() % 700; number < 1000; ++number) {
        if (::stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &st) != 0) break;
    }
    const std::string display = ":" + std::to_string(number);
    auto xvfb = std::make_unique<Process>("/usr/bin/Xvfb",
                                          std::vector<std::string>{display, "-screen", "0", "1280x800x24", "-nolisten",
                                                                   "tcp"},
                                          dir_.path());
    // Runs one X client on this display and waits for it to end. /usr/bin/env looks the program
    // up; the exit status is handed out when the caller passes a pointer.
    auto tool = [&](const std::vector<std::string>& argv, int* status = nullptr) {
        std::vector<std::string> env = {"DISPLAY=" + display};
        Process p("/usr/bin/env", argv, dir_.path(), env);
        const int s = p.Finish();
        if (status != nullptr) *status = s;
        return p.Output();
    };
    // Xvfb is ready once a client gets an answer; status starts at 1 so that success has to be
    // reported by the tool.
    ASSERT_TRUE(WaitUntil([&] {
        int status = 1;
        tool({"xdotool", "getdisplaygeometry"}, &status);
        return status == 0;
    })) << xvfb->Output();
    // Started by hand instead of with StartHost, because it needs the x11 desktop and the display
    // number. It goes into host_, so TearDown still ends it if an assertion stops the test.
    host_ = std::make_unique<Process>(
        kHost,
        std::vector<std::string>{"--live", liveDir_, "--manual-clock", "--desktop", "x11", "--display", display,
                                 "--console-level", "DEBUG", "--kdeconnect", "--kdeconnect-port", "1716"},
        dir_.path(), env_);  // a bus with no notification server on it
    ASSERT_TRUE(host_->WaitFor("velmora-host: live in")) << host_->Output();
    const std::string id = "3f2a9c0d5e6b4a1f8c7d2e9b0a1c3d5f";
    auto phone = Ask(id, "Pixel 8");
    ASSERT_TRUE(host_->WaitFor("x11: showing VelmoraPairingPrompt")) << host_->Output();
    // The host's log says what it meant to do; this asks the X server whether the window is really
    // mapped. xdotool search ends with a non-zero status when nothing matches.
    ASSERT_TRUE(WaitUntil([&] {
        int status = 1;
        tool({"xdotool", "search", "--onlyvisible", "--classname", "VelmoraPairingPrompt"}, &status);
        return status == 0;
    })) << host_->Output();

    const std::string windows = CtlOk({"windows"});
    int px = 0, py = 0, pw = 0, ph = 0;
    // The first " at " in the listing is taken as the window's own place; the button's is searched
    // for further down.
    const std::size_t at = windows.find(" at ");
    ASSERT_TRUE(at != std::string::npos && std::sscanf(windows.c_str() + at, " at %d,%d %dx%d", &px, &py, &pw, &ph) == 4)
        << windows;
    // At the bottom right of the work area, as the host found it on the X server.
    const std::string out = host_->Output();
    const std::size_t area = out.find("(work area ");
    int ax = 0, ay = 0, aw = 0, ah = 0;
    ASSERT_TRUE(area != std::string::npos &&
                std::sscanf(out.c_str() + area, "(work area %d,%d %dx%d", &ax, &ay, &aw, &ah) == 4)
        << out;
    // Right and bottom edges must meet. For example, a 380x300 window at 900,500 in a work area
    // 0,0 1280x800 gives 1280 and 800 on both sides.
    EXPECT_EQ(px + pw, ax + aw) << windows;
    EXPECT_EQ(py + ph, ay + ah) << windows;
    // Saves a picture when the variable names a file; the test's other checks do not depend on it.
    if (const char* keep = std::getenv("VELMORA_PAIRING_PNG"); keep != nullptr && *keep != '\0') {
        // The screen around the prompt, as the X server shows it.
        Display* x = XOpenDisplay(display.c_str());
        ASSERT_NE(x, nullptr);
        // Leaves 24 pixels around the top left corner, clamped at 0 because XGetImage fails on a
        // rectangle that reaches off the screen. A window at 900,500 in a 1280x800 area gives
        // 404x324 pixels from 876,476.
        const int left = std::max(0, px - 24), top = std::max(0, py - 24);
        const int width = ax + aw - left, height = ay + ah - top;
        // Reading the root window also takes in the visible windows on it, so the prompt is in the
        // picture.
        XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        cairo_surface_t* png = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        unsigned char* data = cairo_image_surface_get_data(png);
        const int stride = cairo_image_surface_get_stride(png);
        for (int row = 0; row < height; ++row) {
            // Rows are found by cairo's stride, which is in bytes and may be larger than four
            // times the width.
            auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(row) * stride);
            for (int col = 0; col < width; ++col) {
                // RGB24 leaves the top eight bits of each pixel unused, so they are masked off.
                line[col] = static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFF;
            }
        }
        // Cairo has to be told that the pixels were written behind its back before it uses the
        // surface again.
        cairo_surface_mark_dirty(png);
        EXPECT_EQ(cairo_surface_write_to_png(png, keep), CAIRO_STATUS_SUCCESS) << keep;
        cairo_surface_destroy(png);
        XDestroyImage(image);
        XCloseDisplay(x);
    }
    const std::size_t button = windows.find("Velmora_pair_accept = \"Accept\" at ");
    ASSERT_NE(button, std::string::npos) << windows;
    int bx = 0, by = 0, bw = 0, bh = 0;
    // Searches from the button's entry on, so this finds the button's place and not the window's.
    ASSERT_EQ(std::sscanf(windows.c_str() + windows.find(" at ", button), " at %d,%d %dx%d", &bx, &by, &bw, &bh), 4);
    // Clicks the middle of the button, as 1000 + 80 / 2 = 1040 for one 80 wide at 1000. xdotool
    // takes screen coordinates here, so the host's listing has to use them too.
    tool({"xdotool", "mousemove", std::to_string(bx + bw / 2), std::to_string(by + bh / 2), "click", "1"});
    EXPECT_EQ(phone->Finish(), 0) << phone->Output() << host_->Output();
    EXPECT_NE(Devices().find(id + " \"Pixel 8\" paired"), std::string::npos);
    // gone starts at 0, so the wait ends when the search reports no visible window.
    EXPECT_TRUE(WaitUntil([&] {
        int gone = 0;
        tool({"xdotool", "search", "--onlyvisible", "--classname", "VelmoraPairingPrompt"}, &gone);
        return gone != 0;
    })) << host_->Output();
    // The host leaves while its display still exists, and its exit status is checked. Resetting
    // host_ then keeps TearDown from quitting it a second time.
    Ctl({"quit"});
    EXPECT_EQ(host_->Finish(), 0) << host_->Output();
    host_.reset();
    xvfb->Stop();
}

}  // namespace
}  // namespace velmora_e2e
