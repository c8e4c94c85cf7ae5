// The message reader against nlohmann's whole DOM: on arbitrary text, as a whole message
// and as the "dataContent" of an envelope, the parser must read the same values and log
// the same lines either way, and both must accept or reject the text alike. Any
// difference aborts with both sides printed.
//
// Input: one mode byte, then the text.
//   mode & 1: the text is the "dataContent" of an envelope from the phone
#include <cstdio>
#include <cstdlib>
#include <string>

#include <log4cplus/loglevel.h>

#include "fuzz_input.h"
#include "hostlog_control.h"
#include "reader_differential.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);  // every log statement runs
    hostlog::InstallRecorder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    std::string text = input.Rest();
    if (mode & 1) {
        std::string quoted = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        text = R"({"packageName":"com.android.systemui","nodeId":"n","deviceName":"d","dataContent":)" + quoted + "\"}";
    }
    const std::string difference = velmora_test::ReaderDifference(text);
    if (!difference.empty()) {
        std::fprintf(stderr, "the reader differs from the whole DOM:\n%s\n", difference.c_str());
        std::abort();
    }
    hostlog::ClearRecords();
    return 0;
}
