// The scripted host's report as velmora-host writes it: streamed from the session's
// record, it must be the very text nlohmann's dump of BuildReport gives, byte for byte.
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>
#include <nlohmann/json.hpp>

#include "hostapi/host_log.h"
#include "velmora_harness.h"
#include "velmora_host/script.h"

namespace velmora {
namespace host {
namespace {

using velmora::testing::AddPayload;
using velmora::testing::PluginHost;
using velmora::testing::SbnKey;

// The expected text: nlohmann's compact dump of the string as a JSON value, quotes included. The
// replace handler writes U+FFFD for bytes that are not UTF-8. With the default handler dump would
// throw on them, and the invalid cases could not be compared.
std::string Nlohmann(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to a string that already holds six bytes, so a writer that cleared or overwrote out is
// noticed, then cuts those six off to leave just what was added.
std::string ReportString(const std::string& text) {
    std::string out = "prefix";
    AppendReportString(text, &out);
    EXPECT_EQ(out.compare(0, 6, "prefix"), 0) << "what was in out before stays";
    return out.substr(6);
}

// An indent of 2 and the replace handler are the settings WriteReport has to match; a change here
// needs the same change in the writer.
std::string Dumped(const Session& session) {
    return BuildReport(session).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Written(const Session& session) {
    std::ostringstream out;
    WriteReport(session, out);
    return out.str();
}

TEST(ReportString, IsNlohmannsForEveryKindOfText) {
    std::vector<std::string> cases = {
        "",
        "plain ASCII, longer than one block of eight",
        "\"quoted\" and \\backslashed\\ and \\/ as the phone escapes a slash",
        std::string("\x7f delete is kept"),
        "回复 中文 and 😀 (four bytes)",
        std::string("\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"),
        // Not UTF-8: each is replaced as nlohmann replaces it.
        std::string("lone continuation \x80 byte"),
        std::string("overlong \xc0\xaf and \xe0\x80\xaf"),
        std::string("surrogate \xed\xa0\x80"),
        std::string("past U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80"),
        std::string("\xff\xfe bytes never in UTF-8"),
        std::string("cut short at the end \xe4\xb8"),
        std::string("cut short \xe4\xb8 in the middle"),
        std::string("\xe4\xb8"),
    };
    // Every control character, alone and at every place in and around the 8- and 32-byte
    // steps.
    for (int c = 0; c < 0x20; ++c) {
        cases.push_back(std::string(1, static_cast<char>(c)));
        for (int at = 0; at < 70; ++at) {
            std::string text(70, 'a');
            text[static_cast<std::size_t>(at)] = static_cast<char>(c);
            cases.push_back(text);
        }
    }
    for (int at = 0; at < 70; ++at) {
        for (const char* special : {"\"", "\\", "\xe4\xb8\xad", "\xe4", "\x7f", "\x80"}) {
            std::string text(70, 'b');
            text.replace(static_cast<std::size_t>(at), 1, special);
            cases.push_back(text);
        }
    }
    for (const std::string& text : cases) {
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(ReportString(text), Nlohmann(text));
    }
}

TEST(ReportString, IsNlohmannsForRandomBytes) {
    // Texts pieced together from what needs care: controls, quote, backslash, sequences
    // valid and not (overlong, surrogate, past U+10FFFF, cut short), and any byte at all.
    const std::vector<std::string> pieces = {
        std::string(1, '\0'), "\x01", "\b", "\t", "\n", "\f", "\r", "\x1f", "\"", "\\", "\\/", "\x7f", "abcdefgh",
        "\xc2\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xed\xa0\x80", "\xc0\xaf", "\xe0\x80\xaf",
        "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe4\xb8", "\xf0\x9f", "\x80", "\xff"};
    std::mt19937 random(20261224);
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const std::size_t count = random() % (n % 2 == 0 ? 12 : 48);  // some past a 32-byte step
        for (std::size_t i = 0; i < count; ++i) {
            if (random() % 5 == 0) {
                text.push_back(static_cast<char>(random() % 256));
            } else {
                text += pieces[random() % pieces.size()];
            }
        }
        ASSERT_EQ(ReportString(text), Nlohmann(text))
            << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

TEST(WriteReport, IsTheDumpOfBuildReport) {
    PluginHost host;
    nlohmann::json payload = AddPayload(SbnKey("com.example.mail", 1), "Title \"quoted\"\tand\\more", "中文\n正文");
    host.Deliver(payload);
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    host.DeliverRaw(std::string("\xff\xfe not JSON, not UTF-8 \xe4\xb8"));
    host.Unload();
    LOG4CPLUS_DEBUG(GetLogger(), "control \x01 and \x1f and a lone \x80");
    // forcedLog skips the logger's level check. This is the last line logged before the report is
    // written, so it is the one that log.back() reads below.
    GetLogger().forcedLog(log4cplus::FATAL_LOG_LEVEL, "a level without a name of its own");

    const std::string written = Written(host);
    // Equal texts alone would not show that anything was recorded, so the parsed report is also
    // checked for its log lines and its window.
    EXPECT_EQ(written, Dumped(host));
    const nlohmann::json report = nlohmann::json::parse(written);
    EXPECT_GT(report["log"].size(), 5u);
    EXPECT_EQ(report["windows"].size(), 1u);
    EXPECT_EQ(report["log"].back()["level"], "50000");

    // With nothing recorded the log is an empty array, as nlohmann writes one.
    host.ClearLog();
    EXPECT_EQ(Written(host), Dumped(host));
    EXPECT_NE(Written(host).find("\"log\": [],"), std::string::npos);
}

TEST(WriteReport, ALogOfManyBatchesComesOutInOrder) {
    // Megabytes of lines: the log is made by several threads, batch by batch.
    SessionOptions options = velmora::testing::TestOptions();
    options.load = false;
    PluginHost host(options);
    const std::string kinds[] = {"plain base64 AAAA/BBBB+CCCC\\/DDDD\n", "\"quoted\" 中文 \t",
                                 std::string("not UTF-8 \xff\xe4\xb8 "), std::string(1, '\x01')};
    for (int i = 0; i < 2000; ++i) {
        std::string message = "line " + std::to_string(i) + ": ";
        for (int k = 0; k < 40 + i % 50; ++k) {
            message += kinds[(i + k) % 4];
        }
        LOG4CPLUS_DEBUG(GetLogger(), message);
    }
    const std::string written = Written(host);
    // 2u << 20 is 2,097,152 bytes. Without this check a shorter log could pass without spanning
    // many batches.
    ASSERT_GT(written.size(), 2u << 20);
    EXPECT_EQ(written, Dumped(host));
}

}  // namespace
}  // namespace host
}  // namespace velmora
