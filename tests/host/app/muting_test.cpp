// The pieces of muting that need no plug-in: a list setting in velmora.conf (read, and
// written back keeping the user's other bytes), package names, and the reading of a
// phone's "add" as the plug-in reads it.
#include "velmora_host/muting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "velmora_host/settings.h"
#include "velmora_wire/wire.h"

namespace {

using velmora::host::Option;

// Tests how muted apps are stored and recognised, using a real settings file in a temporary folder
// and envelopes built in memory. ListSettingTest writes a file, loads it together with
// command-line words, or has WriteSetting change one line and compares the whole file through this
// byte-exact reader. The last two tests need no file: one checks which names PackageNameProblem
// accepts, the other what ReadInboundAdd extracts from a phone's message.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own folder with path_ as the settings file in it. Load leaves its results in
// members: origin_ says where values came from, errors_ holds the messages, and described_ is
// filled only when loading succeeds.
class ListSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/velmora-mute-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/velmora.conf";
    }
    // Removes the folder with whatever the test put in it, including links and subfolders.
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it. Binary mode leaves the \r\n cases as written.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc | std::ios::binary) << text; }

    // A table with one list row, checked as the live host checks --mute.
    std::optional<int> Load(const std::vector<std::string>& args, std::vector<std::string>* apps) {
        // A test may call Load several times, so the results of the previous call are cleared
        // first.
        apps->clear();
        origin_ = velmora::host::SettingsOrigin();
        errors_.str("");
        bool print = false;
        // Builds the same rows around whichever list it is given, so a trial reading can fill a
        // scratch list while the real one stays untouched.
        const auto table = [&print](std::vector<std::string>* list) {
            return std::vector<Option>{
                {"--print-config", nullptr, &print, "", "show the settings"},
                {"--mute", nullptr, nullptr, "APP", "a muted app", velmora::host::PackageNameProblem, list,
                 "muted-apps"},
            };
        };
        // Tries the words without keeping their values. It returns 2 for a bad option and nothing
        // when loading may go on.
        const auto check = [&table](const std::vector<std::string>& words) -> std::optional<int> {
            std::vector<std::string> scratch;
            const velmora::host::OptionWords read = velmora::host::ReadOptions(words, table(&scratch));
            if (!read.error.empty()) {
                std::cerr << "usage: ...\n\nvelmora-host: " << read.error << "\n";
                return 2;
            }
            return std::nullopt;
        };
        const std::vector<Option> rows = table(apps);
        const std::optional<int> exit = velmora::host::LoadSettings(path_, args, rows, check, &origin_, errors_);
        // No exit code means the settings were accepted. The command line is then read into the
        // same rows, which puts its apps behind those of the file, and the description comes last
        // so that it shows both.
        if (!exit) {
            velmora::host::ReadOptions(args, rows);
            described_ = velmora::host::DescribeSettings(rows, origin_);
        }
        return exit;
    }

    std::string dir_, path_, described_;
    velmora::host::SettingsOrigin origin_;
    std::ostringstream errors_;
};

TEST_F(ListSettingTest, AListIsOneLineOfCommaSeparatedValuesAndTheCommandLineAddsToIt) {
    std::vector<std::string> apps;
    // Blanks around the commas are dropped, and "; mine" is a comment, not part of the last name.
    Write("muted-apps = com.example.a,com.example.b ,  android ; mine\n");
    ASSERT_EQ(Load({"--mute", "org.example.c"}, &apps), std::nullopt) << errors_.str();
    EXPECT_EQ(apps, (std::vector<std::string>{"com.example.a", "com.example.b", "android", "org.example.c"}));
    // The description joins the list again with ", " and names both sources, the file with its
    // line number 1.
    EXPECT_NE(described_.find("muted-apps = com.example.a, com.example.b, android, org.example.c  ; " + path_ +
                              ":1 and the command line\n"),
              std::string::npos)
        << described_;
    // Empty: no app muted, no error; a bad value is named by its line, after the usage.
    Write("# none\nmuted-apps =\n");
    // An empty value has to give no entries at all, not one empty name, which PackageNameProblem
    // would refuse.
    ASSERT_EQ(Load({}, &apps), std::nullopt) << errors_.str();
    EXPECT_TRUE(apps.empty());
    Write("# one bad\nmuted-apps = com.example.a, Chat\n");
    EXPECT_EQ(Load({}, &apps), 2);
    EXPECT_NE(errors_.str().find(path_ + ":2: error: \"Chat\" is not a package name"), std::string::npos)
        << errors_.str();
}

