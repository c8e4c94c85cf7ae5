#include "phone_messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmora_wire/options.h"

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

// The notify options that take a value.
bool TakesValue(const std::string& option) {
    static const char* const kOptions[] = {"--key",  "--app",     "--app-name", "--title", "--text",   "--channel",
                                           "--icon", "--picture", "--style",    "--when",  "--action", "--intent"};
    for (const char* o : kOptions) {
        if (option == o) {
            return true;
        }
    }
    return false;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

Built Help(const std::string& verb) {
    Built b;
    b.help = true;
    b.error = CommandUsage(verb);
    return b;
}

Built Notify(const std::vector<std::string>& args, const std::string& defaultIcon) {
    std::string key = "1", app = kDefaultPackage, appName, title, text, channel = "default", icon, picture;
    long long style = 0, when = static_cast<long long>(NowMs());
    bool applock = false, clone = false, noIcon = false;
    json actions = json::array();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            return Help("notify");
        }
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
        } else if (a == "--no-icon") {
            noIcon = true;
        } else if (a == "--reply" || a == "--activity") {
            if (actions.empty()) {
                return Invalid(a + " belongs to an --action before it");
            }
            if (a == "--reply") {
                actions.back()["remoteInputs"] = json::array({json{{"label", actions.back()["title"]}}});
            } else {
                actions.back()["isIntentActivity"] = true;
            }
        } else if (!TakesValue(a)) {
            return Invalid(!a.empty() && a[0] == '-'
                               ? "unknown notify option \"" + a + "\"; see velmora-phone notify --help"
                               : "notify takes options, not \"" + a + "\"");
        } else if (!value(&v)) {
            return Invalid(a + " needs a value");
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
            actions.push_back(
                json{{"title", v}, {"intent", static_cast<int>(actions.size()) + 1}, {"isIntentActivity", false}});
        } else if (a == "--intent") {
            long long intent = 0;
            if (actions.empty()) {
                return Invalid("--intent belongs to an --action before it");
            }
            if (!host::ParseWholeNumber(v, -2147483648LL, 2147483647LL, &intent)) {
                return Invalid("--intent takes a whole number");
            }
            actions.back()["intent"] = intent;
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
    if (noIcon && !icon.empty()) {
        return Invalid("--no-icon and --icon exclude each other");
    }
    std::string error;
    if ((!icon.empty() && !ReadImage(icon, &n.icon, &error)) ||
        (!picture.empty() && !ReadImage(picture, &n.picture, &error))) {
        return Invalid(error);
    }
    if (icon.empty() && !noIcon && !defaultIcon.empty()) {
        n.icon = PhoneBase64(defaultIcon);  // a phone always sends the app's icon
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

Built BuildPayload(const std::vector<std::string>& args, const std::string& defaultIcon) {
    if (args.empty()) {
        return Invalid("no command; see velmora-phone --help");
    }
    const std::string& verb = args[0];
    if (verb == "notify") {
        return Notify(args, defaultIcon);
    }
    // "--help" anywhere among a command's words asks for its usage, except as send's FILE.
    for (std::size_t i = 1; i < args.size() && verb != "send"; ++i) {
        if (IsHelp(args[i]) && !CommandUsage(verb).empty()) {
            return Help(verb);
        }
    }
    if (verb == "send" && args.size() == 2 && IsHelp(args[1])) {
        return Help(verb);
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
        return Done(RemoveAppPayload(args[1], clone), "removePkg " + args[1] + (clone ? " (cloned profile)" : ""));
    }
    if (verb == "code") {
        if (args.size() != 2 || args[1].empty()) {
            return Invalid("usage: code DIGITS");
        }
        if (args[1].find_first_not_of("0123456789") != std::string::npos) {
            return Invalid("code takes digits only (0-9), as the phone's verification codes are");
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

std::string BodyOf(const std::string& envelopeText) { return ReadOutbound(envelopeText).body; }

std::string ListenLine(const std::string& message) {
    const json value = json::parse(message, nullptr, false);
    const json line = value.is_discarded() ? json{{"raw", message}} : value;
    return Compact(line);
}

namespace {

// One sub-command's usage: its words, what it sends, and (notify) its options.
struct CommandHelp {
    const char* verb;
    const char* words;
    const char* does;
    const char* details;
};

const CommandHelp kCommands[] = {
    {"notify", "notify [options]", "an \"add\"; prints its key",
     "      --key KEY            the notification's key (default 1; without '|': 0|APP|KEY|null|10086)\n"
     "      --app PKG            the posting app (default com.example.app)\n"
     "      --app-name NAME      the app name in the pop-up's header (default: PKG)\n"
     "      --title T, --text X  title and text\n"
     "      --style N            the style code (1: big text, 2: big title, 3: texts)\n"
     "      --icon FILE          the app icon, a PNG or JPEG file (default: a bundled icon)\n"
     "      --no-icon            send no icon at all\n"
     "      --picture FILE       a picture, a PNG or JPEG file\n"
     "      --action TITLE       an action button (intent 1, 2, ... in order), then optionally\n"
     "        --intent N           its intent number\n"
     "        --reply              it takes a typed reply\n"
     "        --activity           it opens a screen on the phone\n"
     "      --channel ID         the channel (alarm, TelecomMissedCalls, ...; default default)\n"
     "      --applock            the app is locked: nothing but the key is sent\n"
     "      --clone              the app runs in the cloned profile\n"
     "      --when MS            the post time (default now)\n"},
    {"remove", "remove KEY...", "a \"remove\" of these keys", ""},
    {"remove-app", "remove-app PKG [--clone]", "a \"removePkg\"", ""},
    {"code", "code DIGITS", "a \"verifyCode\" (digits only; the code is not echoed)", ""},
    {"switch-off", "switch-off", "a \"switchOff\"", ""},
    {"send", "send FILE", "FILE's text as the payload", ""},
    {"listen", "listen [--count N]",
     "prints each message the PC sends, one JSON per line, until the host ends (exit 0) or N came", ""},
};

const char* kUsageHead = "usage: velmora-phone [DIR] [--node N] [--device NAME] ";

}  // namespace

const std::string& DefaultIcon() {
    static const char kBytes[] = {
#include "default_icon.inc"
    };
    static const std::string icon(kBytes, sizeof(kBytes));
    return icon;
}

std::string CommandUsage(const std::string& verb) {
    for (const CommandHelp& c : kCommands) {
        if (verb == c.verb) {
            return std::string(kUsageHead) + c.words + "\n  " + c.does + "\n" + c.details;
        }
    }
    return std::string();
}

const char* HelpText() {
    static const std::string text = [] {
        std::string t =
            "usage: velmora-phone DIR [--node N] [--device NAME] COMMAND [ARGS...]\n"
            "       velmora-phone [--node N] [--device NAME] COMMAND [ARGS...]   (the default folder)\n"
            "       velmora-phone --help | --version | COMMAND --help\n"
            "  DIR             the live host's folder (velmora-host --live DIR); default\n"
            "                  $XDG_RUNTIME_DIR/velmora, else velmora-<uid> in the temporary folder;\n"
            "                  a folder named like a command is written ./NAME\n"
            "  --node N        this phone's node id (default node-1)\n"
            "  --device NAME   its display name (default Phone-1)\n"
            "commands:\n";
        for (const CommandHelp& c : kCommands) {
            std::string words = c.words;
            words.resize(std::max<std::size_t>(words.size() + 1, 27), ' ');
            t += "  " + words + c.does + "\n" + c.details;
        }
        t += "exit status: 0 sent (listen: the host ended or N messages came), 1 no host or the\n"
             "connection failed, 2 bad arguments\n";
        return t;
    }();
    return text.c_str();
}

}  // namespace phone
}  // namespace velmora
