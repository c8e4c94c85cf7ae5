#include "phone_messages.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmora_host/options.h"

namespace velmora {
namespace phone {

namespace {

using nlohmann::json;

// Larger images would not fit in one frame once in base64 (16 MiB).
constexpr std::size_t kMaxImageBytes = 8u * 1024u * 1024u;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

Built Invalid(const std::string& why) {
    Built b;
    b.error = why;
    return b;
}

Built Done(const json& payload, const std::string& summary) {
    Built b;
    b.ok = true;
    b.payload = Compact(payload);
    b.summary = summary;
    return b;
}

bool ReadFile(const std::string& path, std::size_t limit, std::string* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *bytes = text.str();
    if (bytes->empty()) {
        *error = path + " is empty";
        return false;
    }
    if (bytes->size() > limit) {
        *error = path + " has " + std::to_string(bytes->size()) + " bytes; at most " + std::to_string(limit);
        return false;
    }
    return true;
}

// An image file as a phone sends it; PNG and JPEG are what phones send.
bool ReadImage(const std::string& path, std::string* base64, std::string* error) {
    std::string bytes;
    if (!ReadFile(path, kMaxImageBytes, &bytes, error)) {
        return false;
    }
    const bool png = bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    const bool jpeg = bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
    if (!png && !jpeg) {
        *error = path + " is not a PNG or JPEG image";
        return false;
    }
    *base64 = PhoneBase64(bytes);
    return true;
}

Built Notify(const std::vector<std::string>& args) {
    std::string key = "1", app = kDefaultPackage, appName, title, text, channel = "default", icon, picture;
    long long style = 0, when = static_cast<long long>(NowMs());
    bool applock = false, clone = false;
    json actions = json::array();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--applock") {
            applock = true;
        } else if (a == "--clone") {
            clone = true;
        } else if (a == "--reply" || a == "--activity") {
            if (actions.empty()) {
                return Invalid(a + " belongs to an --action before it");
            }
            if (a == "--reply") {
                actions.back()["remoteInputs"] = json::array({json{{"label", actions.back()["title"]}}});
            } else {
                actions.back()["isIntentActivity"] = true;
            }
        } else if (!value(&v)) {
            return Invalid(a.rfind("--", 0) == 0 ? a + " needs a value" : "notify takes options, not \"" + a + "\"");
        } else if (a == "--key") {
            key = v;
        } else if (a == "--app") {
            app = v;
        } else if (a == "--app-name") {
            appName = v;
        } else if (a == "--title") {
            title = v;
        } else if (a == "--text") {
            text = v;
        } else if (a == "--channel") {
            channel = v;
        } else if (a == "--icon") {
            icon = v;
        } else if (a == "--picture") {
            picture = v;
        } else if (a == "--style") {
            if (!host::ParseWholeNumber(v, -2147483648LL, 2147483647LL, &style)) {
                return Invalid("--style takes a whole number");
            }
        } else if (a == "--when") {
            if (!host::ParseWholeNumber(v, 0, 9223372036854775807LL, &when)) {
                return Invalid("--when takes milliseconds since 1970");
            }
        } else if (a == "--action") {
            actions.push_back(json{{"title", v}, {"intent", static_cast<int>(actions.size()) + 1},
                                   {"isIntentActivity", false}});
        } else if (a == "--intent") {
            long long intent = 0;
            if (actions.empty()) {
                return Invalid("--intent belongs to an --action before it");
            }
            if (!host::ParseWholeNumber(v, -2147483648LL, 2147483647LL, &intent)) {
                return Invalid("--intent takes a whole number");
            }
            actions.back()["intent"] = intent;
        } else {
            return Invalid("unknown notify option \"" + a + "\"");
        }
    }
    if (app.empty() || app.find('|') != std::string::npos) {
        return Invalid("--app takes a package name without '|'");
    }
    Notification n;
    n.sbnKey = ExpandKey(key, app);
    n.applock = applock;
    if (applock) {
        // A locked app's content never leaves the phone: its files are not even read.
        return Done(AddPayload(n), "add " + n.sbnKey + " (locked app)");
    }
    std::string error;
    if ((!icon.empty() && !ReadImage(icon, &n.icon, &error)) ||
        (!picture.empty() && !ReadImage(picture, &n.picture, &error))) {
        return Invalid(error);
    }
    n.title = title;
    n.text = text;
    n.channel = channel;
    n.appName = appName.empty() ? app : appName;
    n.style = style;
    n.when = when;
    n.clone = clone;
    n.actions = actions;
    return Done(AddPayload(n), "add " + n.sbnKey);
}

}  // namespace

