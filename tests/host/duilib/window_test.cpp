// Windows of the toolkit: creation, lookups, clicks, hover, typing, closing, resizing and
// the UI-thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "duilib_fixture.h"
#include "duilib_control.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"

namespace duilib_test {
namespace {

using DuiLib::CControlUI;

TEST_F(DuiLibTest, CreateBuildsTheLayoutAndRunsInitWindowBeforeReturning) {
    // The starting value -1 can't be mistaken for a real count, so the check below also fails if
    // the callback never got as far as reading it.
    int initsWhenCreateReturned = -1;
    HWND hwnd = nullptr;
    wnd_ = new TestWnd(L"card.xml", L"DuiLibTestWnd", record_);
    windows_.push_back(wnd_);
    OnUi([&] {
        hwnd = wnd_->Create(nullptr, L"test", WS_POPUP, 0, 100, 200, 50, 50);
        // Read in the same UI-thread callback as Create. Work that Create had merely queued could
        // not have run yet, so a count of 1 here means the init ran inside the call.
        initsWhenCreateReturned = record_->initCount;
    });
    ASSERT_NE(hwnd, nullptr);
    opened_.push_back(hwnd);
    EXPECT_EQ(initsWhenCreateReturned, 1);
    EXPECT_TRUE(record_->initSawHwnd);
    EXPECT_EQ(wnd_->GetHWND(), hwnd);
    // The layout's size wins over the size passed to Create; the position is kept.
    RECT rc{};
    ASSERT_TRUE(GetWindowRect(hwnd, &rc));
    EXPECT_EQ(rc.left, 100);
    EXPECT_EQ(rc.top, 200);
    EXPECT_EQ(rc.right - rc.left, 300);
    EXPECT_EQ(rc.bottom - rc.top, 200);
    auto info = hostsim::desktop::Info(hwnd);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->className, L"DuiLibTestWnd");
}

TEST_F(DuiLibTest, TwoWindowsOfOneClassEachGetTheirOwnTree) {
    HWND first = Open(L"card.xml");
    // Open puts its new window in wnd_, so the first one has to be saved before the second call
    // replaces it.
    TestWnd* firstWnd = wnd_;
    HWND second = Open(L"card.xml", 400, 400);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    OnUi([&] {
        CControlUI* a = firstWnd->Manager().FindControl(L"caption");
        CControlUI* b = wnd_->Manager().FindControl(L"caption");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        a->SetText(L"changed");
        // Both windows loaded the same layout. The old text in the second caption shows that the
        // two trees share no control, even after one of them has been changed.
        EXPECT_EQ(b->GetText(), L"信息 · 来自Phone-1");
    });
    EXPECT_EQ(duilib_testing::PaintManagerOf(first), &firstWnd->Manager());
    EXPECT_EQ(duilib_testing::PaintManagerOf(second), &wnd_->Manager());
}

TEST_F(DuiLibTest, FindControlByNameAnswersNullForMissingNames) {
    ASSERT_NE(Open(L"card.xml"), nullptr);
    OnUi([&] {
        auto& pm = wnd_->Manager();
        CControlUI* body = pm.FindControl(L"body");
        ASSERT_NE(body, nullptr);
        EXPECT_NE(dynamic_cast<DuiLib::CRichEditUI*>(body), nullptr);
        EXPECT_EQ(body->GetText(), L"正文");
        EXPECT_EQ(pm.FindControl(L"no_such_control"), nullptr);
        EXPECT_EQ(pm.FindControl(L""), nullptr);
        // FindControl is overloaded for a name and for a point. The cast gives the null the type
        // of a name, so the lookup by name is the one tested.
        EXPECT_EQ(pm.FindControl(static_cast<LPCTSTR>(nullptr)), nullptr);
        // Hidden controls are still found by name.
        EXPECT_NE(pm.FindControl(L"hidden"), nullptr);
    });
}

TEST_F(DuiLibTest, FindControlByPointAnswersTheTopmostVisibleControl) {
    ASSERT_NE(Open(L"card.xml"), nullptr);
    struct Case {
        POINT pt;
        const wchar_t* expected;  // nullptr: no control at all; L"": the unnamed root
    };
    // Points are in client coordinates of a 300 x 200 window. The right and bottom edges are
    // exclusive: 299,199 is the last pixel inside and still hits the root, while x = 300 is the
    // first column outside and hits nothing. 5,5 lies in the root's inset, above and left of its
    // children.
    const Case cases[] = {
        {{15, 20}, L"icon"},   {{100, 20}, L"caption"}, {{270, 20}, L"close"},  {{50, 100}, L"body"},
        {{50, 170}, L"plain"}, {{150, 170}, L"opt"},    {{250, 170}, L"input"}, {{5, 5}, L""},
        {{299, 199}, L""},     {{300, 100}, nullptr},   {{-1, 10}, nullptr},    {{500, 500}, nullptr},
    };
    OnUi([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.pt.x << "," << c.pt.y);
            CControlUI* hit = wnd_->Manager().FindControl(c.pt);
            if (c.expected == nullptr) {
                EXPECT_EQ(hit, nullptr);
            } else {
                ASSERT_NE(hit, nullptr);
                EXPECT_EQ(hit->GetName(), c.expected);
            }
        }
        // Once hidden, a control is not hit; its neighbour takes the space.
        wnd_->Manager().FindControl(L"close")->SetVisible(false);
        // The same point answered the close button in the table above. No message or paint comes
        // between hiding and asking, so the lookup must work from an up-to-date layout and not
        // from the old rectangles.
        CControlUI* hit = wnd_->Manager().FindControl(POINT{270, 20});
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->GetName(), L"caption");
    });
}