TEST_F(ListSettingTest, WritingTheLineBackKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        std::string before, value, after;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // An existing line is rewritten as "key = value" whatever its separator or indent was, while
    // its trailing comment, the gap before that and the line ending stay. An empty value leaves
    // "muted-apps =" with no blank after it. If the key is missing, a line is appended, after
    // ending an unfinished last line.
    const std::vector<Case> cases = {
        {"replaced in place, its comment kept", "# c\nlevel = INFO\nmuted-apps = a.b   ; never\n\nx = 1", "a.b, c.d",
         "# c\nlevel = INFO\nmuted-apps = a.b, c.d   ; never\n\nx = 1"},
        {"appended after a last line without its line end", "level = INFO", "c.d", "level = INFO\nmuted-apps = c.d\n"},
        {"a colon separator and spaces before the key", "  muted-apps: a.b\n", "c.d", "muted-apps = c.d\n"},
        {"a byte-order mark stays", bom + "muted-apps = a.b\r\nx = 1\r\n", "", bom + "muted-apps =\r\nx = 1\r\n"},
        {"a commented-out line is not the key's", "# muted-apps = a.b\n;muted-apps = c.d\n", "e.f",
         "# muted-apps = a.b\n;muted-apps = c.d\nmuted-apps = e.f\n"},
        {"only the first of two", "muted-apps = a.b\nmuted-apps = c.d\n", "e.f",
         "muted-apps = e.f\nmuted-apps = c.d\n"},
    };
    for (const Case& c : cases) {
        Write(c.before);
        std::string why;
        ASSERT_TRUE(velmora::host::WriteSetting(path_, "muted-apps", c.value, &why)) << c.name << ": " << why;
        EXPECT_EQ(ReadAll(path_), c.after) << c.name;
        velmora::host::SettingLine line;
        // Reading back shows that reader and writer pick the same line: with the key given twice,
        // both take the first.
        ASSERT_TRUE(velmora::host::ReadSettingLine(path_, "muted-apps", &line, &why)) << why;
        EXPECT_EQ(line.value, c.value) << c.name;
    }
}

TEST_F(ListSettingTest, AWriteFollowsALinkKeepsTheModeAndRefusesALineTooLong) {
    const std::string real = dir_ + "/dotfiles.conf";
    std::ofstream(real) << "x = 1\n";
    // Set explicitly because the mode of a new file depends on the umask.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
    std::string why;
    ASSERT_TRUE(velmora::host::WriteSetting(path_, "muted-apps", "a.b", &why)) << why;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to the file. Putting a new file
    // in place of path_ would lose the link.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(ReadAll(real), "x = 1\nmuted-apps = a.b\n");
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_FALSE(velmora::host::WriteSetting(path_, "muted-apps", std::string(5000, 'a'), &why));
    EXPECT_NE(why.find("longer than 4093 bytes"), std::string::npos) << why;
    // The refused value must leave the file as the earlier write made it.
    EXPECT_EQ(ReadAll(real), "x = 1\nmuted-apps = a.b\n");
    // A folder it may not write in: named, nothing left behind.
    const std::string locked = dir_ + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    // Root is not held back by the folder's missing write permission, so the check makes sense for
    // other users only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(velmora::host::WriteSetting(locked + "/velmora.conf", "muted-apps", "a.b", &why));
        EXPECT_NE(why.find("cannot write " + locked + "/velmora.conf"), std::string::npos) << why;
    }
}

