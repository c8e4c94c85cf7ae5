// Scripted sessions: parsing, playing and reporting. See velmora_host/script.h.
#include "velmora_host/script.h"

#include <algorithm>
#include <istream>
#include <limits>

#include "velmora_host/session.h"
#include "velmora_phone/wire.h"

namespace velmora {
namespace host {

namespace {

const std::vector<std::string>& Actions() {
    static const std::vector<std::string> actions = {"phone", "raw",   "ipc",   "conflict", "projection",
                                                     "hover", "leave", "click", "type",     "snapshot"};
    return actions;
}

bool IsBlank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

bool IsInt32(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    }
    if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

// Checks one action's value; an empty answer means it is fine.
std::string CheckAction(const std::string& action, const nlohmann::json& v) {
    if (action == "phone") {
        if (!v.is_object()) return "\"phone\" wants an object {\"node\", \"device\", \"payload\"}";
        for (const auto& item : v.items()) {
            if (item.key() != "node" && item.key() != "device" && item.key() != "payload") {
                return "\"phone\" has an unknown member \"" + item.key() + "\"";
            }
        }
        if (v.contains("node") && !v["node"].is_string()) return "\"phone\".\"node\" must be a string";
        if (v.contains("device") && !v["device"].is_string()) return "\"phone\".\"device\" must be a string";
        if (!v.contains("payload")) return "\"phone\" needs a \"payload\" (an object or a string)";
        if (!v["payload"].is_object() && !v["payload"].is_string()) {
            return "\"phone\".\"payload\" must be an object or a string";
        }
        return {};
    }
    if (action == "raw") {
        return v.is_string() ? std::string() : "\"raw\" wants a string";
    }
    if (action == "ipc") {
        if (!v.is_object()) return "\"ipc\" wants an object {\"from\", \"id\", \"text\" or \"bytes\"}";
        for (const auto& item : v.items()) {
            static const std::vector<std::string> known = {"from", "id", "param", "text", "nul", "bytes"};
            if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
                return "\"ipc\" has an unknown member \"" + item.key() + "\"";
            }
        }
        if (!v.contains("id") || !IsInt32(v["id"])) return "\"ipc\" needs an integer \"id\"";
        if (v.contains("from") && !IsInt32(v["from"])) return "\"ipc\".\"from\" must be an integer";
        if (v.contains("from") && v["from"].get<std::int64_t>() == kPluginClientId) {
            return "\"ipc\".\"from\" cannot be the plug-in's own client id";
        }
        if (v.contains("param") && !IsInt32(v["param"])) return "\"ipc\".\"param\" must be an integer";
        if (v.contains("text") && v.contains("bytes")) return "\"ipc\" takes \"text\" or \"bytes\", not both";
        if (v.contains("text") && !v["text"].is_string()) return "\"ipc\".\"text\" must be a string";
        if (v.contains("nul") && !v["nul"].is_boolean()) return "\"ipc\".\"nul\" must be true or false";
        if (v.contains("nul") && !v.contains("text")) return "\"ipc\".\"nul\" goes with \"text\"";
        if (v.contains("bytes")) {
            if (!v["bytes"].is_array()) return "\"ipc\".\"bytes\" must be an array of numbers 0..255";
            for (const auto& b : v["bytes"]) {
                if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
                    return "\"ipc\".\"bytes\" must be an array of numbers 0..255";
                }
            }
        }
        return {};
    }
    if (action == "conflict") {
        return IsInt32(v) ? std::string() : "\"conflict\" wants an integer";
    }
    if (action == "projection") {
        return v.is_boolean() ? std::string() : "\"projection\" wants true or false";
    }
    if (action == "hover" || action == "leave") {
        return v.is_object() && v.empty() ? std::string() : "\"" + action + "\" wants {}";
    }
    if (action == "click") {
        return v.is_string() && !v.get<std::string>().empty() ? std::string() : "\"click\" wants a control name";
    }
    if (action == "type") {
        if (!v.is_object() || !v.contains("control") || !v["control"].is_string() || !v.contains("text") ||
            !v["text"].is_string() || v.size() != 2) {
            return "\"type\" wants {\"control\": NAME, \"text\": TEXT}";
        }
        return {};
    }
    if (action == "snapshot") {
        if (!v.is_string()) return "\"snapshot\" wants a file name";
        if (!IsSafeSnapshotName(v.get<std::string>())) {
            return "\"snapshot\" name \"" + v.get<std::string>() +
                   "\" is not a plain file name (letters, digits, '-', '_', '.')";
        }
        return {};
    }
    return "unknown action \"" + action + "\"";
}

nlohmann::json Rect(const RECT& r) {
    return nlohmann::json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

nlohmann::json OptionalMs(const std::optional<std::uint64_t>& ms) {
    return ms ? nlohmann::json(*ms) : nlohmann::json(nullptr);
}

std::string LevelName(int level) {
    switch (level) {
        case kLogDebug:
            return "DEBUG";
        case kLogInfo:
            return "INFO";
        case kLogWarn:
            return "WARN";
        case kLogError:
            return "ERROR";
        default:
            return std::to_string(level);
    }
}

// Texts in the report may carry bytes that are not UTF-8 (a phone's raw message, a log
// line); nlohmann replaces those when the report is written.
nlohmann::json Text(const std::string& text) { return nlohmann::json(text); }

}  // namespace

bool IsSafeSnapshotName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

Script ParseScript(std::istream& in) {
    Script script;
    std::string line;
    int number = 0;
    std::uint64_t at = 0;
    while (std::getline(in, line)) {
        ++number;
        if (IsBlank(line)) {
            continue;
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (line[first] == '#') {
            continue;
        }
        const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_discarded()) {
            script.errors.push_back({number, "not a JSON text"});
            continue;
        }
        if (!v.is_object()) {
            script.errors.push_back({number, "a line must be a JSON object"});
            continue;
        }
        std::uint64_t lineAt = at;
        if (v.contains("at")) {
            const nlohmann::json& a = v["at"];
            if (!a.is_number_unsigned() && !(a.is_number_integer() && a.get<std::int64_t>() >= 0)) {
                script.errors.push_back({number, "\"at\" must be a non-negative integer (virtual ms)"});
                continue;
            }
            lineAt = a.get<std::uint64_t>();
            if (lineAt < at) {
                script.errors.push_back({number, "\"at\" " + std::to_string(lineAt) + " is before the previous line's " +
                                                     std::to_string(at)});
                continue;
            }
        }
        std::vector<std::string> actions;
        std::string unknown;
        for (const auto& item : v.items()) {
            if (item.key() == "at") {
                continue;
            }
            if (std::find(Actions().begin(), Actions().end(), item.key()) != Actions().end()) {
                actions.push_back(item.key());
            } else if (unknown.empty()) {
                unknown = item.key();
            }
        }
        if (!unknown.empty()) {
            script.errors.push_back({number, "unknown action \"" + unknown + "\""});
            continue;
        }
        if (actions.size() != 1) {
            script.errors.push_back({number, actions.empty() ? "no action" : "more than one action on one line"});
            continue;
        }
        const std::string problem = CheckAction(actions[0], v[actions[0]]);
        if (!problem.empty()) {
            script.errors.push_back({number, problem});
            continue;
        }
        at = lineAt;
        script.steps.push_back(ScriptStep{number, lineAt, actions[0], v[actions[0]]});
    }
    return script;
}

std::vector<ScriptProblem> RunScript(Session& session, const Script& script, const RunOptions& options) {
    std::vector<ScriptProblem> notes;
    const std::uint64_t start = session.NowMs();
    for (const ScriptStep& step : script.steps) {
        const std::uint64_t now = session.NowMs() - start;
        if (step.atMs > now) {
            session.Advance(step.atMs - now);
        }
        const nlohmann::json& v = step.value;
        auto note = [&](const std::string& text) { notes.push_back({step.line, step.action + ": " + text}); };
        if (step.action == "phone") {
            const std::string node = v.value("node", std::string(phone::kDefaultNode));
            const std::string device = v.value("device", std::string(phone::kDefaultDevice));
            session.DeliverText(phone::PayloadText(v["payload"]), node, device);
        } else if (step.action == "raw") {
            session.DeliverRaw(v.get<std::string>());
        } else if (step.action == "ipc") {
            std::vector<std::uint8_t> bytes;
            if (v.contains("text")) {
                const std::string text = v["text"].get<std::string>();
                bytes.assign(text.begin(), text.end());
                if (v.value("nul", false)) {
                    bytes.push_back(0);
                }
            } else if (v.contains("bytes")) {
                for (const auto& b : v["bytes"]) {
                    bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
                }
            }
            const int from = v.value("from", session.Options().hostClientId);
            if (!session.SendIpcFrom(from, v["id"].get<int>(), bytes, v.value("param", 0))) {
                note("the message could not be posted");
            }
        } else if (step.action == "conflict") {
            session.SetConflictType(v.get<int>());
        } else if (step.action == "projection") {
            if (v.get<bool>()) {
                if (!session.StartProjection()) {
                    note("could not start \"ProjectionView.exe\"");
                }
            } else {
                session.StopProjection();
            }
        } else if (step.action == "hover") {
            if (!session.Hover()) note("no pop-up is showing");
        } else if (step.action == "leave") {
            if (!session.Leave()) note("no pop-up is showing");
        } else if (step.action == "click") {
            if (!session.Click(v.get<std::string>())) {
                note(session.TopmostPopup() ? "the topmost pop-up has no visible control \"" + v.get<std::string>() + "\""
                                            : "no pop-up is showing");
            }
        } else if (step.action == "type") {
            const std::string control = v["control"].get<std::string>();
            if (!session.Type(control, v["text"].get<std::string>())) {
                note(session.TopmostPopup() ? "the topmost pop-up has no control \"" + control + "\""
                                            : "no pop-up is showing");
            }
        } else if (step.action == "snapshot") {
            if (options.snapshotDir.empty()) {
                note("skipped: no --snapshots folder given");
            } else if (!session.Snapshot(options.snapshotDir + "/" + v.get<std::string>() + ".png")) {
                note("could not write " + options.snapshotDir + "/" + v.get<std::string>() + ".png");
            }
        }
    }
    session.RunUntilIdle(options.drainMaxMs);
    session.Unload();
    return notes;
}

nlohmann::json BuildReport(const Session& session) {
    nlohmann::json report = nlohmann::json::object();

    nlohmann::json sent = nlohmann::json::array();
    for (const SentMessage& m : session.Sent()) {
        sent.push_back({{"at", m.atMs}, {"text", Text(m.text)}, {"envelope", m.envelope}, {"body", m.body}});
    }
    report["sent"] = sent;

    nlohmann::json ipc = nlohmann::json::array();
    for (const IpcRecord& m : session.IpcSent()) {
        ipc.push_back({{"at", m.atMs},
                       {"to", m.to},
                       {"from", m.from},
                       {"id", m.id},
                       {"param", m.param},
                       {"bytes", m.bytes}});
    }
    report["ipc"] = ipc;

    nlohmann::json tips = nlohmann::json::array();
    for (const TipRecord& t : session.Tips()) {
        tips.push_back({{"at", t.atMs},
                        {"title", Text(t.title)},
                        {"description", Text(t.description)},
                        {"description_level", t.descriptionLevel},
                        {"content", Text(t.content)},
                        {"button", Text(t.button)},
                        {"button_sub", Text(t.buttonSub)},
                        {"close_delay", t.closeDelay}});
    }
    report["tips"] = tips;

    if (std::optional<ClipboardContent> clip = session.Clipboard()) {
        report["clipboard"] = {{"format", "CF_TEXT"}, {"text", Text(clip->text)}, {"size", clip->blockSize}};
    } else {
        report["clipboard"] = nullptr;
    }

    nlohmann::json windows = nlohmann::json::array();
    for (const WindowSnapshot& w : session.WindowHistory()) {
        nlohmann::json controls = nlohmann::json::object();
        for (const ControlSnapshot& c : w.controls) {
            controls[c.name] = {{"text", Text(c.text)}, {"visible", c.visible}};
        }
        windows.push_back({{"class", Text(w.className)},
                           {"name", Text(w.windowName)},
                           {"created", OptionalMs(w.createdMs)},
                           {"shown", OptionalMs(w.shownMs)},
                           {"closed", OptionalMs(w.closedMs)},
                           {"rect", Rect(w.rect)},
                           {"topmost", w.topmost},
                           {"controls", controls}});
    }
    report["windows"] = windows;

    nlohmann::json boxes = nlohmann::json::array();
    for (const MessageBoxInfo& b : session.MessageBoxes()) {
        boxes.push_back({{"at", b.atMs}, {"text", Text(b.text)}, {"caption", Text(b.caption)},
                         {"closed_by_host", b.closedByHost}});
    }
    report["message_boxes"] = boxes;

    nlohmann::json log = nlohmann::json::array();
    for (const LogLine& line : session.Log()) {
        log.push_back({{"level", LevelName(line.level)}, {"message", Text(line.message)}});
    }
    report["log"] = log;

    const std::optional<bool> unloaded = session.UnloadedCleanly();
    report["unloaded"] = unloaded.value_or(false);
    return report;
}

}  // namespace host
}  // namespace velmora
