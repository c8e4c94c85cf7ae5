// The whole inbound road: the stand-in SDK hands the loaded plug-in arbitrary bytes with
// an arbitrary length, as a raw message or as the payload of a valid envelope. After each
// input the phone switches the feature off, so the store and the desktop start empty
// again, and the check is that they do.
//
// Input: one mode byte, then the message bytes.
//   mode & 3: 0 the length is the byte count; 1 a shorter length; 2 a zero or negative
//             length; 3 the bytes with a NUL after them, the length counting it
//   mode & 4: the bytes are the "dataContent" of an envelope from the phone
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "farlink_control.h"
#include "fuzz_input.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "tips_control.h"
#include "hostsim/ui_thread.h"
#include "velmora_host/session.h"

namespace {

using velmora::host::Session;
using velmora::host::SessionOptions;

Session& Host() {
    static Session* session = [] {
        SessionOptions options;
        options.manualClock = true;
        options.logThreshold = velmora::host::kLogDebug;  // every log statement runs
        return new Session(options);                      // lives for the process, as the host does
    }();
    return *session;
}

const std::string kSwitchOff = Session::Envelope(R"({"bzType":"switchOff"})");

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session& host = Host();
    velmora::fuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    std::string text = input.Rest();
    if (mode & 4) {
        text = Session::Envelope(text);
    }
    // A buffer of exactly the bytes the length covers, so any read beyond it is caught.
    std::vector<char> buffer(text.begin(), text.end());
    int length = static_cast<int>(buffer.size());
    switch (mode & 3) {
        case 1:
            length = length / 2;
            break;
        case 2:
            length = -length;
            break;
        case 3:
            buffer.push_back('\0');
            length = static_cast<int>(buffer.size());
            break;
        default:
            break;
    }
    // The SDK and the clock directly: the session's settling waits poll in real time,
    // which would cost more than the input itself. Nothing here sends to the phone.
    farlink::DeliverSync(buffer.empty() ? nullptr : buffer.data(), length);
    hostsim::WaitUiIdle();
    hostsim::Clock::Get().Advance(5001);  // pop-ups time out, as the user would let them
    hostsim::WaitUiIdle();
    farlink::DeliverSync(kSwitchOff);
    hostsim::WaitUiIdle();
    if (!host.VisiblePopups().empty()) {
        std::fprintf(stderr, "a pop-up stayed on the desktop after the switch-off\n");
        std::abort();
    }
    hostlog::ClearRecords();
    hostsim::tips::ClearShownTips();
    return 0;
}
