// A real phone's habits in the KDE Connect mapping: silent replays and the same content
// again, icons by hash, what the phone cannot clear, hidden contents, conversations,
// missed calls and alarms, and one-time codes found in texts (the finder's own table is
// in tests/plugin/messages/mask_test.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kdeconnect/app_kinds.h"
#include "kdeconnect/icon_cache.h"
#include "kdeconnect/notification.h"

namespace kdeconnect {
namespace {

using nlohmann::json;

// What the plug-in gets for one packet, each payload parsed.
std::vector<json> In(NotificationBook& book, json body, const std::string& icon = "") {
    std::string error;
    const auto payloads = book.FromPacket(Packet{kNotification, std::move(body), {}, {}}, icon, &error);
    EXPECT_TRUE(payloads) << error;
    std::vector<json> out;
    for (const std::string& p : payloads.value_or(std::vector<std::string>{})) {
        out.push_back(json::parse(p));
    }
    return out;
}

json Note(const char* id, const char* title, const char* text) {
    return {{"id", id}, {"appName", "Chat"}, {"title", title}, {"text", text}, {"isClearable", true}};
}
json Silent(json body) {
    body["silent"] = true;
    return body;
}

TEST(KdeConnectHabits, SilentAndUnchangedNotificationsArriveOnlyWhenTheyChange) {
    NotificationBook book;
    // A reconnect: what the phone already showed comes silent, and is only kept.
    EXPECT_TRUE(In(book, Silent(Note("old", "Anna", "Hi"))).empty());
    EXPECT_EQ(book.Size(), 1u);
    // The same again, silent or not, is no news.
    EXPECT_TRUE(In(book, Silent(Note("old", "Anna", "Hi"))).empty());
    EXPECT_TRUE(In(book, Note("old", "Anna", "Hi")).empty());
    // Changed but silent: still no pop-up.
    EXPECT_TRUE(In(book, Silent(Note("old", "Anna", "Hi again"))).empty());
    // Changed and not silent: an add.
    const std::vector<json> changed = In(book, Note("old", "Anna", "Are you there?"));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["contentText"], "Are you there?");

    // A new one pops up once; the phone sending it again (a reconnect, silent or not, with
    // another time) does not.
    ASSERT_EQ(In(book, Note("new", "Bob", "Lunch?")).size(), 1u);
    json again = Note("new", "Bob", "Lunch?");
    again["time"] = "1700000000999";
    EXPECT_TRUE(In(book, again).empty());
    EXPECT_TRUE(In(book, Silent(again)).empty());

    // Removal: of one the plug-in got, a remove; of one it never got, nothing, and either
    // way the book forgets it.
    ASSERT_TRUE(In(book, Silent(Note("quiet", "Cleo", "x"))).empty());
    EXPECT_TRUE(In(book, {{"id", "quiet"}, {"isCancel", true}}).empty());
    const std::vector<json> removed = In(book, {{"id", "new"}, {"isCancel", true}});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], json::parse(R"({"bzType":"remove","sbnKeys":["0|Chat|new|null|10086"]})"));
    EXPECT_EQ(book.Size(), 1u);  // "old"
    // A silent one is known: its dismissal from the PC still cancels it on the phone.
    ASSERT_TRUE(In(book, Silent(Note("kept", "Dan", "y"))).empty());
    std::vector<std::string> problems;
    const std::vector<Packet> cancel =
        book.ToPackets(R"({"bzType":"remove","sbnKeys":["0|Chat|kept|null|10086"]})", &problems);
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].body, json({{"cancel", "kept"}}));
    EXPECT_TRUE(problems.empty());
}

