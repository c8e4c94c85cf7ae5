// The inbound road's pure steps: building a record from an "add" payload, and masking a
// whole message for the log lines and the debug file (done for every message).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "utils/velmora_utils.h"
#include "velmoramgr/velmora_parser.h"
#include "velmoraplugin/velmora_log.h"

namespace {

nlohmann::json AddPayload() {
    return {{"bzType", "add"},
            {"sbnKey", "0|com.example.chat|42|null|10001"},
            {"applock", false},
            {"channelId", "messages"},
            {"smallIcon", std::string(4096, 'A')},
            {"headerAppname", "Chat"},
            {"style", 1},
            {"when", 1766400000000ULL},
            {"bigContentTitle", "Alice"},
            {"bigText", "Are we still on for lunch tomorrow at noon?"},
            {"contentTitle", "Alice"},
            {"actions", {{{"title", "Reply"}, {"intent", 7}, {"isIntentActivity", false}, {"remoteInputs", nullptr}},
                         {{"title", "Mark as read"}, {"intent", 8}, {"isIntentActivity", false}}}}};
}

std::string Envelope(const nlohmann::json& payload) {
    return nlohmann::json{{"packageName", "com.android.systemui"},
                          {"nodeId", "node-1"},
                          {"deviceName", "Phone-1"},
                          {"msgType", "NORMAL_MSG"},
                          {"dataContent", payload.dump()}}
        .dump();
}

void BM_ParseNotification(benchmark::State& state) {
    GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    const nlohmann::json payload = AddPayload();
    for (auto _ : state) {
        auto record = Velmora::VelmoraParser::GetInstance().ParseNotification(payload);
        benchmark::DoNotOptimize(record.sbnKey_.data());
    }
}
BENCHMARK(BM_ParseNotification);

void BM_MaskVerifyCodes_Add(benchmark::State& state) {
    const std::string message = Envelope(AddPayload());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Velmora::VelmoraParser::MaskVerifyCodes(message));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_MaskVerifyCodes_Add);

void BM_MaskVerifyCodes_Code(benchmark::State& state) {
    const std::string message = Envelope({{"bzType", "verifyCode"}, {"verifyCode", "123456"}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(Velmora::VelmoraParser::MaskVerifyCodes(message));
    }
}
BENCHMARK(BM_MaskVerifyCodes_Code);

}  // namespace

namespace {

// A large picture as the phone sends it: base64 with a line feed every 76 characters and
// JSON-escaped slashes.
void BM_FormatBase64_LargePicture(benchmark::State& state) {
    GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    std::string picture;
    for (int line = 0; line < 4000; ++line) {
        picture += std::string(70, 'A') + "\\/abc\n";
    }
    for (auto _ : state) {
        std::string text = picture;
        benchmark::DoNotOptimize(Velmora::VelmoraUtils::FormatBase64(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(picture.size()));
}
BENCHMARK(BM_FormatBase64_LargePicture);

}  // namespace