TEST_F(DuiLibTest, ClickNotifiesTheSenderBeforeHandleMessageReturns) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    struct Case {
        const wchar_t* control;
        bool notifies;
    };
    const Case cases[] = {
        {L"plain", true},                       // the plain button
        {L"opt", true},                         // a class derived from it
        {L"input", true},                       // an edit
        {L"close", true}, {L"caption", false},  // labels take no clicks
        {L"body", false},                       // a read-only rich edit neither
        {L"icon", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.control, c.control + wcslen(c.control)));
        // The record gathers notifications across the whole loop, so each case compares with the
        // count just before its own click: one more if the control notifies, the same number if it
        // doesn't.
        const std::size_t before = record_->notes.size();
        ASSERT_TRUE(duilib_testing::ClickControl(hwnd, c.control));
        ASSERT_EQ(record_->notes.size(), before + (c.notifies ? 1 : 0));
        ASSERT_FALSE(record_->notesAtLButtonUpReturn.empty());
        // The notification had arrived by the time HandleMessage returned.
        EXPECT_EQ(record_->notesAtLButtonUpReturn.back(), record_->notes.size());
        if (c.notifies) {
            const auto& note = record_->notes.back();
            EXPECT_EQ(note.type, L"click");
            EXPECT_EQ(note.sender, c.control);
            EXPECT_GT(note.depth, 0);  // inside HandleMessage
        }
    }
}

TEST_F(DuiLibTest, ReleaseOutsideEveryButtonSendsNothing) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    // The releases are sent as bare messages instead of through ClickControl, because they aim at
    // places where no button can be hit.
    OnUi([&] {
        SendMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));        // the root's inset
        SendMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(1000, 1000));  // outside the client area
        wnd_->Manager().FindControl(L"close")->SetVisible(false);
        SendMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(270, 20));  // where the hidden button was
    });
    EXPECT_TRUE(record_->notes.empty());
    // Three entries, one for each release, show that the messages did reach the window. Without
    // this check an empty list of notifications could also mean that nothing was delivered.
    EXPECT_EQ(record_->notesAtLButtonUpReturn.size(), 3u);
}