TEST(KdeConnectHabits, IconsAreKeptByHashForUpdatesAndOtherNotifications) {
    NotificationBook book;
    const std::string red(100, 'r'), blue(100, 'b');
    auto withHash = [](json body, const char* hash) {
        body["payloadHash"] = hash;
        return body;
    };
    const std::vector<json> first = In(book, withHash(Note("a", "t", "1"), "h-red"), red);
    ASSERT_EQ(first.size(), 1u);
    const json redIcon = first[0]["smallIcon"];
    ASSERT_TRUE(redIcon.is_string());
    struct Case {
        const char* name;
        json body;
        std::string icon;  // the payload that came with it
        json expected;     // smallIcon, or null for none
    };
    const std::vector<Case> cases = {
        {"an update with the hash only", withHash(Note("a", "t", "2"), "h-red"), "", redIcon},
        {"another notification of the same hash", withHash(Note("b", "t", "1"), "h-red"), "", redIcon},
        {"an update naming no icon at all keeps its own", Note("a", "t", "3"), "", redIcon},
        {"a changed icon", withHash(Note("a", "t", "4"), "h-blue"), blue, json()},  // filled below
        {"an unknown hash: none", withHash(Note("c", "t", "1"), "h-never"), "", json()},
        {"a new one naming nothing: none", Note("d", "t", "1"), "", json()},
    };
    json blueIcon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<json> got = In(book, c.body, c.icon);
        ASSERT_EQ(got.size(), 1u);
        const json icon = got[0].contains("smallIcon") ? got[0]["smallIcon"] : json();
        if (!c.icon.empty()) {
            EXPECT_NE(icon, redIcon);
            blueIcon = icon;
        } else {
            EXPECT_EQ(icon, c.expected);
        }
    }
    // The changed icon is the one kept for that hash from now on.
    const std::vector<json> later = In(book, withHash(Note("e", "t", "1"), "h-blue"));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["smallIcon"], blueIcon);
    // A hash too long to be one is not kept under.
    const std::vector<json> junk = In(book, withHash(Note("f", "t", "1"), std::string(200, 'h').c_str()), red);
    ASSERT_EQ(junk.size(), 1u);
    EXPECT_EQ(junk[0]["smallIcon"], redIcon);  // shown, but kept by its own digest
    EXPECT_EQ(book.Icons().Count(), 3u);
}

TEST(KdeConnectHabits, IconCacheIsBoundedAndDropsTheLeastRecentlyUsed) {
    IconCache cache(3, 100);
    cache.Put("a", std::string(30, 'a'));
    cache.Put("b", std::string(30, 'b'));
    cache.Put("c", std::string(30, 'c'));
    ASSERT_NE(cache.Get("a"), nullptr);  // a is now the most recent; b the least
    cache.Put("d", std::string(30, 'd'));
    EXPECT_EQ(cache.Get("b"), nullptr);
    EXPECT_NE(cache.Get("a"), nullptr);
    EXPECT_EQ(cache.Count(), 3u);
    // Bytes bound: a big one pushes out as many as it needs.
    cache.Put("big", std::string(80, 'x'));
    EXPECT_LE(cache.Bytes(), 100u);
    EXPECT_NE(cache.Get("big"), nullptr);
    EXPECT_EQ(cache.Count(), 1u);
    // Larger than the bound, or empty: not kept, nothing else lost.
    cache.Put("huge", std::string(101, 'h'));
    cache.Put("", "x");
    cache.Put("empty", "");
    EXPECT_EQ(cache.Get("huge"), nullptr);
    EXPECT_EQ(cache.Get("empty"), nullptr);
    EXPECT_NE(cache.Get("big"), nullptr);
    // The same hash again replaces its bytes.
    cache.Put("big", "new");
    EXPECT_EQ(*cache.Get("big"), "new");
    EXPECT_EQ(cache.Bytes(), 3u);
}

TEST(KdeConnectHabits, WhatThePhoneCannotClearGetsNoCancel) {
    NotificationBook book;
    json fixed = Note("n1", "Upload", "Running");
    fixed["isClearable"] = false;
    ASSERT_EQ(In(book, fixed).size(), 1u);
    ASSERT_EQ(In(book, Note("n2", "Anna", "Hi")).size(), 1u);
    std::vector<std::string> problems;
    const std::vector<Packet> packets =
        book.ToPackets(R"({"bzType":"remove","sbnKeys":["0|Chat|n1|null|10086","0|Chat|n2|null|10086"]})", &problems);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].body, json({{"cancel", "n2"}}));
    EXPECT_TRUE(problems.empty());
    // It stays until the phone removes it.
    EXPECT_EQ(In(book, {{"id", "n1"}, {"isCancel", true}}).size(), 1u);
}

TEST(KdeConnectHabits, TitlesForHiddenContentsAndConversations) {
    struct Case {
        const char* name;
        json body;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {"hidden contents: the app's name", {{"id", "1"}, {"appName", "Signal"}}, "Signal", ""},
        {"hidden, no app name: the package",
         {{"id", "0|org.thoughtcrime.securesms|1|null|10123"}},
         "org.thoughtcrime.securesms",
         ""},
        {"a group's name, the sender before the text",
         {{"id", "1"}, {"title", "Anna"}, {"text", "Hi all"}, {"groupName", "Family"}, {"conversation", "Fam"}},
         "Family",
         "Anna: Hi all"},
        {"a conversation without a group",
         {{"id", "1"}, {"title", "Anna"}, {"text", "Hi"}, {"conversation", "Book club"}},
         "Book club",
         "Anna: Hi"},
        {"a conversation named as its sender",
         {{"id", "1"}, {"title", "Anna"}, {"text", "Hi"}, {"conversation", "Anna"}},
         "Anna",
         "Hi"},
        {"a conversation without a title", {{"id", "1"}, {"text", "Hi"}, {"conversation", "Team"}}, "Team", "Hi"},
        {"only a ticker is not hidden", {{"id", "1"}, {"appName", "A"}, {"ticker", "T: X"}}, "T", "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationBook book;
        const std::vector<json> got = In(book, c.body);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["contentTitle"], c.title);
        EXPECT_EQ(got[0]["contentText"], c.text);
        EXPECT_EQ(got[0]["applock"], false);
    }
}

