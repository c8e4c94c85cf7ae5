// The option tables every command line of the host programs is read with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_wire/options.h"

namespace {

using velmora::host::FindCommand;
using velmora::host::Option;
using velmora::host::OptionWords;
using velmora::host::ReadOptions;

// A table like the phone's: a value, a flag, and a repeating option that counts.
struct Words {
    std::string node;
    bool quiet = false;
    std::vector<std::string> tags;
};

std::vector<Option> Table(Words* w) {
    return {
        {"--node", &w->node, nullptr, "N", "the node"},
        {"--quiet", nullptr, &w->quiet, "", "say less"},
        {"--tag", nullptr, nullptr, "T", "a tag (repeat for more; at most two)",
         [w](const std::string& tag) {
             w->tags.push_back(tag);
             return w->tags.size() > 2 ? std::string("at most two tags") : std::string();
         }},
    };
}

TEST(Options, ReadingStopsAtHelpOrTheFirstFaultAndNamesIt) {
    struct Case {
        std::vector<std::string> args;
        bool help;
        std::string error;
        std::vector<std::string> positional;
    };
    const Case cases[] = {
        {{"dir", "--node", "n1", "--quiet", "--tag", "a", "--tag", "b"}, false, "", {"dir"}},
        {{"--node"}, false, "--node needs a value", {}},
        {{"--bogus", "--help"}, false, "unknown option \"--bogus\"", {}},
        {{"--help", "--bogus"}, true, "", {}},
        {{"--tag", "a", "--tag", "b", "--tag", "c", "--bogus"}, false, "at most two tags", {}},
        // A value may look like an option or like help: it is the option's.
        {{"--node", "--help"}, false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Words w;
        std::vector<std::string> positional;
        const OptionWords read = ReadOptions(c.args, Table(&w), &positional);
        EXPECT_EQ(read.help, c.help);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(positional, c.positional);
    }
    Words w;
    EXPECT_EQ(ReadOptions({"--node", "n1", "--quiet", "--tag", "a"}, Table(&w)).error, "");
    EXPECT_EQ(w.node, "n1");
    EXPECT_TRUE(w.quiet);
    EXPECT_EQ(w.tags, std::vector<std::string>{"a"});
    // Without a place for them, loose words are refused as such.
    EXPECT_EQ(ReadOptions({"loose"}, Table(&w)).error, "unexpected argument \"loose\"");
}

TEST(Options, TheCommandStartsAtACommandWordOrAfterTheLeadingOnes) {
    struct Case {
        std::vector<std::string> args;
        std::size_t leading;
        std::size_t at;
    };
    const Case cases[] = {
        {{"notify", "--title", "x"}, 1, 0},           // a command word: no folder before it
        {{"dir", "notify", "--title", "x"}, 1, 1},    // the folder, then the command
        {{"dir", "fly"}, 1, 1},                       // the word after the folder, command or not
        {{"--node", "notify", "listen"}, 1, 2},       // an option's value is not the command
        {{"--quiet", "dir", "--node", "n", "x"}, 1, 4},
        {{"dir"}, 1, 1},                              // none: the end
        {{"--tag", "t", "pair"}, 0, 2},               // no folder at all
    };
    Words w;
    auto isCommand = [](const std::string& word) { return word == "notify" || word == "listen"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(FindCommand(c.args, Table(&w), c.leading, isCommand), c.at);
    }
}

TEST(Options, TheShortUsageIsTheFirstParagraph) {
    auto usage = [](std::ostream& out) { out << "usage: a\n       b\n\nlong help\nmore\n"; };
    EXPECT_EQ(velmora::host::ShortUsage(usage), "usage: a\n       b\n");
    auto unbroken = [](std::ostream& out) { out << "usage: a\n  --x  the x\n"; };
    EXPECT_EQ(velmora::host::ShortUsage(unbroken), "usage: a\n");
}

}  // namespace
