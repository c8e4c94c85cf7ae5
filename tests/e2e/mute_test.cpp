// Muted apps in the live host, as processes: ctl mute/unmute/muted, --mute, the list kept
// in velmora.conf across a restart, and a muted app's notification reaching the message
// center's record without a pop-up while what is on the desktop stays.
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

// kChat plays the app that gets muted and kMail mostly the one that does not; the restart test
// mutes kMail too. Both are dotted names, which mute requires: "Messages" is refused below.
constexpr const char* kChat = "com.example.chat";
constexpr const char* kMail = "com.example.mail";

// Runs a model-desktop host and checks where a notification ends up: on the desktop, read with ctl
// windows, or in the message center's record, read with ctl tips. Starting the host is left to
// each test, since several need other options, a velmora.conf written beforehand, or a second
// start in the same folder. Phones and ctl run as processes of their own, and the host's clock is
// moved by ctl advance.
class MuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir makes one level at a time, so the outer folder comes first. No velmora.conf is
        // written: a test that wants one must write it before StartHost.
        ASSERT_EQ(::mkdir((dir_.path() + "/config").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_.path() + "/config/velmora").c_str(), 0700), 0);
    }
    std::string Conf() const { return dir_.path() + "/config/velmora/velmora.conf"; }
    std::string Live() const { return dir_.path() + "/live"; }

    // "record" makes tips readable through ctl, and the manual clock keeps a pop-up from timing
    // out between two ctl runs. The check is an EXPECT because googletest's ASSERT macros cannot
    // be used in a function that returns a value.
    std::unique_ptr<Process> StartHost(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--live", Live(), "--manual-clock", "--desktop", "model",
                                         "--message-center", "record"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto host = std::make_unique<Process>(kHost, args, dir_.path());
        EXPECT_TRUE(host->WaitFor("velmora-host: live in")) << host->Output();
        return host;
    }
    // Takes the process by reference and leaves it in place, so a test can still search the host's
    // complete output afterwards.
    void Quit(Process& host) {
        EXPECT_EQ(Ctl(Live(), {"quit"}, dir_.path()).status, 0);
        EXPECT_EQ(host.Finish(), 0) << host.Output();
    }
    velmora_e2e::CtlResult Run(const std::vector<std::string>& words) { return Ctl(Live(), words, dir_.path()); }
    // For commands that must succeed; a test that expects a refusal uses Run and judges the status
    // itself.
    std::string Out(const std::vector<std::string>& words) {
        const velmora_e2e::CtlResult r = Run(words);
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    // The body text repeats the title, so a search for the bare title also finds the text. Tests
    // that mean the title alone search for it with its quotes, such as "\"Lunch\"".
    void Notify(const std::string& app, const std::string& key, const std::string& title,
                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {Live(), "notify", "--app", app, "--key", key, "--title", title, "--text",
                                         "text of " + title, "--no-icon"};
        args.insert(args.end(), extra.begin(), extra.end());
        Process phone(kPhone, args, dir_.path());
        EXPECT_EQ(phone.Finish(), 0) << phone.Output();
    }
    std::size_t Tips(const std::string& title) {
        // The closing quote is part of the pattern, so "Muted" would not be counted for a tip
        // titled "Muted one". The pattern has no blank after the colon and so depends on ctl
        // printing compact JSON.
        return Process::Count(Out({"tips"}), "\"title\":\"" + title + "\"");
    }
    std::size_t Popups() {
        const std::string windows = Out({"windows"});
        // The blank before the word keeps something like "invisible" from being counted.
        return Process::Count(windows, " visible");
    }

    RunDir dir_;
};

TEST_F(MuteTest, AMutedAppsNotificationIsRecordedWithoutAPopUpWhileOthersStillPopUp) {
    auto host = StartHost({"--mute", kChat});
    Notify(kMail, "m1", "Lunch");
    ASSERT_EQ(Popups(), 1u);
    Notify(kChat, "c1", "Muted one");
    // The chat's notification is in the record at once; the mail's pop-up stays where it was.
    EXPECT_EQ(Tips("Muted one"), 1u);
    // A notification that is still on the desktop is not in the record yet. Lunch moves there when
    // the news pop-up takes its place, which the count of 1 near the end of this test confirms.
    EXPECT_EQ(Tips("Lunch"), 0u);
    const std::string windows = Out({"windows"});
    EXPECT_EQ(Process::Count(windows, " visible"), 1u) << windows;
    EXPECT_NE(windows.find("\"Lunch\""), std::string::npos) << windows;
    EXPECT_EQ(windows.find("Muted one"), std::string::npos) << windows;
    // The plug-in's no-disturb period ends on its next tick: no combined pop-up for it.
    Out({"advance", "400"});
    // Muting goes through a short no-disturb period in the plug-in, and such a period can end in a
    // combined pop-up for what was held back. Moving the clock by 400 ms gives that tick its
    // chance, so the absence found here means something.
    EXPECT_EQ(Out({"windows"}).find("NotificationCombinedDlg"), std::string::npos);
    // Another app still pops up, and takes the desktop as before.
    Notify("com.example.news", "n1", "Headline");
    EXPECT_NE(Out({"windows"}).find("\"Headline\""), std::string::npos);
    EXPECT_EQ(Tips("Lunch"), 1u);
    Quit(*host);
    EXPECT_NE(host->Output().find("muted app com.example.chat: a notification to the message center only"),
              std::string::npos)
        << host->Output();
}