TEST_F(DuiLibTest, ControlsAddedAtRunTimeJoinTheWindow) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    DuiLib::CButtonUI* late = nullptr;
    OnUi([&] {
        auto& pm = wnd_->Manager();
        auto* root = dynamic_cast<DuiLib::CContainerUI*>(pm.GetRoot());
        // An ASSERT that fails in here leaves the lambda, not the test: the code after OnUi still
        // runs. The same holds for the other callbacks of these tests that use ASSERT.
        ASSERT_NE(root, nullptr);
        // A subtree built apart, then added: everything in it belongs to the window.
        auto* row = new DuiLib::CHorizontalLayoutUI();
        late = new DuiLib::CButtonUI();
        late->SetName(L"late");
        late->SetFixedWidth(50);
        // The button joins the row while the row has no window yet. The manager it reports further
        // down must therefore have been handed down through the row when the row was added to the
        // root.
        row->Add(late);
        row->SetFixedHeight(20);
        // The body normally takes the spare height and would shrink to make room for the new row.
        // Fixed at 110, the height it has in a 200 px window, it pushes the row down to start at
        // 190, and the row's 20 px end at 210, past the window's edge.
        pm.FindControl(L"body")->SetFixedHeight(110);
        EXPECT_TRUE(root->Add(row));
        EXPECT_FALSE(root->Add(nullptr));
        EXPECT_EQ(late->GetManager(), &pm);
        EXPECT_EQ(late->GetParent(), row);
        EXPECT_EQ(pm.FindControl(L"late"), late);
        // The position is asked for right after Add, in the same callback, so the layout has to be
        // current without waiting for a paint or a message.
        const RECT pos = late->GetPos();
        EXPECT_EQ(pos.left, 10);
        EXPECT_EQ(pos.top, 190);
        EXPECT_EQ(pos.right, 60);
        EXPECT_EQ(pos.bottom, 210);
    });
    // Below the client area (the window is 200 high) it cannot be clicked; once the window
    // is tall enough it can.
    duilib_testing::ClickControl(hwnd, L"late");
    EXPECT_TRUE(record_->notes.empty());
    // At 230 px the row at 190 to 210 lies wholly inside the window. The body keeps its fixed
    // height, so the extra space does not move the row.
    OnUi([&] { wnd_->Resize(300, 230, DuiLib::RESIZE_KEEP_TOP_LEFT); });
    ASSERT_TRUE(duilib_testing::ClickControl(hwnd, L"late"));
    ASSERT_FALSE(record_->notes.empty());
    EXPECT_EQ(record_->notes.back().sender, L"late");
}

TEST_F(DuiLibTest, HoverAndLeaveReachTheirHandlers) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    // The counters are read straight after the call with no wait, so the test relies on Hover, and
    // likewise Leave, returning after the handler has run.
    hostsim::desktop::Hover(hwnd);
    EXPECT_EQ(record_->hovers, 1);
    EXPECT_EQ(record_->leaves, 0);
    hostsim::desktop::Leave(hwnd);
    EXPECT_EQ(record_->hovers, 1);
    EXPECT_EQ(record_->leaves, 1);
    EXPECT_TRUE(record_->notes.empty());
}

TEST_F(DuiLibTest, TypingGoesToTheFocusedEditOnly) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    // A control that isn't found yields a marker text instead of an empty one. A failed lookup
    // would otherwise pass the check below that expects the edit to be empty.
    auto textOf = [&](const wchar_t* name) {
        auto info = duilib_testing::FindNamedControl(hwnd, name);
        return info ? info->text : std::wstring(L"<missing>");
    };
    // The desktop's window information says whether a control has the keyboard focus (a
    // desktop gives the window the real keyboard then).
    auto published = [&] { return hostsim::desktop::Info(hwnd).value_or(hostsim::desktop::WindowInfo{}).inputFocus; };
    // Nothing focused yet: typed characters go nowhere.
    hostsim::desktop::TypeText(hwnd, L"lost");
    EXPECT_EQ(textOf(L"input"), L"");
    EXPECT_FALSE(published());

    ASSERT_TRUE(duilib_testing::TypeIntoControl(hwnd, L"input", L"ok 好的"));
    EXPECT_EQ(textOf(L"input"), L"ok 好的");
    EXPECT_TRUE(published());
    hostsim::desktop::TypeText(hwnd, L"\b\b!\r\t");  // backspace deletes; control characters type nothing
    // Traced: the two backspaces take the two Chinese characters off the end and leave "ok " with
    // its space, then the exclamation mark is added. The carriage return and the tab change
    // nothing.
    EXPECT_EQ(textOf(L"input"), L"ok !");

    // A click on a button takes the focus away from the edit.
    ASSERT_TRUE(duilib_testing::ClickControl(hwnd, L"plain"));
    hostsim::desktop::TypeText(hwnd, L"x");
    EXPECT_EQ(textOf(L"input"), L"ok !");
    EXPECT_FALSE(published());

    // Neither labels nor read-only rich edits take typing.
    EXPECT_TRUE(duilib_testing::TypeIntoControl(hwnd, L"body", L"zz"));
    EXPECT_EQ(textOf(L"body"), L"正文");

    // A hidden edit is not typed into, and cannot be clicked.
    ASSERT_TRUE(duilib_testing::ClickControl(hwnd, L"input"));
    EXPECT_TRUE(published());
    // The edit holds the focus at this point, as the check above makes sure. Hiding it must take
    // the focus away by itself, with no click elsewhere.
    OnUi([&] { wnd_->Manager().FindControl(L"input")->SetVisible(false); });
    EXPECT_FALSE(published());
    hostsim::desktop::TypeText(hwnd, L"y");
    EXPECT_EQ(textOf(L"input"), L"ok !");
    EXPECT_FALSE(duilib_testing::TypeIntoControl(hwnd, L"input", L"y"));
    EXPECT_FALSE(duilib_testing::ClickControl(hwnd, L"no_such_control"));
}

