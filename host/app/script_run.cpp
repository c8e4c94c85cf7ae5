// velmora-host --script: the scripted run. Loads Velmora.dll from the program's folder,
// plays the script on the manual clock, runs the clock on until nothing is pending (at most
// 60 virtual seconds), stops and unloads the plug-in and writes the JSON report (to stdout
// without --report). Exit codes: 0 done, 1 the plug-in or a layout could not be loaded or the
// report not written, 2 bad arguments or an invalid script (every invalid line is named on
// stderr; nothing is run).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "duilib_control.h"
#include "velmora_host/install_layout.h"
#include "velmora_host/actions.h"
#include "velmora_host/live.h"
#include "velmora_host/logging.h"
#include "velmora_wire/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

struct ScriptOptions {
    std::string script, report, snapshots, logLevel, consoleLevel;
};

// The scripted host's options: a new option is one row (its usage line comes with it).
std::vector<Option> ScriptOptionTable(ScriptOptions* o) {
    return {
        {"--script", &o->script, nullptr, "FILE", "JSON Lines session to play (below)"},
        {"--report", &o->report, nullptr, "FILE", "where the JSON report goes (default: standard output)"},
        {"--snapshots", &o->snapshots, nullptr, "DIR",
         "folder for the \"snapshot\" lines' PNG files (made if missing)"},
        {"--log-level", &o->logLevel, nullptr, "L",
         "DEBUG (default: the report keeps every line, up to 2000 per message), INFO, WARN or ERROR"},
        {"--console-level", &o->consoleLevel, nullptr, "L",
         "the plug-in's lines on the console from L (default ERROR; the file keeps all)"},
    };
}

void Usage(std::ostream& out) {
    ScriptOptions unused;
    out << "usage: velmora-host --script FILE [--report FILE] [--snapshots DIR] [--log-level L] [--console-level L]\n"
           "       velmora-host --live DIR [--manual-clock] [--log-level L] [--console-level L]\n"
           "       velmora-host ctl DIR COMMAND [ARGS...]          (DIR may be left out: below)\n"
           "       velmora-host --version\n"
           "\n"
           "Scripted: plays a session on the manual clock and writes a JSON report.\n"
        << OptionsHelp(ScriptOptionTable(&unused))
        << "\n"
           "Script: one JSON object per line; blank lines and lines starting with # are skipped.\n"
           "\"at\" is virtual ms since the start (never decreasing; missing = the line before's),\n"
           "plus exactly one action:\n"
        << ScriptActionsHelp()
        << "Example:\n"
           "  {\"at\": 0, \"phone\": {\"payload\": {\"bzType\": \"add\", \"sbnKey\": "
           "\"0|com.example.mail|1|null|10086\",\n"
           "                     \"contentTitle\": \"Lunch?\", \"contentText\": \"Noon\"}}}\n"
           "  {\"at\": 100, \"hover\": {}}\n"
           "  {\"at\": 200, \"click\": \"Velmora_close_btn\"}\n"
           "An invalid line is named (FILE:LINE: error: ...) and nothing runs (exit 2).\n"
           "\n"
           "Live: the real clock; phones (velmora-phone DIR ...) connect to DIR/host.sock, and\n"
           "\"velmora-host ctl DIR COMMAND\" plays the host's side. Ends on ctl quit, SIGINT or SIGTERM.\n"
           "Without DIR all three use $XDG_RUNTIME_DIR/velmora, else velmora-<uid> in the temporary\n"
           "folder. A pop-up closes 5 s after it shows unless the pointer rests on it (ctl hover).\n"
        << LiveOptionsHelp() << LiveCommandsHelp()
        << "See velmora-host(1) or host/app/README.md for the report and the live host.\n";
}

// mkdir -p; false with errno set on failure.
bool MakeDirs(const std::string& path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            partial = path.substr(0, i);
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The report, with a line feed after it, to the file (standard output without one);
// false when the file could not be written.
bool WriteReportTo(const std::string& path, const Session& session) {
    if (path.empty()) {
        WriteReport(session, std::cout);
        std::cout << "\n";
        return true;
    }
    std::ofstream out(path, std::ios::trunc);
    WriteReport(session, out);
    out << "\n";
    out.close();
    return !out.fail();
}

}  // namespace

int RunScripted(const std::vector<std::string>& args) {
    ScriptOptions o;
    const ParseResult parsed =
        ParseOptions("velmora-host", args, ScriptOptionTable(&o), Usage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    const std::string& scriptPath = o.script;
    const std::string& reportPath = o.report;
    const std::string& snapshotDir = o.snapshots;
    const std::string& logLevel = o.logLevel;
    int threshold = kLogDebug;
    if (!logLevel.empty() && !ParseLogLevel(logLevel, &threshold)) {
        std::cerr << "velmora-host: --log-level takes DEBUG, INFO, WARN or ERROR, not \"" << logLevel << "\"\n";
        return 2;
    }
    int consoleThreshold = -1;  // the properties file's
    if (!o.consoleLevel.empty() && !ParseLogLevel(o.consoleLevel, &consoleThreshold)) {
        std::cerr << "velmora-host: --console-level takes DEBUG, INFO, WARN or ERROR, not \"" << o.consoleLevel
                  << "\"\n";
        return 2;
    }
    if (scriptPath.empty()) {
        SayBadArguments("velmora-host", "--script FILE is required (--live starts the live host)", Usage);
        return 2;
    }

    std::ifstream in(scriptPath);
    if (!in) {
        std::cerr << "velmora-host: cannot read the script " << scriptPath << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    const Script script = ParseScript(in);
    if (!script.errors.empty()) {
        for (const ScriptProblem& e : script.errors) {
            std::cerr << "velmora-host: " << scriptPath << ":" << e.line << ": error: " << e.message << "\n";
        }
        std::cerr << "velmora-host: the script has " << script.errors.size() << " invalid line(s); nothing was run\n";
        return 2;
    }
    if (!snapshotDir.empty() && !MakeDirs(snapshotDir)) {
        std::cerr << "velmora-host: cannot make the snapshot folder " << snapshotDir << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }

    std::string why;
    if (!FindResources(&why)) {
        std::cerr << "velmora-host: " << why << "\n";
        return 1;
    }
    if (!ConfigureLogging(threshold, consoleThreshold, &why)) {
        std::cerr << "velmora-host: " << why << "\n";
    }
    SessionOptions options;
    options.logThreshold = threshold;
    options.logLinesPerMessage = kReportLogLinesPerMessage;
    options.load = true;
    options.init = true;
    options.start = true;
    int status = 0;
    bool reportWritten = false;
    {
        Session session(options);
        if (!session.Loaded() || !session.Plugin()) {
            std::cerr << "velmora-host: could not load the plug-in " << Narrow(options.module)
                      << " from the program's folder\n";
            status = 1;
            session.Unload();
        } else {
            RunOptions run;
            run.snapshotDir = snapshotDir;
            for (const ScriptProblem& note : RunScript(session, script, run)) {
                std::cerr << "velmora-host: " << scriptPath << ":" << note.line << ": note: " << note.message << "\n";
            }
            // A pop-up without its layout is a broken installation, not a played session.
            for (const std::string& error : duilib_testing::LayoutErrors()) {
                std::cerr << "velmora-host: error: " << error << "\n";
                status = 1;
            }
        }
        // Written while the session still holds its record: the log goes out line by line.
        reportWritten = WriteReportTo(reportPath, session);
    }
    if (!reportWritten) {
        std::cerr << "velmora-host: cannot write the report " << reportPath << "\n";
        return 1;
    }
    return status;
}

}  // namespace host
}  // namespace velmora
