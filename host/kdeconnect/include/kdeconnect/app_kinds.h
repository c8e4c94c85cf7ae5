// What kind of notification a KDE Connect phone's notification is, for the plug-in's
// display types. The protocol carries no Android channel or category, so the kind is read
// from the notification's id and its app's package:
// - a missed call: its id (the Android key, whose tag names the notifier) holds
//   "MissedCall" or "missed_call", in any case, whatever the app: the dialers and the
//   system's telecom service tag their missed-call notifications so (GSConnect matches
//   the same way);
// - an alarm: it comes from one of the clock apps of kClockPackages. The phone never
//   sends ongoing notifications (a running timer or stopwatch), so what a clock app
//   sends is an alarm's: ringing, upcoming, snoozed or missed.
#pragma once

#include <string>

namespace kdeconnect {

enum class AppKind { Plain, MissedCall, Alarm };

// The clock apps whose notifications are alarms, by package.
constexpr const char* kClockPackages[] = {
    "com.google.android.deskclock",      // Google Clock (Pixel, Android One, Play Store)
    "com.android.deskclock",             // AOSP's clock, kept by Xiaomi, Huawei, Motorola, LineageOS
    "com.sec.android.app.clockpackage",  // Samsung Clock
    "com.oneplus.deskclock",             // OnePlus Clock
    "com.coloros.alarmclock",            // OPPO and realme Clock
    "com.android.BBKClock",              // vivo Clock
};

// The plug-in's own values: the channel of a missed call, and the package and channel an
// alarm must carry to be shown as one.
constexpr const char* kMissedCallChannel = "TelecomMissedCalls";
constexpr const char* kAlarmPackage = "com.Quarnel.deskclock";
constexpr const char* kAlarmChannel = "alarm";

// id: the phone's id of the notification; package: the app's package (the second field
// of its key).
AppKind KindOf(const std::string& id, const std::string& package);

}  // namespace kdeconnect
