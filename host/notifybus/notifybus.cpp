// The desktop's notification server as the message center: see notifybus.h.
#include "notifybus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>

namespace notifybus {

namespace {

constexpr int kDebug = 10000;
constexpr int kWarn = 30000;
constexpr std::size_t kMaxQueued = 64;
constexpr int kCallTimeoutMs = 2000;
constexpr const char* kGnomeShell = "gnome-shell";  // GNOME Shell's GetServerInformation name
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Takes ownership of the error: it is freed here once its message is copied, so the caller must
// not touch it again. A null error gives a general text.
std::string Take(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// The session bus named by DBUS_SESSION_BUS_ADDRESS. Never gio's autolaunch, which would
// start a bus daemon of its own as a side effect.
GDBusConnection* SessionBus(std::string* why) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        if (why) *why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
        return nullptr;
    }
    // Copied at once, because the pointer from getenv refers to the environment itself and may not
    // outlast a later change to it.
    const std::string chosen = address;
    GError* error = nullptr;
    // This opens a private connection, not the process-wide shared one, so each user of this
    // function can close its own without cutting off anybody else. The caller owns the reference
    // returned.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        chosen.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Take frees the error while making the text; without a why to fill, the branch below has to
    // free it instead.
    if (bus == nullptr && why)
        *why = "cannot reach the session bus: " + Take(error);
    else if (bus == nullptr)
        g_error_free(error);
    return bus;
}

// Closes and drops a bus thread's own connection: the last step of its tear-down.
void CloseBus(GDBusConnection*& bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // The null also serves as a mark: work still queued for the thread tests bus to learn that the
    // tear-down has happened.
    bus = nullptr;
}

// Starts d's bus thread: a context and loop of its own, the session bus connected on that
// thread (so that its signals come to the thread's context), then setUp, which gives its
// problem or empty. The loop runs until quit, then d.TearDown(), and what the tear-down
// left queued (a signal's late delivery) goes with the context. Returns once setUp has
// run: the bus's problem or setUp's, or empty.
template <typename Impl, typename SetUp>
std::string StartBusThread(Impl& d, SetUp setUp) {
    // Impl must offer context, loop, thread and bus members and a TearDown method. Context and
    // loop are made before the thread starts, so the caller's Stop can use them however the start
    // turns out.
    d.context = g_main_context_new();
    d.loop = g_main_loop_new(d.context, FALSE);
    std::promise<std::string> ready;
    std::future<std::string> started = ready.get_future();
    d.thread = std::thread([&d, &ready, setUp] {
        // GDBus delivers signals and asynchronous answers to the context that is the thread's
        // default when the subscription or call is made, so this has to come before the bus is
        // opened and setUp runs.
        g_main_context_push_thread_default(d.context);
        std::string problem;
        d.bus = SessionBus(&problem);
        if (d.bus != nullptr) problem = setUp();
        // On this path the loop does not run and TearDown is not called, so a setUp that reports a
        // problem must itself release what it took, the bus included. The thread ends but still
        // has to be joined.
        if (!problem.empty()) {
            g_main_context_pop_thread_default(d.context);
            ready.set_value(problem);
            return;
        }
        // Given before the loop runs, since the caller is blocked on it. A Stop that comes before
        // the loop has started is not lost, because its quit is queued on the context and runs
        // inside the loop.
        ready.set_value(std::string());
        g_main_loop_run(d.loop);
        d.TearDown();
        // Runs what is ready without blocking and ends when nothing is left. Callbacks that arrive
        // here see the state TearDown left, with bus already null.
        while (g_main_context_iteration(d.context, FALSE)) {
        }
        g_main_context_pop_thread_default(d.context);
    });
    return started.get();
}

// Frees d's loop and context once its thread has been joined.
template <typename Impl>
void FreeLoop(Impl& d) {
    if (d.loop != nullptr) g_main_loop_unref(d.loop);
    if (d.context != nullptr) g_main_context_unref(d.context);
    // Cleared so that a second Stop finds nothing to release.
    d.loop = nullptr;
    d.context = nullptr;
}

}  // namespace

