// The host program's actions: see velmora_host/actions.h.
#include "velmora_host/actions.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "farlink_socket.h"
#include "hostcommon/peer_text.h"
#include "velmora_host/kdeconnect_live.h"
#include "velmora_host/muting.h"
#include "velmora_wire/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"
#include "velmora_wire/wire.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace velmora {
namespace host {

namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Done and Refused both leave the third field false. RunQuit is the row here that sets it true, so
// it builds its outcome by hand.
ActionOutcome Done(const std::string& text) { return {true, text, false}; }
ActionOutcome Refused(const std::string& why) { return {false, why, false}; }

// Takes whole numbers from -2147483648 to 2147483647. A float is refused even when it has no
// fraction, so 1.0 fails.
bool IsInt32(const json& v) {
    // The unsigned case comes first because is_number_integer() is also true for unsigned values.
    // Read as a signed 64-bit number, 18446744073709551615 would turn into -1 and pass the range
    // test below.
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    }
    if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

// A text of an answer, quoted, and cut when long.
std::string Quote(const std::string& text) { return phone::Compact(json(CutText(text))); }

// ---- readers shared by several rows ------------------------------------------------------

bool NoWords(const Words& words, json* args) {
    *args = json::object();
    // The ctl readers report by bool: false means the words don't fit the command. Here args is
    // already an empty object by then, but a refusal makes it meaningless.
    return words.empty();
}

// Hands the word on as a JSON string. SwitchFromWords, MsgcenterFromWords and AppFromWords call
// this first and look at words[0] only after it returned true, so none of them indexes an empty
// list.
bool OneWord(const Words& words, json* args) {
    if (words.size() != 1) {
        return false;
    }
    *args = words[0];
    return true;
}

// The script readers report by text: an empty string means accepted, anything else is the reason
// for refusal. The verb is passed in so that hover and leave share one check with their own names
// in it.
std::string EmptyObject(const char* verb, const json& v, json* args) {
    // The type test is needed next to empty(), which is also true for null and for an empty array.
    if (!v.is_object() || !v.empty()) {
        return "\"" + std::string(verb) + "\" wants {}";
    }
    *args = json::object();
    return {};
}

// ---- the phone and the host's IPC (scripts) ----------------------------------------------

std::string PhoneFromScript(const json& v, json* args) {
    if (!v.is_object()) return "\"phone\" wants an object {\"node\", \"device\", \"payload\"}";
    // Unknown members are refused rather than skipped, so a misspelt "device" is reported and does
    // not quietly fall back to the default name.
    for (const auto& item : v.items()) {
        if (item.key() != "node" && item.key() != "device" && item.key() != "payload") {
            return "\"phone\" has an unknown member \"" + item.key() + "\"";
        }
    }
    // Each contains() guards the v[...] after it: on a const JSON object, indexing a missing key
    // is undefined behaviour. The type tests also keep the value() calls below from throwing on a
    // wrong type.
    if (v.contains("node") && !v["node"].is_string()) return "\"phone\".\"node\" must be a string";
    if (v.contains("device") && !v["device"].is_string()) return "\"phone\".\"device\" must be a string";
    if (!v.contains("payload")) return "\"phone\" needs a \"payload\" (an object or a string)";
    if (!v["payload"].is_object() && !v["payload"].is_string()) {
        return "\"phone\".\"payload\" must be an object or a string";
    }
    *args = {{"node", v.value("node", std::string(phone::kDefaultNode))},
             {"device", v.value("device", std::string(phone::kDefaultDevice))},
             {"text", phone::PayloadText(v["payload"])}};
    return {};
}

// Relies on PhoneFromScript having filled in all three strings, defaults included. DeliverText
// gives nothing back to test here, so the outcome is a success whatever the plug-in makes of the
// message.
ActionOutcome RunPhone(ActionContext& c, const json& args) {
    c.session.DeliverText(args["text"].get<std::string>(), args["node"].get<std::string>(),
                          args["device"].get<std::string>());
    return Done("delivered");
}

std::string RawFromScript(const json& v, json* args) {
    if (!v.is_string()) return "\"raw\" wants a string";
    *args = v;
    return {};
}

// The string goes to the session as it stands, with no node, device or envelope added, unlike
// RunPhone.
ActionOutcome RunRaw(ActionContext& c, const json& args) {
    c.session.DeliverRaw(args.get<std::string>());
    return Done("delivered");
}

// Checks every member before building anything, then reduces "text", "nul" and "bytes" to one byte
// list, so RunIpc needs to know only that form. With neither "text" nor "bytes" the list stays
// empty and the message has no payload.
std::string IpcFromScript(const json& v, json* args) {
    if (!v.is_object()) return "\"ipc\" wants an object {\"from\", \"id\", \"text\" or \"bytes\"}";
    static const Words known = {"from", "id", "param", "text", "nul", "bytes"};
    for (const auto& item : v.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            return "\"ipc\" has an unknown member \"" + item.key() + "\"";
        }
    }
    if (!v.contains("id") || !IsInt32(v["id"])) return "\"ipc\" needs an integer \"id\"";
    if (v.contains("from") && !IsInt32(v["from"])) return "\"ipc\".\"from\" must be an integer";
    // IsInt32 has passed on the line before, so reading the value as 64 bits cannot change it.
    if (v.contains("from") && v["from"].get<std::int64_t>() == kPluginClientId) {
        return "\"ipc\".\"from\" cannot be the plug-in's own client id";
    }
    if (v.contains("param") && !IsInt32(v["param"])) return "\"ipc\".\"param\" must be an integer";
    if (v.contains("text") && v.contains("bytes")) return "\"ipc\" takes \"text\" or \"bytes\", not both";
    if (v.contains("text") && !v["text"].is_string()) return "\"ipc\".\"text\" must be a string";
    if (v.contains("nul") && !v["nul"].is_boolean()) return "\"ipc\".\"nul\" must be true or false";
    // With "bytes" a closing zero can be written out as a number, so "nul" has a meaning only for
    // a text.
    if (v.contains("nul") && !v.contains("text")) return "\"ipc\".\"nul\" goes with \"text\"";
    std::vector<std::uint8_t> bytes;
    if (v.contains("bytes")) {
        if (!v["bytes"].is_array()) return "\"ipc\".\"bytes\" must be an array of numbers 0..255";
        for (const auto& b : v["bytes"]) {
            // The signed read also refuses huge unsigned values: 18446744073709551615 becomes -1
            // and fails the test for negatives, while 256 fails the upper bound.
            if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
                return "\"ipc\".\"bytes\" must be an array of numbers 0..255";
            }
            bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
        }
    } else if (v.contains("text")) {
        const std::string text = v["text"].get<std::string>();
        // The bytes are the string's UTF-8 form, so one character may give several: "é" becomes
        // 0xC3 0xA9.
        bytes.assign(text.begin(), text.end());
        // The zero is part of the list and therefore of the message's length. Text "1" with "nul"
        // true gives 0x31 0x00, two bytes; without it, one byte.
        if (v.value("nul", false)) {
            bytes.push_back(0);
        }
    }
    *args = {{"id", v["id"]}, {"param", v.value("param", 0)}, {"bytes", bytes}};
    // "from" is passed on only when the script gave it, because the default sender is in the
    // session's options, which a reader cannot see. RunIpc fills it in.
    if (v.contains("from")) {
        (*args)["from"] = v["from"];
    }
    return {};
}

