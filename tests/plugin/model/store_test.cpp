// The notification store's own operations, called directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/velmora_database.h"
#include "hostlog_control.h"
#include "notification_records.h"

namespace {

using Velmora::Notification;
using Velmora::NotificationStatus;
using Velmora::VelmoraDatabase;
using velmora_test::Record;
using velmora_test::Titles;

// The fixture records log lines around each test. It doesn't empty the store itself, and the exact
// lists compared below presuppose that a test starts with no records in it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Most expected lines are debug lines, so the threshold has to let them through. Setting
        // it here also undoes the higher threshold that the long random test leaves behind.
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        // The recording must start empty: CleanUpEmptiesTheStore counts all recorded lines without
        // clearing them first.
        hostlog::InstallRecorder();
    }
    void TearDown() override { hostlog::RemoveRecorder(); }

    std::vector<std::string> StoredTitles() { return Titles(store.GetAllNotifications()); }
    // The function name is part of the logged message, appended in brackets without a space. For
    // "CleanUp" the text "[VelmoraDatabase] CleanUp()" becomes "[VelmoraDatabase]
    // CleanUp()(Velmora::VelmoraDatabase::CleanUp)", so a line logged from a different method is
    // not counted.
    std::size_t Lines(log4cplus::LogLevel level, const std::string& text, const char* function) {
        return hostlog::CountLines(level, text + "(Velmora::VelmoraDatabase::" + function + ")");
    }

    VelmoraDatabase& store = VelmoraDatabase::GetInstance();
};

TEST_F(StoreTest, DuplicateKeysAreKeptAndKeyOperationsReachTheOldestFirst) {
    store.AddNotification(Record("k", "older"));
    store.AddNotification(Record("other", "other"));
    store.AddNotification(Record("k", "newer"));
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"older", "other", "newer"}));
    EXPECT_TRUE(store.IsNotificationExist("k"));

    // Two records share "k", at positions 0 and 2. The update must stop at the first match, so
    // only "older" changes status and "newer" stays on the desktop.
    store.UpdateNotificationStatus("k", Velmora::STATUS_MESSAGE_CENTER);
    const std::vector<Notification> all = store.GetAllNotifications();
    EXPECT_EQ(all[0].status_, Velmora::STATUS_MESSAGE_CENTER);
    EXPECT_EQ(all[2].status_, Velmora::STATUS_DESKTOP);

    // One call removes one record. "newer" still carries the key afterwards, so the key continues
    // to exist until the second call takes that one too.
    store.DeleteNotification("k");
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"other", "newer"}));
    EXPECT_TRUE(store.IsNotificationExist("k"));
    store.DeleteNotification("k");
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"other"}));
    EXPECT_FALSE(store.IsNotificationExist("k"));
}

TEST_F(StoreTest, KeysCompareExactly) {
    // The two stored keys differ from "key" by case and by a trailing blank. Trimming or case
    // folding in any of the three key operations would make one of the checks below fail.
    store.AddNotification(Record("Key", "upper"));
    store.AddNotification(Record("key ", "blank"));
    EXPECT_FALSE(store.IsNotificationExist("key"));
    store.DeleteNotification("key");
    store.UpdateNotificationStatus("key", Velmora::STATUS_MESSAGE_CENTER);
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"upper", "blank"}));
    for (const Notification& record : store.GetAllNotifications()) {
        EXPECT_EQ(record.status_, Velmora::STATUS_DESKTOP);
    }
}

TEST_F(StoreTest, EmptyKeyIsStoredButNeverFoundDeletedOrUpdated) {
    // Adding does not reject an empty key, so such a record appears in full listings although the
    // single-record key operations refuse to touch it.
    store.AddNotification(Record("", "no key"));
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"no key"});

    hostlog::ClearRecords();
    EXPECT_FALSE(store.IsNotificationExist(""));
    EXPECT_EQ(Lines(log4cplus::ERROR_LOG_LEVEL, "[VelmoraDatabase] the input sbnKey is empty.", "IsNotificationExist"),
              1u);

    // Drops the error line of the existence check, because the exact count below must cover the
    // delete and the update alone.
    hostlog::ClearRecords();
    store.DeleteNotification("");
    store.UpdateNotificationStatus("", Velmora::STATUS_MESSAGE_CENTER);
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"no key"});
    // The record's own key equals the one passed in, so an unchanged status shows that the empty
    // key was turned away before any comparison.
    EXPECT_EQ(store.GetAllNotifications()[0].status_, Velmora::STATUS_DESKTOP);
    // Only each operation's first line.
    const std::vector<hostlog::LogRecord> lines = hostlog::Records();
    // An ASSERT, since the next checks index both lines and must not run on a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    // Nothing stands between "= " and the bracket, because the key printed there is empty.
    EXPECT_EQ(lines[0].message,
              "[VelmoraDatabase] DeleteNotification(), sbnKey = (Velmora::VelmoraDatabase::DeleteNotification)");
    EXPECT_EQ(lines[1].message,
              "[VelmoraDatabase] UpdateNotificationStatus(), sbnKey = , target status = 1"
              "(Velmora::VelmoraDatabase::UpdateNotificationStatus)");
}

