// The SMS pop-up as a host drives it: action buttons, intent actions, the reply box and
// what goes back to the phone, byte for byte.
#include <gtest/gtest.h>

#include "hostapi/duilib.h"
#include "test_layouts.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

// Delivers message records with action lists and follows a click on an action button down its two
// paths. An intent action answers the phone at once, opens the phone screen and closes the pop-up.
// A reply action keeps the pop-up open, swaps the buttons for the reply area and holds on to the
// action's intent until the send button returns it with the typed text. Every host is fresh, per
// test or per table row, so the being-handled flag and the sent list start out clean and the first
// sent message belongs to the click under test.
const std::string kKey = SbnKey("com.example.sms", 42);

// The intent given here is the number that comes back as "clickId". "isIntentActivity" is written
// either way, while "remoteInputs" is left out entirely unless asked for.
nlohmann::json Action(const std::string& title, int intent, bool intentActivity = false, bool remoteInputs = false) {
    nlohmann::json a = {{"title", title}, {"intent", intent}, {"isIntentActivity", intentActivity}};
    if (remoteInputs) {
        a["remoteInputs"] = nlohmann::json::array({"reply"});
    }
    return a;
}

nlohmann::json Sms(nlohmann::json actions) {
    nlohmann::json p = AddPayload(kKey, "Anna", "Are you coming tonight?");
    p["actions"] = std::move(actions);
    return p;
}

// A missing "dataContent" yields an empty string, so the comparison fails with a readable
// difference instead of an exception.
std::string Body(const SentMessage& m) { return m.envelope.value("dataContent", std::string()); }

// A control that does not exist and one that is hidden both answer false, so a negative check does
// not tell them apart.
bool Shown(const PluginHost& host, const std::string& name) {
    std::optional<ControlSnapshot> c = host.TopmostControl(name);
    return c.has_value() && c->visible;
}

TEST(SmsReply, TypedReplyGoesBackWithTheActionsIntentThenCloses) {
    PluginHost host;
    host.Deliver(Sms({Action("Reply", 7, false, true), Action("Mark as read", 8, true)}), "node-3");
    EXPECT_EQ(host.TopmostControl("Velmora_button1")->text, "Reply");
    EXPECT_EQ(host.TopmostControl("Velmora_button2")->text, "Mark as read");
    EXPECT_TRUE(Shown(host, "Velmora_button1"));
    EXPECT_TRUE(Shown(host, "Velmora_button2"));
    EXPECT_FALSE(Shown(host, "Velmora_button3"));
    EXPECT_FALSE(Shown(host, "Velmora_response_layout"));
    // Taken before the click, because opening the reply area resizes the same window.
    const RECT before = host.TopmostPopup()->rect;

    ASSERT_TRUE(host.Click("Velmora_button1"));
    EXPECT_EQ(host.VisiblePopups().size(), 1u) << "a reply action keeps the pop-up open";
    EXPECT_TRUE(Shown(host, "Velmora_response_layout"));
    EXPECT_TRUE(Shown(host, "Velmora_response"));
    EXPECT_TRUE(Shown(host, "Velmora_button_send"));
    EXPECT_FALSE(Shown(host, "Velmora_button1"));
    const RECT after = host.TopmostPopup()->rect;
    // The bottom edge holds still while the height grows by a scaled 100 px, so the window extends
    // upward.
    EXPECT_EQ(after.bottom, before.bottom);
    EXPECT_EQ((after.bottom - after.top) - (before.bottom - before.top),
              DuiLib::CResourceManager::GetInstance()->Scale(100));
    EXPECT_TRUE(host.HasLog("[Velmora] SetNotificationBeenHandling, beenHandling = 1"));

    ASSERT_TRUE(host.Type("Velmora_response", "ok"));
    ASSERT_TRUE(host.Click("Velmora_button_send"));
    ASSERT_TRUE(host.WaitSent(1));
    host.Settle();
    std::vector<SentMessage> sent = host.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].envelope["nodeId"], "node-3");
    // The 7 is the intent of the action clicked first, remembered across the typing, and not a
    // button number. The text is compared whole, so member order counts.
    EXPECT_EQ(Body(sent[0]), "{\"bzType\":\"click\",\"clickId\":7,\"input\":\"ok\",\"sbnKey\":\"" + kKey + "\"}");
    EXPECT_TRUE(host.VisiblePopups().empty());
    EXPECT_TRUE(host.LogInOrder({"[Velmora] send button been clicked, send response to phone.",
                                 "[Velmora] reset the been handling state.",
                                 "[Velmora] SetNotificationBeenHandling, beenHandling = 0"}));
    // A reply does not open the phone screen, in contrast to an intent action.
    EXPECT_TRUE(host.MessageBoxes().empty());
}