// A message without "from" is sent under the session's hostClientId. Success means that the
// message was posted, not that the plug-in has handled it.
ActionOutcome RunIpc(ActionContext& c, const json& args) {
    const int from = args.value("from", c.session.Options().hostClientId);
    if (!c.session.SendIpcFrom(from, args["id"].get<int>(), args["bytes"].get<std::vector<std::uint8_t>>(),
                               args["param"].get<int>())) {
        return Refused("the message could not be posted");
    }
    return Done("posted");
}

// ---- the host's own messages (ctl) -------------------------------------------------------

bool SwitchFromWords(const Words& words, json* args) {
    // The test of words[0] depends on OneWord having run first. RunSwitch counts on this list: any
    // word other than "get" and "on" would be taken there as "off".
    return OneWord(words, args) && (words[0] == "on" || words[0] == "off" || words[0] == "get");
}

// "get" is a round trip that waits for the plug-in's reply, while "on" and "off" send a text
// message and finish once it has reached the plug-in.
ActionOutcome RunSwitch(ActionContext& c, const json& args) {
    const std::string what = args.get<std::string>();
    if (what == "get") {
        // The count is taken before the request goes out. Taken afterwards, it could already
        // include a quick reply, and the wait for one more message would then run in vain.
        const std::size_t before = c.session.IpcReceivedCount();
        if (!c.session.SendIpc(kIpcGetSwitch, {}) || !c.session.WaitIpcReceived(before + 1)) {
            return Refused("the plug-in did not answer the switch-state request");
        }
        const IpcRecord reply = c.session.IpcReceived().back();
        // The size test must stay ahead of the four indexed reads below.
        if (reply.bytes.size() != 4) {
            return Refused("the plug-in's switch-state reply has " + std::to_string(reply.bytes.size()) +
                           " bytes, not 4");
        }
        // Any non-zero byte means on, so the byte order of the reply does not matter: 01 00 00 00
        // and 00 00 00 01 both read as on.
        const bool on = (reply.bytes[0] | reply.bytes[1] | reply.bytes[2] | reply.bytes[3]) != 0;
        return Done(on ? "on" : "off");
    }
    // The set message carries the character "1" or "0" as text, whereas the reply to "get" is four
    // binary bytes.
    if (!c.session.SendIpcText(kIpcSetSwitch, what == "on" ? "1" : "0")) {
        return Refused("the switch message did not reach the plug-in");
    }
    return Done("switch " + what);
}

