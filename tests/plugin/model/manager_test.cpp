// The notifications manager and the feature switch, in-process (velmora_static). The
// host's message center is reported open, so placements go to the message center and the
// store can be read directly without pop-ups on the desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/velmora_database.h"
#include "farlink_control.h"
#include "hostapi/win32.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "message_center_open_test.h"
#include "notification_records.h"
#include "tips_control.h"
#include "velmoramgr/velmora_switch_mgr.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"

namespace {

using json = nlohmann::json;
using Velmora::Notification;
using Velmora::VelmoraDatabase;
using Velmora::VelmorasMgr;
using Velmora::VelmoraSwitchMgr;
using velmora_test::Record;
using velmora_test::Titles;

// Upper limit for waits on work that finishes on another thread. The mirror loop leaves as soon as
// the expected box is there, so the full ten seconds are spent only when a test is about to fail.
constexpr auto kWaitBound = std::chrono::seconds(10);

// Returns an empty string when the clipboard cannot be opened, holds no CF_TEXT data or cannot be
// locked. A comparison with an expected text therefore fails in those cases instead of crashing.
std::string ClipboardText() {
    std::string text;
    if (!OpenClipboard(nullptr)) {
        return text;
    }
    // The handle belongs to the clipboard, so it is not freed here. The bytes are copied into the
    // string while the memory is locked and the clipboard is still open, because the pointer must
    // not be used after that.
    HANDLE data = GetClipboardData(CF_TEXT);
    if (data != nullptr) {
        if (const char* bytes = static_cast<const char*>(GlobalLock(data))) {
            text = bytes;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Fixture for calling the manager directly and then reading the store it fills. Tests check the
// stored titles for the outcome and the log for the path taken, and clear the log after their
// set-up when counts should cover just the step under test.
class ManagerTest : public velmora_test::MessageCenterOpenTest {
protected:
    std::vector<std::string> StoredTitles() { return Titles(store.GetAllNotifications()); }
    // Counts warning lines by text and origin. The function is given as class and method without
    // the outer namespace: "VelmorasMgr::LaunchMirror" becomes the suffix
    // "(Velmora::VelmorasMgr::LaunchMirror)", so the same text logged by another method does not
    // match.
    static std::size_t Warn(const std::string& text, const char* function) {
        return hostlog::CountLines(log4cplus::WARN_LOG_LEVEL, text + "(Velmora::" + function + ")");
    }

    // References to the singletons, not copies: what a test adds through the store is seen by the
    // manager, and the other way round.
    VelmoraDatabase& store = VelmoraDatabase::GetInstance();
    VelmorasMgr& manager = VelmorasMgr::GetInstance();
};

// ---- updates replace -----------------------------------------------------------------------

TEST_F(ManagerTest, UpdateLeavesOneRecordTheNewestAndARemovalLeavesNone) {
    // The record "other" is put between the two versions of "k" to show what an update does to the
    // order. The old "k" is dropped and the new one goes to the end, giving "other", "second" and
    // not "second", "other".
    manager.OnNewNotification(Record("k", "first"));
    manager.OnNewNotification(Record("other", "other"));
    manager.OnNewNotification(Record("k", "second"));
    EXPECT_EQ(StoredTitles(), (std::vector<std::string>{"other", "second"}));
    // Index 1 is the updated "k". It carries the message center status because the center is
    // reported open in these tests.
    EXPECT_EQ(store.GetAllNotifications()[1].status_, Velmora::STATUS_MESSAGE_CENTER);
    EXPECT_EQ(
        Warn("[Velmora] The notification with sbnKey = k is a new notification.", "VelmorasMgr::OnNewNotification"),
        1u);
    // The first arrival of "k" logs the "new" line and the second logs this one. One of each
    // proves that the update took the branch for a known key.
    EXPECT_EQ(Warn("[Velmora] The notification with sbnKey = k alreay exists, start to update it.",
                   "VelmorasMgr::OnNewNotification"),
              1u);

    manager.OnDeleteNotification({"k"});
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"other"});
    EXPECT_FALSE(store.IsNotificationExist("k"));
}

TEST_F(ManagerTest, UpdateDropsEveryOlderCopyEvenWhenTheStoreHeldSeveral) {
    // Written to the store directly, because going through the manager would replace the first
    // copy and never leave two records under one key. The update must then remove both, not just
    // the first match.
    store.AddNotification(Record("k", "direct 1"));
    store.AddNotification(Record("k", "direct 2"));
    manager.OnNewNotification(Record("k", "update"));
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"update"});
}

