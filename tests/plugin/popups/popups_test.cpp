// The desktop pop-ups as a host sees them: which window each display type opens, what it
// shows, where it sits and how it grows, and what clicks and timers do.
#include <gtest/gtest.h>

#include "duilib_control.h"
#include "hostapi/duilib.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "test_layouts.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

// Each test delivers one or more add payloads through PluginHost and then reads back what a user
// or the phone would notice: the topmost window, its control texts, the log and the messages sent.
// The table tests keep one host for all their rows, so a row also runs against whatever the row
// before left behind. Lists such as the sent messages are therefore compared with a count taken
// earlier in the same row. Clicks are followed by Settle before the outcome is read, and a
// pop-up's lifetime runs only as far as Advance moves the clock.
std::string Key(int id) { return SbnKey("com.example.mail", id); }

int Height(const RECT& rc) { return rc.bottom - rc.top; }

struct TypeCase {
    const char* name;
    nlohmann::json changes;  // merged into the add payload
    const char* className;
    // The header is the app name, a separator and the phone. The locked app row loses the app name
    // but keeps the separator, hence its expected text starts with a space.
    const char* header;
    const char* title;
    const char* content;
};

TEST(DisplayTypes, EachOpensItsOwnWindowClassWithTheRecordsTexts) {
    const TypeCase cases[] = {
        {"normal", nlohmann::json::object(), "NotificationNormalDlg", "App · 来自Phone-1", "Title", "Body"},
        {"with picture",
         {{"largeIcon", TinyPngBase64()}},
         "NotificationWithPictureDlg",
         "App · 来自Phone-1",
         "Title",
         "Body"},
        {"only title", {{"contentText", ""}}, "NotificationOnlyTitleDlg", "App · 来自Phone-1", "Title", ""},
        {"sms",
         {{"actions", {{{"title", "Reply"}, {"intent", 1}}}}},
         "NotificationSMSDlg",
         "App · 来自Phone-1",
         "Title",
         "Body"},
        {"alarm",
         {{"sbnKey", SbnKey("com.Quarnel.deskclock", 3)}, {"channelId", "alarm"}},
         "NotificationAlarmDlg",
         "App · 来自Phone-1",
         "Title",
         "Body"},
        {"missed call",
         {{"channelId", "TelecomMissedCalls"}},
         "NotificationMissedCallDlg",
         "App · 来自Phone-1",
         "Title",
         "Body"},
        {"locked app", {{"applock", true}}, "NotificationLockedAppDlg", " · 来自Phone-1", "", ""},
    };
    // One host serves all seven rows, so each delivery must also push out the pop-up of the row
    // before.
    PluginHost host;
    int id = 0;
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json payload = AddPayload(Key(++id), "Title", "Body");
        // A merge patch replaces scalars and arrays whole and leaves other members alone. An empty
        // object changes nothing, "contentText" set to "" stays in the payload as an empty text,
        // and the alarm row's own "sbnKey" overrides the numbered one.
        payload.merge_patch(c.changes);
        host.Deliver(payload);
        std::optional<WindowSnapshot> top = host.TopmostPopup();
        ASSERT_TRUE(top.has_value());
        EXPECT_EQ(top->className, c.className);
        EXPECT_EQ(top->windowName, "NotificationDesktopDlg");
        EXPECT_TRUE(top->topmost);
        EXPECT_EQ(host.TopmostControl("Velmora_app_name")->text, c.header);
        EXPECT_EQ(host.TopmostControl("Velmora_title")->text, c.title);
        EXPECT_EQ(host.TopmostControl("Velmora_content")->text, c.content);
        EXPECT_EQ(host.VisiblePopups().size(), 1u) << "the one before was moved away";
    }
    // The log is not cleared inside the loop, so this looks back over all seven deliveries.
    EXPECT_TRUE(host.HasLog("[Velmora] input str is empty.", kLogError)) << "the locked app has no icon";
}

TEST(DisplayTypes, IconAndPictureAreRegisteredInTheirOwnWindow) {
    PluginHost host;
    nlohmann::json payload = AddPayload(Key(1), "Title", "Body");
    payload["largeIcon"] = TinyPngBase64();
    host.Deliver(payload);
    std::optional<WindowSnapshot> top = host.TopmostPopup();
    ASSERT_TRUE(top.has_value());
    // The lookup takes the window handle besides the image name, which ties both images to this
    // pop-up and not merely to the process.
    std::optional<duilib_testing::ImageState> icon = duilib_testing::RegisteredImage(top->hwnd, L"appIconBitMap");
    std::optional<duilib_testing::ImageState> picture =
        duilib_testing::RegisteredImage(top->hwnd, L"notificationPicBitMap");
    ASSERT_TRUE(icon.has_value());
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(icon->width, 4);
    EXPECT_TRUE(host.TopmostControl("Velmora_picture")->visible);
}

