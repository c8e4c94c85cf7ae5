// Whole phone messages through ParseNewData, in-process (velmora_static): envelope checks,
// dispatch on "bzType", the debug file, and what reaches the store. The host's message
// center is reported open, so notifications land there and no pop-up is made.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/velmora_database.h"
#include "hostsim/clock.h"
#include "hostsim/ui_thread.h"
#include "message_center_open_test.h"
#include "phone_messages.h"
#include "temp_cwd.h"
#include "velmoramgr/velmora_parser.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"

namespace {

using Velmora::Notification;
using Velmora::VelmoraDatabase;
using Velmora::VelmoraParser;
using velmora_test::AddPayload;
using velmora_test::Envelope;
using velmora_test::json;
using velmora_test::Key;
using velmora_test::Lines;

// The name is relative, so this reads from whatever the current folder is at the time of the call.
// Binary mode keeps every byte as it was written, which the exact comparisons need. A file that
// cannot be opened gives an empty string, so a missing file and an empty one look the same here.
std::string DebugFile() {
    std::ifstream file("jsonData.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The fixture runs each test in a temporary folder of its own, because the debug file is found by
// a relative name and would otherwise be shared between tests or left in the caller's folder.
class DispatchTest : public velmora_test::MessageCenterOpenTest {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp at once and googletest skips the test body, so no
        // message is parsed while the current folder is still the caller's.
        ASSERT_TRUE(cwd_.Ok());
        MessageCenterOpenTest::SetUp();
    }

    // Handling a message can leave work for the UI thread. Waiting for it to go idle before
    // returning lets a test read the store and the log records without racing that work. Tests
    // that call the parser directly give up this guarantee.
    void Parse(const std::string& message) {
        parser.ParseNewData(message);
        hostsim::WaitUiIdle();
    }
    // Log lines end with the qualified name of the method that wrote them, and this adds the one
    // for ParseNewData. Lines from other methods, such as GetString, are spelled out whole in the
    // tests.
    static std::string Line(const std::string& text) { return text + "(Velmora::VelmoraParser::ParseNewData)"; }

    velmora_test::ScopedTempCwd cwd_;
    // Both references are to singletons that outlive the test, so building a new fixture does not
    // by itself clear what an earlier test left in them.
    VelmoraParser& parser = VelmoraParser::GetInstance();
    VelmoraDatabase& store = VelmoraDatabase::GetInstance();
};

TEST_F(DispatchTest, TextThatIsNoJsonIsWrittenToTheDebugFileAndGoesNoFurther) {
    Parse("not json {");
    // The file already holds the text although parsing it failed, so the write has to come before
    // the JSON check in ParseNewData.
    EXPECT_EQ(DebugFile(), "not json {");
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{Line("[Velmora] parse json failed.")});
    const std::vector<hostlog::LogRecord> all = hostlog::Records();
    // Fatal on a wrong count, since the next check indexes the first record. The exact count also
    // shows that no further step logged anything.
    ASSERT_EQ(all.size(), 2u);  // the entry line and the error
    EXPECT_EQ(all[0].message, Line("[Velmora] enter VelmoraParser::ParseNewData()"));
    EXPECT_TRUE(store.GetAllNotifications().empty());
}

TEST_F(DispatchTest, DebugFileHoldsTheLastMessageEvenARejectedOne) {
    const std::string first = Envelope(AddPayload(Key("com.app", 1)));
    Parse(first);
    EXPECT_EQ(DebugFile(), first);
    // Valid JSON with a foreign package name, so it is turned away at the envelope check, one step
    // later than text that is no JSON. The file must hold it all the same.
    const std::string second = R"({"packageName":"com.other"})";
    Parse(second);
    EXPECT_EQ(DebugFile(), second);
}

// The file is rewritten in place from one message to the next; each step must leave
// exactly the last message, whatever happened to the file in between.
TEST_F(DispatchTest, DebugFileHoldsExactlyTheLastMessageWhateverHappenedToIt) {
    // The lengths matter: the second text is 27 bytes and the first is longer. Going from long to
    // short shows that the old tail is cut off, and going back to long shows that the file grows
    // again.
    const std::string longer = Envelope(AddPayload(Key("com.app", 1)));
    const std::string shorter = R"({"packageName":"com.other"})";
    Parse(longer);
    Parse(shorter);
    EXPECT_EQ(DebugFile(), shorter) << "cut to the shorter message";
    Parse(longer);
    EXPECT_EQ(DebugFile(), longer);

    // Deleting the file between two messages catches a writer that relies on a file, or a length,
    // remembered from the previous message.
    std::remove("jsonData.log");
    Parse(shorter);
    EXPECT_EQ(DebugFile(), shorter) << "made again after it was deleted";

    {
        // The inner block closes the stream, so the extra bytes are on disk before the next
        // message is handled.
        std::ofstream foreign("jsonData.log", std::ios::app | std::ios::binary);
        foreign << "appended by someone else";
    }
    // This is the same message as the one before it. A writer that skipped the write for an
    // unchanged message, or trusted its own last length, would leave the foreign tail in place.
    Parse(shorter);
    EXPECT_EQ(DebugFile(), shorter) << "a foreign tail is dropped";

    // This moves the current folder a second time. Being a local, it is destroyed before the
    // fixture's own folder, so the two changes are undone in reverse order.
    velmora_test::ScopedTempCwd elsewhere;
    ASSERT_TRUE(elsewhere.Ok());
    Parse(longer);
    EXPECT_EQ(DebugFile(), longer) << "written in the new current folder";
}

// Two messages handled at once leave one of them whole, never a mix of both.
TEST_F(DispatchTest, DebugFileHoldsOneWholeMessageWhenTwoArriveAtOnce) {
    hostlog::SetThreshold(log4cplus::FATAL_LOG_LEVEL);  // only the file matters here
    // Two different letters and lengths make a mix easy to tell: 100 times 'b' followed by 3996
    // times 'a', for example, equals neither message and is reported with a size of 4096.
    const std::string longer(4096, 'a');                // not JSON: each stops right after the file
    const std::string shorter(100, 'b');
    for (int round = 0; round < 50; ++round) {
        // The parser is called directly, as the Parse helper would also wait for the UI thread,
        // which this text does not reach.
        std::thread first([&] { parser.ParseNewData(longer); });
        std::thread second([&] { parser.ParseNewData(shorter); });
        first.join();
        second.join();
        // Read after both joins, so the content is final. Either message may be the last one
        // written, hence two accepted answers. The assertion is fatal and ends the test at the
        // first mixed round.
        const std::string content = DebugFile();
        ASSERT_TRUE(content == longer || content == shorter) << "round " << round << ": " << content.size();
    }
}

TEST_F(DispatchTest, EnvelopesThatAreDropped) {
    const std::string payload = AddPayload(Key("com.app", 1)).dump();
    // The errors are the complete list of ERROR lines in the order they are written, so an extra,
    // missing or swapped line fails the case.
    struct DropCase {
        const char* name;
        json envelope;
        std::vector<std::string> errors;
    };
    // The cases follow the order of the checks: package name first, then the presence of
    // dataContent, then its type and its JSON. A value of the wrong type gives two lines, one from
    // GetString and one from the check that then fails on the result. The name
    // "com.android.systemui2" shows that the package is compared whole and not as a prefix.
    const DropCase cases[] = {
        {"no package name",
         {{"nodeId", "n"}, {"dataContent", payload}},
         {"[Velmora] json does not contain key packageName(Velmora::VelmoraParser::GetString)",
          Line("[Velmora] the data does not belong to Velmora.")}},
        {"another package",
         {{"packageName", "com.android.systemui2"}, {"dataContent", payload}},
         {Line("[Velmora] the data does not belong to Velmora.")}},
        {"package name of another type",
         {{"packageName", 1}, {"dataContent", payload}},
         {"[Velmora] key packageNameis not a string(Velmora::VelmoraParser::GetString)",
          Line("[Velmora] the data does not belong to Velmora.")}},
        {"envelope is an array",
         json::array({"com.android.systemui"}),
         {"[Velmora] json does not contain key packageName(Velmora::VelmoraParser::GetString)",
          Line("[Velmora] the data does not belong to Velmora.")}},
        {"no data content",
         {{"packageName", "com.android.systemui"}, {"nodeId", "n"}, {"deviceName", "d"}, {"msgType", "m"}},
         {Line("[Velmora] json does not contain dataContent.")}},
        {"data content as an object",
         {{"packageName", "com.android.systemui"},
          {"nodeId", "n"},
          {"deviceName", "d"},
          {"msgType", "m"},
          {"dataContent", AddPayload(Key("com.app", 1))}},
         {"[Velmora] key dataContentis not a string(Velmora::VelmoraParser::GetString)",
          Line("[Velmora] parse json failed.")}},
        {"data content is no JSON",
         {{"packageName", "com.android.systemui"},
          {"nodeId", "n"},
          {"deviceName", "d"},
          {"msgType", "m"},
          {"dataContent", "{\"bzType\":"}},
         {Line("[Velmora] parse json failed.")}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the errors of earlier cases would be counted again in the later ones.
        hostlog::ClearRecords();
        Parse(c.envelope.dump());
        EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL), c.errors);
        EXPECT_TRUE(store.GetAllNotifications().empty());
        // The "bzType:" line is written once dispatch begins, as the add test below shows, so its
        // absence proves that the message was dropped before that.
        EXPECT_TRUE(hostlog::FindContaining("bzType:").empty());
    }
}

