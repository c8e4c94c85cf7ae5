// The whole inbound road against the floor of its message (nlohmann building the DOM of
// both layers), each measured warm and alone: blocks of floor samples and of road samples
// in turn, every road sample a new notification (distinct keys across many apps,
// so the store fills) and each pop-up let time out before the next sample, untimed. The
// ratio of one repetition is median(road) / median(floor); velmora-bench judges the
// median over the repetitions and prints their spread. The same road samples time the
// UI thread's work for each message (the pop-up's creation and first paint).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostsim/clock.h"
#include "parsers.h"
#include "reader_differential.h"
#include "road_host.h"
#include "targets.h"
#include "velmoramgr/velmora_parser.h"

namespace velmora_bench {
namespace {

// Against today's nlohmann floor: the road must cost at most half of parsing the two
// layers into a DOM.
constexpr double kRoadLimit = 0.5;
constexpr double kPopupLimit = 1.0;
constexpr double kMemoryLimit = 1.3;
constexpr int kWarmSamples = 3;  // untimed, before each block

// Keys for each block of samples, never used twice in a run.
int NextKey(int count) {
    static int next = 100000;
    const int first = next;
    next += count;
    return first;
}

struct Blocks {
    std::vector<double> floor;
    std::vector<double> simdjson;  // simdjson's whole DOM of both layers (a validating parse at its fastest)
    std::vector<double> road;
    std::vector<double> ui;
};

// One repetition: kRounds times a floor block, then a road block (of samples / kRounds
// each, after untimed warm samples), so that a change of the machine's load during the
// repetition weighs on both alike.
constexpr int kRounds = 4;

Blocks MeasureBlocks(int samples, std::size_t pictureBase64) {
    RoadHost& host = RoadHost::Get();
    const int block = samples / kRounds + kWarmSamples;
    Blocks blocks;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::string> messages = AddMessages(NextKey(block), block, pictureBase64);
        for (int i = 0; i < block; ++i) {
            const double seconds = host.Floor(messages[static_cast<std::size_t>(i)]);
            if (i >= kWarmSamples) {
                blocks.floor.push_back(seconds);
            }
        }
        for (int i = 0; i < block; ++i) {
            const double seconds = TimeOf([&] { benchmark::DoNotOptimize(SimdjsonDom(messages[static_cast<std::size_t>(i)])); });
            if (i >= kWarmSamples) {
                blocks.simdjson.push_back(seconds);
            }
        }
        for (int i = 0; i < block; ++i) {
            const RoadHost::Sample sample = host.Road(messages[static_cast<std::size_t>(i)]);
            if (i >= kWarmSamples) {
                blocks.road.push_back(sample.road);
                blocks.ui.push_back(sample.ui);
            }
            // The pop-up times out, as it would before the next message of an ordinary day.
            hostsim::Clock::Get().Advance(5001);
            host.Settle();
        }
    }
    return blocks;
}

enum class Judge { kRoad, kPopup, kSimdjson, kNone };

void RoadBenchmark(benchmark::State& state, int samples, std::size_t pictureBase64, Judge judge,
                   const std::string& label, double limit) {
    Blocks blocks;
    for (auto _ : state) {
        blocks = MeasureBlocks(samples, pictureBase64);
        state.SetIterationTime(Median(blocks.road));
    }
    const double floor = Median(blocks.floor);
    const double road = Median(blocks.road);
    const double ui = Median(blocks.ui);
    const double simdjson = Median(blocks.simdjson);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["simdjson_us"] = simdjson * 1e6;
    state.counters["road_us"] = road * 1e6;
    state.counters["ui_us"] = ui * 1e6;
    state.counters["road_per_floor"] = road / floor;
    state.counters["ui_per_road"] = ui / road;
    if (judge == Judge::kRoad) {
        ReportTarget(state, label, road / floor, limit);
    } else if (judge == Judge::kPopup) {
        ReportTarget(state, label, ui / road, limit);
    } else if (judge == Judge::kSimdjson) {
        ReportTarget(state, label, road / simdjson, limit);
    }
}

void BM_Road_Add22KB(benchmark::State& state) {
    RoadBenchmark(state, 200, 0, Judge::kRoad, "inbound road / nlohmann floor, 22 KB add", kRoadLimit);
}
BENCHMARK(BM_Road_Add22KB)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Against a fast validating parser, same run: the road at most three times simdjson's
// whole parse of both layers.
constexpr double kSimdjsonLimit = 3.0;
void BM_Road_Add22KB_AgainstSimdjson(benchmark::State& state) {
    RoadBenchmark(state, 200, 0, Judge::kSimdjson, "inbound road / simdjson full parse, 22 KB add", kSimdjsonLimit);
}
BENCHMARK(BM_Road_Add22KB_AgainstSimdjson)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
void BM_Road_Add350KB_AgainstSimdjson(benchmark::State& state) {
    RoadBenchmark(state, 40, 300 * 1024, Judge::kSimdjson, "inbound road / simdjson full parse, 350 KB add",
                  kSimdjsonLimit);
}
BENCHMARK(BM_Road_Add350KB_AgainstSimdjson)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_Road_Add350KB(benchmark::State& state) {
    RoadBenchmark(state, 40, 300 * 1024, Judge::kRoad, "inbound road / nlohmann floor, 350 KB add", kRoadLimit);
}
BENCHMARK(BM_Road_Add350KB)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_Popup_Add22KB(benchmark::State& state) {
    RoadBenchmark(state, 200, 0, Judge::kPopup, "pop-up creation and first paint / road, 22 KB add", kPopupLimit);
}
BENCHMARK(BM_Popup_Add22KB)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Shown for information: the pop-up with a 260 KB JPEG picture; log4cplus's default
// appender (every line written and flushed on the logging thread).
void BM_Popup_Add350KB(benchmark::State& state) { RoadBenchmark(state, 40, 300 * 1024, Judge::kNone, "", 0); }
BENCHMARK(BM_Popup_Add350KB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_Road_Add22KB_FlushEveryLine(benchmark::State& state) {
    RoadHost::Get().SetLogging(RoadHost::Logging::kFlushEveryLine);
    RoadBenchmark(state, 200, 0, Judge::kNone, "", 0);
    RoadHost::Get().SetLogging(RoadHost::Logging::kShipped);
}
BENCHMARK(BM_Road_Add22KB_FlushEveryLine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_Road_Add350KB_FlushEveryLine(benchmark::State& state) {
    RoadHost::Get().SetLogging(RoadHost::Logging::kFlushEveryLine);
    RoadBenchmark(state, 40, 300 * 1024, Judge::kNone, "", 0);
    RoadHost::Get().SetLogging(RoadHost::Logging::kShipped);
}
BENCHMARK(BM_Road_Add350KB_FlushEveryLine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// Small messages, shown for information: their floor is tiny, so the fixed costs of the
// debug file and of the log lines dominate.
void SmallMessage(benchmark::State& state, const std::string& message) {
    RoadHost& host = RoadHost::Get();
    std::vector<double> floor;
    std::vector<double> road;
    for (int i = 0; i < 300; ++i) {
        floor.push_back(host.Floor(message));
    }
    for (auto _ : state) {
        road.push_back(host.Road(message).road);
        state.SetIterationTime(road.back());
    }
    state.counters["floor_us"] = Median(floor) * 1e6;
    state.counters["road_us"] = Median(road) * 1e6;
    state.counters["road_per_floor"] = Median(road) / Median(floor);
}
void BM_Road_Remove10Keys(benchmark::State& state) { SmallMessage(state, Envelope(RemovePayload(10))); }
BENCHMARK(BM_Road_Remove10Keys)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
void BM_Road_VerifyCode(benchmark::State& state) { SmallMessage(state, Envelope(VerifyCodePayload())); }
BENCHMARK(BM_Road_VerifyCode)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- the parsers, side by side on the same messages ----------------------------------------

// Each way of reading both layers in its own block, warm; the ratios to nlohmann's DOM are
// the comparison table (information, except that the SAX reading and the plug-in's
// reader must give what the DOM gives the parser).
void Parsers(benchmark::State& state, std::size_t pictureBase64, int samples) {
    const std::vector<std::string> messages = AddMessages(NextKey(8), 8, pictureBase64);
    for (const std::string& message : messages) {
        using Velmora::MessageReader::Layer;
        const TwoLayers dom = NlohmannDom(message);
        const nlohmann::json domEnvelope = Velmora::MessageReader::ReadWithDom(message, Layer::kEnvelope);
        const nlohmann::json domPayload =
            Velmora::MessageReader::ReadWithDom(dom.envelope["dataContent"].get<std::string>(), Layer::kPayload);
        const TwoLayers sax = NlohmannSaxMembers(message);
        const TwoLayers reader = Reader(message);
        bool fast = false;
        Velmora::MessageReader::ReadFast(message, Layer::kEnvelope, &fast);
        if (!velmora_test::SameJson(sax.envelope, domEnvelope) || !velmora_test::SameJson(sax.payload, domPayload) ||
            !velmora_test::SameJson(reader.envelope, domEnvelope) ||
            !velmora_test::SameJson(reader.payload, domPayload) || !fast) {
            state.SkipWithError("a reading differs from the DOM's, or the reader fell back");
            return;
        }
    }
    auto block = [&](auto read) {
        std::vector<double> times;
        for (int i = 0; i < samples + kWarmSamples; ++i) {
            const std::string& message = messages[static_cast<std::size_t>(i) % messages.size()];
            const double seconds = TimeOf([&] { benchmark::DoNotOptimize(read(message)); });
            if (i >= kWarmSamples) {
                times.push_back(seconds);
            }
        }
        return Median(times);
    };
    double dom = 0, sax = 0, reader = 0, simd = 0, copy = 0;
    for (auto _ : state) {
        dom = block(NlohmannDom);
        sax = block(NlohmannSaxMembers);
        reader = block(Reader);
        simd = block(SimdjsonDom);
        copy = block(CopyBytes);
        state.SetIterationTime(dom);
    }
    state.counters["dom_us"] = dom * 1e6;
    state.counters["sax_per_dom"] = sax / dom;
    state.counters["reader_per_dom"] = reader / dom;
    state.counters["simdjson_per_dom"] = simd / dom;
    state.counters["copy_per_dom"] = copy / dom;
}
void BM_Parsers_Add22KB(benchmark::State& state) { Parsers(state, 0, 200); }
BENCHMARK(BM_Parsers_Add22KB)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);
void BM_Parsers_Add350KB(benchmark::State& state) { Parsers(state, 300 * 1024, 40); }
BENCHMARK(BM_Parsers_Add350KB)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// ---- memory ----------------------------------------------------------------------------------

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
                        n.channelId_.size() + n.smallIcon_.size() + n.headerAppname_.size() + n.contentTitle_.size() +
                        n.contentText_.size() + n.largeIcon_.size();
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
    hostsim::Clock::Get().Advance(5001);
    host.Settle();
    host.Deliver(Envelope(R"({"bzType":"switchOff"})"));
    host.Settle();

    // Inputs and the expected texts are made first: they are the phone's, not the store's.
    std::vector<std::string> messages;
    std::size_t textBytes = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string payload = AddPayload(Key(NextKey(1)), 0);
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
        const long before = reset ? StatusKb("self", "VmRSS") : StatusKb("self", "VmHWM");
        const std::size_t heapBefore = mallinfo2().uordblks;
        for (const std::string& message : messages) {
            host.Deliver(message);
            host.Settle();
        }
        const long peak = StatusKb("self", "VmHWM");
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
