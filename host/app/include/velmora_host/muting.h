// Muted apps of the live host: a muted app's notifications never pop up, yet the plug-in
// still files each in the message center (ctl tips). An app is named by its Android
// package (com.example.chat), the second field of a notification's key "0|PACKAGE|...".
//
// How, without changing the plug-in: on the SDK thread, where deliveries run one at a
// time, a muted app's "add" is delivered while the host's feature-conflict manager answers
// no-disturb. The plug-in then takes its own no-disturb road: the notification goes to the
// message center at once, and whatever is on the desktop (a pop-up, a reply being typed)
// stays as it is. Still on that thread and in that hold, the host removes the key from the
// plug-in's store as the phone would (its message-center entry stays), so the combined
// pop-up at the end of no-disturb never counts it. host/app/README.md says why this road.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <log4cplus/logger.h>

namespace velmora {
namespace host {

// What is wrong with `app` as a package name to mute, for an error line; empty when it is
// one: letters, digits and '_' in parts separated by '.', each part starting with a letter,
// two parts at least ("android", the system's own, is the one name of one part), at most
// 255 bytes.
std::string PackageNameProblem(const std::string& app);

// A phone's "add" as the plug-in reads it: its package (the key's second field, or the
// whole key when it has no '|'), key, node and device. Nullopt for any other message, or
// one the plug-in would drop (not its envelope, a payload that is not JSON).
struct InboundAdd {
    std::string package, key, node, device;
};
std::optional<InboundAdd> ReadInboundAdd(const char* data, int len);

// The packages muted now, in the order they were muted. Any thread.
class MuteList {
public:
    bool Contains(const std::string& package) const;
    bool Add(const std::string& package);     // false: it was there
    bool Remove(const std::string& package);  // false: it was not there
    std::vector<std::string> Apps() const;
    // Without a lock: an empty list costs a delivery nothing.
    bool Empty() const { return empty_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;  // a leaf; guards apps_
    std::vector<std::string> apps_;
    std::atomic<bool> empty_{true};
};

// From now on each muted app's "add" reaching the plug-in takes the road above. Another
// call replaces the list; StopMuting() ends it (a delivery under way finishes its road).
void StartMuting(std::shared_ptr<MuteList> list, log4cplus::Logger log);
void StopMuting();
// True on the thread that delivers a muted app's notification, while the plug-in files it:
// a tip made then is the record of a notification nobody is to be shown, so it is no
// banner on the desktop's notification server either.
bool InMutedDelivery();

// The live host's mute list and where it is kept: velmora.conf's "muted-apps" line (the
// file's part) and --mute options (this run's part). ctl mute/unmute/muted, on the main
// thread.
class Muting {
public:
    static constexpr const char* kSettingKey = "muted-apps";

    // settingsPath: velmora.conf (empty: none can be named, so nothing is kept).
    Muting(std::string settingsPath, const std::vector<std::string>& fromFile,
           const std::vector<std::string>& fromCommandLine);

    const std::shared_ptr<MuteList>& List() const { return list_; }

    // What came of a command: its answer, and whether it did all it says.
    struct Outcome {
        bool ok = true;
        std::string text;
    };
    // Mutes / unmutes `app` now and keeps the change in the file: the file's line as it is
    // now, with the app added or taken out (a hand edit made meanwhile stays, and takes
    // effect now). A change that cannot be kept is still made for this run, and said so.
    Outcome Mute(const std::string& app);
    Outcome Unmute(const std::string& app);
    // "muted apps: N", then one line per app and where it is kept.
    std::string Describe() const;

private:
    // The file's list as it is now; false with *why when it cannot be read or its line is bad.
    bool ReadFileList(std::vector<std::string>* apps, std::string* why) const;
    bool Keep(const std::vector<std::string>& apps, std::string* why) const;
    // The file's list as read or written now becomes what the file holds: an app a hand
    // edit took out is no longer muted (unless --mute named it), one it put in is.
    void Reconcile(const std::vector<std::string>& file);
    bool FromCommandLine(const std::string& app) const;

    std::string path_;
    std::vector<std::string> commandLine_;  // this run's --mute apps (unmute takes them off the list only)
    std::vector<std::string> kept_;         // the file's list, as last read or written
    std::shared_ptr<MuteList> list_;        // what is in force; shared with the SDK thread's filter
};

}  // namespace host
}  // namespace velmora
