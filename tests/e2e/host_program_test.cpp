// velmora-host as a process: scripts in, report and exit code out.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "host_runner.h"

namespace {

using namespace velmora_e2e;

TEST(HostProgram, ReportHasEveryMember) {
    RunDir dir;
    RunResult r = Play(kScripts + "/add.jsonl", dir);
    // Tells a program that ended by itself from one that crashed; status is looked at only after
    // this.
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
    // These six are lists, present even when nothing happened. contains is asked before the
    // lookup, because operator[] on a json object that is not const would add the missing member
    // as null.
    for (const char* member : {"sent", "ipc", "tips", "windows", "message_boxes", "log"}) {
        ASSERT_TRUE(r.report.contains(member) && r.report[member].is_array()) << member;
    }
    // Checked for presence only, since the clipboard is not a list: it is an object once a code
    // has been copied.
    EXPECT_TRUE(r.report.contains("clipboard"));
    EXPECT_EQ(r.report["unloaded"], true);
}

TEST(HostProgram, AddGivesOneWindowWithTheTexts) {
    RunDir dir;
    RunResult r = Play(kScripts + "/add.jsonl", dir, {"--snapshots", dir.path() + "/shots"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& windows = r.report["windows"];
    // Has to hold before windows[0] is read; indexing a const array past its end is undefined.
    ASSERT_EQ(windows.size(), 1u) << windows.dump(2);
    const nlohmann::json& w = windows[0];
    EXPECT_EQ(w["class"], "NotificationNormalDlg");
    EXPECT_EQ(w["controls"]["Velmora_title"]["text"], "Lunch?");
    EXPECT_EQ(w["controls"]["Velmora_content"]["text"], "Noon at the usual place");
    EXPECT_EQ(w["controls"]["Velmora_app_name"]["text"], "Mail · 来自Phone-1");
    // The app's name, then "from" in Chinese, then the name of the sending phone.
    EXPECT_EQ(w["created"], 0);
    // Times are milliseconds on the script's clock, so a pop-up created at 0 and left alone closes
    // at exactly 5000.
    EXPECT_EQ(w["closed"], 5000);  // left alone, it times out
    EXPECT_EQ(w["topmost"], true);
    // A pop-up that times out moves to the message center as one tip, and the phone is told
    // nothing. CloseClickSendsOneRemove shows the opposite: no tip, one message.
    EXPECT_EQ(r.report["tips"].size(), 1u);
    EXPECT_TRUE(r.report["sent"].empty());
    EXPECT_EQ(r.report["unloaded"], true);

    struct stat st {};
    // The test passes the shots folder without making it, so the host has to create it before it
    // can write the picture.
    ASSERT_EQ(stat((dir.path() + "/shots/add.png").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
}

TEST(HostProgram, CloseClickSendsOneRemove) {
    RunDir dir;
    RunResult r = Play(kScripts + "/close_click.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& sent = r.report["sent"];
    ASSERT_EQ(sent.size(), 1u) << sent.dump(2);
    // The same time as the window's closing below: the click closes the pop-up and tells the phone
    // in one step.
    EXPECT_EQ(sent[0]["at"], 200);
    EXPECT_EQ(sent[0]["envelope"]["nodeId"], "node-7");
    // In a json initializer, a list made up only of pairs that start with a string becomes an
    // object. The inner braces hold a single string, so they become an array with one key.
    EXPECT_EQ(sent[0]["body"],
              (nlohmann::json{{"bzType", "remove"}, {"sbnKeys", {"0|com.example.mail|2|null|10086"}}}));
    ASSERT_EQ(r.report["windows"].size(), 1u);
    EXPECT_EQ(r.report["windows"][0]["closed"], 200);
    EXPECT_TRUE(r.report["tips"].empty());  // closed by the user, not moved
}

TEST(HostProgram, VerifyCodeOnClipboardNeverInLog) {
    RunDir dir;
    RunResult r = Play(kScripts + "/verify_code.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Makes sure a code was copied before its text is read.
    ASSERT_TRUE(r.report["clipboard"].is_object());
    EXPECT_EQ(r.report["clipboard"]["text"], "531907");
    // An empty log would pass the next check without proving anything.
    EXPECT_FALSE(r.report["log"].empty());
    EXPECT_FALSE(ReportMentions(r.report["log"], "531907"));
    // A code goes straight to the clipboard and opens no pop-up.
    EXPECT_TRUE(r.report["windows"].empty());
    // A file written in the run folder apart from the report, so the code has to be looked for
    // there as well.
    EXPECT_EQ(ReadFile(dir.path() + "/jsonData.log").find("531907"), std::string::npos);
}

TEST(HostProgram, IpcReplyIsReported) {
    RunDir dir;
    RunResult r = Play(kScripts + "/ipc_switch.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& ipc = r.report["ipc"];
    ASSERT_EQ(ipc.size(), 1u) << ipc.dump(2);
    // The answer goes back to client 291, the one that asked. Its sender 0xD60000 is 14024704 in
    // decimal, the id EveryKindOfBadLineIsNamed shows a script may not use as its own "from".
    EXPECT_EQ(ipc[0]["to"], 291);
    EXPECT_EQ(ipc[0]["from"], 0xD60000);
    EXPECT_EQ(ipc[0]["id"], 0xD60003);
    EXPECT_EQ(ipc[0]["param"], 0);
    // Four bytes, lowest first, so this reads as 1. ScriptedSessionReportFieldByField gets four
    // zeros while the switch is off.
    EXPECT_EQ(ipc[0]["bytes"], (nlohmann::json{1, 0, 0, 0}));
}

TEST(HostProgram, TypedReplyIsSentWithTheActionsId) {
    RunDir dir;
    RunResult r = Play(kScripts + "/sms_reply.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& sent = r.report["sent"];
    ASSERT_EQ(sent.size(), 1u) << sent.dump(2) << r.err;
    EXPECT_EQ(sent[0]["at"], 300);
    EXPECT_EQ(sent[0]["envelope"]["nodeId"], "node-3");
    // The id of the action, the typed text and the key of the notification must all come back. The
    // text mixes ASCII and Chinese, so an encoding slip on the way would show.
    EXPECT_EQ(sent[0]["body"], (nlohmann::json{{"bzType", "click"},
                                               {"clickId", 77},
                                               {"input", "Yes, 七点"},
                                               {"sbnKey", "0|com.example.sms|9|null|10086"}}));
    ASSERT_EQ(r.report["windows"].size(), 1u);
    EXPECT_EQ(r.report["windows"][0]["class"], "NotificationSMSDlg");
    // Sending the reply closes the pop-up at the same moment, 300.
    EXPECT_EQ(r.report["windows"][0]["closed"], 300);
}

// The report keeps a bounded number of log lines per delivered message, with a line that
// counts the rest; the next message's lines are kept again.
TEST(HostProgram, ReportKeepsABoundedLogPerMessage) {
    nlohmann::json keys = nlohmann::json::array();
    // To pass 2000 lines, 600 keys need more than three lines each on average: 600 x 3 is 1800,
    // 600 x 4 is 2400.
    for (int i = 0; i < 600; ++i) {  // a few lines each: more than the bound in all
        keys.push_back("0|com.example.gone|" + std::to_string(i) + "|null|10086");
    }
    // The doubled braces matter: they make "phone" and "payload" objects with members, where
    // single ones would give an array.
    const nlohmann::json remove = {{"at", 0}, {"phone", {{"payload", {{"bzType", "remove"}, {"sbnKeys", keys}}}}}};
    const nlohmann::json code = {{"at", 10}, {"phone", {{"payload", {{"bzType", "verifyCode"}, {"verifyCode", "4711"}}}}}};
    RunDir dir;
    RunResult r = Play(WriteScript(dir, remove.dump() + "\n" + code.dump() + "\n"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& log = r.report["log"];
    // cuts counts the lines that stand for left-out ones, at is the index of the last of them, and
    // after counts new messages logged behind it.
    std::size_t cuts = 0, at = 0, after = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string message = log[i]["message"];
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        if (message.rfind("hostlog: ", 0) == 0) {
            ++cuts;
            at = i;
            EXPECT_EQ(log[i]["level"], "WARN");
            EXPECT_NE(message.find(" more line(s) left out here (at most 2000 are kept per message)"), std::string::npos)
                << message;
            // "hostlog: " is 9 characters long, so the number starts at index 9; stoul stops at
            // the space behind it.
            EXPECT_GT(std::stoul(message.substr(9)), 0u) << message;
        } else if (cuts > 0 && message.find("HandleNewMessageFromPhone") != std::string::npos) {
            ++after;  // the code's message, after the cut
        }
    }
    EXPECT_EQ(cuts, 1u);
    // The index equals the number of lines in front of the cut. That is the 2000 kept ones plus
    // the few from before the message, for which the upper bound leaves fewer than 100.
    EXPECT_GE(at, 2000u);  // the lines before the removal, then the 2000 of it
    EXPECT_LT(at, 2100u);
    EXPECT_EQ(after, 1u);
    // The second message was acted on as well as logged, so cutting the log does not stop later
    // deliveries.
    EXPECT_EQ(r.report["clipboard"]["text"], "4711");
}

// A payload object, a payload given as text and raw envelope bytes all reach the plug-in;
// the last code wins the clipboard.
TEST(HostProgram, EveryPayloadFormReachesThePlugin) {
    RunDir dir;
    RunResult r = Play(kScripts + "/payload_forms.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.report["clipboard"]["text"], "333333");
    std::size_t handled = 0;
    for (const nlohmann::json& line : r.report["log"]) {
        // The comparison adds 1 for each line that starts with this text and 0 for the others.
        handled += line["message"].get<std::string>().find("[Velmora] handle new coming verify code.") == 0;
    }
    // One line for each of the three forms, so none was dropped or handled twice.
    EXPECT_EQ(handled, 3u);
}

TEST(HostProgram, SnapshotWithoutFolderIsANote) {
    RunDir dir;
    // The script is valid and only the folder option is missing, so the step is skipped with a
    // note and the run still ends with 0.
    const std::string script = WriteScript(dir, "{\"at\": 0, \"snapshot\": \"x\"}\n");
    RunResult r = Play(script, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("script.jsonl:1: note: snapshot: skipped: no --snapshots folder given"), std::string::npos)
        << r.err;
}

TEST(HostProgram, OpenMessageBoxIsClosedBeforeUnloading) {
    RunDir dir;
    RunResult r = Play(kScripts + "/mirror.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& boxes = r.report["message_boxes"];
    ASSERT_EQ(boxes.size(), 1u) << boxes.dump(2);
    EXPECT_EQ(boxes[0]["at"], 500);
    EXPECT_EQ(boxes[0]["text"], "我是投屏窗口");
    EXPECT_EQ(boxes[0]["caption"], "我是投屏窗口");
    // No step of a script can answer a message box, so the host closes it itself; the plug-in is
    // unloaded only after that.
    EXPECT_EQ(boxes[0]["closed_by_host"], true);
    EXPECT_EQ(r.report["unloaded"], true);
    ASSERT_EQ(r.report["windows"].size(), 1u);
    // The pop-up closes at the same moment the box opens, 500.
    EXPECT_EQ(r.report["windows"][0]["closed"], 500);
}

TEST(HostProgram, MalformedLineIsNamedAndNothingRuns) {
    RunDir dir;
    RunResult r = Play(kScripts + "/malformed.jsonl", dir);
    ASSERT_TRUE(r.exited) << "crashed: " << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("malformed.jsonl:2: error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":1: error"), std::string::npos) << r.err;
    EXPECT_TRUE(r.report.is_null());  // nothing was run, no report
}

// Each bad line is refused with its line number, whatever is wrong with it.
TEST(HostProgram, EveryKindOfBadLineIsNamed) {
    struct Case {
        const char* line;
        const char* says;
    };
    // Each row breaks one rule: the form of the line, its time, the number or name of its actions,
    // or the type or range of a value. For instance, 300 does not fit in a byte, and the two
    // snapshot names would leave the folder or go below it.
    const Case cases[] = {
        {"[1, 2]", "must be a JSON object"},
        {"{\"at\": 5}", "no action"},
        {"{\"at\": -1, \"raw\": \"x\"}", "non-negative"},
        {"{\"at\": \"soon\", \"raw\": \"x\"}", "non-negative"},
        {"{\"at\": 0, \"fly\": {}}", "unknown action \"fly\""},
        {"{\"raw\": \"x\", \"click\": \"y\"}", "more than one action"},
        {"{\"raw\": 5}", "\"raw\" wants a string"},
        {"{\"phone\": {\"node\": \"n\"}}", "needs a \"payload\""},
        {"{\"phone\": {\"payload\": 3}}", "object or a string"},
        {"{\"ipc\": {\"text\": \"1\"}}", "integer \"id\""},
        {"{\"ipc\": {\"id\": 1, \"bytes\": [1, 300]}}", "0..255"},
        {"{\"ipc\": {\"id\": 1, \"from\": 14024704}}", "own client id"},
        {"{\"conflict\": \"two\"}", "\"conflict\" wants an integer"},
        {"{\"projection\": 1}", "true or false"},
        {"{\"hover\": {\"x\": 1}}", "\"hover\" wants {}"},
        {"{\"type\": {\"control\": \"c\"}}", "\"type\" wants"},
        {"{\"snapshot\": \"../escape\"}", "not a plain file name"},
        {"{\"snapshot\": \"a/b\"}", "not a plain file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunDir dir;
        const std::string script = WriteScript(dir, "# comment\n\n{\"conflict\": 0}\n" + std::string(c.line) + "\n");
        RunResult r = Play(script, dir);
        ASSERT_TRUE(r.exited) << "crashed: " << r.err;
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("script.jsonl:4: error"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(HostProgram, TimeGoingBackwardsIsRefused) {
    RunDir dir;
    const std::string script =
        WriteScript(dir, "{\"at\": 100, \"conflict\": 0}\n{\"conflict\": 0}\n{\"at\": 50, \"conflict\": 0}\n");
    RunResult r = Play(script, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("script.jsonl:3: error: \"at\" 50 is before the previous line's 100"), std::string::npos)
        << r.err;
}

TEST(HostProgram, BadArgumentsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The first two rows differ only in whether an option was given: with nothing at all the host
    // asks for a mode, while --report already points to a script run.
    const Case cases[] = {
        {{}, "say which host to start: --live, or --script FILE"},
        {{"--report", "r.json"}, "--script FILE is required (--live starts the live host)"},
        {{"--script"}, "--script needs a value"},
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"--script", "/nonexistent/script.jsonl"}, "cannot read the script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        RunDir dir;
        // RunHost takes the arguments as they stand, which a row without --script needs; Play
        // always starts from a script.
        RunResult r = RunHost(c.args, dir);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(HostProgram, InputWithNothingShowingIsANoteNotAFailure) {
    RunDir dir;
    const std::string script = WriteScript(dir, "{\"at\": 0, \"click\": \"Velmora_close_btn\"}\n{\"hover\": {}}\n");
    RunResult r = Play(script, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("script.jsonl:1: note: click: no pop-up is showing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("script.jsonl:2: note: hover: no pop-up is showing"), std::string::npos) << r.err;
    EXPECT_EQ(r.report["unloaded"], true);
}

// Script and ctl share their actions, so a missing control is named the same way in both.
TEST(HostProgram, InputOnAControlThePopupLacksIsANoteNamingIt) {
    RunDir dir;
    const std::string script = WriteScript(
        dir,
        "{\"at\": 0, \"phone\": {\"payload\": {\"bzType\": \"add\", \"sbnKey\": \"0|com.example.mail|1|null|10086\", "
        "\"contentTitle\": \"Lunch?\", \"contentText\": \"Noon\"}}}\n"
        "{\"at\": 100, \"hover\": {}}\n"
        "{\"click\": \"Velmora_nonexistent\"}\n"
        "{\"type\": {\"control\": \"Velmora_nonexistent\", \"text\": \"x\"}}\n");
    RunResult r = Play(script, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The hover succeeds, which proves that a pop-up is showing. Without this, the two notes below
    // could have another cause.
    EXPECT_EQ(r.err.find("script.jsonl:2: note"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("script.jsonl:3: note: click: no visible control \"Velmora_nonexistent\" on the topmost pop-up"),
        std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("script.jsonl:4: note: type: no visible control \"Velmora_nonexistent\" on the topmost pop-up"),
        std::string::npos)
        << r.err;
}

// One short session (an SMS reply, a code, a switch-state request, a pop-up left alone),
// its report checked member by member.
TEST(HostProgram, ScriptedSessionReportFieldByField) {
    using nlohmann::json;
    RunDir dir;
    RunResult r = Play(kScripts + "/session.jsonl", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json& report = r.report;
    ASSERT_TRUE(report.is_object()) << r.out << r.err;
    // Six lists, "clipboard" and "unloaded" make eight members. One added to the report has to be
    // added here too.
    EXPECT_EQ(report.size(), 8u) << report.dump(2);

    // "sent": the reply, exactly as handed to the SDK, parsed twice over.
    const json body = {
        {"bzType", "click"}, {"clickId", 101}, {"input", "On my way"}, {"sbnKey", "0|com.example.sms|7|null|10086"}};
    // The body goes in as text, so it is serialized first and then once more as part of the
    // envelope. The library keeps object keys sorted, which makes dump() the same for equal values
    // and lets "text" be compared exactly.
    const json envelope = {{"dataContent", body.dump()},
                           {"msgType", "NORMAL_MSG"},
                           {"nodeId", "node-3"},
                           {"packageName", "com.android.systemui"}};
    ASSERT_EQ(report["sent"].size(), 1u) << report["sent"].dump(2);
    // Comparing the whole object also fails on a member that is not expected.
    EXPECT_EQ(report["sent"][0],
              (json{{"at", 400}, {"text", envelope.dump()}, {"envelope", envelope}, {"body", body}}));

    // "ipc": the switch-state answer to the asking client; the switch starts off.
    EXPECT_EQ(
        report["ipc"],
        json::array({json{
            {"at", 600}, {"to", 291}, {"from", 0xD60000}, {"id", 0xD60003}, {"param", 0}, {"bytes", {0, 0, 0, 0}}}}));

    // "tips": the pop-up left alone moved to the message center when its 5 s ran out.
    ASSERT_EQ(report["tips"].size(), 1u) << report["tips"].dump(2);
    const json& tip = report["tips"][0];
    // Created at 1000 and left alone for 5000 milliseconds.
    EXPECT_EQ(tip["at"], 6000);
    // Only the type is checked here; the wording of the texts is left open.
    for (const char* member : {"title", "description", "content", "button", "button_sub"}) {
        EXPECT_TRUE(tip[member].is_string()) << member;
    }
    EXPECT_EQ(tip["description_level"], 0);
    EXPECT_EQ(tip["close_delay"], 30000);

    // "clipboard": the code with its NUL.
    EXPECT_EQ(report["clipboard"], (json{{"format", "CF_TEXT"}, {"text", "482915"}, {"size", 7}}));

    // "windows": both pop-ups, in creation order.
    const json& windows = report["windows"];
    ASSERT_EQ(windows.size(), 2u) << windows.dump(2);
    // The values that differ between the two pop-ups; what they share is checked in the loop.
    struct Expected {
        const char* cls;
        int created, closed;
        const char* title;
        const char* content;
    };
    // The SMS pop-up closes at 400, when the reply is sent, and the other one at 6000, when its
    // time is up.
    const Expected expected[] = {{"NotificationSMSDlg", 0, 400, "Anna", "See you at 8?"},
                                 {"NotificationNormalDlg", 1000, 6000, "Lunch?", "Noon"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].cls);
        const json& w = windows[i];
        EXPECT_EQ(w["class"], expected[i].cls);
        EXPECT_EQ(w["name"], "NotificationDesktopDlg");
        EXPECT_EQ(w["created"], expected[i].created);
        EXPECT_EQ(w["shown"], expected[i].created);
        EXPECT_EQ(w["closed"], expected[i].closed);
        EXPECT_EQ(w["topmost"], true);
        // At the bottom right of the work area, 360 wide.
        EXPECT_EQ(w["rect"]["right"], 1920);
        EXPECT_EQ(w["rect"]["bottom"], 1040);
        // 1920 - 360 = 1560.
        EXPECT_EQ(w["rect"]["left"], 1560);
        // Only bounded, not fixed, so the height of a pop-up may change without breaking this
        // test.
        EXPECT_LT(w["rect"]["top"].get<int>(), 1040);
        EXPECT_EQ(w["controls"]["Velmora_title"], (json{{"text", expected[i].title}, {"visible", true}}));
        EXPECT_EQ(w["controls"]["Velmora_content"], (json{{"text", expected[i].content}, {"visible", true}}));
        EXPECT_EQ(w["controls"]["Velmora_app_name"]["text"].get<std::string>().find("Phone-3") != std::string::npos,
                  true);
    }
    // The typed text is still in its field in the report, although the pop-up closed when the
    // reply was sent.
    EXPECT_EQ(windows[0]["controls"]["Velmora_response"], (json{{"text", "On my way"}, {"visible", true}}));
    EXPECT_EQ(windows[0]["controls"]["Velmora_button1"]["text"], "Reply");

    EXPECT_EQ(report["message_boxes"], json::array());

    // "log": level and message of each line; the code never in it.
    ASSERT_FALSE(report["log"].empty());
    for (const json& line : report["log"]) {
        // Exactly the level and the message, so a line carries no time or thread that would differ
        // between runs.
        EXPECT_EQ(line.size(), 2u);
        const std::string level = line["level"];
        EXPECT_TRUE(level == "DEBUG" || level == "INFO" || level == "WARN" || level == "ERROR") << level;
        EXPECT_EQ(line["message"].get<std::string>().find("482915"), std::string::npos) << line;
    }
    EXPECT_TRUE(ReportMentions(report["log"], "[Velmora] it is a SMS notification."));
    EXPECT_EQ(report["unloaded"], true);

    // The same script gives the same report; only lines of different threads may interleave.
    RunDir again;
    RunResult second = Play(kScripts + "/session.jsonl", again);
    ASSERT_EQ(second.status, 0) << second.err;
    // Turns each line into text and sorts them, so two logs are equal if they hold the same lines
    // equally often, in whatever order the threads wrote them.
    auto sortedLog = [](json rep) {
        std::vector<std::string> lines;
        for (const json& l : rep["log"]) {
            lines.push_back(l.dump());
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sortedLog(report), sortedLog(second.report));
    // Copies without the log, which was compared above. All the rest must match exactly, times
    // included, which works because the times come from the script and not from the wall clock.
    json a = report, b = second.report;
    a.erase("log");
    b.erase("log");
    EXPECT_EQ(a, b);
}

TEST(HostProgram, LogLevelSetsTheThresholdAndTheLogFileIsWritten) {
    RunDir dir;
    // The level is accepted in lower case here, while the report and the console show it in
    // capitals.
    RunResult r = Play(kScripts + "/add.jsonl", dir, {"--log-level", "warn", "--console-level", "warn"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without this, an empty log would pass the loop below.
    ASSERT_FALSE(r.report["log"].empty());
    for (const nlohmann::json& line : r.report["log"]) {
        EXPECT_TRUE(line["level"] == "WARN" || line["level"] == "ERROR") << line;
    }
    // The shipped configuration: the console (standard error) and velmora-host.log.
    EXPECT_NE(r.err.find("WARN  host: [Velmora]"), std::string::npos) << r.err;
    const std::string file = ReadFile(dir.path() + "/velmora-host.log");
    EXPECT_NE(file.find("[Velmora] it is a normal notification."), std::string::npos) << file;
    EXPECT_TRUE(r.out.empty()) << "the report went to the file; nothing else belongs on standard output";

    // A level that does not exist is a bad argument, so it gets 2 like the others, even though the
    // script itself is fine.
    RunResult bad = RunHost({"--script", kScripts + "/add.jsonl", "--log-level", "LOUD"}, dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--log-level takes DEBUG, INFO, WARN or ERROR"), std::string::npos) << bad.err;
}

TEST(HostProgram, HelpDocumentsBothModesAndTheScript) {
    RunDir dir;
    RunResult r = RunHost({"--help"}, dir);
    // Help was asked for, so it succeeds and goes to standard output, where the loop looks for it;
    // argument errors are looked for on standard error.
    ASSERT_EQ(r.status, 0);
    // The names in quotes are the actions a script line can hold, and the ones without are options
    // and ctl commands. A new one has to be added here by hand to be covered.
    for (const char* text : {"--script FILE",
                             "--report FILE",
                             "--snapshots DIR",
                             "--live DIR",
                             "--manual-clock",
                             "ctl DIR COMMAND",
                             "\"phone\"",
                             "\"raw\"",
                             "\"ipc\"",
                             "\"conflict\"",
                             "\"projection\"",
                             "\"hover\"",
                             "\"click\"",
                             "\"type\"",
                             "\"snapshot\"",
                             "switch on|off|get",
                             "msgcenter open|closed",
                             "advance MS",
                             "quit",
                             "clipboard",
                             "tips"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// The bundled tour stays playable and shows what it promises.
TEST(HostProgram, TheTourShowsEveryDisplayTypeAReplyAndACode) {
    RunDir dir;
    RunResult r = Play(std::string(VELMORA_EXAMPLES_DIR) + "/tour.jsonl", dir, {"--snapshots", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A note marks a step that found nothing to act on, so the tour must run without one.
    EXPECT_EQ(r.err.find(": note:"), std::string::npos) << r.err;
    // A set, so repeats and order do not matter. The comparison still fails both for a missing
    // class and for one not listed.
    std::set<std::string> classes;
    for (const nlohmann::json& w : r.report["windows"]) {
        classes.insert(w["class"].get<std::string>());
    }
    EXPECT_EQ(classes,
              (std::set<std::string>{"NotificationNormalDlg", "NotificationWithPictureDlg", "NotificationOnlyTitleDlg",
                                     "NotificationSMSDlg", "NotificationAlarmDlg", "NotificationMissedCallDlg",
                                     "NotificationLockedAppDlg", "NotificationCombinedDlg"}));
    std::size_t replies = 0;
    for (const nlohmann::json& m : r.report["sent"]) {
        // value gives "" where a body has no "bzType", so other messages count as 0 instead of
        // throwing.
        replies += m["body"].value("bzType", "") == "click" ? 1 : 0;
    }
    EXPECT_EQ(replies, 1u);
    EXPECT_EQ(r.report["clipboard"]["text"], "482915");
    EXPECT_FALSE(r.report["tips"].empty());
    // The drawn images, sent as a phone sends them, decoded: the only ERROR is the locked
    // app's missing icon (its content never leaves the phone).
    for (const nlohmann::json& line : r.report["log"]) {
        // Lower levels are ignored; an ERROR with any other beginning fails the test.
        if (line["level"] == "ERROR") {
            EXPECT_EQ(line["message"].get<std::string>().rfind("[Velmora] input str is empty.", 0), 0u) << line;
        }
    }
    EXPECT_FALSE(ReportMentions(r.report["log"], "Create Bitmap fail"));
    struct stat st {};
    // Shows that the steps reached the combined pop-up and that its picture was written to the
    // folder given above.
    EXPECT_EQ(stat((dir.path() + "/09-combined.png").c_str(), &st), 0);
    EXPECT_EQ(r.report["unloaded"], true);
}

}  // namespace
