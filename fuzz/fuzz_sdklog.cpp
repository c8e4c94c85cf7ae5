// The SDK log bridge with arbitrary levels, tags and arguments. The format texts are the
// kind an SDK's own code passes (fixed, from this table): the fuzzer picks one and fills
// its arguments, never the format itself. Each call logs at most what the bridge allows:
// one line of at most 512 bytes after "[Velmora] ", plus the one cut warning.
//
// Input: level byte, format byte, then the fields the format takes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "hostlog_control.h"
#include "sessionmgr/velmora_session_mgr.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "log bridge check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool recording = [] {
        hostlog::InstallRecorder();
        return true;
    }();
    (void)recording;
    hostlog::ClearRecords();
    velmora::fuzz::Input input(data, size);
    const auto level = static_cast<LogLevel>(static_cast<std::int8_t>(input.Byte()));
    const std::uint8_t format = input.Byte();
    const std::string tagText = input.Text();
    const char* tag = (format & 0x80) ? nullptr : tagText.c_str();
    const std::string a = input.Text();
    const std::string b = input.Text();
    const std::int32_t n = input.Int32();
    const std::int32_t m = input.Int32();
    const long long big = static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(n)) << 32) |
                                                 static_cast<unsigned>(m));
    const int width = static_cast<int>(static_cast<unsigned>(m) % 1024);  // an SDK pads modestly

    switch (format & 0x7F) {
        case 0:
            HandoffLogCallBack(level, tag, "%s", a.c_str());
            break;
        case 1:
            HandoffLogCallBack(level, tag, "%s:%d", a.c_str(), n);
            break;
        case 2:
            HandoffLogCallBack(level, tag, "connect %s to %s, code %u", a.c_str(), b.c_str(), static_cast<unsigned>(n));
            break;
        case 3:
            HandoffLogCallBack(level, tag, "len=%lld id=%llx", big, static_cast<unsigned long long>(big));
            break;
        case 4:
            HandoffLogCallBack(level, tag, "%.*s", n, a.c_str());
            break;
        case 5:
            HandoffLogCallBack(level, tag, "[%*s|%-*d]", width, a.c_str(), width, n);
            break;
        case 6:
            HandoffLogCallBack(level, tag, "%c%c %x %o %%", static_cast<char>(n), static_cast<char>(m), n, m);
            break;
        case 7:
            HandoffLogCallBack(level, tag, "ptr=%p rate=%.3f",
                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(big)),
                               static_cast<double>(n) / (m | 1));
            break;
        case 8:
            HandoffLogCallBack(level, tag, "no arguments");
            break;
        case 9:
            HandoffLogCallBack(level, tag, nullptr);
            break;
        default:
            HandoffLogCallBack(level, tag, "%s %s %d %lld %s", a.c_str(), b.c_str(), n, big, a.c_str());
            break;
    }

    const std::vector<hostlog::LogRecord> lines = hostlog::Records();
    Check(lines.size() <= 2, "at most the cut warning and the line");
    for (const hostlog::LogRecord& line : lines) {
        const std::size_t paren = line.message.rfind('(');
        Check(paren != std::string::npos, "the line names its function");
        // "[Velmora] " (10 bytes) and at most 512 bytes of buffer before the function name.
        Check(paren <= 10 + 512, "the line fits the bridge's buffer");
    }
    return 0;
}