TEST(SmsReply, AnEmptyReplySendsNothingAndWaits) {
    PluginHost host;
    host.Deliver(Sms({Action("Reply", 7, false, true)}));
    ASSERT_TRUE(host.Click("Velmora_button1"));
    ASSERT_TRUE(host.Click("Velmora_button_send"));
    // Nothing is expected to be sent, so there is no message to wait for; settling gives a wrong
    // one time to show up.
    host.Settle();
    EXPECT_TRUE(host.HasLog("[Velmora] send button been clicked but response text is empty.", kLogWarn));
    EXPECT_TRUE(host.Sent().empty());
    EXPECT_EQ(host.VisiblePopups().size(), 1u);
    EXPECT_TRUE(Shown(host, "Velmora_response"));
}

TEST(SmsReply, ClosingAfterTheReplyOpenedRemovesAndClearsTheFlag) {
    PluginHost host;
    host.Deliver(Sms({Action("Reply", 7, false, true)}));
    ASSERT_TRUE(host.Click("Velmora_button1"));
    ASSERT_TRUE(host.Hover());
    ASSERT_TRUE(host.Click("Velmora_close_btn"));
    ASSERT_TRUE(host.WaitSent(1));
    host.Settle();
    // Closing discards the pending reply: the phone gets a "remove" for the key and no "click"
    // with intent 7.
    EXPECT_EQ(Body(host.Sent()[0]), "{\"bzType\":\"remove\",\"sbnKeys\":[\"" + kKey + "\"]}");
    EXPECT_TRUE(host.VisiblePopups().empty());
    host.Deliver(AddPayload(SbnKey("com.example.mail", 1), "Next", "text"));
    EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Next") << "the flag went with the pop-up";
}

TEST(SmsReply, ASendBeforeAnyReplyActionCarriesClickIdMinusOne) {
    // A layout whose reply area and send button show from the start, with room for them.
    std::string xml = velmora_test::ShippingLayoutWith(
        "VelmoraSMSDlg.xml", "name=\"Velmora_response_layout\" height=\"94\" visible=\"false\"",
        "name=\"Velmora_response_layout\" height=\"94\"");
    // ShippingLayoutWith swaps one text, so the other two are swapped here. The window height goes
    // from 112 to 212, the same 100 px that opening the reply area normally adds. The first pair
    // spells out its type so that the second can be a plain brace list.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"size=\"360,112\"", "size=\"360,212\""},
                                   {"text=\"发送\" visible=\"false\"", "text=\"发送\""}}) {
        const std::size_t at = xml.find(from);
        // Stops the test if the shipping layout's wording has changed, since it would otherwise
        // run on a layout with the send button still hidden.
        ASSERT_NE(at, std::string::npos) << from;
        xml.replace(at, from.size(), to);
    }
    SessionOptions options = TestOptions();
    options.resourcePath = velmora_test::MakeResourceFolder("VelmoraSMSDlg.xml", xml);
    PluginHost host(options);
    host.Deliver(Sms({Action("Reply", 7, false, true)}));
    ASSERT_TRUE(host.Type("Velmora_response", "hi"));
    ASSERT_TRUE(host.Click("Velmora_button_send"));
    ASSERT_TRUE(host.WaitSent(1));
    // The record does offer an action with intent 7, but no action button was clicked, so no
    // intent was remembered and -1 goes out.
    EXPECT_EQ(Body(host.Sent()[0]),
              "{\"bzType\":\"click\",\"clickId\":-1,\"input\":\"hi\",\"sbnKey\":\"" + kKey + "\"}");
}

