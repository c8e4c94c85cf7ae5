// The command lines as a newcomer meets them: argument errors checked before anything is
// contacted or made, help at every level, the shared default folder, one host per folder,
// the console's filter beside the complete log file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "live_runner.h"

namespace velmora_e2e {
namespace {

// What RunProgram hands back for one finished run. The tests compare status with exit codes 0, 1
// and 2, and search output for the lines a user would see.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a program to its end. Finish gives the exit status and comes before Output, so the text is
// what the program had written by its end. A host that must stay up while clients talk to it is
// held as a Process instead. cwd is the folder the program starts in, which is where its relative
// paths land.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    Process p(program, args, cwd);
    Ran r;
    r.status = p.Finish();
    r.output = p.Output();
    return r;
}

// Uses lstat, so a symbolic link counts as existing even if its target is gone. A false result
// covers every lstat failure, not only a missing entry.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Argument errors: exit 2 with the real fault named, whether or not a host runs in the
// folder, before any connection (so no internal line of the IPC library) and without
// making the folder.
TEST(FrontEndTest, ArgumentErrorsExitTwoWithOrWithoutAHostAndMakeNothing) {
    RunDir dir;
    // An empty path would turn the names below into "/live" and "/missing" at the root of the file
    // system, so the test stops here.
    ASSERT_FALSE(dir.path().empty());
    const std::string live = dir.path() + "/live";
    const std::string missing = dir.path() + "/missing";
    struct Case {
        std::string program;
        std::vector<std::string> args;  // "DIR" stands for the folder
        // Matched as a substring of the output, so the lines around it are free to change.
        const char* message;
    };
    // Each row has exactly one fault: a missing argument, a value out of range ("-1", "0"), a
    // value of the wrong kind ("12ab", "maybe"), or an unknown command or option.
    const Case cases[] = {
        {kHost, {"ctl", "DIR", "click"}, "usage: click NAME"},
        {kHost, {"ctl", "DIR", "conflict", "x"}, "usage: conflict N"},
        {kHost, {"ctl", "DIR", "switch", "maybe"}, "usage: switch on|off|get"},
        {kHost, {"ctl", "DIR", "advance", "-1"}, "usage: advance MS"},
        {kHost, {"ctl", "DIR", "hover", "now"}, "usage: hover"},
        {kHost, {"ctl", "DIR", "fly"}, "unknown command \"fly\""},
        {kHost, {"ctl", "DIR"}, "usage: velmora-host ctl DIR COMMAND"},
        {kPhone, {"DIR", "notify", "--bogus"}, "unknown notify option \"--bogus\""},
        {kPhone, {"DIR", "notify", "--title"}, "--title needs a value"},
        {kPhone, {"DIR", "code", "12ab"}, "code takes digits only"},
        {kPhone, {"DIR", "listen", "--count", "0"}, "usage: listen [--count N]"},
        {kPhone, {"DIR", "--colour", "red", "switch-off"}, "unknown option \"--colour\""},
    };
    // Runs the whole table against one folder. hostRuns changes only the trace text; the
    // expectations are the same both times, which is the point of the test.
    auto check = [&](const std::string& folder, bool hostRuns) {
        for (const Case& c : cases) {
            // A copy, because the table is const and is used again with the other folder.
            std::vector<std::string> args = c.args;
            for (std::string& a : args) {
                // Only an argument that is exactly "DIR" is replaced. With the missing folder,
                // {"ctl", "DIR", "click"} becomes ctl, the path ending in /missing, click.
                a = a == "DIR" ? folder : a;
            }
            SCOPED_TRACE((hostRuns ? "host running: " : "no host: ") + args.back());
            const Ran r = RunProgram(c.program, args, dir.path());
            // A correct command sent to a folder without a host ends with 1 (see
            // AClientWithoutAHostSaysSoAndMakesNothing). Getting 2 for the missing folder
            // therefore shows that the arguments were judged before any attempt to connect.
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
            // Only the bare --title row expects this phrase. In the other rows it would mean the
            // wrong fault was named, such as "--bogus" being reported as lacking a value instead
            // of being unknown.
            if (std::string(c.message).find("needs a value") == std::string::npos) {
                EXPECT_EQ(r.output.find("needs a value"), std::string::npos) << r.output;
            }
            EXPECT_EQ(r.output.find("[IPCMessage]"), std::string::npos) << r.output;
        }
    };
    // The pass without a host comes first, and the folder is looked for right after it, so
    // anything found there was made by one of the clients.
    check(missing, false);
    EXPECT_FALSE(Exists(missing)) << "a client made the folder";
    auto host = StartLiveHost(dir, live);
    check(live, true);
    // A quit that succeeds shows the host is still answering after all the refused commands. It
    // also ends the host, so it has to come before Finish.
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
}

// A command line that is wrong ends with its one error line, after a short usage (never
// the whole help above it), and names what is wrong: the missing mode, the bad command,
// the unknown option.
TEST(FrontEndTest, BadCommandLinesEndWithTheirOneErrorLineAfterAShortUsage) {
    RunDir dir;
    const std::string missing = dir.path() + "/missing";
    // One wrong command line, with a piece of the usage it must print and the full text of its
    // last line.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* usage;     // in the lines above the error
        std::string lastLine;  // the error line, exactly
    };
    // A lone word can be read as a command or as the folder, so the rows with only missing or
    // "frobnicate" expect a message that covers both readings. The usage differs by mode too:
    // --live, ctl and --kdeconnect each bring their own instead of the general one.
    const Case cases[] = {
        {kHost, {}, "velmora-host --live [DIR]", "velmora-host: say which host to start: --live, or --script FILE"},
        {kHost, {"--bogus"}, "usage: velmora-host --script FILE", "velmora-host: unknown option \"--bogus\""},
        {kHost, {"--report", "r.json"}, "velmora-host --live DIR",
         "velmora-host: --script FILE is required (--live starts the live host)"},
        {kHost, {"--live", missing, "--bogus"}, "usage: velmora-host --live [DIR]",
         "velmora-host: unknown option \"--bogus\""},
        {kHost, {"--live", missing, "--log-level"}, "usage: velmora-host --live [DIR]",
         "velmora-host: --log-level needs a value"},
        {kHost, {"ctl", "--bogus", missing, "hover"}, "usage: velmora-host ctl DIR COMMAND",
         "velmora-host ctl: unknown option \"--bogus\""},
        {kHost, {"ctl"}, "usage: velmora-host ctl DIR COMMAND", "velmora-host ctl: no command"},
        {kHost, {"ctl", missing}, "usage: velmora-host ctl DIR COMMAND",
         "velmora-host ctl: \"" + missing + "\" is no command; taken as the folder, it needs a COMMAND after it"},
        {kPhone, {}, "usage: velmora-phone DIR", "velmora-phone: no command"},
        {kPhone, {"frobnicate"}, "usage: velmora-phone DIR",
         "velmora-phone: \"frobnicate\" is no command (notify, remove, remove-app, code, switch-off, send, listen); "
         "taken as the folder, it needs a COMMAND after it"},
        {kPhone, {missing, "--bogus", "switch-off"}, "usage: velmora-phone DIR",
         "velmora-phone: unknown option \"--bogus\""},
        {kPhone, {missing, "--node"}, "usage: velmora-phone DIR", "velmora-phone: --node needs a value"},
        {kPhone, {"--kdeconnect", "127.0.0.1", "--bogus", "pair"}, "usage: velmora-phone --kdeconnect HOST",
         "velmora-phone: unknown option \"--bogus\""},
        {kPhone, {"--kdeconnect", "127.0.0.1"}, "usage: velmora-phone --kdeconnect HOST", "velmora-phone: no command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastLine);
        const Ran r = RunProgram(c.program, c.args, dir.path());
        EXPECT_EQ(r.status, 2) << r.output;
        // Splits the output into lines. getline drops the line end and yields nothing after the
        // final one, so "usage\nerror\n" gives two lines and back() is the error.
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // back() on an empty vector is undefined, so a program that printed nothing stops the test
        // here.
        ASSERT_FALSE(lines.empty());
        // Compared whole, not searched for, so extra words before or after the message fail the
        // test.
        EXPECT_EQ(lines.back(), c.lastLine) << r.output;
        // Seven lines in all leaves at most six above the error line.
        EXPECT_LE(lines.size(), 7u) << "more than a short usage above the error:\n" << r.output;
        EXPECT_NE(r.output.find(c.usage), std::string::npos) << r.output;
    }
    // Several rows name this folder together with a bad option, so the check after the loop covers
    // the host's --live as well as the clients.
    EXPECT_FALSE(Exists(missing)) << "a bad command line made the folder";
}

// remove and notify read their options the same way; remove refuses one it does not know
// before anything is contacted.
TEST(FrontEndTest, RemoveTakesAppAsNotifyDoesAndRefusesUnknownOptions) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    auto host = StartLiveHost(dir, live);
    // The unknown option is given a value, so the refusal can only be about its name and not about
    // a missing value.
    const Ran bad = RunProgram(kPhone, {live, "remove", "k1", "--colour", "red"}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("unknown remove option \"--colour\""), std::string::npos) << bad.output;
    // The same command with a known option goes through. No notification with key k1 was sent in
    // this test, so the reported line counts the keys sent, not pop-ups closed.
    const Ran sent = RunProgram(kPhone, {live, "remove", "k1", "--app", "com.example.chat"}, dir.path());
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("sent remove of 1 key(s)"), std::string::npos) << sent.output;
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
}

