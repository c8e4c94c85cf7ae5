// velmora.conf against a small option table of the live host's shape: a value that the
// program checks, a flag, a value that only goes with the flag, and rows that are no
// settings. The check stands for the live host's own argument check.
#include "velmora_host/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using velmora::host::Option;

// Drives LoadSettings and DescribeSettings against a real file in a temporary folder. Each test
// writes the file, calls Load and then looks at the values, at where each came from and at the
// error text; Load clears all three first, so one test can load many times. Table ties option
// names to the fields of one Values. Check parses the arguments it is handed into a Values of its
// own, so it judges them without touching those the test reads.
struct Values {
    std::string level, port, name;
    bool on = false, clock = false, print = false;
};

// The rows keep pointers into v, so v must outlive the returned table. The order of the rows
// shows: the unknown-setting message lists level, on, port, name as they stand here.
std::vector<Option> Table(Values* v) {
    return {
        {"--live", nullptr, nullptr, "", ""},
        {"--manual-clock", nullptr, &v->clock, "", "time stands still"},
        {"--level", &v->level, nullptr, "L", "LOW or HIGH"},
        {"--on", nullptr, &v->on, "", "switch it on"},
        {"--port", &v->port, nullptr, "N", "its port (default 1716); goes with --on"},
        {"--name", &v->name, nullptr, "NAME", "the name shown"},
        {"--print-config", nullptr, &v->print, "", "show the settings"},
    };
}

// The program's check: prints its error line to std::cerr as the live host does.
std::optional<int> Check(const std::vector<std::string>& args) {
    Values v;
    const std::vector<Option> table = Table(&v);
    for (std::size_t i = 0; i < args.size(); ++i) {
        for (const Option& o : table) {
            // A value option takes the next word and moves i onto it: for --level LOW, i goes from
            // 0 to 1 and the outer loop goes on at 2. As the last word it has no value to take and
            // is passed over.
            if (o.name == args[i] && o.value != nullptr && i + 1 < args.size()) {
                *o.value = args[++i];
            } else if (o.name == args[i] && o.flag != nullptr) {
                *o.flag = true;
            }
        }
    }
    // An empty string means the option was not given, so only a level that was set is judged.
    if (!v.level.empty() && v.level != "LOW" && v.level != "HIGH") {
        std::cerr << "velmora-host: --level takes LOW or HIGH, not \"" << v.level << "\"\n";
        return 2;
    }
    // The one rule that spans two options: whether a port is accepted depends on what else is in
    // the same argument list.
    if (!v.port.empty() && !v.on) {
        std::cerr << "velmora-host: --port goes with --on\n";
        return 2;
    }
    return std::nullopt;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmora-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/velmora.conf";
    }
    void TearDown() override {
        // rmdir takes only an empty folder, so the file goes first. Where a test wrote no file,
        // the failed remove does not matter.
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before Load reads it. A second Write replaces the first.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

    // Loads the file into fresh values; errors_ holds what was said.
    std::optional<int> Load(const std::vector<std::string>& args = {}) {
        // Without these resets, values and messages of an earlier Load in the same test would pass
        // for results of this one.
        values_ = Values();
        origin_ = velmora::host::SettingsOrigin();
        errors_.str("");
        return velmora::host::LoadSettings(path_, args, Table(&values_), Check, &origin_, errors_);
    }

    std::string dir_, path_;
    Values values_;
    velmora::host::SettingsOrigin origin_;
    std::ostringstream errors_;
};

TEST_F(SettingsTest, TheFileSetsWhatTheCommandLineDoesNotAndSaysWhereEachCameFrom) {
    Write("# mine\n\nlevel = LOW\n  name = Office PC  ; a comment\non = yes\nport = 1717\n");
    ASSERT_EQ(Load(), std::nullopt) << errors_.str();
    EXPECT_TRUE(origin_.exists);
    EXPECT_EQ(values_.level, "LOW");
    EXPECT_EQ(values_.name, "Office PC");
    EXPECT_TRUE(values_.on);
    EXPECT_EQ(values_.port, "1717");
    EXPECT_EQ(origin_.from.at("--level"), path_ + ":3");
    EXPECT_EQ(origin_.from.at("--name"), path_ + ":4");
    EXPECT_EQ(origin_.from.at("--port"), path_ + ":6");
    EXPECT_EQ(errors_.str(), "");
}

