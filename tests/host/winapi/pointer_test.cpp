// The pointer over the desktop model: a hover needs a rest, as the system's hover does.
#include <gtest/gtest.h>

#include <vector>

#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "test_window.h"

namespace {

using hostsim::Clock;
using winapi_test::CreateOnUi;
using winapi_test::MessageLog;
namespace desktop = hostsim::desktop;

class PointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::Get().SetManual(true);
        // A pop-up's place: 300x200 at 1000,700.
        popup = CreateOnUi(L"popup", 0, 1000, 700, 300, 200);
        hostsim::RunOnUi([&] { ShowWindow(popup, SW_SHOWNOACTIVATE); });
    }
    // The pointer's messages to the pop-up, in order, with their times.
    std::vector<std::pair<UINT, std::uint64_t>> Pointer() {
        hostsim::WaitUiIdle();
        std::vector<std::pair<UINT, std::uint64_t>> out;
        for (UINT msg : {WM_MOUSEHOVER, WM_MOUSELEAVE}) {
            for (const auto& m : MessageLog::Get().Of(popup, msg)) out.push_back({m.msg, m.atMs});
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return out;
    }
    HWND popup = nullptr;
};

TEST_F(PointerTest, CrossingOnTheWayElsewhereIsNoHoverAndLeavingSaysSo) {
    desktop::PointerMoved(900, 800);  // the desktop beside it
    desktop::PointerMoved(1010, 800);
    Clock::Get().Advance(30);
    desktop::PointerMoved(1100, 800);  // still moving, 90 px on
    Clock::Get().Advance(30);
    desktop::PointerMoved(1350, 800);  // out on the other side
    Clock::Get().Advance(2000);
    EXPECT_EQ(Pointer(), (std::vector<std::pair<UINT, std::uint64_t>>{{WM_MOUSELEAVE, 60}}));
    EXPECT_EQ(desktop::PointerWindow(), nullptr);
    // The moves inside reached it at its own client points.
    const auto moves = MessageLog::Get().Of(popup, WM_MOUSEMOVE);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), 10);
    EXPECT_EQ(GET_Y_LPARAM(moves[0].lParam), 100);
}

TEST_F(PointerTest, RestingForTheHoverTimeHoversOnceAtTheRestingPoint) {
    desktop::PointerMoved(1100, 800);
    Clock::Get().Advance(200);
    desktop::PointerMoved(1101, 801);  // a tremble inside the small rectangle: still resting
    Clock::Get().Advance(199);
    EXPECT_TRUE(Pointer().empty());
    Clock::Get().Advance(1);
    desktop::PointerMoved(1150, 820);  // moving on after the hover: no second one
    Clock::Get().Advance(2000);
    EXPECT_EQ(Pointer(), (std::vector<std::pair<UINT, std::uint64_t>>{{WM_MOUSEHOVER, 400}}));
    const auto hover = MessageLog::Get().Of(popup, WM_MOUSEHOVER);
    EXPECT_EQ(GET_X_LPARAM(hover[0].lParam), 101);
    EXPECT_EQ(GET_Y_LPARAM(hover[0].lParam), 101);
    bool rested = false;
    EXPECT_EQ(desktop::PointerWindow(&rested), popup);
    EXPECT_TRUE(rested);
    desktop::PointerLeft();
    EXPECT_EQ(Pointer().back(), (std::pair<UINT, std::uint64_t>{WM_MOUSELEAVE, 2400}));
}

TEST_F(PointerTest, MovingOutOfTheRectangleStartsTheRestAgain) {
    desktop::PointerMoved(1100, 800);
    Clock::Get().Advance(300);
    desktop::PointerMoved(1110, 800);  // 10 px: out of the 4 px rectangle
    Clock::Get().Advance(399);
    EXPECT_TRUE(Pointer().empty());
    Clock::Get().Advance(1);
    EXPECT_EQ(Pointer(), (std::vector<std::pair<UINT, std::uint64_t>>{{WM_MOUSEHOVER, 700}}));
}

TEST_F(PointerTest, AWindowAppearingUnderAStillPointerIsNotHoveredUntilThePointerMovesAndRests) {
    HWND later = CreateOnUi(L"later", 0, 1000, 400, 300, 200);
    desktop::PointerMoved(1100, 500);  // parked on the empty desktop where it will show
    Clock::Get().Advance(1000);
    hostsim::RunOnUi([&] { ShowWindow(later, SW_SHOWNOACTIVATE); });
    Clock::Get().Advance(5000);
    hostsim::WaitUiIdle();
    EXPECT_TRUE(MessageLog::Get().Of(later, WM_MOUSEHOVER).empty());
    desktop::PointerMoved(1101, 500);  // the user moves onto it and stays
    Clock::Get().Advance(400);
    hostsim::WaitUiIdle();
    EXPECT_EQ(MessageLog::Get().Of(later, WM_MOUSEHOVER).size(), 1u);
}

TEST_F(PointerTest, HoverTimeAndRectangleAreSettingsAndAHiddenWindowGetsNoHover) {
    EXPECT_EQ(desktop::GetHoverSettings().timeMs, 400u);
    EXPECT_EQ(desktop::GetHoverSettings().width, 4);
    desktop::SetHoverSettings({1000, 40, 40});
    desktop::PointerMoved(1100, 800);
    Clock::Get().Advance(500);
    desktop::PointerMoved(1115, 815);  // inside the wider rectangle
    Clock::Get().Advance(499);
    EXPECT_TRUE(Pointer().empty());
    Clock::Get().Advance(1);
    EXPECT_EQ(Pointer(), (std::vector<std::pair<UINT, std::uint64_t>>{{WM_MOUSEHOVER, 1000}}));

    // A window that closes while the pointer rests on it is never hovered.
    desktop::SetHoverSettings({});
    HWND other = CreateOnUi(L"other", 0, 0, 0, 100, 100);
    hostsim::RunOnUi([&] { ShowWindow(other, SW_SHOWNOACTIVATE); });
    desktop::PointerMoved(50, 50);
    Clock::Get().Advance(100);
    hostsim::RunOnUi([&] { ShowWindow(other, SW_HIDE); });
    Clock::Get().Advance(1000);
    hostsim::WaitUiIdle();
    EXPECT_TRUE(MessageLog::Get().Of(other, WM_MOUSEHOVER).empty());
}

}  // namespace