TEST_F(DispatchTest, AddStoresTheRecordWithTheEnvelopesNodeAndDevice) {
    const std::string key = Key("com.chat", 3);
    Parse(Envelope(AddPayload(key, "Bob", "hi"), "node-7", "Phone-1"));
    const std::vector<Notification> stored = store.GetAllNotifications();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].sbnKey_, key);
    EXPECT_EQ(stored[0].nodeId_, "node-7");
    EXPECT_EQ(stored[0].deviceName_, "Phone-1");
    EXPECT_EQ(stored[0].packageName_, "com.chat");
    EXPECT_EQ(stored[0].contentTitle_, "Bob");
    // The fixture reports the message center as open, which decides this status.
    EXPECT_EQ(stored[0].status_, Velmora::STATUS_MESSAGE_CENTER);
    // Four milestones that must appear in this order among the WARN lines. The second repeats the
    // payload's exact dump, so it also shows that dataContent is logged as it came.
    const std::vector<std::string> expectedInOrder = {
        Line("[Velmora] New data from nodeId:node-7, deviceName:Phone-1"),
        Line("[Velmora] dataContentStr:" + AddPayload(key, "Bob", "hi").dump()),
        Line("[Velmora] bzType:add"),
        Line("[Velmora] start to add notification, sbnKey=" + key),
    };
    std::vector<std::string> warn = Lines(log4cplus::WARN_LOG_LEVEL);
    std::size_t next = 0;
    for (const std::string& line : warn) {
        // An ordered subsequence match: the index moves on only when the awaited line turns up,
        // and other lines in between are passed over. Lines x, first, y, second give 2. If the
        // third line came before the second, the index would stop short of 4 and the check below
        // would fail. The bound test keeps the index inside the list after the last match.
        if (next < expectedInOrder.size() && line == expectedInOrder[next]) {
            ++next;
        }
    }
    EXPECT_EQ(next, expectedInOrder.size());
}