TEST_F(DuiLibTest, CloseOnlyQueuesTheClose) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    TestWnd* wnd = wnd_;

    // Another thread keeps asking for the handle while the window goes.
    std::atomic<bool> stop{false};
    // The reader may see just two values: the handle while the window lives, and null once it is
    // gone. Null ends its loop, and the stop flag ends it if null never comes, so that join cannot
    // hang on it.
    std::thread reader([&] {
        while (!stop.load()) {
            HWND h = wnd->GetHWND();
            if (h == nullptr) break;
            EXPECT_EQ(h, hwnd);
            std::this_thread::yield();
        }
    });

    // Both flags start with the value that fails the test, so a callback that never ran could not
    // pass as a good result.
    bool existedAfterClose = false;
    bool finalBeforeReturn = true;
    OnUi([&] {
        wnd->Close(1);
        // Sampled before the callback ends. The UI thread is busy here, so a close that was queued
        // cannot have run yet, whereas one done directly would already show.
        existedAfterClose = IsWindow(hwnd) != FALSE && wnd->GetHWND() == hwnd;
        finalBeforeReturn = record_->finalHwnd != nullptr;
    });
    EXPECT_TRUE(existedAfterClose);
    EXPECT_FALSE(finalBeforeReturn);
    // Idle means that the queued close has been carried out, which the checks below depend on.
    hostsim::WaitUiIdle();
    stop.store(true);
    reader.join();

    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(record_->finalHwnd, hwnd);
    EXPECT_TRUE(record_->destroyedAtFinal);
    EXPECT_TRUE(record_->hwndClearedAtFinal);
    // The window object outlives its window: it can still be asked, and answers null. The lookups
    // by the old handle below must cope with a handle that no longer names a window.
    EXPECT_EQ(wnd->GetHWND(), nullptr);
    EXPECT_EQ(duilib_testing::PaintManagerOf(hwnd), nullptr);
    EXPECT_TRUE(duilib_testing::NamedControls(hwnd).empty());
}

TEST_F(DuiLibTest, WindowObjectMayQueueItsOwnDeletionFromTheFinalMessage) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    std::atomic<bool> deleted{false};
    MakeSelfDeleting(&deleted);
    // Images it still holds go with it.
    const std::size_t bitmaps = hostsim::LiveHBitmaps();
    OnUi([&] { wnd_->Manager().AddImage(L"icon", MakeBitmap(4, 4, 0x123456), 4, 4, false, false); });
    OnUi([&] { wnd_->Close(1); });
    // The wait has to cover a chain: the queued close runs first, and its final message queues the
    // deletion in turn. It also keeps the deleted flag, a local of this test, alive until the
    // deletion has written to it.
    hostsim::WaitUiIdle();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(record_->finalHwnd, hwnd);
    EXPECT_TRUE(deleted.load());  // the deletion it queued has run
    EXPECT_EQ(hostsim::LiveHBitmaps(), bitmaps);
    // The object has deleted itself, so the pointer dangles. Clearing it keeps later code from
    // using it.
    wnd_ = nullptr;
}

TEST_F(DuiLibTest, CloseOfAClosedWindowIsHarmless) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    // Both requests come from one callback, so they are both in the queue before either runs. The
    // second is then carried out when the first has already destroyed the window.
    OnUi([&] {
        wnd_->Close(1);
        wnd_->Close(1);  // a second request queued before the first ran
    });
    hostsim::WaitUiIdle();
    EXPECT_FALSE(IsWindow(hwnd));
    OnUi([&] { wnd_->Close(1); });  // no window any more
    hostsim::WaitUiIdle();
    EXPECT_EQ(record_->finalHwnd, hwnd);
    EXPECT_EQ(wnd_->GetHWND(), nullptr);
}

