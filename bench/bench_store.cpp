// The store at 10, 1,000 and 10,000 records. Two targets:
// - each operation stays one linear pass: its time against one hand-written pass over a
//   plain vector of the same records doing the least the operation must (compare the
//   field, copy the matches), side by side;
// - no operation copies more records than its result holds: copies are counted by the
//   allocations of the records' icon text, whose length no other text has.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <log4cplus/loglevel.h>
#include <new>
#include <string>
#include <vector>

#include "database/velmora_database.h"
#include "hostlog_control.h"
#include "targets.h"

// ---- counting record copies ------------------------------------------------------------------

namespace {
// A record's icon: a length no other text of the fixture has, so that each allocation of
// this many bytes (the text and its terminator) is one record copied.
constexpr std::size_t kIconLength = 1021;
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_iconAllocations{0};
}  // namespace

// The global allocation functions, replaced for the whole program: malloc and free
// underneath, one counter on top.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (size == kIconLength + 1 && g_counting.load(std::memory_order_relaxed)) {
        g_iconAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace velmora_bench {
namespace {

using Velmora::Notification;
using Velmora::VelmoraDatabase;

// Below two passes: a second walk, or any per-record allocation, shows above it.
constexpr double kPassLimit = 2.0;
const std::string kMissingKey = "0|com.example.app|missing|null|10001";
const std::string kTargetPackage = "com.example.target";

// One record in a hundred belongs to the target package and is held back.
Notification MakeRecord(int i) {
    Notification n("0|com.example.app|" + std::to_string(i) + "|null|10001");
    const bool match = i % 100 == 0;
    n.packageName_ = match ? kTargetPackage : "com.example.other";
    n.nodeId_ = "node-1";
    n.smallIcon_.assign(kIconLength, 'A');
    n.contentTitle_ = "Title";
    n.contentText_ = "Some body text";
    n.status_ = match ? Velmora::STATUS_NO_DISTURB : Velmora::STATUS_DESKTOP;
    return n;
}

struct Operation {
    const char* name;
    std::function<std::size_t()> run;        // the store's operation; answers the result's size
    std::function<std::size_t()> reference;  // one pass over the plain vector
};

// Median seconds of one call of fn, over batches.
double PerCall(const std::function<std::size_t()>& fn, int calls) {
    return TimeOf([&] {
               for (int i = 0; i < calls; ++i) {
                   benchmark::DoNotOptimize(fn());
               }
           }) /
           calls;
}

// The store filled with count records, a plain vector of the same records, and every
// operation with its reference pass.
class StoreFixture {
public:
    explicit StoreFixture(int count) {
        hostlog::SetThreshold(log4cplus::WARN_LOG_LEVEL);  // as the host runs: DEBUG is off
        store_.CleanUp();
        for (int i = 0; i < count; ++i) {
            plain_.push_back(MakeRecord(i));
            store_.AddNotification(MakeRecord(i));
        }
        const auto keyPass = [this] {
            for (const Notification& n : plain_) {
                if (n.sbnKey_ == kMissingKey) {
                    return std::size_t{1};
                }
            }
            return std::size_t{0};
        };
        const auto copyPass = [this](auto matches) {
            return [this, matches] {
                std::vector<Notification> result;
                for (const Notification& n : plain_) {
                    if (matches(n)) {
                        result.push_back(n);
                    }
                }
                return result.size();
            };
        };
        VelmoraDatabase& store = store_;
        operations_ = {
            {"IsNotificationExist",
             [&store] { return static_cast<std::size_t>(store.IsNotificationExist(kMissingKey)); }, keyPass},
            {"UpdateNotificationStatus",
             [&store] {
                 store.UpdateNotificationStatus(kMissingKey, Velmora::STATUS_MESSAGE_CENTER);
                 return std::size_t{0};
             },
             keyPass},
            {"DeleteNotification",
             [&store] {
                 store.DeleteNotification(kMissingKey);
                 return std::size_t{0};
             },
             keyPass},
            {"DeleteNotificationsByKey", [&store] { return store.DeleteNotificationsByKey(kMissingKey); }, keyPass},
            {"GetNotificationsByStatus",
             [&store] { return store.GetNotificationsByStatus(Velmora::STATUS_NO_DISTURB).size(); },
             copyPass([](const Notification& n) { return n.status_ == Velmora::STATUS_NO_DISTURB; })},
            {"GetNotificationsByPkgName", [&store] { return store.GetNotificationsByPkgName(kTargetPackage).size(); },
             copyPass([](const Notification& n) { return n.packageName_ == kTargetPackage; })},
            {"GetAllNotifications", [&store] { return store.GetAllNotifications().size(); },
             [this] { return std::vector<Notification>(plain_).size(); }},
        };
    }
    ~StoreFixture() { store_.CleanUp(); }

    const std::vector<Operation>& Operations() const { return operations_; }

private:
    VelmoraDatabase& store_ = VelmoraDatabase::GetInstance();
    std::vector<Notification> plain_;
    std::vector<Operation> operations_;
};

void BM_StorePass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // At 10 records the fixed costs (the lock, the level tests) rule: shown, not judged.
    const bool judged = count >= 1000;
    const std::string label = "store at " + std::string(count >= 10000 ? "10,000" : "1,000") +
                              " records: slowest operation / one reference pass";
    if (judged) {
        state.SetLabel(label);
    }
    StoreFixture fixture(count);
    const std::vector<Operation>& operations = fixture.Operations();
    const int calls = std::max(1, 20000 / count);
    std::vector<std::vector<double>> timed(operations.size());
    std::vector<std::vector<double>> reference(operations.size());
    for (auto _ : state) {
        double total = 0;
        for (std::size_t i = 0; i < operations.size(); ++i) {
            timed[i].push_back(PerCall(operations[i].run, calls));
            reference[i].push_back(PerCall(operations[i].reference, calls));
            total += timed[i].back();
        }
        state.SetIterationTime(total);
    }
    double worst = 0;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const double ratio = Median(timed[i]) / Median(reference[i]);
        state.counters[std::string("pass_") + operations[i].name] = ratio;
        worst = std::max(worst, ratio);
    }
    if (judged) {
        ReportTarget(state, label, worst, kPassLimit);
    }
}
BENCHMARK(BM_StorePass)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(15)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

// Each operation once at each size: the records it copied (allocations of an icon) beyond
// the records its result holds, summed.
void BM_StoreCopies(benchmark::State& state) {
    const std::string label = "store at 10, 1,000, 10,000 records: records copied beyond results";
    state.SetLabel(label);
    std::size_t beyond = 0;
    for (auto _ : state) {
        for (const int count : {10, 1000, 10000}) {
            StoreFixture fixture(count);
            for (const Operation& op : fixture.Operations()) {
                g_iconAllocations = 0;
                g_counting = true;
                const std::size_t result = op.run();
                g_counting = false;
                const std::size_t copies = g_iconAllocations.load();
                beyond += copies > result ? copies - result : 0;
                if (count == 10000) {
                    state.counters[std::string("copies_") + op.name] = static_cast<double>(copies);
                }
            }
        }
    }
    ReportTarget(state, label, static_cast<double>(beyond), 0);
}
BENCHMARK(BM_StoreCopies)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora_bench