// The third argument of Deliver is the phone's name. With "" the fixed words before the name must
// remain, with nothing after them.
TEST(Header, AnEmptyPhoneNameLeavesItEndingIn来自) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "Title", "Body"), "node-1", "");
    EXPECT_EQ(host.TopmostControl("Velmora_app_name")->text, "App · 来自");
}

// The window sits flush in the work area's bottom-right corner and grows upward by 19 px
// per body line, up to 8 lines.
struct GrowthCase {
    const char* name;
    std::string text;
    int lines;  // lines that add height
    const char* warnLine;
};

void ExpectGrowth(int scalePercent) {
    // The scale has to be set before the host is created below; set later, it would come too late
    // for the line height.
    DuiLib::CResourceManager::GetInstance()->SetScale(scalePercent);
    const auto scale = [](int v) { return DuiLib::CResourceManager::GetInstance()->Scale(v); };
    const GrowthCase cases[] = {
        {"three lines", "one\ntwo\nthree", 3, nullptr},
        {"twelve lines stop at eight", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 8, nullptr},
        {"one line", "short", 1, nullptr},
    };
    PluginHost host;
    // The module took its line height when it was loaded, at this scale.
    ASSERT_EQ(DuiLib::CResourceManager::GetInstance()->GetScalePercent(), scalePercent);
    const RECT work = hostsim::desktop::WorkArea();
    int id = 0;
    // The order of the rows matters: one line comes after eight, so a height carried over from the
    // previous pop-up would show. At 100 percent the windows are 76 + 57 = 133, 76 + 152 = 228 and
    // 76 + 19 = 95 px high.
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a height line logged for an earlier row could satisfy the check below.
        host.ClearLog();
        host.Deliver(AddPayload(Key(++id), "Title", c.text));
        std::optional<WindowSnapshot> top = host.TopmostPopup();
        ASSERT_TRUE(top.has_value());
        // One line is scaled first and then multiplied. At 150 percent three lines give 3 * 29 =
        // 87, while scaling 57 in one go gives 85.5 before rounding and could never reach 87.
        const int grown = c.lines * scale(19);
        // Right and bottom stay pinned to the work area, so with the height checked below any
        // growth can only have moved the top edge up.
        EXPECT_EQ(top->rect.right, work.right);
        EXPECT_EQ(top->rect.bottom, work.bottom);
        EXPECT_EQ(top->rect.right - top->rect.left, scale(360));
        EXPECT_EQ(Height(top->rect), scale(76) + grown);
        // The "(" closes the number in the search text. Without it, an expected 19 would also be
        // found in a line that says 190.
        EXPECT_TRUE(host.HasLog("[Velmora] set content height to " + std::to_string(grown) + "(", kLogWarn));
        EXPECT_EQ(Height(host.TopmostControl("Velmora_content")->rect), grown);
    }
    // An empty body keeps the layout's height.
    host.Deliver(AddPayload(Key(++id), "Title only", ""));
    EXPECT_TRUE(host.HasLog("[Velmora] content text is empty.", kLogWarn));
    // This pop-up follows grown ones and must still be back at the plain layout height, 76 px at
    // 100 percent and 114 px at 150.
    EXPECT_EQ(Height(host.TopmostPopup()->rect), scale(76));
}

TEST(Growth, ByLinesUpToEightAt100Percent) { ExpectGrowth(100); }

TEST(Growth, ByLinesUpToEightAt150Percent) {
    ExpectGrowth(150);
    // ExpectGrowth leaves the scale set, so this still computes at 150 percent: 19 * 1.5 = 28.5,
    // rounded up.
    EXPECT_EQ(DuiLib::CResourceManager::GetInstance()->Scale(19), 29) << "29 px a line, 87 for three";
}

TEST(CloseButton, SendsOneRemovalForItsKeyToItsNodeThenCloses) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "Title", "Body"), "node-7");
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    ASSERT_TRUE(host.WaitSent(1));
    // WaitSent is satisfied by the first message. Settling afterwards gives a second one the
    // chance to appear, which is what makes the count of one below meaningful.
    host.Settle();
    EXPECT_TRUE(host.VisiblePopups().empty());
    std::vector<SentMessage> sent = host.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].envelope["nodeId"], "node-7");
    // Compared as text, so member order and the lack of spaces count too. The keyless test below
    // compares parsed JSON, where they do not.
    EXPECT_EQ(sent[0].envelope["dataContent"], "{\"bzType\":\"remove\",\"sbnKeys\":[\"" + Key(1) + "\"]}");
    EXPECT_TRUE(host.MessageBoxes().empty()) << "the close button is no plain button";
    EXPECT_TRUE(host.Tips().empty());
}

// The close button asks the phone to remove the record's key at the record's node, also
// when the record has no key: the phone matches the empty key as it stands.
struct CloseKeyCase {
    const char* name;
    nlohmann::json changes;  // merged into the add payload
    std::string removed;     // the key in the removal
};