Notice NoticeFor(const std::string& title, const std::string& description, const std::string& content,
                 std::uint64_t closeDelayMs) {
    Notice notice;
    notice.summary = title;
    for (const std::string* part : {&description, &content}) {
        if (part->empty()) continue;
        // The line break goes in only when the body has text already: description "a" and content
        // "b" give two lines, while an empty description gives just "b" with no blank line above
        // it.
        notice.body += (notice.body.empty() ? "" : "\n") + *part;
    }
    // Zero means no delay was set and becomes -1. Larger values are capped before the cast, so
    // they can't turn negative: 5000 stays 5000, and 3000000000 becomes 2147483647.
    notice.expireMs =
        closeDelayMs == 0 ? -1 : static_cast<std::int32_t>(std::min<std::uint64_t>(closeDelayMs, 0x7FFFFFFF));
    return notice;
}

Road RoadFor(bool centerOpen, bool popupSeen, bool noDisturb, bool quietForm) {
    // All three conditions must hold for a banner. With the center open but no-disturb on, a new
    // tip falls through to the quiet form, or to None where the server has no such form.
    if (centerOpen && !popupSeen && !noDisturb) return Road::Banner;
    return quietForm ? Road::Quiet : Road::None;
}

bool HasQuietForm(const std::string& serverName) { return serverName == kGnomeShell || serverName == "Plasma"; }

bool ServerAvailable(std::string* why) {
    GDBusConnection* bus = SessionBus(why);
    if (bus == nullptr) return false;
    GError* error = nullptr;
    // The question goes to the bus itself, not to the notification server, so asking does not
    // start a server that the bus could launch on demand.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has != FALSE;
        g_variant_unref(reply);
        // The bus answered but the name has no owner. The branches below handle the other case, no
        // answer at all, where there is an error to free.
        if (!owned && why) *why = std::string("no notification server owns ") + kName;
    } else if (why) {
        *why = "the session bus does not answer: " + Take(error);
    } else {
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

struct Sender::Impl {
    std::function<void(int, const std::string&)> log;
    GDBusConnection* bus = nullptr;  // Owned (a reference).
    // Needs no lock, because Connect writes it before it starts the thread and nothing writes it
    // later.
    std::string serverName;          // set before the thread starts, read-only afterwards
    std::mutex mutex;                // a leaf: guards queue and stop
    std::condition_variable wake;
    std::deque<Notice> queue;
    bool stop = false;
    std::thread thread;

    void Log(int level, const std::string& line) const {
        if (log) log(level, line);
    }

    // Sends one notice and waits for the answer, on the sender's thread and without the mutex. A
    // failure is logged and the notice is not tried again.
    void Call(const Notice& notice) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Urgency 0 is the low level that HasQuietForm relies on. Without the hint the server
        // applies its own default.
        if (notice.quiet) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
        GError* error = nullptr;
        // The 0 after the app name is the id to replace, so each tip becomes a notification of its
        // own. g_variant_new consumes both builders and the call consumes the tuple, which leaves
        // only the reply to release.
        GVariant* reply =
            g_dbus_connection_call_sync(bus, kName, kPath, kName, "Notify",
                                        g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", notice.summary.c_str(),
                                                      notice.body.c_str(), &actions, &hints, notice.expireMs),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        // A null reply also covers a server that is absent or did not answer within the time
        // limit.
        if (reply == nullptr) {
            Log(kWarn, "message center: the notification server refused a tip: " + Take(error));
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        Log(kDebug, "message center: tip sent to the notification server as " + std::to_string(id));
    }

    // Takes notices in the order they were queued until Stop is asked for and the queue is empty.
    // The lock is held just long enough to take one out, so Send doesn't wait behind a slow bus
    // call.
    void Run() {
        for (;;) {
            Notice notice;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stop || !queue.empty(); });
                // An empty queue after the wait can only mean stop. While notices remain they are
                // still sent, which is how Stop flushes the queue.
                if (queue.empty()) return;
                notice = std::move(queue.front());
                queue.pop_front();
            }
            Call(notice);
        }
    }
};