TEST_F(DispatchTest, RemoveWithoutKeysStillReachesTheManagerWithNone) {
    Parse(Envelope(AddPayload(Key("com.app", 1))));
    hostlog::ClearRecords();
    Parse(Envelope(json{{"bzType", "remove"}}));
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{
                  "[Velmora] dataContent does not contain sbnKeys.(Velmora::VelmoraParser::ParseSbnKeysVector)"});
    // The missing list is reported as an error but treated as an empty one, so the removal still
    // runs with a count of 0. The stored record must survive: no keys means nothing to remove, not
    // everything.
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  Line("[Velmora] start to remove notification, sbnKeys number: 0")),
              1u);
    EXPECT_EQ(store.GetAllNotifications().size(), 1u);
}

TEST_F(DispatchTest, RemoveSkipsAKeyThatIsNoTextAndRemovesTheOthers) {
    Parse(Envelope(AddPayload("k1")));
    Parse(Envelope(AddPayload("k2")));
    Parse(Envelope(AddPayload("k3")));
    // The number 2 in the middle is dropped by itself. The count falls from three to 2, and "k3",
    // which stands after the bad element, is still removed.
    Parse(Envelope(json{{"bzType", "remove"}, {"sbnKeys", json::array({"k1", 2, "k3"})}}));
    const std::vector<Notification> stored = store.GetAllNotifications();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].sbnKey_, "k2");
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  Line("[Velmora] start to remove notification, sbnKeys number: 2")),
              1u);
}

