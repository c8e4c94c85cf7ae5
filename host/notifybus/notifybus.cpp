// The desktop's notification server as the message center: see notifybus.h.
#include "notifybus.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gio/gio.h>

namespace notifybus {

namespace {

constexpr int kDebug = 10000;
constexpr int kWarn = 30000;
constexpr std::size_t kMaxQueued = 64;
constexpr int kCallTimeoutMs = 2000;
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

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
    const std::string chosen = address;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        chosen.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr && why)
        *why = "cannot reach the session bus: " + Take(error);
    else if (bus == nullptr)
        g_error_free(error);
    return bus;
}

}  // namespace

Notice NoticeFor(const std::string& title, const std::string& description, const std::string& content,
                 std::uint64_t closeDelayMs) {
    Notice notice;
    notice.summary = title;
    for (const std::string* part : {&description, &content}) {
        if (part->empty()) continue;
        notice.body += (notice.body.empty() ? "" : "\n") + *part;
    }
    notice.expireMs =
        closeDelayMs == 0 ? -1 : static_cast<std::int32_t>(std::min<std::uint64_t>(closeDelayMs, 0x7FFFFFFF));
    return notice;
}

Road RoadFor(bool centerOpen, bool popupSeen, bool quietForm) {
    if (centerOpen && !popupSeen) return Road::Banner;
    return quietForm ? Road::Quiet : Road::None;
}

bool HasQuietForm(const std::string& serverName) { return serverName == "gnome-shell" || serverName == "Plasma"; }

bool ServerAvailable(std::string* why) {
    GDBusConnection* bus = SessionBus(why);
    if (bus == nullptr) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has != FALSE;
        g_variant_unref(reply);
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
    std::string serverName;          // set before the thread starts, read-only afterwards
    std::mutex mutex;                // a leaf: guards queue and stop
    std::condition_variable wake;
    std::deque<Notice> queue;
    bool stop = false;
    std::thread thread;

    void Log(int level, const std::string& line) const {
        if (log) log(level, line);
    }

    void Call(const Notice& notice) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (notice.quiet) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus, kName, kPath, kName, "Notify",
                                        g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", notice.summary.c_str(),
                                                      notice.body.c_str(), &actions, &hints, notice.expireMs),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            Log(kWarn, "message center: the notification server refused a tip: " + Take(error));
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        Log(kDebug, "message center: tip sent to the notification server as " + std::to_string(id));
    }

    void Run() {
        for (;;) {
            Notice notice;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stop || !queue.empty(); });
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
    GVariant* info =
        g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetServerInformation", nullptr,
                                    G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (info != nullptr) {
        const gchar* name = nullptr;
        g_variant_get(info, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
        sender->impl_->serverName = name != nullptr ? name : "";
        g_variant_unref(info);
    }
    sender->impl_->thread = std::thread([impl = sender->impl_.get()] { impl->Run(); });
    return sender;
}

void Sender::Send(Notice notice) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stop) return;
        if (impl_->queue.size() >= kMaxQueued) {
            impl_->Log(kWarn, "message center: " + std::to_string(kMaxQueued) +
                                  " tips wait for the notification server already; one dropped");
            return;
        }
        impl_->queue.push_back(std::move(notice));
    }
    impl_->wake.notify_one();
}

std::string Sender::ServerName() const { return impl_->serverName; }

bool Sender::QuietForm() const { return HasQuietForm(impl_->serverName); }

void Sender::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wake.notify_one();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->bus != nullptr) {
        g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
        g_object_unref(impl_->bus);
        impl_->bus = nullptr;
    }
}

}  // namespace notifybus
