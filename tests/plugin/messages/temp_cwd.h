// A private current directory for one test, so the plug-in's debug file ("jsonData.log",
// written relative to the current directory) is not shared with tests running beside it.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora_test {

class ScopedTempCwd {
public:
    ScopedTempCwd() {
        char previous[PATH_MAX];
        if (getcwd(previous, sizeof(previous)) != nullptr) {
            previous_ = previous;
        }
        char pattern[] = "/tmp/velmora-debugfile-XXXXXX";
        if (mkdtemp(pattern) != nullptr && chdir(pattern) == 0) {
            dir_ = pattern;
        }
    }
    ~ScopedTempCwd() {
        if (!dir_.empty()) {
            std::remove((dir_ + "/jsonData.log").c_str());
            if (!previous_.empty() && chdir(previous_.c_str()) == 0) {
                rmdir(dir_.c_str());
            }
        }
    }
    ScopedTempCwd(const ScopedTempCwd&) = delete;
    ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;

    bool Ok() const { return !dir_.empty(); }

private:
    std::string previous_;
    std::string dir_;
};

}  // namespace velmora_test