TEST_F(StoreTest, LogLinesOfTheKeyOperations) {
    store.AddNotification(Record("k1", "a"));
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[VelmoraDatabase] AddNotification(), sbnKey = k1", "AddNotification"),
              1u);
    EXPECT_TRUE(store.IsNotificationExist("k1"));
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[Velmora] notification sbnKey: k1 exists in database.",
                    "IsNotificationExist"),
              1u);
    EXPECT_FALSE(store.IsNotificationExist("k2"));
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[Velmora] notification sbnKey: k2 does not exist in database.",
                    "IsNotificationExist"),
              1u);
    store.UpdateNotificationStatus("k1", Velmora::STATUS_NO_DISTURB);
    // The status is logged as its number: STATUS_NO_DISTURB prints as 2, as STATUS_MESSAGE_CENTER
    // prints as 1 in the empty-key test.
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL,
                    "[VelmoraDatabase] UpdateNotificationStatus(), sbnKey = k1, target status = 2",
                    "UpdateNotificationStatus"),
              1u);
    EXPECT_EQ(
        Lines(log4cplus::DEBUG_LOG_LEVEL, "[VelmoraDatabase] found the notification and start to update it's status.",
              "UpdateNotificationStatus"),
        1u);
    // An unknown key logs only the first line.
    store.UpdateNotificationStatus("k2", Velmora::STATUS_MESSAGE_CENTER);
    // The recording was not cleared since the successful update of k1, so the count staying at 1
    // proves that k2 added no second "found" line.
    EXPECT_EQ(
        Lines(log4cplus::DEBUG_LOG_LEVEL, "[VelmoraDatabase] found the notification and start to update it's status.",
              "UpdateNotificationStatus"),
        1u);
    EXPECT_EQ(store.GetAllNotifications()[0].status_, Velmora::STATUS_NO_DISTURB);
}

TEST_F(StoreTest, QueriesByPackageAndStatusReturnMatchingCopiesInStoreOrder) {
    store.AddNotification(Record("k1", "p desktop", Velmora::STATUS_DESKTOP, "com.p"));
    // com.p-2 begins with com.p, so it would show up in the com.p query if package names were
    // compared by prefix.
    store.AddNotification(Record("k2", "p-2 held", Velmora::STATUS_NO_DISTURB, "com.p-2"));
    store.AddNotification(Record("k3", "q held", Velmora::STATUS_NO_DISTURB, "com.q"));
    store.AddNotification(Record("k4", "p center", Velmora::STATUS_MESSAGE_CENTER, "com.p"));

    EXPECT_EQ(Titles(store.GetNotificationsByPkgName("com.p")), (std::vector<std::string>{"p desktop", "p center"}));
    EXPECT_EQ(Titles(store.GetNotificationsByPkgName("com.p-2")), std::vector<std::string>{"p-2 held"});
    // Neither another case nor a shared prefix counts as a match; the whole package name has to be
    // equal.
    EXPECT_TRUE(store.GetNotificationsByPkgName("COM.P").empty());
    EXPECT_TRUE(store.GetNotificationsByPkgName("com.").empty());
    EXPECT_EQ(Titles(store.GetNotificationsByStatus(Velmora::STATUS_NO_DISTURB)),
              (std::vector<std::string>{"p-2 held", "q held"}));
    // All four records took the default node, so each one matches. The template argument is
    // spelled out so that the literal is passed as a std::string.
    EXPECT_EQ(Titles(store.GetNotificationsByParameter<std::string>(Velmora::PARAM_NODE_ID, "node-1")).size(), 4u);

    // The queries above logged through the same function, and their lines would otherwise be
    // counted too.
    hostlog::ClearRecords();
    store.GetNotificationsByStatus(Velmora::STATUS_MESSAGE_CENTER);
    // The status query runs through GetNotificationsByParameter, so its lines carry that name, and
    // PARAM_STATUS is printed as 2.
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[VelmoraDatabase] GetNotificationsByParameter(), parameter = 2",
                    "GetNotificationsByParameter"),
              1u);
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[Velmora] found target notification sbnKey: k4",
                    "GetNotificationsByParameter"),
              1u);
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[Velmora] found 1 notification.", "GetNotificationsByParameter"), 1u);
}

