// Whether a name has an owner on a D-Bus bus, asked of the bus itself: how the tests and
// the benchmarks see that a server they started (a notification server, a daemon) is up.
// Header-only; needs gio.
#pragma once

#include <gio/gio.h>

namespace velmora_test {

// False also when the bus did not answer within two seconds.
inline bool NameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

}  // namespace velmora_test