bool MsgcenterFromWords(const Words& words, json* args) {
    return OneWord(words, args) && (words[0] == "open" || words[0] == "closed");
}

// The state travels as a single binary byte, 1 for open and 0 for closed, not as a digit in text
// like the switch message. MsgcenterFromWords lets no third word through.
ActionOutcome RunMsgcenter(ActionContext& c, const json& args) {
    const std::string state = args.get<std::string>();
    if (!c.session.SendIpc(kIpcMessageCenterState, {static_cast<std::uint8_t>(state == "open" ? 1 : 0)})) {
        return Refused("the message-center state did not reach the plug-in");
    }
    return Done("message center " + state);
}

// ---- no-disturb inputs -------------------------------------------------------------------

std::string ConflictFromScript(const json& v, json* args) {
    if (!IsInt32(v)) return "\"conflict\" wants an integer";
    *args = v;
    return {};
}

// The limits are those IsInt32 sets for scripts, so RunConflict can read args as an int from
// either source without losing part of the number.
bool ConflictFromWords(const Words& words, json* args) {
    long long type = 0;
    if (words.size() != 1 || !ParseWholeNumber(words[0], std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(), &type)) {
        return false;
    }
    *args = type;
    return true;
}

ActionOutcome RunConflict(ActionContext& c, const json& args) {
    c.session.SetConflictType(args.get<int>());
    return Done("conflict " + std::to_string(args.get<int>()));
}

std::string ProjectionFromScript(const json& v, json* args) {
    if (!v.is_boolean()) return "\"projection\" wants true or false";
    *args = v;
    return {};
}