TEST_F(ManagerTest, RecordsWithoutKeyAreKeptOnceTheNewest) {
    // An empty key is still compared like a key when it comes to replacing, so the second record
    // pushes out the first. The log treats both arrivals as new, though, which is why the line
    // below is expected twice. Its double space is where the empty key stands.
    manager.OnNewNotification(Record("", "no key 1"));
    manager.OnNewNotification(Record("", "no key 2"));
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"no key 2"});
    EXPECT_EQ(
        Warn("[Velmora] The notification with sbnKey =  is a new notification.", "VelmorasMgr::OnNewNotification"), 2u);
}

// ---- removals ------------------------------------------------------------------------------

TEST_F(ManagerTest, RemovalSkipsUnknownKeysAndGoesOn) {
    manager.OnNewNotification(Record("k1", "one"));
    manager.OnNewNotification(Record("k3", "three"));
    manager.OnNewNotification(Record("k4", "four"));
    hostlog::ClearRecords();
    // The unknown "k2" stands in the middle on purpose: "k3" is removed only if the loop goes on
    // after a key it cannot find.
    manager.OnDeleteNotification({"k1", "k2", "k3"});
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"four"});
    EXPECT_EQ(Warn("[Velmora] The notificaiton does not exist, sbnKey = k2", "VelmorasMgr::OnDeleteNotification"), 1u);
    // The start line is written before the lookup result matters, so it appears for the unknown
    // key too. The line about notifying the UI belongs to found records and is expected twice, for
    // "k1" and "k3".
    for (const char* key : {"k1", "k2", "k3"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Warn(std::string("[Velmora] Start to remove notification, sbnKey = ") + key,
                       "VelmorasMgr::OnDeleteNotification"),
                  1u);
    }
    EXPECT_EQ(
        hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                            "[Velmora] notify UI manger to remove it.(Velmora::VelmorasMgr::OnDeleteNotification)"),
        2u);
}

TEST_F(ManagerTest, EmptyRemovalDoesNothing) {
    manager.OnNewNotification(Record("k1", "one"));
    hostlog::ClearRecords();
    manager.OnDeleteNotification({});
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"one"});
    // Not even a start line may be logged, so an empty list leaves no trace at all.
    EXPECT_TRUE(hostlog::Records().empty());
}

TEST_F(ManagerTest, RemovalByPackageMatchesTheProfileAsked) {
    struct PkgCase {
        const char* name;
        const char* package;
        bool isClone;
        std::vector<std::string> left;
        const char* countLine;  // nullptr: the empty-name line instead
    };
    const PkgCase cases[] = {
        {"clone matches P-2 only",
         "com.p",
         true,
         {"p", "q"},
         "[Velmora] start to remove some notifications, number = 1"},
        {"main profile matches P only",
         "com.p",
         false,
         {"p-2", "q"},
         "[Velmora] start to remove some notifications, number = 1"},
        {"unknown package",
         "com.none",
         false,
         {"p", "p-2", "q"},
         "[Velmora] start to remove some notifications, number = 0"},
        {"the suffix is not matched by the plain name",
         "com.p-2",
         true,
         {"p", "p-2", "q"},
         "[Velmora] start to remove some notifications, number = 0"},
        {"empty name", "", true, {"p", "p-2", "q"}, nullptr},
    };
    for (const PkgCase& c : cases) {
        SCOPED_TRACE(c.name);
        store.CleanUp();
        manager.OnNewNotification(Record("k1", "p", Velmora::STATUS_DESKTOP, "com.p"));
        manager.OnNewNotification(Record("k2", "p-2", Velmora::STATUS_DESKTOP, "com.p-2"));
        manager.OnNewNotification(Record("k3", "q", Velmora::STATUS_DESKTOP, "com.q"));
        hostlog::ClearRecords();
        manager.OnDeleteNotificationByPkg(c.package, c.isClone);
        EXPECT_EQ(StoredTitles(), c.left);
        if (c.countLine != nullptr) {
            EXPECT_EQ(Warn(c.countLine, "VelmorasMgr::DeleteNotifications"), 1u);
            EXPECT_EQ(Warn("[Velmora] The pkgName is for a cloned app.", "VelmorasMgr::OnDeleteNotificationByPkg"),
                      c.isClone ? 1u : 0u);
        } else {
            EXPECT_EQ(
                Warn("[Velmora] The pkgName is empty, noting to delete.", "VelmorasMgr::OnDeleteNotificationByPkg"),
                1u);
        }
    }
}

// ---- switch-off ----------------------------------------------------------------------------

