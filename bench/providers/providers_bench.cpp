// The per-request bookkeeping on the request path: booking a lane slot and recording it in the
// throttle statistics. Run with several threads to see contention on one lane.
#include <benchmark/benchmark.h>

#include "providers/api_provider.h"
#include "providers/throttle_stats.h"

namespace {

using qv::providers::FetcherCategory;

std::shared_ptr<qv::providers::APIProvider>& sharedProvider() {
  static auto provider = qv::providers::InitPolygonProvider("key", "starter");
  return provider;
}

void BM_ReserveSleepLane(benchmark::State& state) {
  auto& provider = sharedProvider();
  for (auto _ : state) benchmark::DoNotOptimize(provider->ReserveSleepLane(FetcherCategory::PolygonStocks).value());
}
BENCHMARK(BM_ReserveSleepLane)->Threads(1)->Threads(4);

void BM_ObserveSleepAndFire(benchmark::State& state) {
  const auto category = static_cast<FetcherCategory>(state.thread_index() % 6);
  for (auto _ : state) {
    qv::providers::ObserveSleep("Polygon", category, std::chrono::nanoseconds(1000));
    qv::providers::ObserveFire("Polygon", category);
  }
}
BENCHMARK(BM_ObserveSleepAndFire)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