// Only starting can be refused. Stopping reports success without a test, so ending a projection
// that is not running also counts as done.
ActionOutcome RunProjection(ActionContext& c, const json& args) {
    if (!args.get<bool>()) {
        c.session.StopProjection();
        return Done("projection ended");
    }
    if (!c.session.StartProjection()) {
        return Refused("could not start \"ProjectionView.exe\"");
    }
    return Done("projection running");
}

// ---- the user on the topmost pop-up ------------------------------------------------------

std::string HoverFromScript(const json& v, json* args) { return EmptyObject("hover", v, args); }
std::string LeaveFromScript(const json& v, json* args) { return EmptyObject("leave", v, args); }

// The session picks the pop-up itself; the false it returns is taken to mean that there was none,
// and becomes the refusal.
ActionOutcome RunHover(ActionContext& c, const json&) {
    return c.session.Hover() ? Done("hover") : Refused("no pop-up is showing");
}

ActionOutcome RunLeave(ActionContext& c, const json&) {
    return c.session.Leave() ? Done("leave") : Refused("no pop-up is showing");
}

// Why input on control `name` found nothing to act on.
ActionOutcome NoControl(const Session& session, const std::string& name) {
    // Runs after Click or Type has failed and asks the session again, only to word the refusal. A
    // missing pop-up and a missing control call for different remedies in a script, so they get
    // different texts.
    if (!session.TopmostPopup()) {
        return Refused("no pop-up is showing, so no visible control \"" + name + "\"");
    }
    return Refused("no visible control \"" + name + "\" on the topmost pop-up");
}

std::string ClickFromScript(const json& v, json* args) {
    if (!v.is_string() || v.get<std::string>().empty()) return "\"click\" wants a control name";
    *args = v;
    return {};
}

ActionOutcome RunClick(ActionContext& c, const json& args) {
    const std::string name = args.get<std::string>();
    return c.session.Click(name) ? Done("clicked " + name) : NoControl(c.session, name);
}

std::string TypeFromScript(const json& v, json* args) {
    // The size test comes on top of the two member tests, so the object holds exactly "control"
    // and "text" and can be handed on unchanged. The contains() calls must stay ahead of the
    // indexing they guard.
    if (!v.is_object() || !v.contains("control") || !v["control"].is_string() || !v.contains("text") ||
        !v["text"].is_string() || v.size() != 2) {
        return "\"type\" wants {\"control\": NAME, \"text\": TEXT}";
    }
    *args = v;
    return {};
}

// The first word is the control and the rest is the text, joined by single spaces: the words NAME,
// hello, world give the text "hello world". A control without any text word is refused.
bool TypeFromWords(const Words& words, json* args) {
    if (words.size() < 2) {
        return false;
    }
    std::string text;
    for (std::size_t i = 1; i < words.size(); ++i) {
        text += (i > 1 ? " " : "") + words[i];
    }
    *args = {{"control", words[0]}, {"text", text}};
    return true;
}

ActionOutcome RunType(ActionContext& c, const json& args) {
    const std::string name = args["control"].get<std::string>();
    return c.session.Type(name, args["text"].get<std::string>()) ? Done("typed into " + name)
                                                                 : NoControl(c.session, name);
}

// A script names a file in its snapshot folder; ctl gives a path of its own.
std::string SnapshotFromScript(const json& v, json* args) {
    if (!v.is_string()) return "\"snapshot\" wants a file name";
    // The name becomes part of a path below the snapshot folder in RunSnapshot, so it is limited
    // to plain file-name characters, and a folder separator is refused here.
    if (!IsSafeSnapshotName(v.get<std::string>())) {
        return "\"snapshot\" name \"" + v.get<std::string>() +
               "\" is not a plain file name (letters, digits, '-', '_', '.')";
    }
    *args = {{"name", v}};
    return {};
}