TEST_F(StoreTest, QueryWithAParameterOfTheWrongTypeMatchesNothing) {
    // The record is chosen so that a careless comparison would match: its status is the one
    // queried, and the fields asked about all hold values.
    store.AddNotification(Record("k1", "a", Velmora::STATUS_DESKTOP, "com.p", "node-1"));
    struct Mismatch {
        const char* name;
        std::vector<Notification> result;
    };
    // The queries run while this array is built, before the loop looks at any result. The empty
    // text is a case of its own because a status field treated as blank text would equal it.
    const Mismatch cases[] = {
        {"text query on status", store.GetNotificationsByParameter<std::string>(Velmora::PARAM_STATUS, "0")},
        {"text query on status, empty", store.GetNotificationsByParameter<std::string>(Velmora::PARAM_STATUS, "")},
        {"status query on node",
         store.GetNotificationsByParameter<NotificationStatus>(Velmora::PARAM_NODE_ID, Velmora::STATUS_DESKTOP)},
        {"status query on package",
         store.GetNotificationsByParameter<NotificationStatus>(Velmora::PARAM_PACKAGE_NAME, Velmora::STATUS_DESKTOP)},
    };
    for (const Mismatch& c : cases) {
        // Adds the case's name to a failure message, which would otherwise give only the shared
        // line inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.result.empty());
    }
}

TEST_F(StoreTest, NoDisturbQueryOnAStoreWithoutHeldRecords) {
    store.AddNotification(Record("k1", "a", Velmora::STATUS_DESKTOP));
    store.AddNotification(Record("k2", "b", Velmora::STATUS_MESSAGE_CENTER));
    hostlog::ClearRecords();
    // The store is not empty here, yet neither record has the queried status. The result is an
    // empty vector, and the count line is still logged, with 0.
    EXPECT_TRUE(store.GetNotificationsByStatus(Velmora::STATUS_NO_DISTURB).empty());
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[Velmora] found 0 notification.", "GetNotificationsByParameter"), 1u);
}

TEST_F(StoreTest, ResultsAreCopies) {
    Notification record = Record("k1", "stored");
    // An action gives the record a nested vector, so the test also covers elements inside a record
    // and not just its plain fields.
    record.actions_.push_back(Velmora::AndroidNotificationAction{L"Reply", 1, false, true});
    store.AddNotification(record);
    // Changes the caller's object after it was added; the stored title must not follow.
    record.contentTitle_ = "changed after adding";

    std::vector<Notification> byPackage = store.GetNotificationsByPkgName("com.app");
    ASSERT_EQ(byPackage.size(), 1u);
    // Edits the results of both kinds of query, in title, actions and status. A fresh read below
    // must show none of it, which would fail if results shared data with the store.
    byPackage[0].contentTitle_ = "changed";
    byPackage[0].actions_.clear();
    std::vector<Notification> all = store.GetAllNotifications();
    all[0].status_ = Velmora::STATUS_NO_DISTURB;

    const std::vector<Notification> again = store.GetAllNotifications();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].contentTitle_, "stored");
    EXPECT_EQ(again[0].actions_.size(), 1u);
    EXPECT_EQ(again[0].status_, Velmora::STATUS_DESKTOP);
}

TEST_F(StoreTest, CleanUpEmptiesTheStore) {
    store.CleanUp();  // empty: only its line
    EXPECT_EQ(hostlog::Records().size(), 1u);
    EXPECT_EQ(Lines(log4cplus::DEBUG_LOG_LEVEL, "[VelmoraDatabase] CleanUp()", "CleanUp"), 1u);
    store.AddNotification(Record("k1", "a"));
    store.AddNotification(Record("k2", "b"));
    // This time there are records to drop. Both the listing and the key lookup are checked, so
    // that no key stays findable after its record has gone.
    store.CleanUp();
    EXPECT_TRUE(store.GetAllNotifications().empty());
    EXPECT_FALSE(store.IsNotificationExist("k1"));
}

