// The live host as a desktop program: its settings file (velmora.conf under
// XDG_CONFIG_HOME) with the command line over it, and its log files in a private folder
// under XDG_STATE_HOME, never in the folder it was started from.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "live_runner.h"

namespace {

using velmora_e2e::Ctl;
using velmora_e2e::kHost;
using velmora_e2e::kPhone;
using velmora_e2e::Process;
using velmora_e2e::ReadFile;
using velmora_e2e::RunDir;

// Reads the entry itself through lstat, so a symbolic link is not followed. The mask 07777 keeps
// the set-id and sticky bits beside the nine permission bits, so a comparison with 0700 also fails
// on a stray setgid bit. The -1 for a path that cannot be read equals no real mode.
int Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Any lstat failure counts as absent, a missing parent folder included; a dangling link counts as
// present.
bool Exists(const std::string& path) { return Mode(path) >= 0; }

// The temporary stream closes at the end of the statement, so the text is written out before a
// host started afterwards reads it. A new file's mode follows the umask.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

struct Ran {
    int status = -1;
    std::string output;
};

// Runs a program to its end in cwd; env holds "NAME=value" entries.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env = {}) {
    Process p(program, args, cwd, env);
    Ran r;
    r.status = p.Finish();
    r.output = p.Output();
    return r;
}

// A notification with a typed text: what the log files must keep to the user.
void NotifyAndQuit(const std::string& live, const std::string& cwd) {
    // EXPECT rather than ASSERT: the quit below must go out even when the notification fails,
    // because callers then wait in Finish for the host to end.
    EXPECT_EQ(RunProgram(kPhone, {live, "notify", "--key", "k", "--title", "Anna", "--text", "secret words", "--no-icon"},
                  cwd)
                  .status,
              0);
    EXPECT_EQ(Ctl(live, {"quit"}, cwd).status, 0);
}

TEST(DesktopProgramTest, LogFilesGoToAPrivateFolderUnderXdgStateHome) {
    RunDir dir;
    const std::string state = dir.path() + "/state";  // live_runner.h's XDG_STATE_HOME
    const std::string logs = state + "/velmora";
    const std::string live = dir.path() + "/live";
    // An older run's log, open to others, in a folder open to others.
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    WriteFile(logs + "/velmora-host.log.1", "old lines\n");
    // chmod ignores the umask, so the old log surely starts at 0644 and the 0600 found later can
    // only be the host's work.
    ASSERT_EQ(::chmod((logs + "/velmora-host.log.1").c_str(), 0644), 0);

    // The live folder is given relative to the working folder, while the line awaited next carries
    // the full path, so the host has to resolve it.
    Process host(kHost, {"--live", "live", "--desktop", "model", "--message-center", "record"}, dir.path());
    ASSERT_TRUE(host.WaitFor("velmora-host: live in " + live)) << host.Output();
    EXPECT_NE(host.Output().find("velmora-host: log files in " + logs), std::string::npos) << host.Output();
    NotifyAndQuit(live, dir.path());
    // The files are examined only after the host has exited, when it can write nothing more to
    // them.
    EXPECT_EQ(host.Finish(), 0) << host.Output();

    EXPECT_EQ(Mode(logs), 0700);
    for (const char* file : {"velmora-host.log", "jsonData.log", "velmora-host.log.1"}) {
        EXPECT_EQ(Mode(logs + "/" + file), 0600) << file;
    }
    EXPECT_NE(ReadFile(logs + "/velmora-host.log").find("pop-up shown: NotificationNormalDlg"), std::string::npos);
    // The typed text stands in this file in the clear, which is why the modes above matter.
    EXPECT_NE(ReadFile(logs + "/jsonData.log").find("secret words"), std::string::npos);
    // Nothing in the folder it was started from.
    EXPECT_FALSE(Exists(dir.path() + "/velmora-host.log"));
    EXPECT_FALSE(Exists(dir.path() + "/jsonData.log"));

    // Without XDG_STATE_HOME: ~/.local/state/velmora, its missing parents private too.
    RunDir other;
    const std::string home = other.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    // An empty XDG_STATE_HOME counts as unset, which leaves HOME to decide the folder.
    Process second(kHost, {"--live", other.path() + "/live", "--desktop", "model", "--message-center", "record"},
                   other.path(), {"HOME=" + home, "XDG_STATE_HOME="});
    ASSERT_TRUE(second.WaitFor("velmora-host: live in")) << second.Output();
    EXPECT_EQ(Ctl(other.path() + "/live", {"quit"}, other.path()).status, 0);
    EXPECT_EQ(second.Finish(), 0) << second.Output();
    // Only home itself was made above, so this folder and those below it are the host's own.
    EXPECT_EQ(Mode(home + "/.local"), 0700);
    EXPECT_EQ(Mode(home + "/.local/state/velmora"), 0700);
    EXPECT_EQ(Mode(home + "/.local/state/velmora/velmora-host.log"), 0600);
}