Built BuildPayload(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Invalid("no command; see velmora-phone --help");
    }
    const std::string& verb = args[0];
    if (verb == "notify") {
        return Notify(args);
    }
    if (verb == "remove") {
        if (args.size() < 2) {
            return Invalid("usage: remove KEY...");
        }
        std::vector<std::string> keys;
        for (std::size_t i = 1; i < args.size(); ++i) {
            keys.push_back(ExpandKey(args[i]));
        }
        return Done(RemovePayload(keys), "remove of " + std::to_string(keys.size()) + " key(s)");
    }
    if (verb == "remove-app") {
        const bool clone = args.size() == 3 && args[2] == "--clone";
        if ((args.size() != 2 && !clone) || args[1].empty() || args[1][0] == '-') {
            return Invalid("usage: remove-app PKG [--clone]");
        }
        return Done(RemoveAppPayload(args[1], clone),
                    "removePkg " + args[1] + (clone ? " (cloned profile)" : ""));
    }
    if (verb == "code") {
        if (args.size() != 2 || args[1].empty()) {
            return Invalid("usage: code DIGITS");
        }
        return Done(VerifyCodePayload(args[1]), "verifyCode");
    }
    if (verb == "switch-off") {
        if (args.size() != 1) {
            return Invalid("usage: switch-off");
        }
        return Done(SwitchOffPayload(), "switchOff");
    }
    if (verb == "send") {
        if (args.size() != 2) {
            return Invalid("usage: send FILE");
        }
        Built b;
        std::string error;
        if (!ReadFile(args[1], 12u * 1024u * 1024u, &b.payload, &error)) {
            return Invalid(error);
        }
        // An editor's final line break is not part of the payload.
        if (!b.payload.empty() && b.payload.back() == '\n') {
            b.payload.pop_back();
        }
        b.ok = true;
        b.summary = "the payload of " + args[1];
        return b;
    }
    return Invalid("unknown command \"" + verb + "\"; see velmora-phone --help");
}

std::string BodyOf(const std::string& envelopeText) {
    const json envelope = json::parse(envelopeText, nullptr, false);
    if (!envelope.is_object()) {
        return std::string();
    }
    const auto it = envelope.find("dataContent");
    return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ListenLine(const std::string& message) {
    const json value = json::parse(message, nullptr, false);
    const json line = value.is_discarded() ? json{{"raw", message}} : value;
    return Compact(line);
}

const char* HelpText() {
    return "usage: velmora-phone DIR [--node N] [--device NAME] COMMAND [ARGS...]\n"
           "  DIR             the live host's folder (velmora-host --live DIR)\n"
           "  --node N        this phone's node id (default node-1)\n"
           "  --device NAME   its display name (default Phone-1)\n"
           "commands:\n"
           "  notify [options]     an \"add\"; options:\n"
           "      --key KEY            the notification's key (default 1; without '|': 0|APP|KEY|null|10086)\n"
           "      --app PKG            the posting app (default com.example.app)\n"
           "      --app-name NAME      the app name in the pop-up's header (default: PKG)\n"
           "      --title T, --text X  title and text\n"
           "      --style N            the style code (1: big text, 2: big title, 3: texts)\n"
           "      --icon FILE          the app icon, a PNG or JPEG file\n"
           "      --picture FILE       a picture, a PNG or JPEG file\n"
           "      --action TITLE       an action button (intent 1, 2, ... in order), then optionally\n"
           "        --intent N           its intent number\n"
           "        --reply              it takes a typed reply\n"
           "        --activity           it opens a screen on the phone\n"
           "      --channel ID         the channel (alarm, TelecomMissedCalls, ...; default default)\n"
           "      --applock            the app is locked: nothing but the key is sent\n"
           "      --clone              the app runs in the cloned profile\n"
           "      --when MS            the post time (default now)\n"
           "  remove KEY...        a \"remove\" of these keys\n"
           "  remove-app PKG [--clone]   a \"removePkg\"\n"
           "  code DIGITS          a \"verifyCode\" (the code is not echoed)\n"
           "  switch-off           a \"switchOff\"\n"
           "  send FILE            FILE's text as the payload\n"
           "  listen [--count N]   prints each message the PC sends, one JSON per line (after N: exit)\n";
}

}  // namespace phone
}  // namespace velmora
