// Muted apps of the live host: see velmora_host/muting.h.
#include "velmora_host/muting.h"

#include <algorithm>
#include <sstream>

#include <log4cplus/loggingmacros.h>
#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "hostsim/clock.h"
#include "tandrel_control.h"
#include "velmora_host/settings.h"
#include "velmora_wire/wire.h"

namespace velmora {
namespace host {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxPackageBytes = 255;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses text keeping only the named members of its top-level object (an icon of a few
// hundred kilobytes is skipped, not kept). Discarded when it is not JSON.
json ParseKeeping(const std::string& text, const std::vector<const char*>& keep) {
    json::parser_callback_t only = [&keep](int depth, json::parse_event_t event, json& parsed) {
        if (depth != 1 || event != json::parse_event_t::key) {
            return true;
        }
        const std::string& key = parsed.get_ref<const std::string&>();
        return std::any_of(keep.begin(), keep.end(), [&](const char* k) { return key == k; });
    };
    return json::parse(text, only, false);
}

// A member as the plug-in reads a text: a string, else empty.
std::string Text(const json& object, const char* key) {
    if (!object.is_object()) {
        return std::string();
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The package of a key, as the plug-in takes it: the second '|'-separated field, or the
// whole key when it has no '|'.
std::string PackageOfKey(const std::string& key) {
    const std::size_t first = key.find('|');
    if (first == std::string::npos) {
        return key;
    }
    const std::size_t second = key.find('|', first + 1);
    return key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

thread_local bool t_inMutedDelivery = false;

// Delivers one muted app's "add" on the SDK thread, and answers what the plug-in answered.
int DeliverMuted(const InboundAdd& add, const char* data, int len, const std::function<int(const char*, int)>& deliver,
                 log4cplus::Logger log) {
    // From here the plug-in's no-disturb check answers yes. A tick of its no-disturb timer
    // that read the conflict before then may be ending a period: it finishes first, so it
    // never sees this notification held back.
    struct Hold {
        Hold() {
            hostsim::tandrel::HoldNoDisturb();
            t_inMutedDelivery = true;
        }
        ~Hold() {
            t_inMutedDelivery = false;
            hostsim::tandrel::ReleaseNoDisturb();
        }
    } hold;
    hostsim::Clock::Get().WaitRunning(hostsim::TaskThread::MediaTimer);
    const int answer = deliver(data, len);
    // Out of the store, as when the phone removes it: its message-center entry stays, and
    // no combined pop-up will count it. Within the hold, so no tick ends the period between.
    const std::string removal =
        phone::Envelope(phone::PayloadText(phone::RemovePayload({add.key})), add.node, add.device);
    deliver(removal.data(), static_cast<int>(removal.size()));
    LOG4CPLUS_INFO(log, LOG4CPLUS_TEXT("muted app ") << LOG4CPLUS_STRING_TO_TSTRING(add.package)
                                                      << LOG4CPLUS_TEXT(": a notification to the message center only"));
    return answer;
}

}  // namespace

std::string PackageNameProblem(const std::string& app) {
    const std::string quoted = "\"" + app + "\"";
    if (app.empty()) {
        return "an app is named by its package (com.example.chat), not by an empty word";
    }
    if (app.size() > kMaxPackageBytes) {
        return "a package name has at most " + std::to_string(kMaxPackageBytes) + " bytes, not " +
               std::to_string(app.size());
    }
    bool partStart = true;
    std::size_t parts = 1;
    for (const char c : app) {
        if (c == '.') {
            if (partStart) {
                return quoted.size() > 80 ? "not a package name (an empty part between dots)"
                                          : quoted + " is not a package name (an empty part between dots)";
            }
            partStart = true;
            ++parts;
            continue;
        }
        if (partStart ? !IsLetter(c) : !(IsLetter(c) || IsDigit(c) || c == '_')) {
            return "not a package name: each part of one (com.example.chat) starts with a letter and holds letters, "
                   "digits and '_'";
        }
        partStart = false;
    }
    if (partStart) {
        return quoted + " is not a package name (it ends in a dot)";
    }
    if (parts < 2 && app != "android") {
        return quoted + " is not a package name: an app is named by its package (com.example.chat, the second "
                        "field of its notification's key \"0|PACKAGE|...\"), not by its shown name";
    }
    return std::string();
}

std::optional<InboundAdd> ReadInboundAdd(const char* data, int len) {
    if (data == nullptr || len <= 0) {
        return std::nullopt;
    }
    const json envelope =
        ParseKeeping(std::string(data, static_cast<std::size_t>(len)), {"packageName", "nodeId", "deviceName", "dataContent"});
    if (Text(envelope, "packageName") != "com.android.systemui") {
        return std::nullopt;
    }
    const json payload = ParseKeeping(Text(envelope, "dataContent"), {"bzType", "sbnKey"});
    if (payload.is_discarded() || Text(payload, "bzType") != "add") {
        return std::nullopt;
    }
    InboundAdd add;
    add.key = Text(payload, "sbnKey");
    add.package = PackageOfKey(add.key);
    add.node = Text(envelope, "nodeId");
    add.device = Text(envelope, "deviceName");
    return add;
}

// ---- the list ------------------------------------------------------------------------------

bool MuteList::Contains(const std::string& package) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(apps_.begin(), apps_.end(), package) != apps_.end();
}

bool MuteList::Add(const std::string& package) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(apps_.begin(), apps_.end(), package) != apps_.end()) {
        return false;
    }
    apps_.push_back(package);
    empty_.store(false, std::memory_order_release);
    return true;
}

bool MuteList::Remove(const std::string& package) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(apps_.begin(), apps_.end(), package);
    if (it == apps_.end()) {
        return false;
    }
    apps_.erase(it);
    empty_.store(apps_.empty(), std::memory_order_release);
    return true;
}

std::vector<std::string> MuteList::Apps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return apps_;
}