// Stores the word under "path", where the script reader stores "name". That key is how RunSnapshot
// tells the two sources apart.
bool SnapshotFromWords(const Words& words, json* args) {
    if (words.size() != 1 || words[0].empty()) {
        return false;
    }
    *args = {{"path", words[0]}};
    return true;
}

ActionOutcome RunSnapshot(ActionContext& c, const json& args) {
    std::string path;
    // A ctl path is used as given, with no folder or suffix added. A script's name gets both: "a"
    // with the folder "out" becomes "out/a.png".
    if (args.contains("path")) {
        path = args["path"].get<std::string>();
    } else if (c.snapshotDir.empty()) {
        // Only a script can get here, because a ctl snapshot always carries "path". Without a
        // folder nothing is written, and the outcome is a refusal.
        return Refused("skipped: no --snapshots folder given");
    } else {
        path = c.snapshotDir + "/" + args["name"].get<std::string>() + ".png";
    }
    return c.session.Snapshot(path) ? Done("snapshot " + path) : Refused("cannot write " + path);
}

// ---- what the host sees (ctl) ------------------------------------------------------------

ActionOutcome RunWindows(ActionContext& c, const json&) {
    // The session lists the pop-ups with the topmost last, hence the reverse walk below; pop-up 1
    // in the answer is the topmost one.
    const std::vector<WindowSnapshot> popups = c.session.Popups();
    std::ostringstream out;
    out << "pop-ups: " << popups.size();
    int index = 0;
    // Topmost first reads best for a person.
    for (auto it = popups.rbegin(); it != popups.rend(); ++it) {
        const WindowSnapshot& w = *it;
        // Window and control texts go through Quote, which escapes line breaks, so a text with
        // several lines cannot break up the listing. Sizes come from the edges: left 100, top 50,
        // right 460, bottom 170 prints as "at 100,50 360x120".
        out << "\npop-up " << ++index << ": " << CutText(w.className) << " " << Quote(w.windowName)
            << (w.visible ? " visible" : " hidden") << (w.topmost ? " topmost" : "") << " at " << w.rect.left << ","
            << w.rect.top << " " << (w.rect.right - w.rect.left) << "x" << (w.rect.bottom - w.rect.top);
        for (const ControlSnapshot& control : c.session.Controls(w.hwnd)) {
            const RECT& r = control.rect;
            out << "\n  " << CutText(control.name) << " = " << Quote(control.text)
                << (control.visible ? "" : " (hidden)") << " at " << r.left << "," << r.top << " " << (r.right - r.left)
                << "x" << (r.bottom - r.top);
        }
    }
    return Done(out.str());
}

ActionOutcome RunTips(ActionContext& c, const json&) {
    std::ostringstream out;
    bool first = true;
    // Each text is cut on its own before the JSON is built, so the cut can never damage a line's
    // syntax. The separator goes before every entry but the first, which leaves no trailing line
    // break; with no entries the answer is an empty text and still a success.
    for (const TipRecord& t : c.session.Tips()) {
        const json tip = {{"at", t.atMs},
                          {"title", CutText(t.title)},
                          {"description", CutText(t.description)},
                          {"description_level", t.descriptionLevel},
                          {"content", CutText(t.content)},
                          {"button", CutText(t.button)},
                          {"button_sub", CutText(t.buttonSub)},
                          {"close_delay", t.closeDelay}};
        out << (first ? "" : "\n") << phone::Compact(tip);
        first = false;
    }
    return Done(out.str());
}

// No clipboard content is a refusal, while content with an empty text is a success with an empty
// answer.
ActionOutcome RunClipboard(ActionContext& c, const json&) {
    const std::optional<ClipboardContent> clip = c.session.Clipboard();
    return clip ? Done(CutText(clip->text)) : Refused("the clipboard holds no text");
}

