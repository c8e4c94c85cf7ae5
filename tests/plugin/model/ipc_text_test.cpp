// Reading the host's switch text into a state.
#include <gtest/gtest.h>

#include <string>

#include "ipchandler/ipc_handler.h"

namespace {

using Velmora::IPCHandler;

TEST(SwitchText, ReadsAsTheRuntimeDoesAndRejectsWhatDoesNotFit) {
    struct TextCase {
        std::string text;
        bool valid;
        unsigned int state;
    };
    const TextCase cases[] = {
        {"1", true, 1},
        {"0", true, 0},
        {"abc", true, 0},  // no digits: 0
        {"", true, 0},
        {"2", true, 2},
        {" \t\n1xyz", true, 1},
        {"+1", true, 1},
        {"-0", true, 0},
        {"- 1", true, 0},  // the sign must touch the digits
        {"-1", true, 4294967295u},
        {"-2147483648", true, 2147483648u},
        {"-2147483649", false, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"4294967297", false, 0},  // would wrap to 1
        {"99999999999", false, 0},
        {"000000000000000000001", true, 1},  // leading zeros are no overflow
        {"-99999999999999999999999999", false, 0},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        unsigned int state = 12345;
        EXPECT_EQ(IPCHandler::ParseSwitchText(c.text, state), c.valid);
        if (c.valid) {
            EXPECT_EQ(state, c.state);
        }
    }
}

}  // namespace