TEST_F(SettingsTest, TheCommandLineWins) {
    Write("level = LOW\non = false\nname = from the file\n");
    // --port is not in the file at all, yet it too gets "command line" as its origin; --name is
    // only in the file and keeps its line.
    const std::vector<std::string> args = {"--live", "--level", "HIGH", "--on", "--port", "9"};
    ASSERT_EQ(Load(args), std::nullopt) << errors_.str();
    // The file's values are in place before the command line is parsed over them.
    EXPECT_EQ(values_.level, "LOW");
    EXPECT_EQ(values_.name, "from the file");
    EXPECT_EQ(origin_.from.at("--level"), "command line");
    EXPECT_EQ(origin_.from.at("--on"), "command line");
    EXPECT_EQ(origin_.from.at("--port"), "command line");
    EXPECT_EQ(origin_.from.at("--name"), path_ + ":3");
    // A command line's value is not mistaken for an option's name.
    ASSERT_EQ(Load({"--name", "--level"}), std::nullopt);
    EXPECT_EQ(origin_.from.count("--level"), 1u);
    EXPECT_EQ(origin_.from.at("--level"), path_ + ":1");
}

TEST_F(SettingsTest, AValueThatGoesWithAnotherIsTakenBesideItInTheFileOrOnTheCommandLine) {
    // The port stands before the flag it needs, so the file cannot be judged line by line as it is
    // read.
    Write("port = 1717\non = true\n");
    EXPECT_EQ(Load(), std::nullopt) << errors_.str();
    Write("port = 1717\n");
    EXPECT_EQ(Load({"--on"}), std::nullopt) << errors_.str();
    // The same file that passed with --on beside it fails alone, and the message points at the
    // port's line.
    EXPECT_EQ(Load(), 2);
    EXPECT_NE(errors_.str().find(path_ + ":1: error: --port goes with --on"), std::string::npos) << errors_.str();
}

