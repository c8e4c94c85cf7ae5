// velmora-bench: runs the benchmarks (Google Benchmark's flags apply), then prints one line
// per target: the median ratio over its repetitions (the judged figure), the lowest and
// highest of them and their spread relative to the median (how stable the figure was),
// and the limit; a last line with the number of targets met. Exits non-zero when one is
// missed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "road_host.h"
#include "targets.h"

namespace {

struct Target {
    std::vector<double> ratios;
    double limit = 0.0;
    bool failed = false;  // a repetition reported an error
};

// The console output as usual, and the targets' counters kept aside.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    TargetReporter() : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            const auto limit = run.counters.find("limit");
            const auto ratio = run.counters.find("ratio");
            if (run.error_occurred && !run.report_label.empty()) {
                Find(run.report_label).failed = true;
            }
            if (limit == run.counters.end() || ratio == run.counters.end()) {
                continue;
            }
            Target& target = Find(run.report_label);
            target.ratios.push_back(ratio->second.value);
            target.limit = limit->second.value;
        }
    }

    const std::vector<std::pair<std::string, Target>>& Targets() const { return targets_; }

private:
    Target& Find(const std::string& label) {
        for (auto& entry : targets_) {
            if (entry.first == label) {
                return entry.second;
            }
        }
        targets_.emplace_back(label, Target{});
        return targets_.back().second;
    }

    std::vector<std::pair<std::string, Target>> targets_;  // in the order first reported
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    velmora_bench::CloseRoadHost();
    benchmark::Shutdown();

    std::size_t met = 0;
    std::printf("\n%-64s %10s %21s %7s %9s\n", "target", "median", "lowest .. highest", "spread", "limit");
    for (const auto& [label, target] : reporter.Targets()) {
        const double ratio = velmora_bench::Median(target.ratios);
        const bool ok = !target.failed && !target.ratios.empty() && ratio <= target.limit;
        met += ok ? 1 : 0;
        double low = 0, high = 0;
        if (!target.ratios.empty()) {
            low = *std::min_element(target.ratios.begin(), target.ratios.end());
            high = *std::max_element(target.ratios.begin(), target.ratios.end());
        }
        const double spread = ratio > 0 ? (high - low) / ratio * 100.0 : 0.0;
        std::printf("%-64s %10.4g %10.4g .. %-9.4g %6.1f%% %9g  %s (%zu runs)\n", label.c_str(), ratio, low, high,
                    spread, target.limit,
                    ok ? "met" : (target.failed || target.ratios.empty() ? "FAILED TO MEASURE" : "MISSED"),
                    target.ratios.size());
    }
    std::printf("targets met: %zu of %zu\n", met, reporter.Targets().size());
    return met == reporter.Targets().size() ? 0 : 1;
}