TEST_F(DuiLibTest, ResizeKeepsTheEdgeThePolicyNames) {
    struct Case {
        int policy;
        RECT expected;  // starting from {100, 500, 400, 700}, resized to 300 x 257
    };
    // The window grows by 57 px in height and keeps its width. Keeping the centre moves the top up
    // by half of that, rounded down: 57 / 2 = 28, so 500 becomes 472 and the bottom is 472 + 257 =
    // 729. Keeping the bottom moves the top by the full 57, to 443. With the width unchanged,
    // keeping the right edge gives the same result as keeping the top left.
    const Case cases[] = {
        {DuiLib::RESIZE_KEEP_TOP_LEFT, {100, 500, 400, 757}},
        {DuiLib::RESIZE_KEEP_CENTER, {100, 472, 400, 729}},
        {DuiLib::RESIZE_KEEP_RIGHT, {100, 500, 400, 757}},
        {DuiLib::RESIZE_KEEP_BOTTOM, {100, 443, 400, 700}},
    };
    HWND hwnd = Open(L"card.xml", 100, 500);
    ASSERT_NE(hwnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        RECT rc{};
        RECT body{};
        OnUi([&] {
            // Each case moves the window, so it is put back to the same starting rectangle before
            // the next policy is tried.
            MoveWindow(hwnd, 100, 500, 300, 200, FALSE);
            wnd_->Resize(300, 257, c.policy);
            rc = wnd_->GetRect();
            body = wnd_->Manager().FindControl(L"body")->GetPos();
        });
        EXPECT_EQ(rc.left, c.expected.left);
        EXPECT_EQ(rc.top, c.expected.top);
        EXPECT_EQ(rc.right, c.expected.right);
        EXPECT_EQ(rc.bottom, c.expected.bottom);
        // Re-laid out: the growing body takes the 57 extra pixels.
        EXPECT_EQ(body.bottom - body.top, 110 + 57);
    }
}

TEST_F(DuiLibTest, ResizeKeepBottomGrowsUpwardRepeatedly) {
    HWND hwnd = Open(L"card.xml", 1500, 800);
    ASSERT_NE(hwnd, nullptr);
    RECT rc{};
    OnUi([&] {
        for (int i = 0; i < 3; ++i) {
            // The rectangle is read anew in each round, so that an error of one pixel would add up
            // over the rounds. The height goes 200, 219, 238, 257 and the top 800, 781, 762, 743,
            // while the bottom stays at 1000.
            const RECT now = wnd_->GetRect();
            wnd_->Resize(now.right - now.left, now.bottom - now.top + 19, DuiLib::RESIZE_KEEP_BOTTOM);
        }
        rc = wnd_->GetRect();
    });
    EXPECT_EQ(rc.bottom, 1000);
    EXPECT_EQ(rc.top, 1000 - 200 - 57);
    EXPECT_EQ(rc.left, 1500);
}

TEST_F(DuiLibTest, NamedControlsSnapshotUsesScreenCoordinates) {
    HWND hwnd = Open(L"card.xml", 100, 200);
    ASSERT_NE(hwnd, nullptr);
    const auto controls = duilib_testing::NamedControls(hwnd);
    std::vector<std::wstring> names;
    for (const auto& c : controls) names.push_back(c.name);
    // The order is part of the check: a container comes before the controls inside it, as row does
    // before close. Hidden controls are listed too, while the root, which has no name, is left
    // out.
    const std::vector<std::wstring> expected = {L"row",  L"icon",    L"caption", L"close", L"hidden",
                                                L"body", L"buttons", L"plain",   L"opt",   L"input"};
    EXPECT_EQ(names, expected);
    auto close = duilib_testing::FindNamedControl(hwnd, L"close");
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->className, L"Button");
    EXPECT_EQ(close->text, L"×");
    EXPECT_TRUE(close->visible);
    EXPECT_TRUE(close->shown);
    // In the client area the button spans 260 to 290 across and 10 to 50 down; the window's
    // position of 100, 200 is added to that.
    EXPECT_EQ(close->rect.left, 100 + 260);
    EXPECT_EQ(close->rect.top, 200 + 10);
    EXPECT_EQ(close->rect.right, 100 + 290);
    EXPECT_EQ(close->rect.bottom, 200 + 50);
    auto hidden = duilib_testing::FindNamedControl(hwnd, L"hidden");
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->visible);
    // Inside a hidden container, a control is not shown though its own flag is set.
    OnUi([&] { wnd_->Manager().FindControl(L"row")->SetVisible(false); });
    // What FindNamedControl returned earlier is a snapshot and does not follow the control, so it
    // has to be fetched again after the change.
    close = duilib_testing::FindNamedControl(hwnd, L"close");
    ASSERT_TRUE(close.has_value());
    EXPECT_TRUE(close->visible);
    EXPECT_FALSE(close->shown);
    EXPECT_FALSE(duilib_testing::ClickControl(hwnd, L"close"));
    EXPECT_FALSE(duilib_testing::FindNamedControl(hwnd, L"nothing").has_value());
}