TEST(DesktopProgramTest, AFolderThatCannotBeWrittenIsNamedAndTheHostLogsToTheConsole) {
    RunDir dir;
    // A plain file in place of the state folder makes creating anything below it fail with "Not a
    // directory", whatever rights the user running the test has.
    const std::string notFolder = dir.path() + "/a-file";
    WriteFile(notFolder, "");
    const std::string live = dir.path() + "/live";
    Process host(kHost, {"--live", live, "--desktop", "model", "--message-center", "record"}, dir.path(),
                 {"XDG_STATE_HOME=" + notFolder});
    ASSERT_TRUE(host.WaitFor("velmora-host: live in")) << host.Output();
    NotifyAndQuit(live, dir.path());
    EXPECT_EQ(host.Finish(), 0) << host.Output();
    const std::string out = host.Output();
    const std::string line = "velmora-host: cannot make the log folder " + notFolder +
                             "/velmora: Not a directory; logging to the console only\n";
    // The failure is reported once, not again for each log file.
    EXPECT_EQ(velmora_e2e::Process::Count(out, "log folder"), 1u) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Two spaces follow INFO because level names are padded to the width of DEBUG.
    EXPECT_NE(out.find("INFO  velmora-host: pop-up shown: NotificationNormalDlg"), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir.path() + "/velmora-host.log"));
    EXPECT_FALSE(Exists(dir.path() + "/jsonData.log"));
    // The debug file went to the private live folder instead.
    EXPECT_EQ(Mode(live + "/jsonData.log"), 0600);
    // Only the debug file moves to the live folder; the host's own log has the console instead.
    EXPECT_FALSE(Exists(live + "/velmora-host.log"));
}

// The scripted host keeps its files beside its report, in the current folder.
TEST(DesktopProgramTest, TheScriptedHostStillLogsInTheCurrentFolder) {
    RunDir dir;
    const Ran r = RunProgram(kHost, {"--script", std::string(VELMORA_EXAMPLES_DIR) + "/tour.jsonl", "--report", "report.json"},
                      dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Exists(dir.path() + "/velmora-host.log"));
    EXPECT_TRUE(Exists(dir.path() + "/jsonData.log"));
    // This is where a live host would have put its logs, so its absence shows that the scripted
    // run left the state folder alone.
    EXPECT_FALSE(Exists(dir.path() + "/state"));
}

// Gives each test a fresh run folder with an empty config/velmora in it; the test writes the
// settings file itself before starting a host. mkdir makes one level at a time, hence the two
// calls.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir_.path() + "/config").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_.path() + "/config/velmora").c_str(), 0700), 0);
    }
    std::string Conf() const { return dir_.path() + "/config/velmora/velmora.conf"; }
    RunDir dir_;
};

TEST_F(SettingsFileTest, TheFileIsTheHostsSettingsAndTheCommandLineWins) {
    WriteFile(Conf(),
              "# the model desktop, recorded tips, every plug-in line on the console\n"
              "desktop = model\nmessage-center = record\nconsole-level = DEBUG\nlog-level = WARN\n");
    const std::string live = dir_.path() + "/live";
    // Neither --desktop nor --message-center is given here, so the model desktop and the recorded
    // tips can only come from the file.
    Process host(kHost, {"--live", live, "--manual-clock", "--log-level", "DEBUG"}, dir_.path());
    ASSERT_TRUE(host.WaitFor("velmora-host: live in")) << host.Output();
    NotifyAndQuit(live, dir_.path());
    EXPECT_EQ(host.Finish(), 0) << host.Output();
    const std::string out = host.Output();
    EXPECT_NE(out.find("velmora-host: message center: recorded"), std::string::npos) << out;
    EXPECT_EQ(out.find("X display"), std::string::npos) << out;
    // console-level DEBUG from the file, log-level DEBUG from the command line over WARN.
    EXPECT_NE(out.find("DEBUG host: [Velmora]"), std::string::npos) << out.substr(0, 3000);

    const Ran shown = RunProgram(kHost, {"--print-config", "--log-level", "ERROR", "--kdeconnect"}, dir_.path());
    EXPECT_EQ(shown.status, 0) << shown.output;
    // Each setting is listed with its source: file and line, or the command line. log-level is
    // also in the file, as WARN, but must show the overriding ERROR. The std::string wrappers give
    // the braced list the single element type it needs.
    for (const std::string& line :
         {"desktop = model  ; " + Conf() + ":2\n", "message-center = record  ; " + Conf() + ":3\n",
          "console-level = DEBUG  ; " + Conf() + ":4\n", std::string("log-level = ERROR  ; command line\n"),
          std::string("kdeconnect = true  ; command line\n"), std::string("# kdeconnect-port = (default) ")}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << "\n" << shown.output;
    }
}

TEST_F(SettingsFileTest, ABadLineIsNamedAndTheHostDoesNotStart) {
    WriteFile(Conf(), "desktop = model\nkdeconnect-port = 99999\nkdeconnect = on\nmessage-center = loud\n");
    const std::string live = dir_.path() + "/live";
    const Ran r = RunProgram(kHost, {"--live", live}, dir_.path());
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("velmora-host: " + Conf() + ":2: error: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("velmora-host: " + Conf() + ":4: error: --message-center takes dbus or record, not \"loud\""),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("has 2 bad line(s); the host did not start"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("live in"), std::string::npos) << r.output;
    EXPECT_FALSE(Exists(live)) << "the host started far enough to make its folder";
    // --help still answers.
    EXPECT_EQ(RunProgram(kHost, {"--live", "--help"}, dir_.path()).status, 0);
}

}  // namespace
