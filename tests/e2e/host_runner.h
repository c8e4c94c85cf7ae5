// Runs velmora-host as a process in a fresh folder and reads what it leaves behind.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora_e2e {

// Starts the host program as a child process and gathers what it leaves. RunDir supplies a folder
// that lives as long as the object, RunHost runs the program inside it and captures its output,
// and Play adds a script and reads back the JSON report. WriteScript puts a script into the same
// folder, so it needs the RunDir first.
inline const std::string kHost = std::string(VELMORA_BIN_DIR) + "/velmora-host";
inline const std::string kScripts = VELMORA_E2E_SCRIPTS_DIR;

// The defaults describe a program that never started: not exited, status -1, report null.
struct RunResult {
    bool exited = false;  // false: killed by a signal (a crash)
    int status = -1;      // exit status when exited
    std::string out, err;
    nlohmann::json report;  // parsed report file, or null
};

// A file that cannot be opened reads as empty text, so callers cannot tell it from an empty one.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder for one run's files.
class RunDir {
public:
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in NUL. On failure
    // path_ stays empty.
    RunDir() {
        std::string pattern = ::testing::TempDir() + "velmora-e2e-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        path_ = mkdtemp(buffer.data()) ? buffer.data() : "";
    }
    ~RunDir() {
        // Deletes the folder with all results. Hand a RunDir on by reference, as a copy would
        // delete it too.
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
    const std::string outPath = dir.path() + "/stdout";
    const std::string errPath = dir.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Relative files such as velmora-host.log then land in the run's folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    std::vector<std::string> all = {kHost};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of "all", which must not change until the spawn.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kHost.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << kHost;
        return result;
    }
    int status = 0;
    // Output goes to files, not pipes, so waiting here cannot block the child on a full pipe.
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// Plays a script and reads its report.
inline RunResult Play(const std::string& script, const RunDir& dir, std::vector<std::string> extra = {}) {
    const std::string report = dir.path() + "/report.json";
    std::vector<std::string> args = {"--script", script, "--report", report};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = RunHost(args, dir);
    // With exceptions off, a missing or broken report gives a discarded value, turned into null
    // below.
    result.report = nlohmann::json::parse(ReadFile(report), nullptr, false);
    if (result.report.is_discarded()) {
        result.report = nullptr;
    }
    return result;
}

inline std::string WriteScript(const RunDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/script.jsonl";
    // The temporary stream closes at the end of this statement, so the text is written before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

// Searches the dumped JSON, where quotes and backslashes are escaped.
inline bool ReportMentions(const nlohmann::json& section, const std::string& text) {
    return section.dump().find(text) != std::string::npos;
}

}  // namespace velmora_e2e
