// FormatBase64 against the floor of the 350 KB message, side by side; and, for
// information, the pure steps of an "add": building its record and masking a message.
#include <benchmark/benchmark.h>

#include <log4cplus/loglevel.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "parsers.h"
#include "hostlog_control.h"
#include "replace_all_reference.h"
#include "targets.h"
#include "utils/velmora_utils.h"
#include "velmoramgr/velmora_parser.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace velmora_bench {
namespace {

constexpr double kFormatLimit = 0.1;

double FloorOf(const std::string& message) {
    return TimeOf([&] { benchmark::DoNotOptimize(NlohmannDom(message)); });
}

// The picture text as the parser hands it to FormatBase64: line feeds and backslash-slash
// pairs in it, one layer of JSON undone twice.
std::string PictureAsParsed(const std::string& message) {
    const nlohmann::json envelope = nlohmann::json::parse(message);
    const nlohmann::json payload = nlohmann::json::parse(envelope["dataContent"].get<std::string>());
    return payload["largeIcon"].get<std::string>();
}

void BM_FormatBase64_Picture350KB(benchmark::State& state) {
    const std::string label = "FormatBase64 of the picture / floor, 350 KB add";
    state.SetLabel(label);
    hostlog::SetThreshold(log4cplus::WARN_LOG_LEVEL);  // as the host runs: DEBUG is off
    static const std::string message = Envelope(AddPayload(Key(3), 300 * 1024));
    static const std::string picture = PictureAsParsed(message);
    {
        // The one pass must answer what the replace-from-the-start rule answers.
        std::string text = picture;
        if (Velmora::VelmoraUtils::FormatBase64(text) != velmora::testing::ReferenceFormatBase64(picture)) {
            state.SkipWithError("FormatBase64 differs from the reference on the picture");
            return;
        }
    }
    std::vector<double> floor;
    std::vector<double> format;
    std::string text;
    for (auto _ : state) {
        text = picture;
        const double seconds = TimeOf([&] { benchmark::DoNotOptimize(Velmora::VelmoraUtils::FormatBase64(text)); });
        format.push_back(seconds);
        floor.push_back(FloorOf(message));
        state.SetIterationTime(seconds);
    }
    state.counters["floor_us"] = Median(floor) * 1e6;
    state.counters["format_us"] = Median(format) * 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * picture.size()));
    ReportTarget(state, label, Median(format) / Median(floor), kFormatLimit);
}
BENCHMARK(BM_FormatBase64_Picture350KB)->UseManualTime()->Iterations(60)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_ParseNotification_Add22KB(benchmark::State& state) {
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);  // the record, not its log lines
    const nlohmann::json payload = nlohmann::json::parse(AddPayload(Key(4), 0));
    for (auto _ : state) {
        auto record = Velmora::VelmoraParser::GetInstance().ParseNotification(payload);
        benchmark::DoNotOptimize(record.sbnKey_.data());
    }
}
BENCHMARK(BM_ParseNotification_Add22KB)->Unit(benchmark::kMicrosecond);

void BM_MaskVerifyCodes(benchmark::State& state, const std::string& message) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Velmora::MaskVerifyCodes(message));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK_CAPTURE(BM_MaskVerifyCodes, Add22KB, Envelope(AddPayload(Key(5), 0)))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MaskVerifyCodes, VerifyCode, Envelope(VerifyCodePayload()))->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora_bench