TEST(KdeConnectHabits, MissedCallsAndAlarmsGetThePluginsChannels) {
    struct Case {
        const char* id;
        const char* appName;
        AppKind kind;
        const char* key;
        const char* channel;
    };
    const Case cases[] = {
        {"0|com.android.server.telecom|1|MissedCallNotifier|1000", "Phone", AppKind::MissedCall,
         "0|com.android.server.telecom|1|MissedCallNotifier|1000", kMissedCallChannel},
        {"0|com.google.android.dialer|1|missed_call_42|10120", "Phone", AppKind::MissedCall,
         "0|com.google.android.dialer|1|missed_call_42|10120", kMissedCallChannel},
        {"0|com.google.android.deskclock|5|null|10110", "Clock", AppKind::Alarm, "0|com.Quarnel.deskclock|5|null|10110",
         kAlarmChannel},
        {"0|com.sec.android.app.clockpackage|1|null|10050", "Clock", AppKind::Alarm,
         "0|com.Quarnel.deskclock|1|null|10050", kAlarmChannel},
        {"0|com.google.android.dialer|1|ongoing_call|10120", "Phone", AppKind::Plain,
         "0|com.google.android.dialer|1|ongoing_call|10120", "default"},
        {"0|com.example.clockwidget|1|null|10200", "Widget", AppKind::Plain, "0|com.example.clockwidget|1|null|10200",
         "default"},
        {"7", "com.android.deskclock", AppKind::Alarm, "0|com.Quarnel.deskclock|7|null|10086", kAlarmChannel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(KindOf(c.id, KeyFor(c.id, c.appName).substr(2, KeyFor(c.id, c.appName).find('|', 2) - 2)), c.kind);
        NotificationBook book;
        const std::vector<json> got = In(book, {{"id", c.id}, {"appName", c.appName}, {"title", "t"}, {"text", "x"}});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["sbnKey"], c.key);
        EXPECT_EQ(got[0]["channelId"], c.channel);
        EXPECT_EQ(got[0]["headerAppname"], c.appName);
        // The answers go back under the phone's own id.
        std::vector<std::string> problems;
        const std::vector<Packet> cancel =
            book.ToPackets(json({{"bzType", "remove"}, {"sbnKeys", {c.key}}}).dump(), &problems);
        ASSERT_EQ(cancel.size(), 1u);
        EXPECT_EQ(cancel[0].body, json({{"cancel", c.id}}));
    }
}

TEST(KdeConnectHabits, ACodeGoesToThePluginOncePerNotificationAndItsTextsStayAsTheyCame) {
    NotificationBook book;
    const std::vector<json> got = In(book, Note("sms", "Bank", "Your code is 483920. Do not share it."));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["bzType"], "add");
    EXPECT_EQ(got[0]["contentText"], "Your code is 483920. Do not share it.");  // for the pop-up
    EXPECT_EQ(got[1], json({{"bzType", "verifyCode"}, {"verifyCode", "483920"}}));

    // The same again, or an update of its other texts: no second code.
    EXPECT_TRUE(In(book, Note("sms", "Bank", "Your code is 483920. Do not share it.")).empty());
    const std::vector<json> retitled = In(book, Note("sms", "My Bank", "Your code is 483920. Do not share it."));
    ASSERT_EQ(retitled.size(), 1u);
    EXPECT_EQ(retitled[0]["bzType"], "add");
    // A new code in the same notification (the next text of the thread) is handed too.
    const std::vector<json> next = In(book, Note("sms", "My Bank", "Your code is 771204. Do not share it."));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1]["verifyCode"], "771204");
    // One that was there before the link came up is old: no code, no pop-up.
    EXPECT_TRUE(In(book, Silent(Note("old", "Bank", "PIN: 1234"))).empty());
    // A code in the title only.
    const std::vector<json> titled = In(book, Note("t", "Code 5566", "Sign-in request"));
    ASSERT_EQ(titled.size(), 2u);
    EXPECT_EQ(titled[0]["contentTitle"], "Code 5566");
    EXPECT_EQ(titled[1]["verifyCode"], "5566");
}

}  // namespace
}  // namespace kdeconnect
