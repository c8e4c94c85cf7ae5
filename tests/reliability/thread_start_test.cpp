// Threads that cannot start. Every thread the plug-in starts for a piece of work (a send
// to the phone, the phone-screen message box) may fail to start when the process has run
// out of room for one; that piece of work is refused with an ERROR line and everything
// else goes on. The failure is the system's own: every new thread of the process asks for
// a stack larger than any address space, so std::thread throws std::system_error
// ("Resource temporarily unavailable") as it does when the address space is used up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thread_starts_fail.h"
#include "velmora_harness.h"

namespace velmora {
namespace testing {
namespace {

constexpr const char* kSendRefused = "[Velmora] failed to start a send thread, message dropped.";
constexpr const char* kBoxRefused = "[Velmora] failed to start the mirror message box thread.";

struct RefusedCase {
    const char* name;
    nlohmann::json changes;  // merged into the add payload
    bool hover;              // the close button shows only while the pointer rests
    const char* control;
    std::vector<const char*> refused;  // ERROR lines, one each
    std::size_t sends;                 // what the same click sends once threads start again
    std::size_t boxes;                 // ... and the message boxes it opens
};

TEST(ThreadStart, WorkWhoseThreadCannotStartIsRefusedAndTheHostGoesOn) {
    const RefusedCase cases[] = {
        {"close button: the removal", nlohmann::json::object(), true, "Velmora_close_btn", {kSendRefused}, 1, 0},
        {"plain button: the phone screen", nlohmann::json::object(), false, "Velmora_open_btn", {kBoxRefused}, 0, 1},
        {"intent action: the phone screen and the answer",
         {{"actions", {{{"title", "Open"}, {"intent", 7}, {"isIntentActivity", true}}}}},
         false,
         "Velmora_button1",
         {kBoxRefused, kSendRefused},
         1,
         1},
    };
    PluginHost host;
    int id = 0;
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json payload = AddPayload(SbnKey("com.example.chat", ++id), "Title", "Body");
        payload.merge_patch(c.changes);
        host.Deliver(payload);
        const std::size_t sent = host.Sent().size();
        const std::size_t boxes = host.MessageBoxes().size();
        host.ClearLog();
        {
            velmora_test::ThreadStartsFail fail;
            ASSERT_TRUE(velmora_test::ThreadStartsFail::Holds());
            if (c.hover) {
                ASSERT_TRUE(host.Hover());
            }
            ASSERT_TRUE(host.Click(c.control));
            host.Settle();
            for (const char* line : c.refused) {
                EXPECT_EQ(host.FindLog(line, kLogError).size(), 1u) << line;
            }
            EXPECT_EQ(host.Sent().size(), sent) << "nothing half sent";
            EXPECT_EQ(host.MessageBoxes().size(), boxes);
            EXPECT_TRUE(host.VisiblePopups().empty()) << "the click itself was handled";
            // The plug-in goes on: the next notification still shows.
            host.Deliver(AddPayload(SbnKey("com.example.chat", ++id), "Still shown", "Body"));
            ASSERT_TRUE(host.TopmostPopup().has_value());
            EXPECT_EQ(host.TopmostControl("Velmora_title")->text, "Still shown");
            host.Advance(5000);
        }
        // Threads start again: the same click does its work.
        host.Deliver(payload);
        if (c.hover) {
            ASSERT_TRUE(host.Hover());
        }
        ASSERT_TRUE(host.Click(c.control));
        host.Settle();
        EXPECT_EQ(host.Sent().size(), sent + c.sends);
        EXPECT_EQ(host.MessageBoxes().size(), boxes + c.boxes);
        host.CloseMessageBoxes();
        host.Settle();
    }
    EXPECT_TRUE(host.Unload());
}

}  // namespace
}  // namespace testing
}  // namespace velmora
