// notifybus::Prompts against the mock notification server (python3-dbusmock) on a private
// session bus: what Notify is sent, replacing and closing a prompt (also while its Notify
// is on the way), the user's choice taken only from the server and only among the offered
// actions, and a server without buttons refused.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "notifybus.h"

namespace {

using nlohmann::json;

// Serves as bus name and interface name alike, as both are the same for notifications.
constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Turns a recorded D-Bus value into JSON so that tests can compare arguments by position. Variants
// are unwrapped, and tuples and arrays both become JSON arrays. Types not handled here, and a{sv}
// dictionaries on purpose, become the text "(dict)", so a dictionary keeps its place without its
// contents.
json ToJson(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        // This returns a new reference, as g_variant_get_child_value does below, so each is
        // released after use.
        GVariant* inner = g_variant_get_variant(v);
        json out = ToJson(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    // gboolean is an int; the comparison makes it a JSON boolean instead of a number.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
    if (g_variant_is_container(v) && !g_variant_is_of_type(v, G_VARIANT_TYPE("a{sv}"))) {
        json out = json::array();
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            GVariant* child = g_variant_get_child_value(v, i);
            out.push_back(ToJson(child));
            g_variant_unref(child);
        }
        return out;
    }
    return "(dict)";
}

// Polls (real time, bounded) until check() holds; for the outside processes.
template <typename Check>
bool Eventually(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!check()) {
        // The deadline is looked at only after a failed check, so check runs at least once, and a
        // slow one can go past the ten seconds.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives each test its own bus. SetUp starts the daemon and opens conn_, the test's own connection;
// a test then calls StartServer before StartPrompts, since Prompts refuses to start without a
// server.
class PromptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-prompts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        address_ = "unix:path=" + dir_ + "/bus.sock";
        std::vector<std::string> env;
        // An inherited address is left out, so the children find only the private one added below.
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.push_back(*e);
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        env_ = env;
        velmora_testing::ChildOptions options;
        options.environment = env_;
        options.out.path = dir_ + "/bus.out";
        bus_ = velmora_testing::SpawnChild(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, options);
        ASSERT_GT(bus_, 0);
        struct stat st {};
        // The daemon makes its socket some time after it is started, so connecting at once could
        // fail.
        ASSERT_TRUE(Eventually([&] { return ::stat((dir_ + "/bus.sock").c_str(), &st) == 0; }));
        // Prompts gets no address from the test, so this process's own environment has to name the
        // private bus before it starts.
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        GError* error = nullptr;
        ASSERT_TRUE(Eventually([&] {
            // Both flags are needed for a message bus: one authenticates as a client, the other
            // sends the Hello call that gives the connection its name.
            conn_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            // GLib wants the error pointer to be null at each call, so it is cleared before the
            // next try.
            if (error != nullptr) g_clear_error(&error);
            return conn_ != nullptr;
        }));
    }
    void TearDown() override {
        // Stop closes prompts that are still shown, so it has to run while the server and the bus
        // are alive.
        if (prompts_) prompts_->Stop();
        // TearDown also runs when SetUp gave up early, so whatever may not have been set is
        // checked first.
        if (conn_ != nullptr) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        // The mock goes before the bus it is connected to. The test for a positive pid matters:
        // the initial -1 would make kill signal every process it may reach.
        for (pid_t* pid : {&mock_, &bus_}) {
            if (*pid > 0) {
                ::kill(*pid, SIGTERM);
                velmora_testing::WaitChild(*pid);
            }
        }
        std::system(("rm -rf " + dir_).c_str());
    }

    // Starts the mock with the given capabilities, a list separated by spaces, and returns once it
    // owns the notification name.
    void StartServer(const std::string& caps) {
        velmora_testing::ChildOptions options;
        options.environment = env_;
        options.out.path = dir_ + "/mock.out";
        options.err.path = dir_ + "/mock.err";
        mock_ = velmora_testing::SpawnChild({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                             "notification_daemon", "-p", json({{"capabilities", caps}}).dump()},
                                            options);
        ASSERT_GT(mock_, 0);
        ASSERT_TRUE(Eventually([&] {
            GVariant* reply = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", kServer), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            // Stays FALSE when the call fails, so an error only means another try. It has to be a
            // gboolean, because g_variant_get writes that type through the pointer.
            gboolean owned = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            return owned != FALSE;
        }));
    }
    void StartPrompts() {
        notifybus::Prompts::Options options;
        options.chosen = [this](const std::string& key, const std::string& action) {
            // The callback comes from the prompts' own thread while the test reads the list, hence
            // the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            chosen_.push_back({key, action});
        };
        std::string why;
        prompts_ = notifybus::Prompts::Start(options, &why);
        ASSERT_TRUE(prompts_) << why;
    }
    static notifybus::Prompts::Prompt Ask(const std::string& key, const std::string& summary,
                                          const std::string& body = "body") {
        return {key, summary, body, {{"accept", "Accept"}, {"reject", "Reject"}}};
    }

