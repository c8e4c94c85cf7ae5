// The store is a linear scan by design (it holds only what is on the PC now); these show
// what a scan and a query cost as the store grows, with icons of a realistic size.
#include <benchmark/benchmark.h>

#include <string>

#include "database/velmora_database.h"
#include "velmoraplugin/velmora_log.h"

namespace {

Velmora::Notification MakeRecord(int i, Velmora::NotificationStatus status) {
    Velmora::Notification n("0|com.example.app|" + std::to_string(i) + "|null|10001");
    n.packageName_ = "com.example.app";
    n.nodeId_ = "node-1";
    n.smallIcon_.assign(4096, 'A');  // a typical app icon as base64
    n.contentTitle_ = "Title";
    n.contentText_ = "Some body text of a notification";
    n.status_ = status;
    return n;
}

void Fill(int count) {
    GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);  // measure the store, not the log
    auto& store = Velmora::VelmoraDatabase::GetInstance();
    store.CleanUp();
    for (int i = 0; i < count; ++i) {
        store.AddNotification(MakeRecord(i, i % 10 == 0 ? Velmora::STATUS_NO_DISTURB : Velmora::STATUS_DESKTOP));
    }
}

void BM_IsNotificationExist(benchmark::State& state) {
    Fill(static_cast<int>(state.range(0)));
    const std::string missing = "0|com.example.app|missing|null|10001";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Velmora::VelmoraDatabase::GetInstance().IsNotificationExist(missing));
    }
}
BENCHMARK(BM_IsNotificationExist)->Arg(10)->Arg(100)->Arg(1000);

void BM_GetNotificationsByStatus(benchmark::State& state) {
    Fill(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto held = Velmora::VelmoraDatabase::GetInstance().GetNotificationsByStatus(Velmora::STATUS_NO_DISTURB);
        benchmark::DoNotOptimize(held.data());
    }
}
BENCHMARK(BM_GetNotificationsByStatus)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
