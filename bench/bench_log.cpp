// A log statement whose level is disabled builds nothing: against the floor of the 22 KB
// message, side by side. Batches of statements are timed, so the clock's own cost is
// spread thin.
#include <benchmark/benchmark.h>

#include <log4cplus/loglevel.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "parsers.h"
#include "hostlog_control.h"
#include "targets.h"
#include "velmoraplugin/velmora_log.h"

namespace velmora_bench {
namespace {

constexpr double kDisabledLogLimit = 0.001;
constexpr int kBatch = 1000;

void BM_DisabledLog_vs_Floor22KB(benchmark::State& state) {
    const std::string label = "disabled log statement / floor, 22 KB add";
    state.SetLabel(label);
    hostlog::SetThreshold(log4cplus::WARN_LOG_LEVEL);
    static const std::string message = Envelope(AddPayload(Key(6), 0));
    const std::string big = message;  // what a DEBUG line of the message would insert
    std::vector<double> floor;
    std::vector<double> statement;
    for (auto _ : state) {
        const double batch = TimeOf([&] {
            for (int i = 0; i < kBatch; ++i) {
                VELMORA_LOG(DEBUG, "[Velmora] before format: " << big << ", index = " << i);
            }
        });
        statement.push_back(batch / kBatch);
        floor.push_back(TimeOf([&] { benchmark::DoNotOptimize(NlohmannDom(message)); }));
        state.SetIterationTime(batch / kBatch);
    }
    state.counters["floor_us"] = Median(floor) * 1e6;
    state.counters["statement_ns"] = Median(statement) * 1e9;
    ReportTarget(state, label, Median(statement) / Median(floor), kDisabledLogLimit);
}
BENCHMARK(BM_DisabledLog_vs_Floor22KB)->UseManualTime()->Iterations(200)->Repetitions(3)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace velmora_bench
