// Runs velmora-host as a process in a fresh folder and reads what it leaves behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"

namespace velmora_e2e {

inline const std::string kHost = std::string(VELMORA_BIN_DIR) + "/velmora-host";
inline const std::string kScripts = VELMORA_E2E_SCRIPTS_DIR;

struct RunResult {
    bool exited = false;  // false: killed by a signal (a crash)
    int status = -1;      // exit status when exited
    std::string out, err;
    nlohmann::json report;  // parsed report file, or null
};

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file,
// so a caller that checks for absent text should first check that something was read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder for one run's files.
class RunDir {
public:
    RunDir() {
        std::string pattern = ::testing::TempDir() + "velmora-e2e-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable copy ending
        // in a null byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // An empty path marks failure; the destructor then removes nothing.
        path_ = mkdtemp(buffer.data()) ? buffer.data() : "";
    }
    ~RunDir() {
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            (void)std::system(command.c_str());
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline RunResult RunHost(const std::vector<std::string>& args, const RunDir& dir) {
    RunResult result;
    velmora_testing::ChildOptions options;
    options.cwd = dir.path();
    options.out.path = dir.path() + "/stdout";
    options.err.path = dir.path() + "/stderr";
    std::vector<std::string> argv = {kHost};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = velmora_testing::SpawnChild(argv, options);
    // The result keeps its defaults here (exited false, status -1), so a caller's check for status
    // 0 fails as well.
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << kHost;
        return result;
    }
    // The output files are read after the child has ended, when they hold all it wrote.
    const velmora_testing::ChildEnd end = velmora_testing::WaitChild(pid);
    result.exited = end.exited;
    result.status = end.status;
    result.out = ReadFile(options.out.path);
    result.err = ReadFile(options.err.path);
    return result;
}

// Plays a script and reads its report.
inline RunResult Play(const std::string& script, const RunDir& dir, std::vector<std::string> extra = {}) {
    const std::string report = dir.path() + "/report.json";
    std::vector<std::string> args = {"--script", script, "--report", report};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = RunHost(args, dir);
    // With exceptions off, a missing or broken report gives a discarded value, which becomes null
    // below.
    result.report = nlohmann::json::parse(ReadFile(report), nullptr, false);
    if (result.report.is_discarded()) {
        result.report = nullptr;
    }
    return result;
}

inline std::string WriteScript(const RunDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/script.jsonl";
    std::ofstream(path) << text;
    return path;
}

// The search runs over the section's JSON text, so a quote or line break in text has to be given
// in its escaped form.
inline bool ReportMentions(const nlohmann::json& section, const std::string& text) {
    return section.dump().find(text) != std::string::npos;
}

}  // namespace velmora_e2e