Sender::Sender() : impl_(std::make_unique<Impl>()) {}

Sender::~Sender() { Stop(); }

std::unique_ptr<Sender> Sender::Connect(std::function<void(int, const std::string&)> log, std::string* why) {
    GDBusConnection* bus = SessionBus(why);
    if (bus == nullptr) return nullptr;
    std::unique_ptr<Sender> sender(new Sender());
    sender->impl_->log = std::move(log);
    sender->impl_->bus = bus;
    // Failure here is tolerated: the name stays empty, QuietForm answers false, and RoadFor then
    // records tips that would have gone quietly.
    GVariant* info =
        g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetServerInformation", nullptr,
                                    G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (info != nullptr) {
        const gchar* name = nullptr;
        // The name is borrowed from info, so it must be copied before info is released.
        g_variant_get(info, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
        sender->impl_->serverName = name != nullptr ? name : "";
        g_variant_unref(info);
    }
    // Started last, when log, bus and serverName are in place, so the thread can read them without
    // the mutex. The bare pointer holds because the destructor calls Stop, which joins the thread
    // before impl_ goes.
    sender->impl_->thread = std::thread([impl = sender->impl_.get()] { impl->Run(); });
    return sender;
}

void Sender::Send(Notice notice) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // After Stop the thread may be gone, and a notice queued now would have nobody to send it.
        if (impl_->stop) return;
        if (impl_->queue.size() >= kMaxQueued) {
            impl_->Log(kWarn, "message center: " + std::to_string(kMaxQueued) +
                                  " tips wait for the notification server already; one dropped");
            return;
        }
        impl_->queue.push_back(std::move(notice));
    }
    // Woken after the lock is released, so the thread does not wake just to wait for the mutex.
    impl_->wake.notify_one();
}

std::string Sender::ServerName() const { return impl_->serverName; }

bool Sender::QuietForm() const { return HasQuietForm(impl_->serverName); }

void Sender::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex, so the change can't fall between Run's check of its condition and
        // its going to sleep, where the wake-up would be missed.
        impl_->stop = true;
    }
    impl_->wake.notify_one();
    // Must not be reached from the log callback on the sender's own thread, which would then join
    // itself. The wait can be long: with 64 notices queued, one under way and each call timing out
    // at 2 s, about 130 s.
    if (impl_->thread.joinable()) impl_->thread.join();
    // Closed after the join, because Run uses the connection until it returns. The null keeps a
    // second Stop from closing it again.
    if (impl_->bus != nullptr) {
        g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
        g_object_unref(impl_->bus);
        impl_->bus = nullptr;
    }
}

// ---- the desktop's do-not-disturb -----------------------------------------------------

struct DndWatcher::Impl {
    Options options;
    GMainContext* context = nullptr;  // Owned; the watcher thread's default context
    GMainLoop* loop = nullptr;        // Owned
    std::thread thread;
    // The combined state, the one value here that changes while other threads may read it; hence
    // atomic. The two flags it is made from stay on the watcher's thread.
    std::atomic<bool> quiet{false};
    std::string watched;  // set before Start returns, read-only afterwards

    // Watcher thread only.
    GDBusConnection* bus = nullptr;  // Owned (a reference)
    GSettings* settings = nullptr;   // Owned; null unless GNOME Shell serves and its schema is installed
    guint propertiesSignal = 0, ownerSignal = 0;
    // The two sources are kept apart so that one ending does not hide the other. Update joins
    // them.
    bool bannersOff = false;
    bool inhibited = false;

    void Log(int level, const std::string& line) const {
        if (options.log) options.log(level, line);
    }

    // Tells of a change of the combined state.
    void Update() {
        const bool now = bannersOff || inhibited;
        // exchange gives the former value, so the callback runs only when the joined state flips.
        // With bannersOff already true, inhibited turning true reports nothing, and neither does
        // bannersOff turning false afterwards; only the end of both reports false.
        if (quiet.exchange(now) != now && options.changed) options.changed(now);
    }