    // The calls of method the mock recorded, each its arguments.
    std::vector<json> Calls(const std::string& method) {
        std::vector<json> calls;
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, kServer, kPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                        G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A failed call looks like no calls at all, which lets a test waiting in Eventually just
        // ask again.
        if (reply == nullptr) return calls;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            const gchar* name = nullptr;
            guint64 time = 0;
            GVariant* args = nullptr;
            // "&s" lends the name from inside call, so it must not be used after call is released;
            // "@av" gives a reference of its own, which is released below.
            g_variant_get(call, "(t&s@av)", &time, &name, &args);
            if (method == name) calls.push_back(ToJson(args));
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return calls;
    }
    // Waits for the close because it reaches the server some time after the test's action; other
    // ids may have been closed as well.
    bool ClosedOnServer(std::uint32_t id) {
        return Eventually([&] {
            for (const json& c : Calls("CloseNotification")) {
                if (c[0] == id) return true;
            }
            return false;
        });
    }
    // Has the mock itself send the signal, so it comes from the connection that owns the server's
    // name. The same signal sent over conn_ would come from a stranger.
    void ServerEmits(std::uint32_t id, const std::string& action) {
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
    std::vector<std::pair<std::string, std::string>> Chosen() {
        // The list is copied under the lock, so callers can compare it without holding one.
        std::lock_guard<std::mutex> lock(mutex_);
        return chosen_;
    }

    std::string dir_, address_;
    std::vector<std::string> env_;
    pid_t bus_ = -1, mock_ = -1;
    GDBusConnection* conn_ = nullptr;
    std::unique_ptr<notifybus::Prompts> prompts_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> chosen_;
};

TEST_F(PromptsTest, AServerWithoutButtonsOrNoServerIsRefused) {
    std::string why;
    // At this point only the bus is running.
    EXPECT_FALSE(notifybus::Prompts::Start({}, &why));
    EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
    // The server answers now but does not list "actions", so it could show no buttons.
    StartServer("body body-markup");
    EXPECT_FALSE(notifybus::Prompts::Start({}, &why));
    EXPECT_NE(why.find("no \"actions\" capability"), std::string::npos) << why;
}

TEST_F(PromptsTest, APromptIsShownReplacedAndClosed) {
    StartServer("body actions");
    StartPrompts();
    prompts_->Show(Ask("phone1", "First", "a <b> & c"));
    // Show does not wait for the server, so the test waits until the call has been recorded.
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 1; }));
    const json first = Calls("Notify")[0];
    EXPECT_EQ(first[0], "Velmora");
    EXPECT_EQ(first[1], 0u);  // a new notification
    EXPECT_EQ(first[3], "First");
    EXPECT_EQ(first[4], "a <b> & c");  // no markup on this server: the text as it is
    // The actions travel as one flat list, each id followed by its label.
    EXPECT_EQ(first[5], json({"accept", "Accept", "reject", "Reject"}));
    // An expiry time of 0 asks the server never to expire the prompt.
    EXPECT_EQ(first[7], 0);

    prompts_->Show(Ask("phone1", "Second"));  // the same key: in place of the first
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 2; }));
    // The second call names id 1, which the server gave the first, so it replaces that prompt
    // instead of adding another.
    EXPECT_EQ(Calls("Notify")[1][1], 1u);
    EXPECT_EQ(Calls("Notify")[1][3], "Second");

    prompts_->Close("phone1");
    EXPECT_TRUE(ClosedOnServer(1));
    prompts_->Close("phone1");  // nothing shown any more: no second call
    prompts_->Show(Ask("phone2", "Other"));
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 3; }));
    // The Notify for phone2 was sent after the second Close, so by now a needless close would have
    // been recorded too.
    EXPECT_EQ(Calls("CloseNotification").size(), 1u);

    // Closed while its Notify is on the way: closed once the server names it.
    prompts_->Show(Ask("phone3", "Brief"));
    prompts_->Close("phone3");
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 4; }));
    // The replacement kept id 1, so phone2 got 2 and phone3 got 3.
    EXPECT_TRUE(ClosedOnServer(3));

    // Stopping closes what is still shown (phone2's, id 2).
    prompts_->Stop();
    EXPECT_TRUE(ClosedOnServer(2));
}

TEST_F(PromptsTest, OnlyTheServersChoiceOfAnOfferedActionIsTaken) {
    StartServer("body actions");
    StartPrompts();
    prompts_->Show(Ask("phone1", "Pair?"));
    // The signals below name id 1, so the prompt has to be on the server first.
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 1; }));
    // From another connection than the server's: not taken.
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn_, nullptr, kPath, kServer, "ActionInvoked",
                                              g_variant_new("(us)", 1u, "accept"), nullptr));
    // The bad signals go out before the good one. If one of them were taken, it would be in the
    // list by the time "reject" arrives.
    ServerEmits(1, "default");  // never offered
    ServerEmits(7, "accept");   // not one of ours
    ServerEmits(1, "reject");
    ASSERT_TRUE(Eventually([&] { return !Chosen().empty(); }));
    EXPECT_EQ(Chosen(), (std::vector<std::pair<std::string, std::string>>{{"phone1", "reject"}}));
    // A choice also closes the prompt, without a call to Close.
    EXPECT_TRUE(ClosedOnServer(1));
    ServerEmits(1, "accept");  // answered already
    prompts_->Show(Ask("phone2", "Sync"));  // a round trip through the prompts' thread
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 2; }));
    // Still one entry: the late "accept" for id 1 added nothing.
    EXPECT_EQ(Chosen().size(), 1u);
}

TEST_F(PromptsTest, TheBodyIsEscapedWhereTheServerReadsMarkup) {
    StartServer("body body-markup actions");
    StartPrompts();
    prompts_->Show(Ask("phone1", "Pair?", "Anna's <b>Phone</b> & co"));
    ASSERT_TRUE(Eventually([&] { return Calls("Notify").size() == 1; }));
    // The ampersand in the text is escaped once, and those of the new entities are not escaped
    // again: "<b>" gives "&lt;b&gt;", not "&amp;lt;b&amp;gt;".
    EXPECT_EQ(Calls("Notify")[0][4], "Anna&apos;s &lt;b&gt;Phone&lt;/b&gt; &amp; co");
}

}  // namespace
