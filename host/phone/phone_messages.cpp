/*
 * Turns a command's words into the payload text a phone would send, and supplies the usage texts
 * and listen output that go with it. BuildPayload picks a branch by the first word; each branch
 * checks its arguments and ends in one of three Built shapes: a payload with a summary, an error,
 * or a usage text. Option tables hold pointers into the structs they fill, so the same rows serve
 * for parsing and for printing help. Nothing here touches a socket: the caller wraps the payload
 * in an envelope, checks its size and sends it.
 */
#include "phone_messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmora_wire/options.h"

namespace velmora {
namespace phone {

namespace {

using nlohmann::json;

// Larger images would not fit in one frame once in base64 (16 MiB).
constexpr std::size_t kMaxImageBytes = 8u * 1024u * 1024u;

// Wall clock rather than a steady one, because the value leaves the process as a post time in
// milliseconds since 1970.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The reason travels in error without ok being set; main prints it to stderr and exits with 2.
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

// Reads the file whole and fills error on each false return. The limit is inclusive: a file of
// exactly limit bytes passes. Callers rely on success meaning at least one byte.
bool ReadFile(const std::string& path, std::size_t limit, std::string* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    // Streaming an empty file sets a failure flag on text, not an exception, so an empty source
    // simply arrives below as an empty string.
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
    // rfind with position 0 can only match at the very start, so this is a prefix test. The
    // signature holds no zero byte, so the plain literal covers all eight of its bytes.
    const bool png = bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    // The casts matter where char is signed: a 0xFF byte would read as -1 and never equal 255. The
    // size test comes first so that the indexing stays in range.
    const bool jpeg = bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
    if (!png && !jpeg) {
        *error = path + " is not a PNG or JPEG image";
        return false;
    }
    *base64 = PhoneBase64(bytes);
    return true;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// The usage text rides in error with help set, so callers must test help before ok; main does,
// printing it to stdout and exiting with 0.
Built Help(const std::string& verb) {
    Built b;
    b.help = true;
    b.error = CommandUsage(verb);
    return b;
}

// What notify's options say, before it is checked.
struct NotifyArgs {
    std::string key = "1", app = kDefaultPackage, appName, title, text, channel = "default", icon, picture;
    // The post time is taken when the struct is built, before any option is read; --when
    // overwrites it.
    long long style = 0, when = static_cast<long long>(NowMs());
    bool applock = false, clone = false, noIcon = false;
    // Starts as an empty array, not JSON null, so a notification without buttons still carries a
    // list.
    json actions = json::array();
};

// Its options: a new one is one row (its usage line comes with it). --intent, --reply and
// --activity belong to the --action before them.
std::vector<host::Option> NotifyOptionTable(NotifyArgs* n) {
    // Wraps a setter so that it acts on the latest action at the time the option is read. In these
    // callbacks an empty string means accepted and any other text is the error, so "--reply" with
    // no --action before it yields "--reply belongs to an --action before it".
    auto ofAction = [n](const char* option, std::function<std::string(json&)> set) {
        return [n, option, set](const std::string&) {
            return n->actions.empty() ? std::string(option) + " belongs to an --action before it"
                                      : set(n->actions.back());
        };
    };
    // Copies its arguments, including the out pointer, into the callback: the struct behind n must
    // outlive the returned table.
    auto number = [](long long low, long long high, long long* out, std::string error) {
        return [=](const std::string& v) { return host::ParseWholeNumber(v, low, high, out) ? std::string() : error; };
    };
    return {
        {"--key", &n->key, nullptr, "KEY", "the notification's key (default 1; without '|': 0|APP|KEY|null|10086)"},
        {"--app", &n->app, nullptr, "PKG", "the posting app (default com.example.app)"},
        {"--app-name", &n->appName, nullptr, "NAME", "the app name in the pop-up's header (default: PKG)"},
        {"--title", &n->title, nullptr, "T", "the title"},
        {"--text", &n->text, nullptr, "X", "the text"},
        {"--style", nullptr, nullptr, "N", "the style code (1: big text, 2: big title, 3: texts)",
         number(-2147483648LL, 2147483647LL, &n->style, "--style takes a whole number")},
        {"--icon", &n->icon, nullptr, "FILE", "the app icon, a PNG or JPEG file (default: a bundled icon)"},
        {"--no-icon", nullptr, &n->noIcon, "", "send no icon at all"},
        {"--picture", &n->picture, nullptr, "FILE", "a picture, a PNG or JPEG file"},
        {"--action", nullptr, nullptr, "TITLE", "an action button (intent 1, 2, ... in order)",
         [n](const std::string& title) {
             // The number is computed before the push, so the first action sees size 0 and gets
             // intent 1, the second gets 2. A later --intent changes only its own action; the
             // following ones still count by position.
             n->actions.push_back(
                 json{{"title", title}, {"intent", static_cast<int>(n->actions.size()) + 1}, {"isIntentActivity", false}});
             return std::string();
         }},
        {"--intent", nullptr, nullptr, "N", "the --action before it: its intent number",
         [n, ofAction](const std::string& v) {
             // Capturing v by reference works because the wrapped callback is called at once, at
             // the end of this statement, and is not kept.
             return ofAction("--intent", [&v](json& action) {
                 long long intent = 0;
                 if (!host::ParseWholeNumber(v, -2147483648LL, 2147483647LL, &intent)) {
                     return std::string("--intent takes a whole number");
                 }
                 // Reached only after a successful parse, so a bad number leaves the default
                 // intent in place.
                 action["intent"] = intent;
                 return std::string();
             })(v);
         }},
        {"--reply", nullptr, nullptr, "", "the --action before it takes a typed reply",
         ofAction("--reply",
                  [](json& action) {
                      // The explicit json::array makes a list holding one object, such as
                      // [{"label":"Reply"}] for an action titled Reply. Assigning instead of
                      // appending means a repeated --reply still leaves one input.
                      action["remoteInputs"] = json::array({json{{"label", action["title"]}}});
                      return std::string();
                  })},
        {"--activity", nullptr, nullptr, "", "the --action before it opens a screen on the phone",
         ofAction("--activity",
                  [](json& action) {
                      action["isIntentActivity"] = true;
                      return std::string();
                  })},
        {"--channel", &n->channel, nullptr, "ID", "the channel (alarm, TelecomMissedCalls, ...; default default)"},
        {"--applock", nullptr, &n->applock, "", "the app is locked: nothing but the key is sent"},
        {"--clone", nullptr, &n->clone, "", "the app runs in the cloned profile"},
        {"--when", nullptr, nullptr, "MS", "the post time (default now)",
         number(0, 9223372036854775807LL, &n->when, "--when takes milliseconds since 1970")},
    };
}

// remove's options.
std::vector<host::Option> RemoveOptionTable(std::string* app) {
    return {{"--app", app, nullptr, "PKG", "the app of the keys without '|' (default com.example.app)"}};
}

// A package name as it stands in a key.
bool GoodPackage(const std::string& app) { return !app.empty() && app.find('|') == std::string::npos; }

// Needs args[0] to be the verb, which BuildPayload guarantees. Checks run from cheap to costly:
// words first, then the package, then the files.
Built Notify(const std::vector<std::string>& args, const std::string& defaultIcon) {
    NotifyArgs a;
    std::vector<std::string> loose;
    const host::OptionWords words = host::ReadOptions(std::vector<std::string>(args.begin() + 1, args.end()),
                                                      NotifyOptionTable(&a), &loose, "notify option");
    if (words.help) {
        return Help("notify");
    }
    if (!loose.empty()) {
        return Invalid("notify takes options, not \"" + loose[0] + "\"");
    }
    if (!words.error.empty()) {
        // Only an error that begins with "unknown" gets the pointer to the help; the others
        // already say what the option takes.
        return Invalid(words.error + (words.error.rfind("unknown", 0) == 0 ? "; see velmora-phone notify --help" : ""));
    }
    // '|' separates the fields of an expanded key, so one inside the package would shift them.
    // With the defaults, key 1 becomes 0|com.example.app|1|null|10086.
    if (!GoodPackage(a.app)) {
        return Invalid("--app takes a package name without '|'");
    }
    Notification n;
    n.sbnKey = ExpandKey(a.key, a.app);
    n.applock = a.applock;
    if (a.applock) {
        // A locked app's content never leaves the phone: its files are not even read.
        return Done(AddPayload(n), "add " + n.sbnKey + " (locked app)");
    }
    if (a.noIcon && !a.icon.empty()) {
        return Invalid("--no-icon and --icon exclude each other");
    }
    std::string error;
    // Stops at the first failure, so error names the icon when both files are bad. An option that
    // was not given leaves its field untouched.
    if ((!a.icon.empty() && !ReadImage(a.icon, &n.icon, &error)) ||
        (!a.picture.empty() && !ReadImage(a.picture, &n.picture, &error))) {
        return Invalid(error);
    }
    // Three outcomes: a given file was already read above, --no-icon leaves the field as it was,
    // and otherwise the bundled icon goes in, unless the caller passed an empty one.
    if (a.icon.empty() && !a.noIcon && !defaultIcon.empty()) {
        n.icon = PhoneBase64(defaultIcon);  // a phone always sends the app's icon
    }
    n.title = a.title;
    n.text = a.text;
    n.channel = a.channel;
    n.appName = a.appName.empty() ? a.app : a.appName;
    n.style = a.style;
    n.when = a.when;
    n.clone = a.clone;
    n.actions = a.actions;
    return Done(AddPayload(n), "add " + n.sbnKey);
}

// remove KEY... [--app PKG]: a short key takes the app as notify's does.
Built Remove(const std::vector<std::string>& args) {
    std::string app = kDefaultPackage;
    std::vector<std::string> keys;
    const host::OptionWords words = host::ReadOptions(std::vector<std::string>(args.begin() + 1, args.end()),
                                                      RemoveOptionTable(&app), &keys, "remove option");
    if (words.help) {
        return Help("remove");
    }
    if (!words.error.empty()) {
        return Invalid(words.error + (words.error.rfind("unknown", 0) == 0 ? "; see velmora-phone remove --help" : ""));
    }
    if (keys.empty()) {
        return Invalid("usage: remove KEY... [--app PKG]");
    }
    if (!GoodPackage(app)) {
        return Invalid("--app takes a package name without '|'");
    }
    // Short and full keys may be mixed in one command; --app affects just the short ones.
    for (std::string& key : keys) {
        key = ExpandKey(key, app);
    }
    return Done(RemovePayload(keys), "remove of " + std::to_string(keys.size()) + " key(s)");
}

}  // namespace

// Returns failures in the result and sends nothing itself. The listen verb has no branch here,
// since main handles it before calling.
Built BuildPayload(const std::vector<std::string>& args, const std::string& defaultIcon) {
    if (args.empty()) {
        return Invalid("no command; see velmora-phone --help");
    }
    const std::string& verb = args[0];
    // These two go before the general help scan because they read their words through option
    // tables, which report a help request themselves.
    if (verb == "notify") {
        return Notify(args, defaultIcon);
    }
    if (verb == "remove") {
        return Remove(args);
    }
    // "--help" anywhere among a command's words asks for its usage, except as send's FILE.
    for (std::size_t i = 1; i < args.size() && verb != "send"; ++i) {
        // The usage test lets an unknown verb fall through, so "foo --help" ends in the unknown
        // command error instead of an empty help text.
        if (IsHelp(args[i]) && !CommandUsage(verb).empty()) {
            return Help(verb);
        }
    }
    // Only a lone help word counts, so a file of that name has to be written with a path, as
    // ./--help.
    if (verb == "send" && args.size() == 2 && IsHelp(args[1])) {
        return Help(verb);
    }
    if (verb == "remove-app") {
        // --clone is accepted only after the package. A first word starting with '-' is refused,
        // so "remove-app --clone" is a usage error, not a package called --clone.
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
        // The code stays text, so leading zeros survive, and the summary leaves it out because
        // main prints that line.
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
        // The text is not checked as JSON, so malformed payloads can be sent on purpose. The
        // envelope adds to the size, which is why main measures the finished message again.
        if (!ReadFile(args[1], 12u * 1024u * 1024u, &b.payload, &error)) {
            return Invalid(error);
        }
        // An editor's final line break is not part of the payload.
        if (!b.payload.empty() && b.payload.back() == '\n') {
            // Removes one '\n' only: a '\r' before it stays, and a file holding just a line break
            // gives an empty payload, as the emptiness check ran earlier.
            b.payload.pop_back();
        }
        b.ok = true;
        b.summary = "the payload of " + args[1];
        return b;
    }
    return Invalid("unknown command \"" + verb + "\"; see velmora-phone --help");
}

std::string BodyOf(const std::string& envelopeText) { return ReadOutbound(envelopeText).body; }

// Parsing has exceptions turned off, so text that is not JSON comes back as discarded and is
// wrapped: hello prints as {"raw":"hello"}. One odd message therefore does not end a listen.
std::string ListenLine(const std::string& message) {
    const json value = json::parse(message, nullptr, false);
    const json line = value.is_discarded() ? json{{"raw", message}} : value;
    return Compact(line);
}

namespace {

// One sub-command's usage: its words, what it sends, and its options.
struct CommandHelp {
    const char* verb;
    const char* words;
    const char* does;
    std::string (*options)();  // its options' usage lines; null: none
};

// Command options stand under their command in the usages.
std::string Indented(const std::vector<host::Option>& table) { return host::OptionsHelp(table, 6, 21); }

// Besides the help texts, this table decides what main recognises as a command, through
// CommandUsage. A new verb needs a row here as well as its branch in BuildPayload.
const CommandHelp kCommands[] = {
    {"notify", "notify [options]", "an \"add\"; prints its key",
     [] {
         // Exists only to give the table valid addresses; building the help text parses nothing
         // into it.
         NotifyArgs unused;
         return Indented(NotifyOptionTable(&unused));
     }},
    {"remove", "remove KEY... [--app PKG]", "a \"remove\" of these keys",
     [] {
         std::string unused;
         return Indented(RemoveOptionTable(&unused));
     }},
    {"remove-app", "remove-app PKG [--clone]", "a \"removePkg\"", nullptr},
    {"code", "code DIGITS", "a \"verifyCode\" (digits only; the code is not echoed)", nullptr},
    {"switch-off", "switch-off", "a \"switchOff\"", nullptr},
    {"send", "send FILE", "FILE's text as the payload", nullptr},
    {"listen", "listen [--count N]",
     "prints each message the PC sends, one JSON per line, until the host ends (exit 0) or N came", nullptr},
};

const char* kUsageHead = "usage: velmora-phone [DIR] [--node N] [--device NAME] ";

}  // namespace

const std::string& DefaultIcon() {
    static const char kBytes[] = {
#include "default_icon.inc"
    };
    // The length is passed explicitly so that a zero byte in the data would not end the string
    // early. The static is built on the first call and the reference stays valid until the program
    // exits.
    static const std::string icon(kBytes, sizeof(kBytes));
    return icon;
}

// An empty result means the verb is unknown; main's IsCommand and BuildPayload both depend on
// that, so a known verb must never yield an empty text.
std::string CommandUsage(const std::string& verb) {
    for (const CommandHelp& c : kCommands) {
        if (verb == c.verb) {
            return std::string(kUsageHead) + c.words + "\n  " + c.does + "\n" + (c.options ? c.options() : "");
        }
    }
    return std::string();
}

std::string CommandsHelp() {
    std::string t = "commands:\n";
    for (const CommandHelp& c : kCommands) {
        std::string words = c.words;
        // Pads to 27 characters but keeps at least two blanks before the description. "code
        // DIGITS" has 11 and grows to 27; a form of 30 would become 32 and push its description
        // right instead of being cut.
        words.resize(std::max<std::size_t>(words.size() + 2, 27), ' ');
        t += "  " + words + c.does + "\n" + (c.options ? c.options() : "");
    }
    return t;
}

}  // namespace phone
}  // namespace velmora