TEST(CloseButton, SendsTheRemovalForAKeylessRecordToo) {
    const CloseKeyCase cases[] = {
        {"empty key", {{"sbnKey", ""}}, ""},
        {"no key member", {{"sbnKey", nullptr}}, ""},
        {"a key", nlohmann::json::object(), Key(9)},
    };
    PluginHost host;
    for (const CloseKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json payload = AddPayload(Key(9), "Title", "Body");
        payload.merge_patch(c.changes);  // a null member is dropped
        host.Deliver(payload, "node-4");
        // The sent list keeps growing over the rows, so the count is taken after the delivery and
        // just before the click; exactly one more may follow.
        const std::size_t before = host.Sent().size();
        ASSERT_TRUE(host.Hover());
        ASSERT_TRUE(host.Click("Velmora_close_btn"));
        ASSERT_TRUE(host.WaitSent(before + 1));
        host.Settle();
        EXPECT_TRUE(host.VisiblePopups().empty());
        std::vector<SentMessage> sent = host.Sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().envelope["nodeId"], "node-4");
        // The inner braces make a one-element array, so a keyless record expects "sbnKeys" to be
        // [""] and not an empty list.
        EXPECT_EQ(sent.back().body, (nlohmann::json{{"bzType", "remove"}, {"sbnKeys", {c.removed}}}));
    }
}

TEST(Timers, AnotherTimerIdPassesAndThePopupStays) {
    PluginHost host;
    host.Deliver(AddPayload(Key(1), "Title", "Body"));
    HWND hwnd = host.TopmostPopup()->hwnd;
    // The message is sent from the UI thread, with the handle copied into the lambda. The clock
    // has not moved yet, so a pop-up that vanished here would have reacted to the foreign id.
    hostsim::RunOnUi([hwnd] { SendMessageW(hwnd, WM_TIMER, 1234, 0); });
    host.Settle();
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_FALSE(host.HasLog("[Velmora] it's time to close the window"));
    host.Advance(5000);
    EXPECT_TRUE(host.VisiblePopups().empty()) << "its own timer still runs";
}

// A left-button release over a plain button (exactly the toolkit's plain class) closes the
// pop-up and opens the phone screen; a derived class, or the reply box's name, does not.
struct PlainButtonCase {
    const char* control;
    // One flag stands for three effects that must occur together or not at all: the pop-up goes,
    // the launch is logged and one message box is added.
    bool closesAndLaunches;
};

TEST(PlainButtonRule, OnlyExactPlainButtonsOtherThanTheReplyBoxLaunchTheMirror) {
    // The replacement text ends with the "<Container>" it replaced, so the shipping element
    // survives and the new row of three controls lands in front of it.
    const std::string xml =
        velmora_test::ShippingLayoutWith("VelmoraNormalDlg.xml", "<Container>",
                                         "<HorizontalLayout height=\"24\" childpadding=\"4\">"
                                         "<Button name=\"Velmora_plain\" width=\"60\" text=\"plain\"/>"
                                         "<Option name=\"Velmora_option\" width=\"60\" text=\"option\"/>"
                                         "<Button name=\"Velmora_response\" width=\"60\" text=\"reply\"/>"
                                         "</HorizontalLayout><Container>");
    SessionOptions options = TestOptions();
    // The folder must exist before the host is built, because its path is handed over in the
    // options.
    options.resourcePath = velmora_test::MakeResourceFolder("VelmoraNormalDlg.xml", xml);
    PluginHost host(options);
    const PlainButtonCase cases[] = {
        {"Velmora_option", false}, {"Velmora_response", false}, {"Velmora_plain", true}, {"Velmora_open_btn", true}};
    int id = 0;
    for (const PlainButtonCase& c : cases) {
        SCOPED_TRACE(c.control);
        host.Deliver(AddPayload(Key(++id), "Title", "Body"));
        // Counted anew in each row, so the check below is about the difference this click makes.
        const std::size_t boxes = host.MessageBoxes().size();
        host.ClearLog();
        ASSERT_TRUE(host.Click(c.control));
        host.Settle();
        EXPECT_TRUE(host.HasLog(std::string("[Velmora] OnMsgClick, ctrName:") + c.control)) << "click handled first";
        EXPECT_EQ(host.VisiblePopups().empty(), c.closesAndLaunches);
        EXPECT_EQ(host.HasLog("[Velmora] start to launch mirror"), c.closesAndLaunches);
        EXPECT_EQ(host.MessageBoxes().size(), boxes + (c.closesAndLaunches ? 1 : 0));
        if (c.closesAndLaunches) {
            EXPECT_TRUE(host.LogInOrder(
                {"[Velmora] OnMsgClick, ctrName:", "[Velmora] enter NotificationDesktopDlgBase::CloseWindow()",
                 "[Velmora] start to launch mirror"}));
        }
        host.CloseMessageBoxes();
    }
    host.Settle();
    // Closing through a plain button tells the phone nothing, unlike the close button, which sends
    // a removal.
    EXPECT_TRUE(host.Sent().empty());
}

}  // namespace
}  // namespace testing
}  // namespace velmora
