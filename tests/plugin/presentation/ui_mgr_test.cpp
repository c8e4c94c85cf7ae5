// The presentation manager called directly, with the UI thread under the test's control:
// placement, the store's statuses, the 5 s time-out on the manual clock, and the lifetimes
// of pop-ups whose UI-thread steps run late.
#include <atomic>
#include <set>
#include <thread>

#include "database/velmora_database.h"
#include "duilib_control.h"
#include "winapi_control.h"
#include "static_ui.h"
#include "tips_control.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"
#include "velmoramgrui/velmora_been_handling_mgr.h"

namespace velmora_test {
namespace {

using Velmora::Notification;
using Velmora::NotificationStatus;
using Velmora::VelmoraDatabase;
using Velmora::VelmoraUIMgr;

// The keys differ in the third field alone, 1 against 2, so A and B are two notifications of one
// app and one must not be taken for the other.
const std::string kKeyA = "0|com.example.mail|1|null|10086";
const std::string kKeyB = "0|com.example.mail|2|null|10086";

// The eight rows are the full truth table of three flags. With no-disturb on, the other two change
// nothing; with it off, either one is enough to send the record to the message center, and the
// desktop is left for the row where all are false.
TEST(DecidePlacement, FlagsCountOnlyOutsideNoDisturb) {
    const struct {
        bool noDisturb, msgCenterOpen, beenHandling;
        NotificationStatus expected;
    } cases[] = {
        {false, false, false, Velmora::STATUS_DESKTOP},       {false, true, false, Velmora::STATUS_MESSAGE_CENTER},
        {false, false, true, Velmora::STATUS_MESSAGE_CENTER}, {false, true, true, Velmora::STATUS_MESSAGE_CENTER},
        {true, false, false, Velmora::STATUS_NO_DISTURB},     {true, true, false, Velmora::STATUS_NO_DISTURB},
        {true, false, true, Velmora::STATUS_NO_DISTURB},      {true, true, true, Velmora::STATUS_NO_DISTURB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "noDisturb=" << c.noDisturb << " open=" << c.msgCenterOpen << " handling=" << c.beenHandling);
        EXPECT_EQ(VelmoraUIMgr::DecidePlacement(c.noDisturb, c.msgCenterOpen, c.beenHandling), c.expected);
    }
}

// Searches the store by key and answers nullopt when no record has it, so a test can tell a
// removed record from one stored with an unexpected status.
std::optional<NotificationStatus> StoredStatus(const std::string& key) {
    for (const Notification& n : VelmoraDatabase::GetInstance().GetAllNotifications()) {
        if (n.sbnKey_ == key) {
            return n.status_;
        }
    }
    return std::nullopt;
}

using PresentationMgrTest = StaticUiTest;

TEST_F(PresentationMgrTest, TimeOutClosesThenMovesTheRecordToTheMessageCenter) {
    Place(Record(kKeyA));
    // ASSERT, since the clock steps below prove nothing if no pop-up was up to begin with.
    ASSERT_EQ(PopupWindows().size(), 1u);
    EXPECT_EQ(StoredStatus(kKeyA), std::optional<NotificationStatus>(Velmora::STATUS_DESKTOP));

    // 4999 ms is the last moment before the limit: the pop-up must still be there, with no
    // time-out line and no tip. The single millisecond added below makes 5000 and sets off the
    // whole sequence.
    hostsim::Clock::Get().Advance(4999);
    EXPECT_EQ(PopupWindows().size(), 1u);
    EXPECT_EQ(Count("[Velmora] it's time to close the window"), 0u);
    EXPECT_TRUE(hostsim::tips::ShownTips().empty());

    hostsim::Clock::Get().Advance(1);
    EXPECT_TRUE(PopupWindows(false).empty());
    std::vector<std::string> texts;
    for (const auto& r : hostlog::Records()) {
        texts.push_back(r.message);
    }
    const std::vector<std::string> expected = {
        "[Velmora] it's time to close the window",
        "[Velmora] desktop window closed, reset its ptr.",
        "[Velmora] desktop notificaiton dlg time out, send it to message center UI. sbnKey:" + kKeyA,
        "[Velmora] send notification to messageCenterUI, sbnKey:" + kKeyA,
    };
    // Checks order while letting other lines come between. next moves on when a line starts with
    // the text now awaited (rfind at position 0 is a prefix test), so a line that comes too early
    // is passed over and next ends below 4.
    std::size_t next = 0;
    for (const std::string& line : texts) {
        if (next < expected.size() && line.rfind(expected[next], 0) == 0) {
            ++next;
        }
    }
    EXPECT_EQ(next, expected.size()) << "time-out lines out of order or missing";
    // One tip and the new stored status show that the hand-off really took place, beyond the log
    // lines that announce it.
    EXPECT_EQ(hostsim::tips::ShownTips().size(), 1u);
    EXPECT_EQ(StoredStatus(kKeyA), std::optional<NotificationStatus>(Velmora::STATUS_MESSAGE_CENTER));
}

TEST_F(PresentationMgrTest, UnknownDisplayTypeIsStoredOnTheDesktopWithNoPopup) {
    Place(Record(kKeyA));
    // The value 7 stands for a type the manager makes no window for. Placing B still pushes A out
    // to the message center, and B is stored as STATUS_DESKTOP, so that status alone does not
    // prove that a window exists.
    Place(Record(kKeyB, "T", "X", static_cast<Velmora::NotificationType>(7)));
    EXPECT_TRUE(PopupWindows().empty()) << "A was moved away, nothing replaced it";
    EXPECT_EQ(hostsim::tips::ShownTips().size(), 1u);
    EXPECT_EQ(StoredStatus(kKeyA), std::optional<NotificationStatus>(Velmora::STATUS_MESSAGE_CENTER));
    EXPECT_EQ(StoredStatus(kKeyB), std::optional<NotificationStatus>(Velmora::STATUS_DESKTOP));
    // Cleared so that the count below covers the close call alone. That call finds nothing
    // tracked: A's pop-up has gone and B never had one.
    hostlog::ClearRecords();
    Mgr().CloseDesktopNotification();
    EXPECT_EQ(Count("[Velmora] no desktop window."), 1u);
}

TEST_F(PresentationMgrTest, EachHandOffIsOneNewTipWithTheRecordsTexts) {
    Notification a = Record(kKeyA, "First title", "first text");
    // The empty title makes the tip fall back to the app's name, so "Mail" appears both as title
    // and at the start of the description in the second expected row.
    Notification b = Record(kKeyB, "", "second text");
    b.deviceName_ = "Pad";
    Mgr().SendNotificationToMsgCenter(a);
    Mgr().SendNotificationToMsgCenter(b);
    std::vector<hostsim::tips::TipsEntry> tips = hostsim::tips::ShownTips();
    // Must stop the test on a mismatch, because the loop below uses the index of a tip to read the
    // two-row expected array.
    ASSERT_EQ(tips.size(), 2u);
    const struct {
        // The description is the app name, a middle dot, the two characters for "from", and the
        // device name. The first row keeps the device name that Record gave; the second shows the
        // one set on b.
        std::wstring title, description, content;
    } expected[] = {
        {L"First title", L"Mail \u00B7 \u6765\u81EAPhone-1", L"first text"},
        {L"Mail", L"Mail \u00B7 \u6765\u81EAPad", L"second text"},  // no title: the app names it
    };
    for (std::size_t i = 0; i < tips.size(); ++i) {
        const hostsim::tips::TipsEntry& tip = tips[i];
        EXPECT_EQ(tip.owner, &Mgr());
        EXPECT_EQ(tip.type, 0);
        EXPECT_EQ(tip.second, nullptr);
        EXPECT_EQ(tip.title, expected[i].title);
        EXPECT_EQ(tip.description, expected[i].description);
        EXPECT_EQ(tip.descriptionLevel, 0);
        EXPECT_EQ(tip.content, expected[i].content);
        EXPECT_EQ(tip.buttonText, L"");
        EXPECT_EQ(tip.buttonSubText, L"");
        EXPECT_EQ(tip.closeDelayMs, 30000u);
    }
}

TEST_F(PresentationMgrTest, ATipsLibraryThatMakesNoTipGetsOnlyTheLogLine) {
    hostsim::tips::SetCreateTipsFails(true);
    Notification a = Record(kKeyA);
    Mgr().SendNotificationToMsgCenter(a);
    // The opening bracket after the key is part of the match, so the logged key must end there and
    // a longer key with the same beginning would not count.
    EXPECT_EQ(Count("[Velmora] send notification to messageCenterUI, sbnKey:" + kKeyA + "("), 1u);
    // One call and no tip: a failed creation is not tried again, and the log line above is written
    // whether or not a tip results.
    EXPECT_EQ(hostsim::tips::CreateTipsCallCount(), 1u);
    EXPECT_TRUE(hostsim::tips::ShownTips().empty());
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);
    hostsim::tips::SetCreateTipsFails(false);
}

// A close step queued for A that runs after A already closed, and after B was made, must
// neither close B again nor leave B untracked.
TEST_F(PresentationMgrTest, LateCloseStepsOfAnOlderPopupLeaveTheNewerOneAlone) {
    Place(Record(kKeyA, "A"));
    ASSERT_EQ(PopupWindows().size(), 1u);
    hostlog::ClearRecords();
    {
        // While the gate lives, UI-thread steps wait in the queue, so the test decides that all
        // three are queued before the first one runs. The braces end the gate before WaitUiIdle,
        // which needs those steps to run.
        UiGate gate;
        Mgr().CloseDesktopNotification();  // step 1: close A
        Notification b = Record(kKeyB, "B");
        Mgr().HandleNewNotification(b);  // step 2: close A again (still visible); step 3: create B
    }
    hostsim::WaitUiIdle();
    std::vector<hostsim::desktop::WindowInfo> shown = PopupWindows();
    // One window is left and it has to be B. Had the second close step acted on whatever pop-up
    // was current when it ran, B would be gone too.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(Count("[Velmora] close desktop window."), 1u) << "the second step found A closing already";
    // B is still the tracked pop-up: the phone's removal of B's key closes it.
    Mgr().RemoveNotificaiton(kKeyB);
    hostsim::WaitUiIdle();
    EXPECT_EQ(Count("[Velmora] The notification to be removed is showing on desktop."), 1u);
    EXPECT_TRUE(PopupWindows().empty());
}

// A pop-up left on the desktop when the combined pop-up replaces it closes later by its
// time-out; that late close must not untrack the combined pop-up.
TEST_F(PresentationMgrTest, AnOlderPopupClosingLaterKeepsTheCombinedPopupTracked) {
    Place(Record(kKeyA, "A"));
    // A has used 1000 of its 5000 ms when the combined pop-up arrives, so the two run out at
    // different times and A goes first.
    hostsim::Clock::Get().Advance(1000);
    Notification held = Record(kKeyB, "held");
    // Written straight into the store as a record held back during no-disturb, so that the end of
    // that mode finds one to present.
    held.status_ = Velmora::STATUS_NO_DISTURB;
    VelmoraDatabase::GetInstance().AddNotification(held);
    Mgr().OnNoDisturbModeEnd();
    hostsim::WaitUiIdle();
    // Asked for by name, because A's own pop-up is visible at the same time and could otherwise be
    // the one found.
    HWND combined = hostsim::desktop::TopmostVisible({L"NotificationCombinedDlg"});
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(PopupWindows().size(), 2u) << "A is not moved away by the combined pop-up";
    EXPECT_EQ(StoredStatus(kKeyB), std::optional<NotificationStatus>(Velmora::STATUS_MESSAGE_CENTER));
    hostsim::desktop::Hover(combined);  // holds it for good

    // 1000 + 4000 = 5000 ms for A, while the combined pop-up has been up for 4000. One window
    // closes and the combined one stays.
    hostsim::Clock::Get().Advance(4000);  // A's display time ends
    ASSERT_EQ(PopupWindows().size(), 1u);
    hostlog::ClearRecords();
    // Opening the message center moves the tracked pop-up there. If A's late close had cleared the
    // tracking, there would be nothing to move and both counts below would be 0.
    Mgr().OnMessageCenterUIOpen();
    hostsim::WaitUiIdle();
    EXPECT_EQ(Count("[Velmora] There's notification on desktop, move it to messageCenterUI"), 1u);
    // With an empty key the function name follows "sbnKey:" at once, which is what this text
    // matches.
    EXPECT_EQ(Count("[Velmora] send notification to messageCenterUI, sbnKey:(Velmora::VelmoraUIMgr"), 1u)
        << "the combined pop-up's empty record";
    EXPECT_TRUE(PopupWindows().empty());
}

TEST_F(PresentationMgrTest, RemovalOfAPopupNotYetShownDoesNotCloseIt) {
    {
        // Keeps A's creation in the queue, so the removal runs when the record is stored but no
        // window is up yet.
        UiGate gate;
        Notification a = Record(kKeyA);
        Mgr().HandleNewNotification(a);
        hostlog::ClearRecords();
        Mgr().RemoveNotificaiton(kKeyA);
        EXPECT_EQ(Count("[Velmora] The notification to be removed is showing on desktop."), 0u);
    }
    // The queued creation now runs. The pop-up appears although its record has already left the
    // store, so window and record have separate lifetimes here.
    hostsim::WaitUiIdle();
    EXPECT_EQ(PopupWindows().size(), 1u);
    EXPECT_FALSE(StoredStatus(kKeyA).has_value());
}

TEST_F(PresentationMgrTest, DestroyingAllAtUnloadTakesHeldPopupsAndClearsTheFlag) {
    Notification sms = Record(kKeyA, "SMS", "Text", Velmora::TYPE_SMS);
    sms.actions_.push_back({L"Reply", 5, false, true});
    Place(sms);
    HWND smsWindow = hostsim::desktop::TopmostVisible();
    ASSERT_NE(smsWindow, nullptr);
    // Hovering stops the time-out and the click sets the being-handled flag. Both states have to
    // be ended by the destruction itself, as neither would end by the clock.
    hostsim::desktop::Hover(smsWindow);                                        // held: it would stay for good
    ASSERT_TRUE(duilib_testing::ClickControl(smsWindow, L"Velmora_button1"));  // opens the reply box
    ASSERT_TRUE(Velmora::VelmoraBeenHandlingMgr::GetInstance().IsNotificationBeenHandling());

    Mgr().DestroyAllDesktopDlgs();
    EXPECT_TRUE(PopupWindows(false).empty());
    // The flag outlives any one window, so it has to be cleared when the pop-up that set it is
    // deleted; left set, it would send later notifications to the message center, as the placement
    // table above shows.
    EXPECT_FALSE(Velmora::VelmoraBeenHandlingMgr::GetInstance().IsNotificationBeenHandling())
        << "the SMS pop-up was deleted";
    hostlog::ClearRecords();
    // A minute is far beyond the 5 s display time, so a timer that survived its window would fire
    // here. Neither a time-out nor a further deletion may be logged.
    hostsim::Clock::Get().Advance(60000);
    EXPECT_EQ(Count("[Velmora] it's time to close the window"), 0u);
    EXPECT_EQ(Count("[Velmora] delete window object."), 0u);
}

// Many phone-link threads place and remove notifications while the host's message center
// opens and closes and the clock runs pop-ups out; run under ThreadSanitizer too.
TEST_F(PresentationMgrTest, ConcurrentDeliveriesKeepTheStoreAndDesktopConsistent) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 12;
    std::atomic<bool> stop{false};
    // Steps of 700 ms pass the 5000 ms limit on the eighth (5600), so pop-ups run out while others
    // are being placed and removed.
    std::thread clock([&] {
        while (!stop.load()) {
            hostsim::Clock::Get().Advance(700);
        }
    });
    // Even turns report open and odd ones closed. The call after the loop leaves the message
    // center closed whatever the loop count is.
    std::thread host([&] {
        for (int i = 0; i < 20; ++i) {
            Velmora::MessageCenterUIStatusMgr::GetInstance().OnMsgCenterStatusChange(i % 2 == 0);
        }
        Velmora::MessageCenterUIStatusMgr::GetInstance().OnMsgCenterStatusChange(false);
    });
    std::vector<std::thread> phones;
    for (int t = 0; t < kThreads; ++t) {
        phones.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread and index make each key unique, so no two threads write the same record
                // and the number left at the end can be worked out.
                const std::string key = "0|com.t" + std::to_string(t) + "|" + std::to_string(i) + "|null|1";
                Notification n = Record(key, "T" + std::to_string(i), "line one\nline two");
                Mgr().HandleNewNotification(n);
                if (i % 3 == 2) {
                    Mgr().RemoveNotificaiton(key);  // every third one goes again
                }
            }
        });
    }
    for (auto& p : phones) {
        p.join();
    }
    host.join();
    // The clock runs until deliveries and host changes have ended. The flag must be set before the
    // join, as the clock thread loops until it sees it, and the UI queue is drained last, when no
    // thread can add to it.
    stop = true;
    clock.join();
    hostsim::WaitUiIdle();

    std::set<std::string> keys;
    for (const Notification& n : VelmoraDatabase::GetInstance().GetAllNotifications()) {
        // insert answers false in second for a key seen before, which turns a duplicate record
        // into a failure that names the key.
        EXPECT_TRUE(keys.insert(n.sbnKey_).second) << "one record per key: " << n.sbnKey_;
    }
    // Each thread removes i = 2, 5, 8 and 11, which is 12 / 3 = 4 of its 12, so 6 * 8 = 48 records
    // remain.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * (kPerThread - kPerThread / 3)));
    // Nothing was hovered: every pop-up closes by its time-out.
    hostsim::Clock::Get().Advance(6000);
    // 6000 ms exceeds the display time even of a pop-up made just before the threads ended, so
    // none can still be waiting.
    EXPECT_TRUE(PopupWindows(false).empty());
}

}  // namespace
}  // namespace velmora_test