    void ReadInhibited() {
        // Blocks the watcher's thread for at most the call's time limit; signals that arrive
        // meanwhile wait in the context and are handled afterwards.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kName, kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kName, "Inhibited"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        bool value = false;
        if (reply != nullptr) {
            GVariant* boxed = nullptr;
            g_variant_get(reply, "(v)", &boxed);
            // The property arrives wrapped in a variant whose inner type the server picks, so it
            // is checked before being read as a boolean.
            if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(boxed) != FALSE;
            g_variant_unref(boxed);
            g_variant_unref(reply);
        }
        // No server, or one without the property: not inhibited.
        inhibited = value;
    }

    // The server's name (GetServerInformation); empty when none answered.
    std::string ReadServerName() {
        GVariant* info = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetServerInformation", nullptr,
                                                     G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                     nullptr, nullptr);
        std::string name;
        if (info != nullptr) {
            const gchar* value = nullptr;
            g_variant_get(info, "(&s&s&s&s)", &value, nullptr, nullptr, nullptr);
            if (value != nullptr) name = value;
            g_variant_unref(info);
        }
        return name;
    }

    // GNOME's show-banners is GNOME Shell's own setting: watched while GNOME Shell is the
    // server, and not elsewhere, where it means nothing (and GSettings, its dconf module
    // and worker thread cost over half a megabyte). True when it is watched now.
    bool FollowBanners(bool gnome) {
        if (!gnome) {
            if (settings != nullptr) {
                // Disconnected before the reference is dropped, so that no callback can reach this
                // object through settings if something else still holds it.
                g_signal_handlers_disconnect_by_data(settings, this);
                g_object_unref(settings);
                settings = nullptr;
                Log(kDebug, "do-not-disturb: the notification server is not GNOME Shell; its show-banners no longer followed");
            }
            // Without this reset, a false show-banners read under GNOME Shell would keep the
            // desktop counted as quiet after another server took over.
            bannersOff = false;
            return false;
        }
        // Followed already, so bannersOff is kept current by the signal and need not be read
        // again.
        if (settings != nullptr) return true;
        // The schema and then the key are looked up first because GSettings aborts the whole
        // process when asked for one that is not installed.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = source != nullptr
                                      ? g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE)
                                      : nullptr;
        if (schema != nullptr && g_settings_schema_has_key(schema, "show-banners")) {
            // Made on the watcher's thread on purpose: GSettings reports changes to the context
            // that was the default when the object was created, so OnBannersChanged runs there
            // too.
            settings = g_settings_new_full(schema, nullptr, nullptr);
            // Connected before the first read, so that a change between the two is not missed.
            g_signal_connect(settings, "changed::show-banners", G_CALLBACK(OnBannersChanged), this);
            bannersOff = g_settings_get_boolean(settings, "show-banners") == FALSE;
            Log(kDebug, std::string("do-not-disturb: the notification server is GNOME Shell; its show-banners is ") +
                            (bannersOff ? "false" : "true"));
        }
        // Only the lookup's own reference is dropped; settings holds another for as long as it
        // lives.
        if (schema != nullptr) g_settings_schema_unref(schema);
        return settings != nullptr;
    }

    static void OnBannersChanged(GSettings* settings, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->bannersOff = g_settings_get_boolean(settings, "show-banners") == FALSE;
        impl->Log(kDebug, std::string("do-not-disturb: GNOME's show-banners is ") + (impl->bannersOff ? "false" : "true"));
        impl->Update();
    }

    static void OnProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        GVariant* invalidated = nullptr;
        // Checked first, as g_variant_get requires the format to match the value's type.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        // The name is borrowed from parameters, while changed and invalidated come as new
        // references that are released at the end.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
        gboolean value = FALSE;
        // A server may announce a change in two ways: with the new value, taken straight from the
        // signal here, or by listing just the property's name as invalidated, in which case the
        // branch below has to ask for the value.
        if (g_variant_lookup(changed, "Inhibited", "b", &value)) {
            impl->inhibited = value != FALSE;
            impl->Log(kDebug, std::string("do-not-disturb: the notification server is ") +
                                  (impl->inhibited ? "inhibited" : "no longer inhibited"));
            impl->Update();
        } else {
            const gchar** names = g_variant_get_strv(invalidated, nullptr);
            for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
                if (std::string(*n) == "Inhibited") {
                    impl->ReadInhibited();
                    impl->Update();
                    break;
                }
            }
            // Only the array was allocated; its strings belong to invalidated, so this comes
            // before that is released and does not free them one by one.
            g_free(names);
        }
        g_variant_unref(changed);
        g_variant_unref(invalidated);
    }

    static void OnOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
        // Another server (or none): its inhibition is its own, and whether show-banners
        // means anything depends on which it is.
        auto* impl = static_cast<Impl*>(self);
        // Both sources are refreshed before the single Update, so a change of server is reported
        // at most once. Going from GNOME Shell with banners off to an uninhibited Plasma gives one
        // changed(false), with no state in between.
        impl->FollowBanners(impl->ReadServerName() == kGnomeShell);
        impl->ReadInhibited();
        impl->Update();
    }

    // On the watcher's thread, with its context the default.
    void SetUp() {
        // Subscribed first, so a server that takes the name meanwhile is not missed.
        propertiesSignal = g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath, kName,
            G_DBUS_SIGNAL_FLAGS_NONE, OnProperties, this, nullptr);
        // The bus announces owner changes for every name; matching the first argument against
        // kName leaves only those of the notification server.
        ownerSignal = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                         "NameOwnerChanged", "/org/freedesktop/DBus", kName,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, OnOwner, this, nullptr);
        // Written only during set-up. OnOwner may start or stop following show-banners later but
        // leaves this text alone, which is why Watched can read it from any thread without a lock.
        if (FollowBanners(ReadServerName() == kGnomeShell)) watched = "GNOME's show-banners and ";
        watched += "the notification server's Inhibited";
        ReadInhibited();
        // Stored directly and not through Update, so the first reading calls nobody back from
        // here.
        quiet = bannersOff || inhibited;
    }

    // Runs on the watcher's thread after the loop has ended. The subscriptions are dropped while
    // the connection still exists, and CloseBus comes last. An id of 0 means there was no
    // subscription.
    void TearDown() {
        if (settings != nullptr) {
            g_signal_handlers_disconnect_by_data(settings, this);
            g_object_unref(settings);
            settings = nullptr;
        }
        if (propertiesSignal != 0) g_dbus_connection_signal_unsubscribe(bus, propertiesSignal);
        if (ownerSignal != 0) g_dbus_connection_signal_unsubscribe(bus, ownerSignal);
        propertiesSignal = ownerSignal = 0;
        CloseBus(bus);
    }
};

