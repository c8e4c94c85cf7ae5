// A log statement whose level is disabled must cost one level test and no formatting.
#include <benchmark/benchmark.h>

#include <log4cplus/loglevel.h>
#include <string>

#include "velmoraplugin/velmora_log.h"

namespace {

void BM_LogDisabled(benchmark::State& state) {
    GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    const std::string big(4096, 'x');
    for (auto _ : state) {
        VELMORA_LOG(DEBUG, "[Velmora] before format: " << big);
    }
}
BENCHMARK(BM_LogDisabled);

}  // namespace
