// Scripted sessions of velmora-host: a JSON Lines script of timed host, phone and user
// actions, played on the manual clock, and the JSON report of what the host saw.
//
// A line is {"at": <virtual ms, never decreasing; missing = the previous line's>, <one action>}.
// Blank lines and lines starting with '#' are skipped. The actions are the rows of the
// action table with a script form (velmora_host/actions.h): phone, raw, ipc, conflict,
// projection, hover, leave, click, type, snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {
namespace host {

class Session;

struct ScriptStep {
    int line = 0;            // 1-based line number in the script
    std::uint64_t atMs = 0;  // virtual time the action runs at
    std::string action;      // "phone", "raw", ... (a row of the action table, actions.h)
    nlohmann::json value;    // the action's value, checked
};

struct ScriptProblem {
    int line = 0;
    std::string message;
};

struct Script {
    std::vector<ScriptStep> steps;
    std::vector<ScriptProblem> errors;  // lines that are not valid; nothing runs when any
};

// Reads and checks every line. Never throws.
Script ParseScript(std::istream& in);

struct RunOptions {
    std::string snapshotDir;           // empty: "snapshot" lines are skipped with a note
    std::uint64_t drainMaxMs = 60000;  // how long the clock runs on after the last line
};

// Plays the steps on a loaded session, runs the clock on until nothing is pending (at most
// drainMaxMs), then unloads the plug-in. Problems that are not the script's fault (a click
// with no pop-up showing, a snapshot that cannot be written) are returned as notes; the
// run goes on.
std::vector<ScriptProblem> RunScript(Session& session, const Script& script, const RunOptions& options);

// The report of a finished (unloaded) session: "sent", "ipc", "tips", "clipboard",
// "windows", "message_boxes", "log", "unloaded".
nlohmann::json BuildReport(const Session& session);

// Writes the text BuildReport(session).dump(2) would be (bytes that are not UTF-8
// replaced, as in AppendReportString), without building the log's part of it: at DEBUG the
// log is nearly all of the report, and its lines are written straight from the session's
// record, turned into text by up to four threads. Ends with the closing brace, no line feed.
void WriteReport(const Session& session, std::ostream& out);

// text as a JSON string in the report, quotes included, appended to out: what nlohmann
// writes for it with ensure_ascii off and invalid UTF-8 replaced by U+FFFD.
void AppendReportString(const std::string& text, std::string* out);

// The log lines the scripted host's report keeps per delivered message or action: enough
// for any message of a session a person reads, while a message that makes the plug-in log
// a line per key of 250,000 costs no more than its own text. A WARN line
// "hostlog: N more line(s) left out here ..." stands for the rest.
constexpr std::size_t kReportLogLinesPerMessage = 2000;

// velmora-host --script FILE [--report FILE] [--snapshots DIR] [--log-level L]
// [--console-level L] (script_run.cpp): parses the arguments (args without the program's
// name), plays the script and writes the report. Answers the exit status.
int RunScripted(const std::vector<std::string>& args);

// Whether NAME may name a snapshot file: letters, digits, '-', '_' and '.', not starting
// with '.', at most 100 characters. Keeps a script from writing outside its folder.
bool IsSafeSnapshotName(const std::string& name);

}  // namespace host
}  // namespace velmora