DndWatcher::DndWatcher() : impl_(std::make_unique<Impl>()) {}

DndWatcher::~DndWatcher() { Stop(); }

std::unique_ptr<DndWatcher> DndWatcher::Start(Options options, std::string* why) {
    std::unique_ptr<DndWatcher> watcher(new DndWatcher());
    Impl& d = *watcher->impl_;
    d.options = std::move(options);
    // SetUp reports no problem of its own: a server that doesn't answer just counts as not
    // inhibited. Start therefore fails only when the session bus can't be reached.
    const std::string problem = StartBusThread(d, [&d] {
        d.SetUp();
        return std::string();
    });
    if (!problem.empty()) {
        if (why) *why = problem;
        // The thread has ended by itself but is still joinable; Stop joins it and frees the loop
        // and context.
        watcher->Stop();
        return nullptr;
    }
    if (d.quiet && d.options.changed) d.options.changed(true);
    return watcher;
}

bool DndWatcher::Quiet() const { return impl_->quiet.load(); }

std::string DndWatcher::Watched() const { return impl_->watched; }

void DndWatcher::Stop() {
    Impl& d = *impl_;
    // False on a second call, which then finds nothing left to free either. Must not be called
    // from the log or changed callbacks on the watcher's thread, since a thread can't join itself.
    if (d.thread.joinable()) {
        // The quit is queued on the context instead of being called directly, because a quit made
        // before g_main_loop_run begins would be forgotten when the loop starts, and the join
        // would not return.
        g_main_context_invoke(
            d.context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            d.loop);
        d.thread.join();
    }
    FreeLoop(d);
}