TEST_F(StoreTest, DeleteByKeyRemovesEveryCopyOfThatKeyOnly) {
    store.AddNotification(Record("k", "1"));
    store.AddNotification(Record("x", "2"));
    store.AddNotification(Record("k", "3"));
    store.AddNotification(Record("", "4"));
    store.AddNotification(Record("", "5"));
    // Unlike DeleteNotification, this removes all matches in one call and returns how many there
    // were: "1" and "3" go, and the others keep their order.
    EXPECT_EQ(store.DeleteNotificationsByKey("k"), 2u);
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"2", "4", "5"}));
    EXPECT_EQ(store.DeleteNotificationsByKey("absent"), 0u);
    // The empty key is a key like any other here.
    EXPECT_EQ(store.DeleteNotificationsByKey(""), 2u);
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"2"});
}

}  // namespace

namespace {

// Mixed key operations on few keys (so that keys repeat, go and come back), each checked
// against a plain list that walks every record: what the store answers and what it holds
// agree after every step.
TEST_F(StoreTest, KeyOperationsAgreeWithAPlainWalkInAnyOrder) {
    // Keeps the debug lines of thousands of calls out of the log. Existence checks with the empty
    // key still log at error level.
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);
    store.CleanUp();
    const std::string keys[] = {"a", "b", "c", ""};
    std::vector<Notification> model;
    // Finds the first record with the key in insertion order, the one the store's single-record
    // operations must pick. It is called anew at each use, because adding to or erasing from the
    // vector can invalidate an earlier iterator.
    auto oldest = [&model](const std::string& key) {
        for (auto it = model.begin(); it != model.end(); ++it) {
            if (it->sbnKey_ == key) {
                return it;
            }
        }
        return model.end();
    };
    // A fixed seed makes every run draw the same sequence, so a failing step number can be
    // reproduced.
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t range) {
        // Unsigned arithmetic wraps at 32 bits by definition. The result uses the upper half
        // because the low bits of such a generator repeat quickly. From 7 the state becomes
        // 3429651764, its upper half is 52332, and 52332 % 4 is 0, so the first key is "a".
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    };
    for (int step = 0; step < 3000; ++step) {
        const std::string& key = keys[next(4)];
        // The step number is unique, so comparing titles reveals when the wrong one of two equal
        // keys was removed.
        const std::string title = std::to_string(step);
        switch (next(5)) {
            case 0:
            case 1:
                store.AddNotification(Record(key, title));
                model.push_back(Record(key, title));
                break;
            case 2:
                store.DeleteNotification(key);
                // Mirrors the store's rule that the single delete ignores the empty key, even when
                // records with that key exist.
                if (!key.empty() && oldest(key) != model.end()) {
                    model.erase(oldest(key));
                }
                break;
            case 3: {
                std::size_t removed = 0;
                for (auto it = model.begin(); it != model.end();) {
                    // The loop header has no increment because erase already returns the next
                    // position. With keys a, b, a and key "a" this counts 2 and leaves b. The
                    // empty key gets no exception here, unlike in the single delete.
                    it = it->sbnKey_ == key ? (++removed, model.erase(it)) : it + 1;
                }
                ASSERT_EQ(store.DeleteNotificationsByKey(key), removed) << "step " << step;
                break;
            }
            default: {
                const auto status = static_cast<NotificationStatus>(next(3));
                store.UpdateNotificationStatus(key, status);
                if (!key.empty() && oldest(key) != model.end()) {
                    oldest(key)->status_ = status;
                }
            }
        }
        // Asks for all the keys, not just the one touched, so a side effect on another key is
        // caught at the step that caused it.
        for (const std::string& asked : keys) {
            ASSERT_EQ(store.IsNotificationExist(asked), !asked.empty() && oldest(asked) != model.end())
                << "step " << step << ", key \"" << asked << "\"";
        }
        const std::vector<Notification> stored = store.GetAllNotifications();
        // Equal title lists also mean equal lengths, which makes indexing the model by the store's
        // positions valid in the loop below.
        ASSERT_EQ(Titles(stored), Titles(model)) << "step " << step;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            ASSERT_EQ(stored[i].status_, model[i].status_) << "step " << step << ", record " << i;
        }
    }
    store.CleanUp();
    EXPECT_FALSE(store.IsNotificationExist("a"));
}

}  // namespace
