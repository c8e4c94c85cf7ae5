// The host's side of the stand-in message center: every tip shown, as a copy, and the
// switches a test needs. Every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostapi/tips_sdk.h"

namespace hostsim {
namespace tips {

// One message-center entry: what was set on the tip when it was shown.
struct TipsEntry {
    std::uint64_t sequence = 0;   // 1 for the first tip shown in the process, then +1
    std::uint64_t atMs = 0;       // the time source's reading at Show (0 without one)
    const void* owner = nullptr;  // CreateTips' owner argument; compared, never followed
    int type = 0;
    const void* second = nullptr;  // Show's second argument; compared, never followed
    std::wstring title;
    std::wstring description;
    int descriptionLevel = 0;
    std::wstring content;
    std::wstring buttonText;
    std::wstring buttonSubText;
    std::uint64_t closeDelayMs = 0;
    bool centerOpen = false;  // the host's message center was open when it was shown
};

// Entries shown so far, oldest first.
TIPSSDK_API std::vector<TipsEntry> ShownTips();
TIPSSDK_API void ClearShownTips();
// Keeps only the `limit` most recent entries (a host that runs for days); no limit at first.
TIPSSDK_API void SetShownTipsLimit(std::size_t limit);

// While set, CreateTips answers null (it still counts the call).
TIPSSDK_API void SetCreateTipsFails(bool fails);
TIPSSDK_API std::uint64_t CreateTipsCallCount();
// Tips created and not yet shown (nor deleted by their creator).
TIPSSDK_API std::size_t LiveTipsCount();

// Called with each entry once it is recorded, on the thread that called Show and outside
// the message center's lock (a desktop's notification server hears of tips this way).
// Empty: none.
TIPSSDK_API void SetShowListener(std::function<void(const TipsEntry&)> listener);

// Whether the host shows its message center (the state the host last told the plug-in);
// each entry records it. Closed at first.
TIPSSDK_API void SetCenterOpen(bool open);
TIPSSDK_API bool CenterOpen();

// Where Show reads the entry's time, e.g. the stand-in clock's NowMs; empty gives 0.
TIPSSDK_API void SetTimeSource(std::function<std::uint64_t()> nowMs);

}  // namespace tips
}  // namespace hostsim