// ---- prompts with actions ---------------------------------------------------------------

struct Prompts::Impl {
    Options options;
    GMainContext* context = nullptr;  // Owned; the prompts thread's default context
    GMainLoop* loop = nullptr;        // Owned
    std::thread thread;

    // The prompts thread only.
    GDBusConnection* bus = nullptr;  // Owned (a reference)
    guint actionSignal = 0, closedSignal = 0;
    bool markup = false;  // the server reads the body as markup ("body-markup")
    // One prompt and where it stands with the server. At most one Notify per key is on the way at
    // a time; what is asked for meanwhile is noted in closeWanted or next and carried out by
    // OnNotified. The two are not set together: ShowNow clears the first and CloseNow the second,
    // so the latest request wins.
    struct Entry {
        Prompt prompt;
        guint32 id = 0;                // the server's id; 0 while its Notify is on the way
        bool inFlight = false;         // a Notify waits for its answer
        bool closeWanted = false;      // closed while its Notify was on the way
        std::optional<Prompt> next;    // shown again while its Notify was on the way
    };
    std::map<std::string, Entry> entries;  // by key
    // Leads the server's signals, which carry only an id, back to a prompt. An id is removed as
    // soon as its prompt is closed or answered, so late signals for it find nothing and are
    // ignored.
    std::map<guint32, std::string> keys;   // the server's id to the key

    void Log(int level, const std::string& line) const {
        if (options.log) options.log(level, line);
    }