TEST(SmsActions, AnIntentActionOpensThePhoneScreenAnswersAndCloses) {
    PluginHost host;
    // The second action carries both marks on purpose, to settle which one decides.
    host.Deliver(Sms({Action("Reply", 7, false, true), Action("Open", 9, true, true)}));
    ASSERT_TRUE(host.Click("Velmora_button2"));
    ASSERT_TRUE(host.WaitSent(1));
    host.Settle();
    EXPECT_EQ(Body(host.Sent()[0]), "{\"bzType\":\"click\",\"clickId\":9,\"input\":\"\",\"sbnKey\":\"" + kKey + "\"}")
        << "intent activity wins over remote inputs";
    EXPECT_EQ(host.MessageBoxes().size(), 1u);
    EXPECT_TRUE(host.VisiblePopups().empty());
    // The reply path logs this flag as 1, so its absence shows that the click never entered that
    // path.
    EXPECT_FALSE(host.HasLog("[Velmora] SetNotificationBeenHandling, beenHandling = 1"));
}

struct ButtonsCase {
    const char* name;
    nlohmann::json actions;
    std::vector<std::string> buttonTexts;  // of buttons 1..3 that show
    const char* click;
    // A click finds its action by the button's title, not its position. With two actions titled
    // "Same", the second button therefore sends 11, the first one's intent, and not 12.
    int sentClickId;
};

TEST(SmsActions, ButtonsShowTheFirstThreeAndAClickRunsTheFirstActionOfThatTitle) {
    const ButtonsCase cases[] = {
        {"five actions on three buttons",
         nlohmann::json::array({Action("One", 1, true), Action("Two", 2, true), Action("Three", 3, true),
                                Action("Four", 4, true), Action("Five", 5, true)}),
         {"One", "Two", "Three"},
         "Velmora_button2",
         2},
        {"two actions with one title",
         nlohmann::json::array({Action("Same", 11, true), Action("Same", 12, true)}),
         {"Same", "Same"},
         "Velmora_button2",
         11},
        {"one action", nlohmann::json::array({Action("Only", 21, true)}), {"Only"}, "Velmora_button1", 21},
    };
    for (const ButtonsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row keeps index 0 of the sent list pointing at this row's click.
        PluginHost host;
        host.Deliver(Sms(c.actions));
        for (std::size_t i = 0; i < 3; ++i) {
            // Control names count from 1 and the loop from 0. Buttons beyond the expected texts
            // must be hidden, such as 2 and 3 when there is one action.
            const std::string name = "Velmora_button" + std::to_string(i + 1);
            if (i < c.buttonTexts.size()) {
                EXPECT_TRUE(Shown(host, name)) << name;
                EXPECT_EQ(host.TopmostControl(name)->text, c.buttonTexts[i]);
            } else {
                EXPECT_FALSE(Shown(host, name)) << name;
            }
        }
        ASSERT_TRUE(host.Click(c.click));
        ASSERT_TRUE(host.WaitSent(1));
        EXPECT_EQ(host.Sent()[0].body["clickId"], c.sentClickId);
        // The clicked action is an intent action in every row, so a message box is open at this
        // point; it is closed before the module is unloaded.
        host.CloseMessageBoxes();
        host.Unload();
    }
}

TEST(SmsPicture, APictureNarrowsTheTextsBesideIt) {
    PluginHost host;
    nlohmann::json p = Sms({Action("Reply", 7, false, true)});
    p["largeIcon"] = TinyPngBase64();
    host.Deliver(p);
    EXPECT_TRUE(host.HasLog("[Velmora] dlg has picture."));
    EXPECT_TRUE(Shown(host, "Velmora_picture"));
    const RECT content = host.TopmostControl("Velmora_content")->rect;
    // The layout is 360 px wide, which leaves 88 px for the picture and the margins. The content
    // must take exactly 272 px, whereas the title may be narrower.
    EXPECT_EQ(content.right - content.left, DuiLib::CResourceManager::GetInstance()->Scale(272));
    const RECT title = host.TopmostControl("Velmora_title")->rect;
    EXPECT_LE(title.right - title.left, DuiLib::CResourceManager::GetInstance()->Scale(272));
    const RECT picture = host.TopmostControl("Velmora_picture")->rect;
    EXPECT_GE(picture.left, content.right) << "beside the texts, not over them";
}

}  // namespace
}  // namespace testing
}  // namespace velmora
