// The process check against real child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/util.h"

extern char** environ;

namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A sleeping child whose executable file, or only whose argv[0], carries the given name.
class ProcessCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hostutil-proc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        for (pid_t pid : children_) Stop(pid);
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }

    // Copies the sleep program to dir/name and runs it.
    pid_t RunCopyNamed(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        {
            std::ifstream in("/bin/sleep", std::ios::binary);
            std::ofstream out(path, std::ios::binary);
            out << in.rdbuf();
        }
        files_.push_back(path);
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return Spawn(path, path);
    }

    // Runs the sleep program itself, with argv[0] set to a path ending in the name.
    pid_t RunWithArgv0(const std::string& name) { return Spawn("/bin/sleep", "C/dir/" + name); }

    pid_t Spawn(const std::string& program, const std::string& argv0) {
        std::vector<char*> argv = {const_cast<char*>(argv0.c_str()), const_cast<char*>("60"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        if (pid > 0) {
            children_.push_back(pid);
            EXPECT_TRUE(WaitUntilExecuted(pid, program, argv0)) << "the child never showed its new image";
        }
        return pid;
    }

    // posix_spawn may return while the kernel is still setting up the new image, before
    // /proc shows its file and arguments; wait (bounded) until both are the new program's,
    // read straight from /proc rather than through the function under test.
    static bool WaitUntilExecuted(pid_t pid, const std::string& program, const std::string& argv0) {
        char resolved[PATH_MAX];
        const std::string wantExe = realpath(program.c_str(), resolved) ? resolved : program;
        const std::string proc = "/proc/" + std::to_string(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            char exe[PATH_MAX];
            const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
            std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
            std::string first;
            std::getline(cmdline, first, '\0');
            if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == wantExe && first == argv0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Kills and reaps, so that not even a zombie is left.
    void Stop(pid_t pid) {
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (*it == pid) {
                children_.erase(it);
                kill(pid, SIGKILL);
                int status = 0;
                waitpid(pid, &status, 0);
                return;
            }
        }
    }

    // A name no other test or program uses, so a parallel run cannot disturb the check.
    std::string UniqueName(const std::string& stem) { return stem + "-" + std::to_string(getpid()) + ".exe"; }

    std::string dir_;
    std::vector<pid_t> children_;
    std::vector<std::string> files_;
};

TEST_F(ProcessCheck, ProjectionViewCopyIsFoundWhileItRuns) {
    // Other tests may start a process of this name too, so only its presence is checked.
    const pid_t pid = RunCopyNamed("ProjectionView.exe");
    ASSERT_GT(pid, 0);
    EXPECT_NE(DE::IsProcessExists(L"ProjectionView.exe"), 0);
}

TEST_F(ProcessCheck, FoundWhileRunningAndNotAfterItEnds) {
    struct Case {
        const char* how;
        bool copy;
    };
    const Case cases[] = {{"executable file carries the name", true}, {"only argv[0] carries the name", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Longer than the 15 characters the kernel keeps as the command name.
        const std::string name = UniqueName(c.copy ? "ProjectionViewCopy" : "ProjectionViewArgv");
        ASSERT_GT(name.size(), 15u);
        EXPECT_EQ(DE::IsProcessExists(Wide(name)), 0);
        const pid_t pid = c.copy ? RunCopyNamed(name) : RunWithArgv0(name);
        ASSERT_GT(pid, 0);
        EXPECT_NE(DE::IsProcessExists(Wide(name)), 0);
        Stop(pid);
        EXPECT_EQ(DE::IsProcessExists(Wide(name)), 0);
    }
}

TEST_F(ProcessCheck, OnlyTheWholeNameMatches) {
    const std::string name = UniqueName("ProjectionViewWhole");
    ASSERT_GT(RunCopyNamed(name), 0);
    ASSERT_NE(DE::IsProcessExists(Wide(name)), 0);
    const std::string cases[] = {
        name.substr(0, 15),               // what the kernel's command name holds
        name.substr(0, name.size() - 1),  // a prefix
        name + "x",                       // a longer name
        "x" + name,                       // a name that ends the same
        dir_ + "/" + name,                // a path, not a file name
    };
    for (const std::string& other : cases) {
        SCOPED_TRACE(other);
        EXPECT_EQ(DE::IsProcessExists(Wide(other)), 0);
    }
}

TEST(ProcessCheckNames, EmptyAndUnusualNamesAreNotFound) {
    EXPECT_EQ(DE::IsProcessExists(L""), 0);
    EXPECT_EQ(DE::IsProcessExists(std::wstring(L"no\0such", 7)), 0);
    EXPECT_EQ(DE::IsProcessExists(std::wstring(5000, L'n')), 0);
    EXPECT_EQ(DE::IsProcessExists(L"/"), 0);
}

TEST(ProcessCheckNames, FindsThisTestProgramByItsFileName) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = '\0';
    std::string name(path);
    name = name.substr(name.find_last_of('/') + 1);
    EXPECT_NE(DE::IsProcessExists(Wide(name)), 0);
}

}  // namespace