TEST_F(DispatchTest, RemovePkgPassesTheCloneFlagOn) {
    json cloned = AddPayload(Key("com.p", 1), "cloned");
    // Both records belong to the same package and differ in this flag, so only the flag can decide
    // which of them the removal takes. An add names it "isClonedProfice", while removePkg uses
    // "isClone".
    cloned["isClonedProfice"] = true;
    Parse(Envelope(cloned));
    Parse(Envelope(AddPayload(Key("com.p", 2), "main")));
    Parse(Envelope(json{{"bzType", "removePkg"}, {"pkgName", "com.p"}, {"isClone", true}}));
    const std::vector<Notification> stored = store.GetAllNotifications();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].contentTitle_, "main");
    EXPECT_EQ(hostlog::CountLines(log4cplus::WARN_LOG_LEVEL,
                                  Line("[Velmora] start to delete notifications for app com.p, is clone: 1")),
              1u);
}

TEST_F(DispatchTest, UnknownTypeIsLoggedAndIgnored) {
    struct TypeCase {
        json payload;
        const char* error;
    };
    // The "Add" case shows that the comparison is case-sensitive.
    const TypeCase cases[] = {
        {{{"bzType", "ping"}}, "[Velmora] invalid bzType: ping"},
        {{{"bzType", "click"}}, "[Velmora] invalid bzType: click"},  // outbound only
        {{{"bzType", "Add"}}, "[Velmora] invalid bzType: Add"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.error);
        hostlog::ClearRecords();
        Parse(Envelope(c.payload));
        EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{Line(c.error)});
    }
    hostlog::ClearRecords();
    // A missing type reads as an empty string after GetString has logged it. That empty string
    // then fails dispatch like an unknown type, so two errors are expected, the second with
    // nothing after the colon.
    Parse(Envelope(json{{"sbnKey", "k"}}));  // no type at all
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"[Velmora] json does not contain key bzType(Velmora::VelmoraParser::GetString)",
                                        Line("[Velmora] invalid bzType: ")}));
    EXPECT_TRUE(store.GetAllNotifications().empty());
}

TEST_F(DispatchTest, SwitchOffFromThePhoneEmptiesTheStore) {
    Parse(Envelope(AddPayload("k1")));
    Parse(Envelope(AddPayload("k2")));
    // The message carries no keys and no package, so both records must go on the strength of the
    // type alone.
    Parse(Envelope(json{{"bzType", "switchOff"}}));
    EXPECT_TRUE(store.GetAllNotifications().empty());
}

}  // namespace
