// The message center on the desktop's notification server: a tip the plug-in shows is also
// sent to org.freedesktop.Notifications on the session bus (Notify), with the tip's texts,
// its close delay as the expiry and the app name "Velmora". A notification is shown to the
// user once: only a tip made while the host's message center is open is a banner; any
// other (the record of a pop-up that timed out, one held back while the desktop must stay
// quiet) goes in the server's quiet form where it has one, else is only recorded (see
// RoadFor). The stand-in message center keeps recording every tip as before.
//
// One thread of its own makes the calls, so the thread that shows a tip never waits for
// the bus; it sleeps on a condition until a tip comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace notifybus {

// What Notify is sent for one tip.
struct Notice {
    std::string summary;         // the tip's title
    std::string body;            // its description and content, one per line, empty ones left out
    std::int32_t expireMs = -1;  // its close delay; -1 (the server's choice) when it has none
    bool quiet = false;          // the low-urgency form: into the server's list, no banner
};

// How one tip reaches the desktop's notification server.
enum class Road {
    Banner,  // a notification of its own
    Quiet,   // the quiet form (Notice::quiet)
    None,    // only recorded
};
// centerOpen: the host's message center was open when the tip was made (the plug-in hands
// new notifications there instead of popping them up); popupSeen: the tip is the record of
// a pop-up the user has seen (timed out, or moved there as the center opened); noDisturb:
// the host is in no-disturb, when nothing may pop up; quietForm: the server has a quiet
// form (HasQuietForm). Any thread.
Road RoadFor(bool centerOpen, bool popupSeen, bool noDisturb, bool quietForm);
// True for the servers known to keep a low-urgency notification out of their banners and
// in their list: GNOME Shell ("gnome-shell") and KDE Plasma ("Plasma"), by the name
// GetServerInformation answers. Others (dunst, for one) would show it as a banner.
bool HasQuietForm(const std::string& serverName);
Notice NoticeFor(const std::string& title, const std::string& description, const std::string& content,
                 std::uint64_t closeDelayMs);

// True when a session bus is reachable and some program owns org.freedesktop.Notifications;
// *why says what is missing otherwise. Any thread.
bool ServerAvailable(std::string* why);

class Sender {
public:
    // Connects to the session bus; null with *why on failure. log gets lines for the person
    // watching (log4cplus levels), on the sender's thread; it may be empty.
    static std::unique_ptr<Sender> Connect(std::function<void(int level, const std::string& line)> log,
                                           std::string* why);
    ~Sender();  // Stop()
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Queues one notice; at most 64 wait, a tip beyond that is dropped with a line. Any thread.
    void Send(Notice notice);
    // The server's name (GetServerInformation, asked once at Connect; empty when it did not
    // answer) and whether it has a quiet form. Any thread.
    std::string ServerName() const;
    bool QuietForm() const;
    // Sends what is queued (each call bounded by 2 s), then ends the thread. Safe twice.
    void Stop();

private:
    Sender();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

// The desktop's do-not-disturb, watched (never polled): GNOME's
// org.gnome.desktop.notifications show-banners false (GSettings, when that schema is
// installed, and only while GNOME Shell is the notification server: elsewhere the setting
// means nothing), or the notification server's Inhibited property true (KDE Plasma, and
// the desktop notifications protocol's inhibition; PropertiesChanged). Both are read again
// when the server changes hands. One thread of its own runs a GLib main loop for the signals.
class DndWatcher {
public:
    struct Options {
        // Lines for the person watching (log4cplus levels), on the watcher's thread; may be empty.
        std::function<void(int level, const std::string& line)> log;
        // The desktop entered (true) or left (false) do-not-disturb, on the watcher's
        // thread; also once at the start when it is in it already.
        std::function<void(bool quiet)> changed;
    };
    // Starts watching; null with *why when there is no session bus to watch on. The first
    // reading is made before it returns.
    static std::unique_ptr<DndWatcher> Start(Options options, std::string* why);
    ~DndWatcher();  // Stop()
    DndWatcher(const DndWatcher&) = delete;
    DndWatcher& operator=(const DndWatcher&) = delete;

    // Whether the desktop is in do-not-disturb now, and what was watched at the start
    // ("GNOME's show-banners and the notification server's Inhibited" where GNOME Shell
    // served, else "the notification server's Inhibited"). Any thread.
    bool Quiet() const;
    std::string Watched() const;
    // Ends the watching and joins the thread. Safe twice.
    void Stop();

private:
    DndWatcher();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

}  // namespace notifybus

namespace notifybus {

// Prompts that ask the user a question with buttons, as notifications with actions on the
// desktop's notification server (Notify with actions; ActionInvoked and NotificationClosed
// answered; CloseNotification when the question goes away). Each prompt is named by a key
// of the caller's (a device id); showing a key again replaces its prompt. One thread of its
// own runs a GLib main loop for the calls and the signals, so no caller waits for the bus.
class Prompts {
public:
    struct Prompt {
        std::string key;
        std::string summary, body;
        // Button keys and labels, in order ({"accept", "Accept"}, {"reject", "Reject"}).
        std::vector<std::pair<std::string, std::string>> actions;
    };
    struct Options {
        // Lines for the person watching (log4cplus levels), on the prompts' thread; may be empty.
        std::function<void(int level, const std::string& line)> log;
        // The user chose button `action` on the prompt of `key`; the prompt is closed already.
        // On the prompts' thread.
        std::function<void(const std::string& key, const std::string& action)> chosen;
    };
    // Null with *why when there is no session bus, no notification server, or one whose
    // capabilities lack "actions" (then a prompt could not be answered there).
    static std::unique_ptr<Prompts> Start(Options options, std::string* why);
    ~Prompts();  // Stop()
    Prompts(const Prompts&) = delete;
    Prompts& operator=(const Prompts&) = delete;

    // Shows (or replaces) the prompt of prompt.key. Any thread; never waits for the bus.
    void Show(Prompt prompt);
    // Closes the prompt of key, if one is shown. Any thread; never waits for the bus.
    void Close(const std::string& key);
    // Closes every prompt, then ends the thread. Safe twice.
    void Stop();

private:
    Prompts();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

}  // namespace notifybus