TEST_F(DuiLibTest, ShowWindowShowsAndHides) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    // Open leaves the window hidden, so a test that needs it on screen must call ShowWindow
    // itself.
    EXPECT_FALSE(IsWindowVisible(hwnd));
    OnUi([&] { wnd_->ShowWindow(true, true); });
    EXPECT_TRUE(IsWindowVisible(hwnd));
    OnUi([&] { wnd_->ShowWindow(false, false); });
    EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(DuiLibTest, UnreadableLayoutsLeaveAnEmptyWindow) {
    const wchar_t* skins[] = {L"broken.xml", L"no_such_file.xml", L""};
    for (const wchar_t* skin : skins) {
        SCOPED_TRACE(testing::Message() << std::string(skin, skin + wcslen(skin)));
        // The record is shared by the windows of this loop, so the count starts from zero for each
        // layout.
        record_->initCount = 0;
        HWND hwnd = Open(skin);
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(record_->initCount, 1);
        EXPECT_TRUE(duilib_testing::NamedControls(hwnd).empty());
        OnUi([&] {
            // Even without a usable layout there is a root, so callers of GetRoot get no null, and
            // the release sent below has a tree to be looked up in.
            ASSERT_NE(wnd_->Manager().GetRoot(), nullptr);
            EXPECT_EQ(wnd_->Manager().FindControl(L"unclosed"), nullptr);
            SendMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
        });
        EXPECT_TRUE(record_->notes.empty());
    }
}

TEST(UIMainQueueTest, DispatchNeverRunsInlineAndKeepsOrder) {
    hostsim::StartUiThread();
    std::vector<int> order;  // touched on the UI thread only
    bool ranInline = true;
    bool answer = false;
    // Dispatching from the UI thread itself is the case where running the function on the spot
    // would be possible. The order list is looked at before this callback ends, so an entry found
    // there can only come from an inline run.
    hostsim::RunOnUi([&] {
        answer = DuiLib::UIMainQueue::getInstance().dispatch([&] { order.push_back(0); });
        ranInline = !order.empty();
    });
    EXPECT_TRUE(answer);
    EXPECT_FALSE(ranInline);
    // These come from the test's thread, after the first one came from the UI thread. One dispatch
    // returns before the next begins, so a single order, 0 to 50, is expected across both threads.
    for (int i = 1; i <= 50; ++i) {
        EXPECT_TRUE(DuiLib::UIMainQueue::getInstance().dispatch([&order, i] { order.push_back(i); }));
    }
    hostsim::WaitUiIdle();
    std::vector<int> expected;
    for (int i = 0; i <= 50; ++i) expected.push_back(i);
    // The list has no lock; it is kept to the UI thread instead, so even this comparison is made
    // there.
    hostsim::RunOnUi([&] { EXPECT_EQ(order, expected); });
    hostsim::StopUiThread();
}