TEST_F(MuteTest, AReplyBeingTypedStaysAndARealNoDisturbPeriodShowsOnlyWhatIsNotMuted) {
    auto host = StartHost({"--mute", kChat});
    Notify("com.example.sms", "s1", "Anna", {"--action", "Reply", "--reply"});
    Out({"hover"});
    Out({"click", "Velmora_button1"});
    // Left unsent on purpose: the draft has to be there when the muted notification arrives, and
    // the window is searched for it afterwards.
    Out({"type", "Velmora_response", "On my way"});
    Notify(kChat, "c1", "Muted while typing");
    EXPECT_EQ(Tips("Muted while typing"), 1u);
    EXPECT_NE(Out({"windows"}).find("Velmora_response = \"On my way\""), std::string::npos);
    Out({"click", "Velmora_button_send"});

    // During the host's own no-disturb: held back, then a combined pop-up only for others.
    Out({"conflict", "2"});
    Notify(kChat, "c2", "Muted in no-disturb");
    Out({"conflict", "0"});
    Out({"advance", "400"});
    EXPECT_EQ(Out({"windows"}).find("NotificationCombinedDlg"), std::string::npos);
    EXPECT_EQ(Tips("Muted in no-disturb"), 1u);
    // The same period once more, now with a muted and an unmuted notification held back. The round
    // above had a muted one alone and gave no combined pop-up, so the one expected here is owed to
    // the mail.
    Out({"conflict", "2"});
    Notify(kChat, "c3", "Muted again");
    Notify(kMail, "m2", "Held back");
    Out({"conflict", "0"});
    Out({"advance", "400"});
    EXPECT_NE(Out({"windows"}).find("NotificationCombinedDlg"), std::string::npos);
    Quit(*host);
}

TEST_F(MuteTest, AnUpdateOfAPopUpShownBeforeItsAppWasMutedClosesIt) {
    auto host = StartHost();
    Notify(kChat, "c1", "Before");
    // Hovering holds the close timer, so when the pop-up is gone later, the update closed it and
    // not the clock.
    Out({"hover"});
    ASSERT_EQ(Popups(), 1u);
    Out({"mute", kChat});
    // The same app and key as before make this an update of the pop-up on show, not a second
    // notification.
    Notify(kChat, "c1", "After");
    EXPECT_EQ(Popups(), 0u) << Out({"windows"});
    EXPECT_EQ(Tips("After"), 1u);
    Quit(*host);
}