    // Runs fn on the prompts thread.
    void Post(std::function<void()> fn) {
        // Put on the heap because the C interface carries a single pointer. The destroy function
        // frees it after the call, and also when the context goes before fn has run. Called on the
        // prompts thread itself, for example from the chosen callback, fn runs at once, before
        // Post returns.
        auto* heap = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void CloseOnServer(guint32 id) {
        // Sent without waiting and without a callback, as nothing depends on the answer: the
        // caller has already decided to forget the prompt.
        g_dbus_connection_call(bus, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    }

    // What a pending Notify hands to OnNotified. It carries the key and not a pointer to the
    // Entry, because the entry may be erased before the answer comes.
    struct Call {
        Impl* impl;
        std::string key;
    };

    // Sends entry.prompt to the server without waiting. The caller makes sure no other Notify for
    // this key is on the way.
    void Notify(const std::string& key, Entry& entry) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The protocol takes one flat list in which keys and labels alternate: two buttons give
        // accept, Accept, reject, Reject.
        for (const auto& [name, label] : entry.prompt.actions) {
            g_variant_builder_add(&actions, "s", name.c_str());
            g_variant_builder_add(&actions, "s", label.c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // A question waits for its answer: critical urgency keeps it on screen, resident
        // keeps it after a button (it is closed here, once the answer is taken).
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
        g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("device"));
        entry.inFlight = true;
        // The body names the device as it named itself: markup in it stays text.
        gchar* escaped = markup ? g_markup_escape_text(entry.prompt.body.c_str(), -1) : nullptr;
        const std::string body = escaped != nullptr ? escaped : entry.prompt.body;
        g_free(escaped);
        // entry.id is 0 the first time, which asks for a new notification, and afterwards the id
        // already on screen, which asks the server to replace that one. The final 0 asks for no
        // expiry. The Call is released by OnNotified, which GDBus runs on failure and timeout as
        // well.
        g_dbus_connection_call(
            bus, kName, kPath, kName, "Notify",
            g_variant_new("(susssasa{sv}i)", "Velmora", entry.id, "", entry.prompt.summary.c_str(),
                          body.c_str(), &actions, &hints, 0),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, OnNotified, new Call{this, key});
    }

    static void OnNotified(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        Impl* impl = call->impl;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const auto it = impl->entries.find(call->key);
        if (reply == nullptr) {
            impl->Log(kWarn, "pairing prompt: the notification server refused it: " + Take(error));
            if (it != impl->entries.end()) impl->entries.erase(it);
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // The answer can arrive while StartBusThread empties the context after TearDown; the
        // entries are gone by then and there is nothing to update.
        if (it == impl->entries.end() || impl->bus == nullptr) return;
        Entry& entry = it->second;
        entry.inFlight = false;
        // The server may answer a replacement with a different id. If 7 was sent and 12 comes
        // back, 7 must stop leading to this key before 12 is recorded.
        if (entry.id != 0 && entry.id != id) impl->keys.erase(entry.id);
        entry.id = id;
        impl->keys[id] = call->key;
        impl->Log(kDebug, "pairing prompt: shown by the notification server as " + std::to_string(id));
        // A close asked for during the wait can be carried out now that the id is known.
        if (entry.closeWanted) {
            impl->CloseOnServer(id);
            impl->keys.erase(id);
            impl->entries.erase(it);
        } else if (entry.next) {
            entry.prompt = std::move(*entry.next);
            entry.next.reset();
            impl->Notify(call->key, entry);
        }
    }

    void ShowNow(Prompt prompt) {
        // Copied, because prompt is moved from below while the key is still needed.
        const std::string key = prompt.key;
        Entry& entry = entries[key];
        // Sending now would be too early: until the first answer arrives the id is still 0, and
        // the server would put up a second notification instead of replacing the first.
        if (entry.inFlight) {
            entry.closeWanted = false;
            entry.next = std::move(prompt);
            return;
        }
        entry.prompt = std::move(prompt);
        Notify(key, entry);  // replaces the shown one, if any (its id goes as replaces_id)
    }

    void CloseNow(const std::string& key) {
        const auto it = entries.find(key);
        if (it == entries.end()) return;
        // With the answer outstanding, the id may still be unknown or about to change, so the
        // close is left to OnNotified. A prompt waiting in next is dropped, as it was asked for
        // before this close.
        if (it->second.inFlight) {
            it->second.closeWanted = true;
            it->second.next.reset();
            return;
        }
        // The id is forgotten right away, so the NotificationClosed signal that this causes finds
        // no key in OnClosed and is not taken for the user's doing.
        CloseOnServer(it->second.id);
        keys.erase(it->second.id);
        entries.erase(it);
    }

    static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        const auto k = impl->keys.find(id);
        if (k == impl->keys.end()) return;  // not one of ours, or answered already
        // A copy, because CloseNow may erase the map element that k points to.
        const std::string key = k->second;
        const auto it = impl->entries.find(key);
        bool known = false;
        if (it != impl->entries.end()) {
            // Compared with the buttons of the prompt held now, so callers receive only action
            // names they supplied themselves.
            for (const auto& a : it->second.prompt.actions) known = known || a.first == action;
        }
        if (!known) {
            impl->Log(kWarn, "pairing prompt: the notification server chose an action it was not offered; ignored");
            return;
        }
        const std::string chosen = action;
        // The prompt is resident, so the server leaves it up after a click and it has to be closed
        // here.
        impl->CloseNow(key);
        // Called last, when the entry is no longer used: the callback may call Show or Close, and
        // on this thread those change the maps at once.
        if (impl->options.chosen) impl->options.chosen(key, chosen);
    }

    static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        const auto k = impl->keys.find(id);
        if (k == impl->keys.end()) return;
        const auto it = impl->entries.find(k->second);
        // While a replacement is on the way the entry must stay, since OnNotified will look it up
        // and give it the new id. Only the closed id is dropped in that case.
        if (it != impl->entries.end() && it->second.id == id && !it->second.inFlight) impl->entries.erase(it);
        impl->keys.erase(k);
        // Dismissed without an answer (reason 2): the request stays until it lapses.
        impl->Log(reason == 2 ? 20000 : kDebug,
                  reason == 2 ? "pairing prompt dismissed without an answer; the request waits for ctl accept or "
                                "reject until it lapses"
                              : "pairing prompt " + std::to_string(id) + " closed by the notification server");
    }

    // On the prompts thread; an empty answer when the server can take prompts.
    std::string SetUp() {
        GError* error = nullptr;
        GVariant* caps = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                                     G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                     nullptr, &error);
        if (caps == nullptr) return "the notification server does not answer: " + Take(error);
        bool actions = false;
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps, "(as)", &iter);
        // The strings are borrowed from caps, so the loop has nothing to free. Each flag, once
        // set, stays set whatever order the capabilities come in.
        while (g_variant_iter_loop(iter, "&s", &cap)) {
            actions = actions || std::string(cap) == "actions";
            markup = markup || std::string(cap) == "body-markup";
        }
        g_variant_iter_free(iter);
        g_variant_unref(caps);
        // Decided before any subscription is made, so on failure the connection is all that
        // TearDown has to release.
        if (!actions) return "the notification server shows no buttons (no \"actions\" capability)";
        // Only the server's own signals: a sender named by its well-known name is matched
        // against that name's owner.
        actionSignal = g_dbus_connection_signal_subscribe(bus, kName, kName, "ActionInvoked", kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, OnAction, this, nullptr);
        closedSignal = g_dbus_connection_signal_subscribe(bus, kName, kName, "NotificationClosed", kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, OnClosed, this, nullptr);
        return std::string();
    }

    void TearDown() {
        for (const auto& [key, entry] : entries) {
            if (entry.id != 0) {
                // Waits for each answer, unlike CloseOnServer, because the connection is closed a
                // few lines below and an unsent request could be lost with it. Each prompt can
                // cost up to the time limit.
                g_dbus_connection_call_sync(bus, kName, kPath, kName, "CloseNotification",
                                            g_variant_new("(u)", entry.id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, nullptr);
            }
        }
        // Emptied before the context is drained, so that a late OnNotified finds no entry to
        // update or send again.
        entries.clear();
        keys.clear();
        if (actionSignal != 0) g_dbus_connection_signal_unsubscribe(bus, actionSignal);
        if (closedSignal != 0) g_dbus_connection_signal_unsubscribe(bus, closedSignal);
        actionSignal = closedSignal = 0;
        CloseBus(bus);
    }
};