TEST(UIMainQueueTest, DispatchFromManyThreadsRunsEverythingOnTheUiThreadInEachThreadsOrder) {
    hostsim::StartUiThread();
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::vector<int>> seen(kThreads);  // UI thread only
    std::atomic<int> offUi{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable goes on changing while
        // the thread runs. The inner lambda copies the item number for the same reason.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                DuiLib::UIMainQueue::getInstance().dispatch([&, t, i] {
                    if (!hostsim::IsUiThread()) ++offUi;
                    seen[static_cast<std::size_t>(t)].push_back(i);
                });
            }
        });
    }
    // Join first, then wait: once the threads have ended nothing more is dispatched, so an idle
    // queue means that the 400 functions have run. They refer to locals of this test, which must
    // not go before that.
    for (auto& th : threads) th.join();
    hostsim::WaitUiIdle();
    hostsim::RunOnUi([&] {
        for (int t = 0; t < kThreads; ++t) {
            // Only the order within one thread is checked; how the threads interleave is left
            // open. The size is asserted first so that the indexing below stays in range.
            ASSERT_EQ(seen[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kEach));
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], i);
        }
    });
    EXPECT_EQ(offUi.load(), 0);
    EXPECT_FALSE(DuiLib::UIMainQueue::getInstance().dispatch(nullptr));
    hostsim::StopUiThread();
}

}  // namespace
}  // namespace duilib_test