TEST_F(MuteTest, TheListIsKeptInVelmoraConfAcrossARestartWithTheUsersOtherLines) {
    const std::string mine =
        "# my settings\n"
        "log-level = INFO   ; the default, written down\n"
        "; an old comment\n"
        "muted-apps = com.example.old   ; apps I never want to see\n"
        "console-level = ERROR\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the host starts. The muted line sits between others and carries a comment of its own, which
    // a rewrite has to keep in place.
    std::ofstream(Conf()) << mine;
    // A mode other than the 0600 that a newly made file gets, so the check below can tell a kept
    // mode from a fresh one.
    ASSERT_EQ(::chmod(Conf().c_str(), 0640), 0);
    auto host = StartHost();
    EXPECT_EQ(Out({"mute", kChat}), "muted com.example.chat\n");
    // Muting twice succeeds, as Out requires status 0, but must not enter the name twice; the
    // comparison of the whole file that follows would show it.
    EXPECT_EQ(Out({"mute", kChat}), "already muted: com.example.chat\n");
    EXPECT_EQ(ReadFile(Conf()),
              "# my settings\n"
              "log-level = INFO   ; the default, written down\n"
              "; an old comment\n"
              "muted-apps = com.example.old, com.example.chat   ; apps I never want to see\n"
              "console-level = ERROR\n");
    struct stat st {};
    ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
    // The mask drops the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The first host must be gone before the next StartHost, because a live folder takes one host
    // at a time.
    Quit(*host);

    // Started again: both still muted; unmuting one takes it out of the line only.
    host = StartHost();
    const std::string listed = Out({"muted"});
    EXPECT_NE(listed.find("muted apps: 2\n  com.example.old (muted-apps in " + Conf() + ")\n  com.example.chat"),
              std::string::npos)
        << listed;
    Notify(kChat, "c1", "Still muted");
    EXPECT_EQ(Popups(), 0u);
    EXPECT_EQ(Tips("Still muted"), 1u);
    EXPECT_EQ(Out({"unmute", kChat}), "unmuted com.example.chat\n");
    // The blanks before the user's comment survive both the adding and the removing of a name.
    EXPECT_NE(ReadFile(Conf()).find("muted-apps = com.example.old   ; apps I never want to see\n"), std::string::npos)
        << ReadFile(Conf());
    Notify(kChat, "c2", "Pops up again");
    EXPECT_NE(Out({"windows"}).find("\"Pops up again\""), std::string::npos);
    EXPECT_EQ(Out({"muted"}), "muted apps: 1\n  com.example.old (muted-apps in " + Conf() + ")\n");
    Quit(*host);

    // Without a file a mute makes one, private, holding only that line.
    std::remove(Conf().c_str());
    host = StartHost();
    Out({"mute", kMail});
    EXPECT_EQ(ReadFile(Conf()), "muted-apps = com.example.mail\n");
    ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Out({"unmute", kMail}), "unmuted com.example.mail\n");
    // Taking out the last name leaves the key with an empty value; the line itself stays.
    EXPECT_EQ(ReadFile(Conf()), "muted-apps =\n");
    Quit(*host);
}

TEST_F(MuteTest, BadNamesAndBadArgumentsAreRefusedAndChangeNothing) {
    std::ofstream(Conf()) << "muted-apps = com.example.old\n";
    // One name comes from the file and one from the command line, so the list of 2 checked below
    // has to join both sources and say where each came from.
    auto host = StartHost({"--mute", kChat});
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string says;
    };
    // Status 2 refuses the form of the words: no dot, an empty part between two dots, a missing or
    // extra word. The name with a line break would put a second setting into velmora.conf if it
    // were written as given. Status 1 is for a well-formed name that is simply not muted.
    const std::vector<Case> cases = {
        {{"mute", ""}, 2, "usage: mute APP (APP: the app's package"},
        {{"mute", "Messages"}, 2, "usage: mute APP"},
        {{"mute", "com..chat"}, 2, "usage: mute APP"},
        {{"mute", "com.example.chat\nkdeconnect = true"}, 2, "usage: mute APP"},
        {{"mute"}, 2, "usage: mute APP"},
        {{"mute", "a.b", "c.d"}, 2, "usage: mute APP"},
        {{"unmute"}, 2, "usage: unmute APP"},
        {{"muted", "now"}, 2, "usage: muted"},
        {{"unmute", "com.example.never"}, 1, "com.example.never is not muted"},
    };
    for (const Case& c : cases) {
        const velmora_e2e::CtlResult r = Run(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Compared as a whole after all the refusals, so a single one that still wrote to the file
    // would show.
    EXPECT_EQ(ReadFile(Conf()), "muted-apps = com.example.old\n");
    const std::string listed = Out({"muted"});
    EXPECT_NE(listed.find("muted apps: 2\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("  com.example.chat (--mute)"), std::string::npos) << listed;
    // An app of the command line is unmuted for this run; the file never held it.
    EXPECT_NE(Out({"unmute", kChat}).find("--mute on its command line mutes it again"), std::string::npos);
    EXPECT_EQ(ReadFile(Conf()), "muted-apps = com.example.old\n");
    Quit(*host);

    // A bad --mute, or a bad name in the file, and the host does not start.
    const auto refused = [&](const std::vector<std::string>& args, const std::string& says) {
        Process p(kHost, args, dir_.path());
        EXPECT_EQ(p.Finish(), 2) << p.Output();
        EXPECT_NE(p.Output().find(says), std::string::npos) << p.Output();
        // The missing "live in" line shows that the host gave up before it began to serve, not
        // after.
        EXPECT_EQ(p.Output().find("live in"), std::string::npos) << p.Output();
    };
    refused({"--live", Live(), "--mute", "Chat"}, "velmora-host: --mute: \"Chat\" is not a package name");
    refused({"--live", Live(), "--mute"}, "--mute needs a value");
    std::ofstream(Conf(), std::ios::trunc) << "# mine\nmuted-apps = com.example.old, not a name\n";
    refused({"--live", Live()}, "velmora-host: " + Conf() + ":2: error: --mute: not a package name");
}

}  // namespace