Prompts::Prompts() : impl_(std::make_unique<Impl>()) {}

Prompts::~Prompts() { Stop(); }

std::unique_ptr<Prompts> Prompts::Start(Options options, std::string* why) {
    std::unique_ptr<Prompts> prompts(new Prompts());
    Impl& d = *prompts->impl_;
    d.options = std::move(options);
    const std::string problem = StartBusThread(d, [&d] {
        std::string why = d.SetUp();
        // StartBusThread calls TearDown only after the loop has run, so a failed set-up has to
        // close the bus here, still on the thread that opened it.
        if (!why.empty()) d.TearDown();
        return why;
    });
    if (!problem.empty()) {
        if (why) *why = problem;
        prompts->Stop();
        return nullptr;
    }
    return prompts;
}

void Prompts::Show(Prompt prompt) {
    Impl* d = impl_.get();
    // The thread is joinable from Start until Stop; afterwards the context is freed and must not
    // be posted to.
    if (!d->thread.joinable()) return;
    d->Post([d, prompt = std::move(prompt)]() mutable {
        // Tested when the work runs, not when it is queued: a post that runs after TearDown finds
        // bus null and does nothing, so no prompt goes up that nobody would close.
        if (d->bus != nullptr) d->ShowNow(std::move(prompt));
    });
}

// Closing a key that has no prompt does nothing. A close that overtakes the answer to its own Show
// still takes effect, through closeWanted.
void Prompts::Close(const std::string& key) {
    Impl* d = impl_.get();
    if (!d->thread.joinable()) return;
    d->Post([d, key] {
        if (d->bus != nullptr) d->CloseNow(key);
    });
}

void Prompts::Stop() {
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        // Queued for the same reason as in DndWatcher::Stop, so that it takes effect even if the
        // loop has not begun to run. After a failed Start no loop runs it, and it is freed along
        // with the context.
        d.Post([loop = d.loop] { g_main_loop_quit(loop); });
        // Waits for TearDown to close the prompts. Must not be called from the chosen or log
        // callbacks on the prompts thread, which would then join itself.
        d.thread.join();
    }
    FreeLoop(d);
}

}  // namespace notifybus