ActionOutcome RunPhones(ActionContext&, const json&) {
    std::ostringstream out;
    // The list is fetched once, so the count in the first line always matches the entries under
    // it.
    const std::vector<farlink::ConnectedPhone> phones = farlink::ConnectedPhones();
    out << "phones: " << phones.size();
    for (const farlink::ConnectedPhone& p : phones) {
        // A phone names itself: its words pass the peer-text door (escaped, codes masked).
        out << "\n  " << CutText(hostcommon::PeerText(p.nodeId)) << " " << Quote(hostcommon::PeerText(p.deviceName));
    }
    return Done(out.str());
}

// ---- muted apps (ctl) ----------------------------------------------------------------------

bool AppFromWords(const Words& words, json* args) {
    // PackageNameProblem returns an empty text for an acceptable name. Its reason is dropped here,
    // since a ctl reader can only say no; the hint in the mute and unmute rows tells the user what
    // is wanted.
    return OneWord(words, args) && PackageNameProblem(words[0]).empty();
}

ActionOutcome NoMuting() { return Refused("muted apps are the live host's (velmora-host --live)"); }

// c.muting is null on a host without muting, so mute, unmute and muted each test it before use.
// The text of Muting's own outcome is passed on for success and failure alike.
ActionOutcome RunMute(ActionContext& c, const json& args) {
    if (c.muting == nullptr) {
        return NoMuting();
    }
    const Muting::Outcome outcome = c.muting->Mute(args.get<std::string>());
    return {outcome.ok, outcome.text, false};
}

ActionOutcome RunUnmute(ActionContext& c, const json& args) {
    if (c.muting == nullptr) {
        return NoMuting();
    }
    const Muting::Outcome outcome = c.muting->Unmute(args.get<std::string>());
    return {outcome.ok, outcome.text, false};
}

ActionOutcome RunMuted(ActionContext& c, const json&) {
    return c.muting == nullptr ? NoMuting() : Done(c.muting->Describe());
}

// ---- the clock and the host itself (ctl) -------------------------------------------------

bool AdvanceFromWords(const Words& words, json* args) {
    long long ms = 0;
    // The upper limit is 86400000 ms, one day, as the hint in the command's row says. Zero is
    // allowed, and a negative number is not, so RunAdvance can read the value as unsigned.
    if (words.size() != 1 || !ParseWholeNumber(words[0], 0, 24LL * 3600 * 1000, &ms)) {
        return false;
    }
    *args = ms;
    return true;
}

ActionOutcome RunAdvance(ActionContext& c, const json& args) {
    // The clock mode is tested before anything moves, so a refusal leaves the time as it was.
    if (!c.session.Options().manualClock) {
        return Refused("advance needs --manual-clock; this host runs on the real clock");
    }
    c.session.Advance(args.get<std::uint64_t>());
    return Done("now " + std::to_string(c.session.NowMs()) + " ms");
}

ActionOutcome RunQuit(ActionContext&, const json&) { return {true, "quitting", true}; }
// Help is itself a row of the table it prints. That works because the table holds only the
// function's address, and the function runs after the table is complete.
ActionOutcome RunHelp(ActionContext&, const json&) { return Done(CtlCommandsHelp()); }

// Columns of the usage lines.
constexpr std::size_t kFormWidth = 24;

// Both branches start the description in the same column, after two spaces and kFormWidth more.
std::string UsageLine(const std::string& form, const char* does) {
    // A form needs at least two spaces after it to stay on one line: 22 characters still fit, 23
    // push the description to the next line. "msgcenter open|closed" has 21 and gets three spaces.
    if (form.size() + 1 >= kFormWidth) {
        return "  " + form + "\n  " + std::string(kFormWidth, ' ') + does + "\n";
    }
    return "  " + form + std::string(kFormWidth - form.size(), ' ') + does + "\n";
}

}  // namespace