TEST(PackageNameTest, OnlyPackageNamesAreTaken) {
    // A name needs at least two dot-separated parts, with "android" as the one exception here. The
    // length limit is 255 bytes: "a." plus 253 passes, plus 254 does not. The case with a line
    // break matters because names are stored on one line of the settings file, where the rest
    // would read as another setting.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"com.example.chat", true}, {"org.example_app.v2", true}, {"android", true}, {"A.B", true},
        {"", false}, {"Messages", false}, {"chat", false}, {"com..chat", false}, {".com.chat", false},
        {"com.chat.", false}, {"com.2chat", false}, {"com.example chat", false}, {"com.example,chat", false},
        {"com.example.chat\nkdeconnect = true", false}, {"com.ex-ample", false}, {"com.é", false},
        {"a." + std::string(253, 'b'), true}, {"a." + std::string(254, 'b'), false},
    };
    for (const auto& [name, good] : cases) {
        EXPECT_EQ(velmora::host::PackageNameProblem(name).empty(), good) << "\"" << name << "\"";
    }
    EXPECT_NE(velmora::host::PackageNameProblem("Messages").find("not by its shown name"), std::string::npos);
}

TEST(InboundAddTest, AnAddIsReadAsThePluginReadsItAndAnythingElseIsNot) {
    namespace phone = velmora::phone;
    // Wraps a payload the way a phone's message arrives, with fixed node and device names that the
    // checks below expect back.
    const auto add = [](const nlohmann::json& payload) {
        const std::string text = phone::Envelope(phone::PayloadText(payload), "node-7", "Pixel");
        return velmora::host::ReadInboundAdd(text.data(), static_cast<int>(text.size()));
    };
    // The package is the second '|' field of sbnKey, while the whole key is kept as well. The
    // 100000-character icon shows that a large field beside it does not get in the way.
    const std::optional<velmora::host::InboundAdd> read =
        add({{"bzType", "add"}, {"sbnKey", "0|com.example.chat|5|null|10086"}, {"smallIcon", std::string(100000, 'A')}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->package, "com.example.chat");
    EXPECT_EQ(read->key, "0|com.example.chat|5|null|10086");
    EXPECT_EQ(read->node, "node-7");
    EXPECT_EQ(read->device, "Pixel");
    // A key without '|' is its own package, as the plug-in takes it; the last of two wins.
    EXPECT_EQ(add({{"bzType", "add"}, {"sbnKey", "com.example.chat"}})->package, "com.example.chat");
    // Written as raw text because a json object cannot hold the same key twice.
    const std::string twice = phone::Envelope(
        R"({"bzType":"add","sbnKey":"0|com.example.a|1","sbnKey":"0|com.example.b|1"})", "n", "d");
    EXPECT_EQ(velmora::host::ReadInboundAdd(twice.data(), static_cast<int>(twice.size()))->package, "com.example.b");

    EXPECT_FALSE(add(phone::RemovePayload({"0|com.example.chat|5|null|10086"})));
    EXPECT_FALSE(add({{"bzType", "addd"}, {"sbnKey", "0|com.example.chat|5"}}));
    // In turn: no JSON at all, an envelope whose inner content is broken JSON, an add under
    // another packageName, and an array where an object is expected.
    for (const std::string& text :
         {std::string("not json"), std::string("{\"packageName\":\"com.android.systemui\",\"dataContent\":\"{\"}"),
          std::string("{\"packageName\":\"com.other\",\"dataContent\":\"{\\\"bzType\\\":\\\"add\\\"}\"}"),
          std::string("[1,2]")}) {
        EXPECT_FALSE(velmora::host::ReadInboundAdd(text.data(), static_cast<int>(text.size()))) << text;
    }
    // The length is not zero, so the null pointer has to be noticed by itself.
    EXPECT_FALSE(velmora::host::ReadInboundAdd(nullptr, 4));
}

}  // namespace
