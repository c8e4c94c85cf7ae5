// The host program's actions, one table for both front ends: a script line
// ({"at": ..., "click": NAME}) and a ctl request (velmora-host ctl DIR click NAME) find the
// same row, which turns their input into the action's arguments, runs it on the session
// and says what came of it. Usage texts of both front ends are made from the same rows.
//
// A new action is one row in actions.cpp: its verb, how each front end writes it (leave
// the form of a front end that has no use for it empty), what it does, a reader of the
// script value and/or of the ctl words, and the run. State an action needs beyond the
// session goes into ActionContext.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {
namespace host {

class Session;
class Muting;

// What an action came to: done (with an answer for ctl), or not (with the reason; a
// script turns it into a note and goes on).
struct ActionOutcome {
    bool ok = true;
    std::string text;
    bool quit = false;  // the live host ends after answering
};

// What an action runs on.
struct ActionContext {
    Session& session;
    std::string snapshotDir;  // a script's --snapshots folder; empty: snapshots by name are skipped
    Muting* muting = nullptr;  // the live host's muted apps; null elsewhere. Unowned.
};

struct Action {
    const char* verb;
    const char* scriptForm;  // "\"click\": NAME"; empty: not a script action
    const char* ctlForm;     // "click NAME"; empty: not a ctl command
    const char* does;        // one line, the same in both usages
    // A script value into the arguments; an empty answer means it is fine, else what is wrong.
    std::string (*fromScript)(const nlohmann::json& value, nlohmann::json* args);
    // The words after the verb into the arguments; false gives "usage: <ctlForm><ctlHint>".
    bool (*fromWords)(const std::vector<std::string>& words, nlohmann::json* args);
    const char* ctlHint;  // "" or " (a whole number)"
    ActionOutcome (*run)(ActionContext& context, const nlohmann::json& args);

    bool InScripts() const { return scriptForm[0] != '\0'; }
    bool InCtl() const { return ctlForm[0] != '\0'; }
};

// Every action, in the order the usages list them.
const std::vector<Action>& Actions();
// The row of verb, or null.
const Action* FindAction(const std::string& verb);

// ---- answers of a bounded size --------------------------------------------------------
// The longest a single text (a control's, a tip's, the clipboard's) is shown in a ctl
// answer, and the longest a whole answer's text is.
constexpr std::size_t kAnswerFieldBytes = 4096;
constexpr std::size_t kAnswerTextBytes = 1024 * 1024;

// text itself when it has at most `limit` bytes; else its start (whole UTF-8 characters)
// and a mark of how much was left out: "abc... [1234 more bytes]".
std::string CutText(const std::string& text, std::size_t limit = kAnswerFieldBytes);

// The payload of a ctl reply, {"ok":BOOL,"text":TEXT}, in at most payloadLimit bytes: the
// text hides every code as a log line does (MaskVerifyCodes, for the pop-ups' and tips'
// texts), is cut to kAnswerTextBytes, and an answer that still does not fit becomes an
// error answer saying so (a reply over the broker's limit would be dropped, and ctl left
// waiting).
std::string EncodeAnswer(const ActionOutcome& outcome, std::size_t payloadLimit);

// The usage lines of the script actions and of the ctl commands, one per row.
std::string ScriptActionsHelp();
std::string CtlCommandsHelp();

}  // namespace host
}  // namespace velmora