// ---- the filter on the SDK's deliveries ----------------------------------------------------

void StartMuting(std::shared_ptr<MuteList> list, log4cplus::Logger log) {
    farlink::SetDeliveryFilter([list = std::move(list), log](const char* data, int len,
                                                             const std::function<int(const char*, int)>& deliver) {
        if (list->Empty()) {
            return deliver(data, len);
        }
        const std::optional<InboundAdd> add = ReadInboundAdd(data, len);
        if (!add || !list->Contains(add->package)) {
            return deliver(data, len);
        }
        return DeliverMuted(*add, data, len, deliver, log);
    });
}

void StopMuting() { farlink::SetDeliveryFilter(nullptr); }

bool InMutedDelivery() { return t_inMutedDelivery; }

// ---- kept in velmora.conf --------------------------------------------------------------------

Muting::Muting(std::string settingsPath, const std::vector<std::string>& fromFile,
               const std::vector<std::string>& fromCommandLine)
    : path_(std::move(settingsPath)), list_(std::make_shared<MuteList>()) {
    for (const std::string& app : fromFile) {
        if (std::find(kept_.begin(), kept_.end(), app) == kept_.end()) {
            kept_.push_back(app);
        }
        list_->Add(app);
    }
    for (const std::string& app : fromCommandLine) {
        if (std::find(commandLine_.begin(), commandLine_.end(), app) == commandLine_.end()) {
            commandLine_.push_back(app);
        }
        list_->Add(app);
    }
}

bool Muting::FromCommandLine(const std::string& app) const {
    return std::find(commandLine_.begin(), commandLine_.end(), app) != commandLine_.end();
}

bool Muting::ReadFileList(std::vector<std::string>* apps, std::string* why) const {
    SettingLine line;
    if (!ReadSettingLine(path_, kSettingKey, &line, why)) {
        return false;
    }
    apps->clear();
    for (const std::string& app : SplitList(line.value)) {
        if (const std::string problem = PackageNameProblem(app); !problem.empty()) {
            *why = path_ + ":" + std::to_string(line.line) + ": " + kSettingKey + ": " + problem +
                   "; mend the line, then try again";
            return false;
        }
        if (std::find(apps->begin(), apps->end(), app) == apps->end()) {
            apps->push_back(app);
        }
    }
    return true;
}

bool Muting::Keep(const std::vector<std::string>& apps, std::string* why) const {
    return WriteSetting(path_, kSettingKey, JoinList(apps), why);
}

void Muting::Reconcile(const std::vector<std::string>& file) {
    for (const std::string& app : kept_) {
        if (std::find(file.begin(), file.end(), app) == file.end() && !FromCommandLine(app)) {
            list_->Remove(app);  // taken out of the file by hand
        }
    }
    for (const std::string& app : file) {
        list_->Add(app);
    }
    kept_ = file;
}

Muting::Outcome Muting::Mute(const std::string& app) {
    if (const std::string problem = PackageNameProblem(app); !problem.empty()) {
        return {false, problem};
    }
    const bool before = list_->Contains(app);
    std::string why;
    std::vector<std::string> file;
    if (path_.empty()) {
        why = "there is no settings file to keep it in (neither XDG_CONFIG_HOME nor HOME is set)";
    } else if (ReadFileList(&file, &why)) {
        const bool there = std::find(file.begin(), file.end(), app) != file.end();
        if (!there) {
            file.push_back(app);
        }
        if (there || Keep(file, &why)) {
            Reconcile(file);
        }
    }
    list_->Add(app);
    if (!why.empty()) {
        return {false, "muted " + app + " until the host stops, but it could not be kept: " + why};
    }
    return {true, (before ? "already muted: " : "muted ") + app};
}

Muting::Outcome Muting::Unmute(const std::string& app) {
    if (const std::string problem = PackageNameProblem(app); !problem.empty()) {
        return {false, problem};
    }
    std::string why;
    bool wasInFile = false;
    std::vector<std::string> file;
    if (!path_.empty() && ReadFileList(&file, &why)) {
        const auto it = std::find(file.begin(), file.end(), app);
        wasInFile = it != file.end();
        if (wasInFile) {
            file.erase(it);
        }
        if (!wasInFile || Keep(file, &why)) {
            Reconcile(file);
        }
    }
    const bool removed = list_->Remove(app);
    if (!why.empty()) {
        return {false, (removed ? "unmuted " + app + " until the host stops, but the settings still mute it: "
                                : "could not unmute " + app + ": ") +
                           why};
    }
    if (!removed && !wasInFile) {
        return {false, app + " is not muted (velmora-host ctl muted lists the muted apps)"};
    }
    if (FromCommandLine(app)) {
        return {true, "unmuted " + app + " until the host stops; --mute on its command line mutes it again at the next start"};
    }
    return {true, "unmuted " + app};
}

std::string Muting::Describe() const {
    const std::vector<std::string> apps = list_->Apps();
    std::ostringstream out;
    out << "muted apps: " << apps.size();
    for (const std::string& app : apps) {
        const bool kept = std::find(kept_.begin(), kept_.end(), app) != kept_.end();
        out << "\n  " << app << " ("
            << (kept ? std::string(kSettingKey) + " in " + path_
                     : FromCommandLine(app) ? std::string("--mute") : std::string("until the host stops"))
            << ")";
    }
    return out.str();
}

}  // namespace host
}  // namespace velmora
