// Targets of the benchmarks. A target benchmark measures a ratio in one run (the measured
// work and what it is compared to, each in its own block of samples or side by side) and
// hands it to velmora-bench's main through two counters; main prints one line per target and
// the number met, and fails when one is missed. Absolute times are never judged: the
// machines are shared and noisy.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace velmora_bench {

inline double Median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0.0;
    }
    const std::size_t middle = samples.size() / 2;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle), samples.end());
    double upper = samples[middle];
    if (samples.size() % 2 == 1) {
        return upper;
    }
    const double lower = *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2.0;
}

// Seconds that fn takes, by the steady clock.
template <typename Fn>
double TimeOf(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/<process>/status in KiB ("self" or a pid; "VmRSS", "VmHWM"), -1 when
// absent.
inline long StatusKb(const std::string& process, const char* field) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Reports the measured ratio of a target, and its upper limit. The label names the target
// in the summary; every repetition of one target must use the same label.
inline void ReportTarget(benchmark::State& state, const std::string& label, double ratio, double limit) {
    state.SetLabel(label);
    state.counters["ratio"] = ratio;
    state.counters["limit"] = limit;
}

}  // namespace velmora_bench