// The limit counts bytes of the original text, not characters, and the closing note comes on top
// of it, so a cut result can be longer than the limit.
std::string CutText(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t keep = limit;
    // text[keep] is the first byte to be dropped; while it is a UTF-8 continuation byte, the cut
    // moves back. With a limit of 4, "abc€" (6 bytes) has such a byte at index 4, so keep falls to
    // 3 and the result is "abc... [3 more bytes]". The index is valid because the text is longer
    // than the limit.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;  // not inside a UTF-8 character
    }
    return text.substr(0, keep) + "... [" + std::to_string(text.size() - keep) + " more bytes]";
}

// Masking runs on the whole text before CutText shortens it, so MaskVerifyCodes never has to
// recognise a code that the cut has split. As every outcome encoded here passes this point, the
// actions need not mask for themselves.
std::string EncodeAnswer(const ActionOutcome& outcome, std::size_t payloadLimit) {
    // Pop-ups, tips and the phones' names are phone texts: no code in them reads in the clear.
    std::string payload = phone::Compact(
        json{{"ok", outcome.ok}, {"text", CutText(Velmora::MaskVerifyCodes(outcome.text), kAnswerTextBytes)}});
    // The limit applies to the finished JSON, escapes and braces included, and a payload of
    // exactly that size still goes out. Beyond it a short failure replaces the answer; its "ok"
    // then speaks of the answer, since the action itself has already run.
    if (payload.size() <= payloadLimit) {
        return payload;
    }
    // Escapes (a control character takes six bytes) can make even the cut text too long.
    return phone::Compact(
        json{{"ok", false},
             {"text", "the answer has " + std::to_string(payload.size()) + " bytes, over the limit of " +
                          std::to_string(payloadLimit) + " a ctl answer may have"}});
}

