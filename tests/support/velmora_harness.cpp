#include "velmora_harness.h"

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
    return nlohmann::json{{"bzType", "add"},
                          {"sbnKey", sbnKey},
                          {"applock", false},
                          {"channelId", "default"},
                          {"smallIcon", TinyPngBase64()},
                          {"headerAppname", "App"},
                          {"style", 0},
                          {"when", 1700000000000ULL},
                          {"contentTitle", title},
                          {"contentText", text}};
}

std::string SbnKey(const std::string& pkg, int id) {
    return "0|" + pkg + "|" + std::to_string(id) + "|null|10086";
}

std::string TinyPngBase64() {
    // A 4x4 opaque PNG.
    return "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4YaPxHxkzkC4AAJdYIrFAMbGxAAAAAElFTkSuQmCC";
}

}  // namespace testing
}  // namespace velmora