// A folder with no host: named, not made, and no internal line comes first.
TEST(FrontEndTest, AClientWithoutAHostSaysSoAndMakesNothing) {
    RunDir dir;
    const std::string missing = dir.path() + "/missing";
    const std::string empty = dir.path() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    // A socket file left by a host that is gone.
    const std::string stale = dir.path() + "/stale";
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    {
        // bind creates the socket file and close does not remove it, which leaves the folder as a
        // dead host would: the file is there but nobody listens behind it. listen is never called.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = stale + "/broker.sock";
        // The address was zeroed and at most size - 1 bytes are copied, so the path stays
        // NUL-terminated. sun_path is a short fixed array, so the run folder's path has to be
        // short as well.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    struct Case {
        std::string program;
        std::vector<std::string> args;
        // Every string listed must appear in the output, in any order.
        std::vector<std::string> says;
    };
    // Three states of a folder without a host: not there, there but empty, and holding a dead
    // socket file. Only the first adds that there is no such folder; for the other two, ctl tells
    // the user to start a host.
    const Case cases[] = {
        {kHost, {"ctl", missing, "hover"}, {"no live host in " + missing, "there is no folder " + missing}},
        {kPhone, {missing, "switch-off"}, {"no host is listening", "there is no folder "}},
        {kPhone, {missing, "listen"}, {"no host is listening", "there is no folder "}},
        {kHost, {"ctl", empty, "windows"}, {"no live host in ", "start velmora-host --live"}},
        {kHost, {"ctl", stale, "windows"}, {"no live host in ", "start velmora-host --live"}},
        {kPhone, {empty, "code", "482915"}, {"no host is listening"}},
    };
    for (const Case& c : cases) {
        // Takes the last two arguments, so a row needs at least two. For {"ctl", empty, "windows"}
        // the trace is the folder and "windows", which tells the empty row from the stale one.
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        const Ran r = RunProgram(c.program, c.args, dir.path());
        // Exit 1 means the command line was right but no host answered; a bad command line gives
        // 2.
        EXPECT_EQ(r.status, 1) << r.output;
        for (const std::string& s : c.says) {
            EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
        }
        // The friendly line is the first and only one.
        EXPECT_EQ(r.output.find("[IPCMessage]"), std::string::npos) << r.output;
        // Exactly one line end in the whole output: a second line fails, and so does a message
        // without its line end.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    EXPECT_FALSE(Exists(missing)) << "a client made the folder";
    // A folder that was already there must stay untouched too, so no socket may be left in it by a
    // client.
    EXPECT_FALSE(Exists(empty + "/host.sock"));
}

TEST(FrontEndTest, HelpAndVersionAnswerAtEveryLevel) {
    RunDir dir;
    const std::string missing = dir.path() + "/missing";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* says;
    };
    // Rows with missing ask for help behind a folder that does not exist, and must still succeed.
    // The version macro has to be a string literal, since it is joined to its neighbours at
    // compile time; the text ends with the line end.
    const Case cases[] = {
        {kHost, {"--version"}, "velmora-host " VELMORA_TEST_VERSION "\n"},
        {kPhone, {"--version"}, "velmora-phone " VELMORA_TEST_VERSION "\n"},
        {kHost, {"ctl", "--help"}, "usage: velmora-host ctl"},
        {kHost, {"ctl", missing, "--help"}, "usage: velmora-host ctl"},
        {kHost, {"ctl", missing, "click", "--help"}, "click NAME"},
        {kHost, {"ctl", "type", "--help"}, "type NAME TEXT..."},
        {kHost, {"--live", "--help"}, "--console-level"},
        {kHost, {"--help"}, "--console-level"},
        {kPhone, {"notify", "--help"}, "--no-icon"},
        {kPhone, {missing, "listen", "--help"}, "listen [--count N]"},
        {kPhone, {"--node", "n", "code", "-h"}, "code DIGITS"},
    };
    for (const Case& c : cases) {
        // A row with one argument shows it twice, as in "--version --version".
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        const Ran r = RunProgram(c.program, c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Asking for help on a command must not make the folder named in front of it.
    EXPECT_FALSE(Exists(missing));
}

// Without DIR the host, ctl and the phone meet in one folder, made 0700.
TEST(FrontEndTest, WithoutAFolderAllThreeMeetInTheDefaultOne) {
    RunDir dir;
    struct Case {
        const char* runtime;  // XDG_RUNTIME_DIR, or null for none
        std::string folder;   // where they must meet, under dir
    };
    // With XDG_RUNTIME_DIR set, the folder is velmora inside it. Without it, the folder is under
    // TMPDIR and carries the effective user id, so user 1000 gets tmp/velmora-1000.
    const Case cases[] = {
        {"run", "run/velmora"},
        {nullptr, "tmp/velmora-" + std::to_string(geteuid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The second round finds both folders already made, so EEXIST counts as success. errno is
        // read only when mkdir has failed, thanks to the short-circuit.
        ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir((dir.path() + "/tmp").c_str(), 0700) == 0 || errno == EEXIST, true);
        if (c.runtime != nullptr) {
            // Changes the test's own environment, so it has to come before the host and the
            // clients are started. The last argument 1 replaces a value that is already set.
            setenv("XDG_RUNTIME_DIR", (dir.path() + "/" + c.runtime).c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        // Set in both rounds, so the first one also shows that XDG_RUNTIME_DIR takes precedence
        // over TMPDIR.
        setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
        Process host(kHost, {"--live", "--manual-clock"}, dir.path());
        // Waits until the host is live; a client started earlier could find nobody listening. The
        // line also names the folder the host chose.
        ASSERT_TRUE(host.WaitFor("velmora-host: live in " + dir.path() + "/" + c.folder)) << host.Output();
        struct stat st {};
        ASSERT_EQ(stat((dir.path() + "/" + c.folder).c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permissions: the owner has
        // full access, group and others none.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const Ran sent = RunProgram(kPhone, {"notify", "--title", "Default folder"}, dir.path());
        EXPECT_EQ(sent.status, 0) << sent.output;
        // The notification reaches the window some time after the phone program has ended, so the
        // window list is asked for only once the pop-up is up.
        ASSERT_TRUE(host.WaitFor("pop-up shown: Notification")) << host.Output();
        const Ran windows = RunProgram(kHost, {"ctl", "windows"}, dir.path());
        EXPECT_EQ(windows.status, 0) << windows.output;
        // The title came from the phone and is read back through ctl, so all three programs must
        // have used the same folder.
        EXPECT_NE(windows.output.find("\"Default folder\""), std::string::npos) << windows.output;
        EXPECT_EQ(RunProgram(kHost, {"ctl", "quit"}, dir.path()).status, 0);
        EXPECT_EQ(host.Finish(), 0) << host.Output();
    }
}

// A second host on a folder in use is refused before it loads the plug-in, and the first
// host's phone never notices.
TEST(FrontEndTest, ASecondHostLeavesTheFirstAndItsPhonesAlone) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    auto first = StartLiveHost(dir, live);
    // Stays connected through the whole test and ends by itself after one message, which is the
    // remove caused by the click further down.
    Process listener(kPhone, {live, "listen", "--count", "1"}, dir.path());
    ASSERT_TRUE(first->WaitFor("phone node-1 (Phone-1) connected")) << first->Output();
    // Marks the end of the first host's output once the listener is connected, so the later search
    // skips that connection's own line.
    const std::size_t before = first->Output().size();

    // The console is opened to DEBUG so that any line of the plug-in would show. At the default
    // level its absence would prove little.
    const Ran second = RunProgram(kHost, {"--live", live, "--console-level", "DEBUG"}, dir.path());
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_NE(second.output.find("another host is already listening in " + live), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("[Velmora]"), std::string::npos) << "the second host loaded the plug-in:\n"
                                                                  << second.output;

    // Nothing reached the first host, and its phone is still bound and served.
    const CtlResult phones = Ctl(live, {"phones"}, dir.path());
    EXPECT_EQ(phones.status, 0) << phones.output;
    EXPECT_NE(phones.output.find("phones: 1\n  node-1"), std::string::npos) << phones.output;
    // Searches only what was added since the mark. "connected" also matches inside "disconnected",
    // so a dropped phone fails this as well. The notify below connects as a phone itself, so it
    // has to come after this check.
    EXPECT_EQ(first->Output().find("connected", before), std::string::npos) << first->Output().substr(before);
    EXPECT_EQ(RunProgram(kPhone, {live, "notify", "--key", "k"}, dir.path()).status, 0);
    ASSERT_TRUE(first->WaitFor("pop-up shown: Notification")) << first->Output();
    EXPECT_EQ(Ctl(live, {"hover"}, dir.path()).status, 0);  // the close button shows under the pointer
    EXPECT_EQ(Ctl(live, {"click", "Velmora_close_btn"}, dir.path()).status, 0);
    // Ends with 0 only after its one message has come, so the listener that was connected before
    // the second host started is still being served.
    EXPECT_EQ(listener.Finish(), 0) << listener.Output();
    // The body travels as a JSON string inside the envelope, so its quotes are escaped. The text
    // looked for is \"bzType\":\"remove\", backslashes included.
    EXPECT_NE(listener.Output().find("\\\"bzType\\\":\\\"remove\\\""), std::string::npos) << listener.Output();
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(first->Finish(), 0) << first->Output();
}

// listen --count N ends with 0 when the host ends first, saying how many came.
TEST(FrontEndTest, ListenCountEndsCleanlyWhenTheHostEndsFirst) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    auto host = StartLiveHost(dir, live);
    Process listener(kPhone, {live, "listen", "--count", "2"}, dir.path());
    // The listener must be connected before the host is told to quit. Otherwise it could find no
    // host at all, which is a different ending with exit code 1.
    ASSERT_TRUE(host->WaitFor("phone node-1 (Phone-1) connected")) << host->Output();
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
    // Nothing was sent to the phone, so the count stays at 0 of 2, and a host that ends first is
    // still no failure.
    EXPECT_EQ(listener.Finish(), 0) << listener.Output();
    EXPECT_NE(listener.Output().find("the host closed the connection after 0 of 2 message(s)"), std::string::npos)
        << listener.Output();
}

// The console: the host's own lines and the plug-in's errors, long texts cut; the log file
// keeps every logged line whole.
TEST(FrontEndTest, TheConsoleIsQuietAndTheLogFileComplete) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    // Both rounds send the same notifications and differ only in the console level, so what
    // changes on the console comes from that option.
    struct Case {
        std::vector<std::string> options;
        bool pluginWarnings;  // the plug-in's WARN lines on the console
    };
    const Case cases[] = {
        {{}, false},
        {{"--console-level", "WARN"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options.back());
        std::vector<std::string> args = {"--live", live, "--manual-clock"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process host(kHost, args, dir.path());
        ASSERT_TRUE(host.WaitFor("velmora-host: live in")) << host.Output();
        // The bundled icon: a plain notify gives no ERROR line.
        EXPECT_EQ(RunProgram(kPhone, {live, "notify", "--key", "a", "--title", "With icon"}, dir.path()).status, 0);
        ASSERT_TRUE(host.WaitFor("pop-up shown: Notification")) << host.Output();
        EXPECT_EQ(Ctl(live, {"hover"}, dir.path()).status, 0);
        EXPECT_EQ(Ctl(live, {"click", "Velmora_close_btn"}, dir.path()).status, 0);
        ASSERT_TRUE(host.WaitFor("pop-up closed: Notification")) << host.Output();
        // Has to be checked before the notify without an icon, which brings an ERROR line on
        // purpose.
        EXPECT_EQ(host.Output().find("ERROR"), std::string::npos) << host.Output();
        // Without one the plug-in's ERROR shows.
        EXPECT_EQ(RunProgram(kPhone, {live, "notify", "--key", "b", "--no-icon"}, dir.path()).status, 0);
        // The first notification already printed this line, so the wait asks for its second
        // appearance; a plain wait would be satisfied at once.
        ASSERT_TRUE(host.WaitFor("pop-up shown: Notification", 2)) << host.Output();
        EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
        EXPECT_EQ(host.Finish(), 0) << host.Output();

        // Taken after Finish, so nothing is still to come when absent lines are checked.
        const std::string console = host.Output();
        EXPECT_NE(console.find("ERROR host: [Velmora] json does not contain key smallIcon"), std::string::npos)
            << console;
        EXPECT_NE(console.find("INFO  velmora-host: phone node-1 (Phone-1) connected"), std::string::npos) << console;
        // Compares in both directions: no WARN line of the plug-in at the default level, at least
        // one with --console-level WARN.
        EXPECT_EQ(console.find("WARN  host: ") != std::string::npos, c.pluginWarnings) << console;
        // The whole envelope with its base64 icon is a WARN line: cut on the console.
        const bool envelopeShown = console.find("HandleNewMessageFromPhone, newMessage:") != std::string::npos;
        EXPECT_EQ(envelopeShown, c.pluginWarnings) << console;
        if (envelopeShown) {
            EXPECT_NE(console.find("more bytes]"), std::string::npos) << console;
        }
        const std::string file = ReadFile(dir.path() + "/state/velmora/velmora-host.log");  // live_runner.h
        const std::size_t envelope = file.find("HandleNewMessageFromPhone, newMessage:");
        // Prints only the start of the file on failure, since the envelope with its icon is long.
        // The test stops here because the position is used as the start of the next search.
        ASSERT_NE(envelope, std::string::npos) << file.substr(0, 2000);
        // Searched from the envelope onwards, so an earlier mention of the icon does not count.
        EXPECT_NE(file.find("smallIcon", envelope), std::string::npos);
        EXPECT_EQ(file.find("more bytes]"), std::string::npos) << "the file's lines are cut";
        EXPECT_NE(file.find("INFO  [", 0), std::string::npos);
    }
}

// A relative snapshot file lands in ctl's own folder, as the docs say, whatever the host's.
TEST(FrontEndTest, ARelativeSnapshotLandsInCtlsFolder) {
    RunDir dir;
    const std::string live = dir.path() + "/live";
    const std::string elsewhere = dir.path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    auto host = StartLiveHost(dir, live);
    // ctl runs in elsewhere, while the live folder lies beside it. The relative name must be
    // resolved against ctl's folder, not the host's.
    const CtlResult shot = Ctl(live, {"snapshot", "desk.png"}, elsewhere);
    EXPECT_EQ(shot.status, 0) << shot.output;
    // The whole output is compared: one line with the absolute path, although only a bare name was
    // given.
    EXPECT_EQ(shot.output, "snapshot " + elsewhere + "/desk.png\n");
    EXPECT_TRUE(Exists(elsewhere + "/desk.png"));
    EXPECT_FALSE(Exists(dir.path() + "/desk.png"));
    EXPECT_EQ(Ctl(live, {"quit"}, dir.path()).status, 0);
    EXPECT_EQ(host->Finish(), 0) << host->Output();
}

}  // namespace
}  // namespace velmora_e2e
