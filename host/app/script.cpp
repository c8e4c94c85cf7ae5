// Scripted sessions: parsing, playing and reporting. See velmora_host/script.h.
#include "velmora_host/script.h"

#include <algorithm>
#include <istream>
#include <limits>

#include "velmora_host/actions.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

bool IsBlank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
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
                script.errors.push_back({number, "\"at\" " + std::to_string(lineAt) +
                                                     " is before the previous line's " + std::to_string(at)});
                continue;
            }
        }
        std::vector<const Action*> actions;
        std::string unknown;
        for (const auto& item : v.items()) {
            if (item.key() == "at") {
                continue;
            }
            const Action* action = FindAction(item.key());
            if (action != nullptr && action->InScripts()) {
                actions.push_back(action);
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
        const Action& action = *actions[0];
        const nlohmann::json& value = v[action.verb];
        nlohmann::json args;
        const std::string problem = action.fromScript(value, &args);
        if (!problem.empty()) {
            script.errors.push_back({number, problem});
            continue;
        }
        at = lineAt;
        script.steps.push_back(ScriptStep{number, lineAt, action.verb, value});
    }
    return script;
}

std::vector<ScriptProblem> RunScript(Session& session, const Script& script, const RunOptions& options) {
    std::vector<ScriptProblem> notes;
    ActionContext context{session, options.snapshotDir};
    const std::uint64_t start = session.NowMs();
    for (const ScriptStep& step : script.steps) {
        const std::uint64_t now = session.NowMs() - start;
        if (step.atMs > now) {
            session.Advance(step.atMs - now);
        }
        // A step made by hand (not by ParseScript) is checked here.
        const Action* action = FindAction(step.action);
        nlohmann::json args;
        const std::string problem =
            action != nullptr && action->InScripts() ? action->fromScript(step.value, &args) : "not a script action";
        if (!problem.empty()) {
            notes.push_back({step.line, step.action + ": " + problem});
            continue;
        }
        const ActionOutcome outcome = action->run(context, args);
        if (!outcome.ok) {
            notes.push_back({step.line, step.action + ": " + outcome.text});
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
        ipc.push_back(
            {{"at", m.atMs}, {"to", m.to}, {"from", m.from}, {"id", m.id}, {"param", m.param}, {"bytes", m.bytes}});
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
        boxes.push_back(
            {{"at", b.atMs}, {"text", Text(b.text)}, {"caption", Text(b.caption)}, {"closed_by_host", b.closedByHost}});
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