TEST_F(SettingsTest, EveryBadLineIsNamedByFileAndLineAndNothingIsTaken) {
    struct Case {
        const char* text;  // a good first line, then the bad one
        int line;
        const char* error;  // the line's message, after "PATH:LINE: error: "
    };
    const Case cases[] = {
        {"name = first\nlevel = LOUD\n", 2, "--level takes LOW or HIGH, not \"LOUD\""},
        {"name = first\ncolour = red\n", 2, "unknown setting \"colour\" (the settings are level, on, port, name)"},
        {"name = first\nmanual-clock = true\n", 2, "unknown setting \"manual-clock\""},
        {"name = first\nprint-config = true\n", 2, "unknown setting \"print-config\""},
        {"name = first\non = maybe\n", 2, "on takes true or false, not \"maybe\""},
        {"level = LOW\nname =\n", 2, "name has no value (leave the line out for the default)"},
        {"name = first\nlevel\n", 2, "\"level\" is not a key = value line"},
        {"level = LOW\n[kdeconnect]\nname = x\n", 3, "velmora.conf has no sections (this key is under [kdeconnect])"},
        {"level = LOW\n[broken\n", 2, "not a key = value line"},
        {"level = LOW\nname = a\nname = b\n", 3, "name is set twice (also on line 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        EXPECT_EQ(Load(), 2);
        const std::string expected = "velmora-host: " + path_ + ":" + std::to_string(c.line) + ": error: " + c.error;
        EXPECT_NE(errors_.str().find(expected), std::string::npos) << errors_.str();
        EXPECT_NE(errors_.str().find("has 1 bad line(s); the host did not start"), std::string::npos) << errors_.str();
        // The good first line sets either level or name, so both are checked: one bad line keeps
        // even the good ones out.
        EXPECT_EQ(values_.level, "");
        EXPECT_EQ(values_.name, "");
    }
}

TEST_F(SettingsTest, SeveralBadLinesAreAllNamed) {
    Write("level = LOUD\nname = ok\ncolour = red\non = maybe\n");
    EXPECT_EQ(Load(), 2);
    for (const char* line : {":1: error:", ":3: error:", ":4: error:", "has 3 bad line(s)"}) {
        EXPECT_NE(errors_.str().find(line), std::string::npos) << line << "\n" << errors_.str();
    }
}

TEST_F(SettingsTest, LongLinesAreReadWholeUpToTheLimit) {
    // With "name = " before it the line has 3007 bytes, under the limit of 4093; the one of 5000
    // letters below has 5007.
    const std::string longName(3000, 'n');
    Write("name = " + longName + "\nlevel = LOW\n");
    ASSERT_EQ(Load(), std::nullopt) << errors_.str();
    EXPECT_EQ(values_.name, longName);
    EXPECT_EQ(origin_.from.at("--level"), path_ + ":2");
    Write("level = LOW\nname = " + std::string(5000, 'n') + "\non = maybe\n");
    EXPECT_EQ(Load(), 2);
    EXPECT_NE(errors_.str().find(":2: error: the line is longer than 4093 bytes"), std::string::npos)
        << errors_.str();
    EXPECT_NE(errors_.str().find(":3: error: on takes true or false"), std::string::npos) << errors_.str();
}

TEST_F(SettingsTest, NoFileIsNoErrorAndHelpNeverReadsTheFile) {
    EXPECT_EQ(Load(), std::nullopt);
    EXPECT_FALSE(origin_.exists);
    Write("level = LOUD\n");
    // LOUD would make the load return 2, so this result and the empty level show that the file was
    // not read.
    EXPECT_EQ(Load({"--live", "--help"}), std::nullopt);
    EXPECT_EQ(values_.level, "");
    // A folder in the file's place is there but unreadable as settings, which is an error, unlike
    // a missing file.
    ASSERT_EQ(::mkdir((dir_ + "/folder.conf").c_str(), 0700), 0);
    path_ = dir_ + "/folder.conf";
    EXPECT_EQ(Load(), 2);
    EXPECT_NE(errors_.str().find(path_), std::string::npos) << errors_.str();
    ::rmdir(path_.c_str());
    // TearDown removes path_; left on the folder's name it would leave velmora.conf behind, and
    // then the rmdir of dir_ would fail.
    path_ = dir_ + "/velmora.conf";
}

TEST_F(SettingsTest, WhatPrintConfigShowsReadsBackAsTheSameSettings) {
    Write("level = HIGH\non = true\nport = 1717\n");
    ASSERT_EQ(Load({"--name", "Desk"}), std::nullopt) << errors_.str();
    const std::string shown = velmora::host::DescribeSettings(Table(&values_), origin_);
    // The command line's values are not in the values yet (the caller parses them over);
    // here they are as the caller would have them.
    EXPECT_NE(shown.find("level = HIGH  ; " + path_ + ":1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("on = true  ; " + path_ + ":2\n"), std::string::npos) << shown;
    // These two are flags in the table, but the file may not set them, so showing them would give
    // a text that does not load again.
    EXPECT_EQ(shown.find("manual-clock"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("print-config"), std::string::npos) << shown;
    values_.name = "Desk";
    const std::string withName = velmora::host::DescribeSettings(Table(&values_), origin_);
    EXPECT_NE(withName.find("name = Desk  ; command line\n"), std::string::npos) << withName;
    // Nothing set: each setting a comment with its help.
    Values none;
    const std::string defaults = velmora::host::DescribeSettings(Table(&none), velmora::host::SettingsOrigin());
    EXPECT_NE(defaults.find("# port = (default) its port (default 1716); goes with --on\n"), std::string::npos)
        << defaults;

    // The origins stand behind semicolons and are read back as comments. The name, given on the
    // command line before, now comes from the file.
    Write(withName);
    ASSERT_EQ(Load(), std::nullopt) << errors_.str() << withName;
    EXPECT_EQ(values_.level, "HIGH");
    EXPECT_TRUE(values_.on);
    EXPECT_EQ(values_.port, "1717");
    EXPECT_EQ(values_.name, "Desk");
}

}  // namespace
