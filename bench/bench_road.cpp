// The whole inbound road against its floor, side by side: each sample times the floor
// (nlohmann parsing both layers of the message) and the road (HandoffNewMsgCallBack until
// it returns) on one thread, in alternating order, with the UI thread held during the
// road and idle before each sample. The ratio is median(road) / median(floor).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "road_host.h"
#include "targets.h"
#include "velmoramgr/velmora_parser.h"

namespace velmora_bench {
namespace {

constexpr double kRoadLimit = 1.5;
constexpr double kMemoryLimit = 1.3;

void RoadAgainstFloor(benchmark::State& state, const std::string& message, const std::string& label, double limit) {
    if (!label.empty()) {
        state.SetLabel(label);
    }
    RoadHost& host = RoadHost::Get();
    host.Deliver(message);  // warm: the first pop-up, the first store record, the files
    host.Settle();
    std::vector<double> floor;
    std::vector<double> road;
    std::size_t sample = 0;
    for (auto _ : state) {
        if (sample++ % 2 == 0) {
            floor.push_back(host.Floor(message));
            road.push_back(host.Road(message));
        } else {
            road.push_back(host.Road(message));
            floor.push_back(host.Floor(message));
        }
        state.SetIterationTime(road.back());
    }
    const double floorMedian = Median(floor);
    const double roadMedian = Median(road);
    state.counters["floor_us"] = floorMedian * 1e6;
    state.counters["road_us"] = roadMedian * 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
    if (limit > 0) {
        ReportTarget(state, label, roadMedian / floorMedian, limit);
    } else {
        state.counters["road_per_floor"] = roadMedian / floorMedian;
    }
}

void BM_Road_Add22KB(benchmark::State& state) {
    static const std::string message = Envelope(AddPayload(Key(1), 0));
    RoadAgainstFloor(state, message, "inbound road / floor, 22 KB add", kRoadLimit);
}
BENCHMARK(BM_Road_Add22KB)->UseManualTime()->Iterations(150)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_Road_Add350KB(benchmark::State& state) {
    static const std::string message = Envelope(AddPayload(Key(2), 300 * 1024));
    RoadAgainstFloor(state, message, "inbound road / floor, 350 KB add", kRoadLimit);
}
BENCHMARK(BM_Road_Add350KB)->UseManualTime()->Iterations(40)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// The same with the host's appender flushing after every line, shown for information.
void BM_Road_Add22KB_FlushEveryLine(benchmark::State& state) {
    static const std::string message = Envelope(AddPayload(Key(1), 0));
    RoadHost::Get().SetImmediateFlush(true);
    RoadAgainstFloor(state, message, "", 0);
    RoadHost::Get().SetImmediateFlush(false);
}
BENCHMARK(BM_Road_Add22KB_FlushEveryLine)->UseManualTime()->Iterations(150)->Unit(benchmark::kMicrosecond);

void BM_Road_Add350KB_FlushEveryLine(benchmark::State& state) {
    static const std::string message = Envelope(AddPayload(Key(2), 300 * 1024));
    RoadHost::Get().SetImmediateFlush(true);
    RoadAgainstFloor(state, message, "", 0);
    RoadHost::Get().SetImmediateFlush(false);
}
BENCHMARK(BM_Road_Add350KB_FlushEveryLine)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

// Small messages, shown for information: their floor is tiny, so the fixed costs of the
// debug file and of the log lines dominate. No target.
void BM_Road_Remove10Keys(benchmark::State& state) {
    static const std::string message = Envelope(RemovePayload(10));
    RoadAgainstFloor(state, message, "", 0);
}
BENCHMARK(BM_Road_Remove10Keys)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_Road_VerifyCode(benchmark::State& state) {
    static const std::string message = Envelope(VerifyCodePayload());
    RoadAgainstFloor(state, message, "", 0);
}
BENCHMARK(BM_Road_VerifyCode)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- memory ----------------------------------------------------------------------------------

long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Resets the peak resident size to the current one; false where the kernel cannot.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The bytes of a record's texts as the store holds them (wide action titles at their
// character size).
std::size_t TextBytes(const Velmora::Notification& n) {
    std::size_t bytes = n.packageName_.size() + n.deviceName_.size() + n.nodeId_.size() + n.sbnKey_.size() +
                        n.channelId_.size() + n.smallIcon_.size() + n.headerAppname_.size() +
                        n.contentTitle_.size() + n.contentText_.size() + n.largeIcon_.size();
    for (const Velmora::AndroidNotificationAction& action : n.actions_) {
        bytes += action.title.size() * sizeof(wchar_t);
    }
    return bytes;
}

// 1,000 distinct 22 KB notifications delivered over the road and kept in the store: the
// growth of the peak resident size against the bytes of their texts.
void BM_Memory_1000Stored(benchmark::State& state) {
    constexpr int kCount = 1000;
    const std::string label = "peak RSS growth / text bytes, 1,000 stored 22 KB notifications";
    state.SetLabel(label);
    RoadHost& host = RoadHost::Get();
    // One pop-up first: the stand-in host loads its fonts and layouts once, on the first
    // pop-up, which is not the store's memory. Then an empty store to start from.
    host.Deliver(Envelope(AddPayload(Key(9999), 0)));
    host.Settle();
    host.Deliver(Envelope(R"({"bzType":"switchOff"})"));
    host.Settle();

    // Inputs and the expected texts are made first: they are the phone's, not the store's.
    std::vector<std::string> messages;
    std::size_t textBytes = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string payload = AddPayload(Key(10000 + i), 0);
        messages.push_back(Envelope(payload));
        Velmora::Notification record =
            Velmora::VelmoraParser::GetInstance().ParseNotification(nlohmann::json::parse(payload));
        record.nodeId_ = "a1b2c3d4e5f60718";
        record.deviceName_ = "我的手机";
        textBytes += TextBytes(record);
    }
    for (auto _ : state) {
        malloc_trim(0);
        const bool reset = ResetPeak();
        const long before = reset ? StatusKb("VmRSS") : StatusKb("VmHWM");
        const std::size_t heapBefore = mallinfo2().uordblks;
        for (const std::string& message : messages) {
            host.Deliver(message);
            host.Settle();
        }
        const long peak = StatusKb("VmHWM");
        const double growth = static_cast<double>(peak - before) * 1024.0;
        state.counters["rss_growth_MB"] = growth / 1e6;
        state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
        state.counters["heap_growth_MB"] = (static_cast<double>(mallinfo2().uordblks) - heapBefore) / 1e6;
        ReportTarget(state, label, growth / static_cast<double>(textBytes), kMemoryLimit);
        if (!reset) {
            state.SkipWithError("the peak resident size cannot be reset here");
        }
    }
    host.Deliver(Envelope(R"({"bzType":"switchOff"})"));
    host.Settle();
}
BENCHMARK(BM_Memory_1000Stored)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora_bench
