// velmora-host: the host application, scripted.
//
//   velmora-host --script FILE [--report FILE] [--snapshots DIR]
//   velmora-host --live [--dir DIR] [--snapshots DIR]   (live.cpp)
//
// Loads Velmora.dll from the program's folder, plays the script on the manual clock, runs
// the clock on until nothing is pending (at most 60 virtual seconds), stops and unloads the
// plug-in and writes the JSON report (to stdout without --report). Exit codes: 0 done,
// 1 the plug-in could not be loaded or the report not written, 2 bad arguments or an
// invalid script (every invalid line is named on stderr; nothing is run).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "velmora_host/live.h"
#include "velmora_host/options.h"
#include "velmora_host/script.h"
#include "velmora_host/session.h"

namespace {

void Usage(std::ostream& out) {
    out << "usage: velmora-host --script FILE [--report FILE] [--snapshots DIR]\n"
           "  --script FILE     JSON Lines session to play (see the README)\n"
           "  --report FILE     where the JSON report goes (default: standard output)\n"
           "  --snapshots DIR   folder for the \"snapshot\" lines' PNG files (made if missing)\n"
           "   or: velmora-host --live [--dir DIR] [--snapshots DIR]   (see host/phone/README.md)\n";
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--live") {
            return velmora::host::RunLive(std::vector<std::string>(argv + 1, argv + argc));
        }
    }
    std::string scriptPath, reportPath, snapshotDir;
    const velmora::host::ParseResult parsed = velmora::host::ParseOptions(
        "velmora-host", std::vector<std::string>(argv + 1, argv + argc),
        {{"--script", &scriptPath}, {"--report", &reportPath}, {"--snapshots", &snapshotDir}}, Usage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    if (scriptPath.empty()) {
        std::cerr << "velmora-host: --script FILE is required\n";
        Usage(std::cerr);
        return 2;
    }

    std::ifstream in(scriptPath);
    if (!in) {
        std::cerr << "velmora-host: cannot read the script " << scriptPath << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    const velmora::host::Script script = velmora::host::ParseScript(in);
    if (!script.errors.empty()) {
        for (const velmora::host::ScriptProblem& e : script.errors) {
            std::cerr << "velmora-host: " << scriptPath << ":" << e.line << ": error: " << e.message << "\n";
        }
        std::cerr << "velmora-host: the script has " << script.errors.size()
                  << " invalid line(s); nothing was run\n";
        return 2;
    }
    if (!snapshotDir.empty() && !MakeDirs(snapshotDir)) {
        std::cerr << "velmora-host: cannot make the snapshot folder " << snapshotDir << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }

    velmora::host::SessionOptions options;
    options.load = true;
    options.init = true;
    options.start = true;
    int status = 0;
    nlohmann::json report;
    {
        velmora::host::Session session(options);
        if (!session.Loaded() || !session.Plugin()) {
            std::cerr << "velmora-host: could not load the plug-in " << velmora::host::Narrow(options.module)
                      << " from the program's folder\n";
            status = 1;
            session.Unload();
        } else {
            velmora::host::RunOptions run;
            run.snapshotDir = snapshotDir;
            for (const velmora::host::ScriptProblem& note : velmora::host::RunScript(session, script, run)) {
                std::cerr << "velmora-host: " << scriptPath << ":" << note.line << ": note: " << note.message << "\n";
            }
        }
        report = velmora::host::BuildReport(session);
    }

    const std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (reportPath.empty()) {
        std::cout << text;
    } else {
        std::ofstream out(reportPath, std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::cerr << "velmora-host: cannot write the report " << reportPath << "\n";
            return 1;
        }
    }
    return status;
}