// One table drives lookup and both help texts, so a new command is one new row, and the row order
// is the order of the help. An empty form goes with a null reader and marks a verb that this side
// does not offer. Where a row has two readers, both must give its run function args it can read.
const std::vector<Action>& Actions() {
    // verb, script form, ctl form, does, script reader, ctl reader, ctl hint, run
    static const std::vector<Action> actions = {
        {"phone", "\"phone\": {\"node\": N, \"device\": D, \"payload\": P}", "",
         "a phone message from node N named D; P an object (serialised) or a text", PhoneFromScript, nullptr, "",
         RunPhone},
        {"raw", "\"raw\": TEXT", "", "exactly these bytes from the phone", RawFromScript, nullptr, "", RunRaw},
        {"ipc", "\"ipc\": {\"from\": ID, \"id\": MSG, \"param\": N, \"text\": T, \"nul\": B} or {..., \"bytes\": [..]}",
         "", "a host IPC message to the plug-in (a NUL counted when \"nul\" is true)", IpcFromScript, nullptr, "",
         RunIpc},
        {"switch", "", "switch on|off|get", "the host sets or asks for the feature switch", nullptr, SwitchFromWords,
         "", RunSwitch},
        {"msgcenter", "", "msgcenter open|closed", "the host's message center is shown / hidden", nullptr,
         MsgcenterFromWords, "", RunMsgcenter},
        {"conflict", "\"conflict\": N", "conflict N", "the host's feature-conflict type becomes N (2: no-disturb)",
         ConflictFromScript, ConflictFromWords, " (a whole number)", RunConflict},
        {"projection", "\"projection\": true|false", "", "the projection program starts / ends", ProjectionFromScript,
         nullptr, "", RunProjection},
        {"hover", "\"hover\": {}", "hover", "the pointer rests on the topmost pop-up", HoverFromScript, NoWords, "",
         RunHover},
        {"leave", "\"leave\": {}", "leave", "the pointer leaves the topmost pop-up", LeaveFromScript, NoWords, "",
         RunLeave},
        {"click", "\"click\": NAME", "click NAME", "a left click on control NAME of the topmost pop-up",
         ClickFromScript, OneWord, "", RunClick},
        {"type", "\"type\": {\"control\": NAME, \"text\": T}", "type NAME TEXT...",
         "control NAME is clicked, then the text is typed into it", TypeFromScript, TypeFromWords, "", RunType},
        {"snapshot", "\"snapshot\": NAME", "snapshot FILE",
         "the desktop as a PNG file: ctl's FILE, a script's <--snapshots DIR>/NAME.png", SnapshotFromScript,
         SnapshotFromWords, "", RunSnapshot},
        {"windows", "", "windows", "the pop-ups, topmost first, with their named controls", nullptr, NoWords, "",
         RunWindows},
        {"tips", "", "tips", "the latest message-center entries (a live host keeps 100), one JSON per line", nullptr,
         NoWords, "", RunTips},
        {"clipboard", "", "clipboard", "the text on the clipboard", nullptr, NoWords, "", RunClipboard},
        {"phones", "", "phones", "the connected phones", nullptr, NoWords, "", RunPhones},
        {"mute", "", "mute APP", "APP's notifications go to the message center, never pop up; kept in velmora.conf",
         nullptr, AppFromWords, " (APP: the app's package, e.g. com.example.chat, not its shown name)", RunMute},
        {"unmute", "", "unmute APP", "APP's notifications pop up again", nullptr, AppFromWords,
         " (APP: the app's package, e.g. com.example.chat, not its shown name)", RunUnmute},
        {"muted", "", "muted", "the muted apps, and where each is kept", nullptr, NoWords, "", RunMuted},
        {"advance", "", "advance MS", "with --manual-clock: time moves on by MS milliseconds", nullptr,
         AdvanceFromWords, " (whole milliseconds, at most a day)", RunAdvance},
        {"connect", "", "connect HOST[:PORT]", "with --kdeconnect: link to the KDE Connect device there (port 1716)",
         nullptr, OneWord, "", RunKdeConnectConnect},
        {"devices", "", "devices", "the KDE Connect devices: id, name, paired, connected, pairing request", nullptr,
         NoWords, "", RunKdeConnectDevices},
        {"pair", "", "pair ID", "ask KDE Connect device ID to pair", nullptr, OneWord, "", RunKdeConnectPair},
        {"accept", "", "accept ID", "accept the pairing request of device ID", nullptr, OneWord, "",
         RunKdeConnectAccept},
        {"reject", "", "reject ID", "refuse the pairing request of device ID", nullptr, OneWord, "",
         RunKdeConnectReject},
        {"unpair", "", "unpair ID", "forget paired device ID and its pinned certificate", nullptr, OneWord, "",
         RunKdeConnectUnpair},
        {"quit", "", "quit", "stop and unload the plug-in, end the host", nullptr, NoWords, "", RunQuit},
        {"help", "", "help", "these commands", nullptr, NoWords, "", RunHelp},
    };
    // The table is built once, on the first call, and lives until the program ends, so references
    // and pointers into it stay valid.
    return actions;
}

// The match is exact and case-sensitive, and null means an unknown verb. A verb found here may
// still belong to one side only, so a caller has to check that before using its reader.
const Action* FindAction(const std::string& verb) {
    for (const Action& action : Actions()) {
        if (verb == action.verb) {
            return &action;
        }
    }
    return nullptr;
}

// Rows without a script form are left out, so ctl-only verbs such as "quit" do not appear.
std::string ScriptActionsHelp() {
    std::string text;
    for (const Action& action : Actions()) {
        if (action.InScripts()) {
            text += UsageLine(action.scriptForm, action.does);
        }
    }
    return text;
}

// Also the answer to ctl's help command, through RunHelp, so that answer grows with the table and
// has to fit the limits EncodeAnswer applies.
std::string CtlCommandsHelp() {
    std::string text = "commands (velmora-host ctl DIR COMMAND ...):\n";
    for (const Action& action : Actions()) {
        if (action.InCtl()) {
            text += UsageLine(action.ctlForm, action.does);
        }
    }
    return text;
}

}  // namespace host
}  // namespace velmora