TEST_F(ManagerTest, SwitchOffByPhoneEmptiesTheStoreAndLeavesTheHostSwitch) {
    // The switch is off by default, so it is turned on first. Otherwise the later check that the
    // phone left it alone could not tell "unchanged" from "turned off".
    VelmoraSwitchMgr::GetInstance().OnSwitchStateChange(1);
    manager.OnNewNotification(Record("k1", "one"));
    manager.OnNewNotification(Record("k2", "two"));
    hostlog::ClearRecords();
    manager.OnVelmoraSwitchOffByPhone();
    EXPECT_TRUE(store.GetAllNotifications().empty());
    EXPECT_TRUE(VelmoraSwitchMgr::GetInstance().GetSwitchState());
    EXPECT_EQ(Warn("[Velmora] switch has been turned off by phone, clean up all notifications.",
                   "VelmorasMgr::OnVelmoraSwitchOffByPhone"),
              1u);
    // The three warnings follow the call down: the phone's switch-off calls for a clean-up without
    // notifying the phone, and that ends in DeleteNotifications with both records.
    EXPECT_EQ(
        Warn("[Velmora] Clean up all notifications without notifying phone.", "VelmorasMgr::CleanUpAllNotifications"),
        1u);
    EXPECT_EQ(Warn("[Velmora] start to remove some notifications, number = 2", "VelmorasMgr::DeleteNotifications"), 1u);
    EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                  "[Velmora] notify UI manger to remove notification, sbnKey = .k2"
                                  "(Velmora::VelmorasMgr::DeleteNotifications)"),
              1u);
    EXPECT_TRUE(farlink::SentMessages().empty());  // the phone is not told
}

TEST_F(ManagerTest, HostSwitchStates) {
    VelmoraSwitchMgr& switcher = VelmoraSwitchMgr::GetInstance();
    EXPECT_FALSE(switcher.GetSwitchState());  // off until the host says otherwise

    // The switch is still off here and the record is stored all the same: the manager does not
    // consult the switch when it takes a notification.
    manager.OnNewNotification(Record("k1", "one"));
    switcher.OnSwitchStateChange(1);
    EXPECT_TRUE(switcher.GetSwitchState());
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"one"});  // switching on touches nothing

    // Values other than 0 and 1 are logged and then refused. 4294967295 is what the switch text
    // "-1" parses to, so it can really arrive here. The switch is on beforehand, so a value
    // wrongly taken as "off" would show in the state and in the store.
    for (unsigned int invalid : {2u, 4294967295u}) {
        SCOPED_TRACE(invalid);
        hostlog::ClearRecords();
        switcher.OnSwitchStateChange(invalid);
        EXPECT_TRUE(switcher.GetSwitchState());
        EXPECT_EQ(hostlog::CountLines(log4cplus::ERROR_LOG_LEVEL,
                                      "Invalid Velmora switch state.(Velmora::VelmoraSwitchMgr::OnSwitchStateChange)"),
                  1u);
        EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                      "[Velmora] OnSwitchStateChange, state = " + std::to_string(invalid) +
                                          "(Velmora::VelmoraSwitchMgr::OnSwitchStateChange)"),
                  1u);
    }
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"one"});

    hostlog::ClearRecords();
    switcher.OnSwitchStateChange(0);
    EXPECT_FALSE(switcher.GetSwitchState());
    EXPECT_TRUE(store.GetAllNotifications().empty());
    EXPECT_EQ(
        Warn("[Velmora] switch has been turned off, clean up all notifications.", "VelmorasMgr::OnVelmoraSwitchOff"),
        1u);

    // Off again runs the (now empty) clean-up again.
    hostlog::ClearRecords();
    // There is no early return for an unchanged state: the same path runs again and reports 0
    // records to remove.
    switcher.OnSwitchStateChange(0);
    EXPECT_EQ(hostlog::CountLines(log4cplus::DEBUG_LOG_LEVEL,
                                  "[Velmora] OnSwitchOff()(Velmora::VelmoraSwitchMgr::OnSwitchOff)"),
              1u);
    EXPECT_EQ(Warn("[Velmora] start to remove some notifications, number = 0", "VelmorasMgr::DeleteNotifications"), 1u);

    // A notification after the switch-off is still taken.
    manager.OnNewNotification(Record("k2", "after"));
    EXPECT_EQ(StoredTitles(), std::vector<std::string>{"after"});
}

// ---- verification code ---------------------------------------------------------------------

TEST_F(ManagerTest, VerifyCodeGoesToTheClipboardOnly) {
    // Tips are compared with the number shown before the call, so tips that were already there do
    // not matter.
    const std::size_t tipsBefore = hostsim::tips::ShownTips().size();
    manager.OnNewVerifyCode("123456");
    // Lets the UI thread finish first, so that a tip raised late would still be counted below.
    hostsim::WaitUiIdle();
    EXPECT_EQ(ClipboardText(), "123456");
    EXPECT_TRUE(store.GetAllNotifications().empty());
    EXPECT_EQ(hostsim::tips::ShownTips().size(), tipsBefore);
    EXPECT_EQ(Warn("[Velmora] handle new coming verify code.", "VelmorasMgr::OnNewVerifyCode"), 1u);
    // The code is a secret of the user, so no log line may contain it; the warning above names the
    // event without the digits.
    EXPECT_TRUE(hostlog::FindContaining("123456").empty());
}