namespace duilib_test {
namespace {

namespace dt = hostsim::desktop;

// Answers the clipboard's text, or a marker when it holds none in this format, which keeps
// "nothing there" apart from an empty text. The block may be longer than the text, so the result
// is cut at the first null: "abc" comes back as three characters though its terminator is stored
// too. With no null found, the whole block is returned.
std::wstring ClipboardWide() {
    std::vector<unsigned char> bytes;
    if (!hostsim::ClipboardBytes(CF_UNICODETEXT, &bytes)) return L"<none>";
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    return text.substr(0, text.find(L'\0'));
}

// Uses ASSERT and therefore has to return void; a failure leaves this helper but not the test that
// called it.
void PutWide(const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // The extra character is the terminating null, which readers of this format rely on to find
    // the end. Once SetClipboardData has taken the block it belongs to the system, so it is not
    // freed here.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    SetClipboardData(CF_UNICODETEXT, mem);
    CloseClipboard();
}

// The focused edit behaves as a text field: caret, selection, Backspace and Delete, the
// arrows, Home and End, select-all, cut, copy and paste.
TEST_F(DuiLibTest, EditKeysMoveTheCaretAndEditAroundIt) {
    // One message to send to the window. lParam matters for EM_SETSEL, where it is the end of the
    // selection; a start of 0 with an end of -1 selects the whole text.
    struct Step {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam = 0;
    };
    const Step left{WM_KEYDOWN, dt::VK_LEFT}, right{WM_KEYDOWN, dt::VK_RIGHT}, home{WM_KEYDOWN, dt::VK_HOME},
        end{WM_KEYDOWN, dt::VK_END}, del{WM_KEYDOWN, dt::VK_DELETE}, back{WM_CHAR, L'\b'}, all{dt::EM_SETSEL, 0, -1},
        cut{dt::WM_CUT, 0}, copy{dt::WM_COPY, 0}, paste{dt::WM_PASTE, 0};
    auto type = [](wchar_t c) { return Step{WM_CHAR, static_cast<WPARAM>(c)}; };
    struct Case {
        const char* name;
        std::wstring start;
        std::vector<Step> steps;
        std::wstring text;
        std::wstring clipboard;  // after the steps; "<none>" when untouched
    };
    // Each case starts with the caret at the end of its text: in "abc" two Lefts put it after the
    // a, so X gives "aXbc". In the case of the selection's edges, 1 to 3 of "abcd" is selected,
    // Left drops the caret at 1 and the text becomes "a<bcd"; then 2 to 4 covers "bc", Right drops
    // the caret at 4 and the text becomes "a<bc>d".
    const Case cases[] = {
        {"typing goes in at the caret", L"abc", {left, left, type(L'X')}, L"aXbc", L"<none>"},
        {"Backspace deletes before the caret", L"abc", {left, back}, L"ac", L"<none>"},
        {"Delete deletes after it", L"abc", {home, del}, L"bc", L"<none>"},
        {"Delete at the end and Right at the end do nothing", L"abc", {right, del}, L"abc", L"<none>"},
        {"Left at the start stays", L"abc", {home, left, type(L'x')}, L"xabc", L"<none>"},
        {"wide characters are one each", L"好的", {left, back}, L"的", L"<none>"},
        {"typing replaces the selection", L"abc", {all, type(L'z')}, L"z", L"<none>"},
        {"Backspace deletes the selection", L"abcd", {Step{dt::EM_SETSEL, 1, 3}, back}, L"ad", L"<none>"},
        {"Left and Right end a selection at its edges",
         L"abcd",
         {Step{dt::EM_SETSEL, 1, 3}, left, type(L'<'), Step{dt::EM_SETSEL, 2, 4}, right, type(L'>')},
         L"a<bc>d",
         L"<none>"},
        {"cut takes the selection to the clipboard", L"abc", {all, cut}, L"", L"abc"},
        {"copy leaves the text, paste puts it in at the caret", L"ab", {all, copy, end, paste}, L"abab", L"ab"},
        {"copy without a selection copies nothing", L"ab", {copy}, L"ab", L"<none>"},
    };
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        CloseClipboard();
        // The click comes first to give the edit the focus. Setting the text after it leaves the
        // caret at the end, wherever the click fell.
        ASSERT_TRUE(duilib_testing::ClickControl(hwnd, L"input"));
        OnUi([&] { wnd_->Manager().FindControl(L"input")->SetText(c.start.c_str()); });
        // SendMessageW returns after the window has handled the message, so the steps take effect
        // in order and the text can be read without a wait.
        for (const Step& s : c.steps) SendMessageW(hwnd, s.msg, s.wParam, s.lParam);
        EXPECT_EQ(duilib_testing::FindNamedControl(hwnd, L"input")->text, c.text);
        EXPECT_EQ(ClipboardWide(), c.clipboard);
    }
    // Pasting into a one-line edit drops the line breaks.
    PutWide(L"one\r\ntwo");
    OnUi([&] { wnd_->Manager().FindControl(L"input")->SetText(L""); });
    // The edit still has the focus from the last case, and the paste goes there.
    SendMessageW(hwnd, dt::WM_PASTE, 0, 0);
    EXPECT_EQ(duilib_testing::FindNamedControl(hwnd, L"input")->text, L"onetwo");
    // Up and Down move between the lines of a multi-line edit, keeping the column.
    OnUi([&] {
        CControlUI* input = wnd_->Manager().FindControl(L"input");
        input->SetAttribute(L"multiline", L"true");
        input->SetText(L"abcd\nef");
    });
    // Traced: the caret starts after "ef", at column 2 of the second line. Up keeps column 2, so 1
    // lands between b and c and leaves the caret at column 3. The second line has just two
    // characters, so Down stops at its end and 2 follows the f.
    for (const Step& s : {Step{WM_KEYDOWN, dt::VK_UP}, type(L'1'), Step{WM_KEYDOWN, dt::VK_DOWN}, type(L'2')}) {
        SendMessageW(hwnd, s.msg, s.wParam, s.lParam);
    }
    EXPECT_EQ(duilib_testing::FindNamedControl(hwnd, L"input")->text, L"ab1cd\nef2");
}

// What changes a window's pixels tells the desktop, so a mirror of it repaints.
TEST_F(DuiLibTest, ChangesThatShowInvalidateTheWindow) {
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    std::atomic<int> invalidated{0};
    const int listener = dt::AddListener([&](const dt::Event& event, const dt::WindowInfo&) {
        // The listener is told about events of other kinds and windows as well, so it filters by
        // both before counting.
        if (event.kind == dt::EventKind::Invalidated && event.hwnd == hwnd) ++invalidated;
    });
    // The changes are applied one after another to the same caption, so the background image is
    // set when the caption is already hidden, and an invalidation is expected even then.
    const std::vector<std::function<void(CControlUI&)>> changes = {
        [](CControlUI& c) { c.SetText(L"new"); },
        [](CControlUI& c) { c.SetVisible(false); },
        [](CControlUI& c) { c.SetBkImage(L"other"); },
    };
    for (const auto& change : changes) {
        const int before = invalidated.load();
        OnUi([&] { change(*wnd_->Manager().FindControl(L"caption")); });
        // More than before, not exactly one more: a change is free to invalidate the window
        // several times.
        EXPECT_GT(invalidated.load(), before);
    }
    const int before = invalidated.load();
    ASSERT_TRUE(duilib_testing::ClickControl(hwnd, L"input"));  // the focus moves: the caret shows
    EXPECT_GT(invalidated.load(), before);
    // The listener refers to locals of this test, so it must be removed before they go out of
    // scope.
    dt::RemoveListener(listener);
}

}  // namespace
}  // namespace duilib_test
