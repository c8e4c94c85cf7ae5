/*
 * Prepares what tests hand to the in-process host: session options, and the JSON of a phone
 * notification. The payload's icon comes from the built-in PNG, while its key is the caller's,
 * usually made with the key helper here.
 */
#include "velmora_harness.h"

#include "velmora_wire/wire.h"

namespace velmora {
namespace testing {

SessionOptions TestOptions() {
    SessionOptions options;
    // "../../res/layout/Velmora/..." from <repo>/host/duilib reaches <repo>/res.
    options.resourcePath = host::Widen(std::string(VELMORA_RES_DIR) + "/../host/duilib");
    options.manualClock = true;
    options.logThreshold = kLogDebug;
    return options;
}

nlohmann::json AddPayload(const std::string& sbnKey, const std::string& title, const std::string& text) {
    phone::Notification n;
    n.sbnKey = sbnKey;
    n.title = title;
    n.text = text;
    n.icon = TinyPngBase64();
    n.appName = "App";
    // A constant rather than the current time, so equal arguments describe the same notification
    // on every run.
    n.when = 1700000000000LL;
    return phone::AddPayload(n);
}

std::string SbnKey(const std::string& pkg, int id) { return phone::Key(pkg, id); }

std::string TinyPngBase64() {
    // A 4x4 opaque PNG.
    return "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4YaPxHxkzkC4AAJdYIrFAMbGxAAAAAElFTkSuQmCC";
}

}  // namespace testing
}  // namespace velmora