// ---- outbound bodies -----------------------------------------------------------------------

TEST_F(ManagerTest, OutboundBodiesExactText) {
    // One outbound call with the exact body and log line it must produce. The call is held as a
    // function so that the overloads for one key, several keys and a click fit in the same table.
    struct BodyCase {
        const char* name;
        std::function<bool()> send;
        std::string dataContent;
        const char* logLine;
        const char* function;
    };
    // Bodies are compared as text, which also pins member order and escaping. The JSON library
    // sorts object members by name, hence bzType, clickId, input, sbnKey. A quote inside a key is
    // escaped in the body but appears bare in the log line, where the backslash is just C++
    // syntax.
    const BodyCase cases[] = {
        {"remove, one key", [this] { return manager.SendDeleteNotificationMsg(std::string("0|com.app|1"), "node-9"); },
         R"({"bzType":"remove","sbnKeys":["0|com.app|1"]})",
         "[Velmora] Notify phone to delete notification, target nodeId:node-9,sbnKey:0|com.app|1",
         "VelmorasMgr::SendDeleteNotificationMsg"},
        {"remove, keys in order, raw UTF-8",
         [this] {
             return manager.SendDeleteNotificationMsg(std::vector<std::string>{"键", "a\"b"}, "node-9");
         },
         R"({"bzType":"remove","sbnKeys":["键","a\"b"]})",
         "[Velmora] Notify phone to delete notification, target nodeId:node-9,sbnKeys:键,a\"b",
         "VelmorasMgr::SendDeleteNotificationMsg"},
        {"click, empty input, negative id", [this] { return manager.SendNotificationRespMsg("k", -1, "node-2", ""); },
         R"({"bzType":"click","clickId":-1,"input":"","sbnKey":"k"})",
         "[Velmora] Send notification response to phone, target nodeId:node-2,sbnKey:k,clickId-1,input:",
         "VelmorasMgr::SendNotificationRespMsg"},
        {"click, UTF-8 reply", [this] { return manager.SendNotificationRespMsg("k", 7, "node-2", "好的 ok"); },
         R"({"bzType":"click","clickId":7,"input":"好的 ok","sbnKey":"k"})",
         "[Velmora] Send notification response to phone, target nodeId:node-2,sbnKey:k,clickId7,input:好的 ok",
         "VelmorasMgr::SendNotificationRespMsg"},
    };
    // Running total over all cases, because sent messages are not cleared between them. Waiting
    // for the total makes sure that the last message belongs to the current case.
    std::size_t sent = 0;
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostlog::ClearRecords();
        EXPECT_TRUE(c.send());
        ++sent;
        ASSERT_TRUE(farlink::WaitForSentMessages(sent, kWaitBound));
        const std::string envelopeText = farlink::SentMessages().back().bytes;
        // Parsing with exceptions off gives a discarded value for bad text, which the object check
        // then reports together with the text itself.
        const json envelope = json::parse(envelopeText, nullptr, false);
        ASSERT_TRUE(envelope.is_object()) << envelopeText;
        // The body travels as a string holding JSON, not as a nested object.
        ASSERT_TRUE(envelope["dataContent"].is_string());
        EXPECT_EQ(envelope["dataContent"].get<std::string>(), c.dataContent);
        EXPECT_EQ(Warn(c.logLine, c.function), 1u);
    }
    EXPECT_TRUE(store.GetAllNotifications().empty());  // sending touches no record
}

// ---- mirror --------------------------------------------------------------------------------

TEST_F(ManagerTest, LaunchMirrorAnswersAtOnceWithOneMoreBoxPerCall) {
    // The counter is also the expected total: boxes from earlier passes stay open, so the second
    // call must bring the list to two.
    for (std::size_t calls = 1; calls <= 2; ++calls) {
        SCOPED_TRACE(calls);
        // The call reports false although a box opens; it does not wait for the box.
        EXPECT_FALSE(manager.LaunchMirror());
        // The box opens on its own thread; wait (bounded, real time) for it to show.
        const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
        while (hostsim::MessageBoxes().size() < calls && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // A snapshot taken after the wait, so the checks below all look at the same list. If the
        // deadline passed, the size check stops the test before the last element is read.
        const std::vector<hostsim::MessageBoxRecord> boxes = hostsim::MessageBoxes();
        ASSERT_EQ(boxes.size(), calls);
        EXPECT_EQ(boxes.back().text, L"我是投屏窗口");
        EXPECT_EQ(boxes.back().caption, L"我是投屏窗口");
        EXPECT_TRUE(boxes.back().open);
    }
    EXPECT_EQ(Warn("[Velmora] start to launch mirror", "VelmorasMgr::LaunchMirror"), 2u);
    // Left open: the manager closes them and joins their threads when the module goes.
}

}  // namespace
