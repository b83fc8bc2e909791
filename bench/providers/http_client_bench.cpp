// Requests over loopback through one shared HttpClient, the way every job and worker of a
// provider shares its client: the figure to watch is requests per second as threads are added,
// which shows whether connections are reused and whether the client serialises its callers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "fake_provider/fake_provider.h"
#include "providers/http_client.h"

namespace {

using qv::providers::HttpClient;
using qv::providers::HttpRequest;
using qv::providers::URL;

struct Loopback {
  qv::fake::FakeProvider fake;
  std::unique_ptr<HttpClient> client;
  std::string address;
  Loopback() {
    if (!fake.Start().ok()) std::abort();
    client = std::make_unique<HttpClient>();
    address = fake.BaseURL() + "/v3/reference/tickers?limit=10";
  }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

void BM_SharedClientGet(benchmark::State& state) {
  Loopback& lb = loopback();
  const URL url = URL::Parse(lb.address).value();
  const auto ctx = qv::base::Context::Background();
  for (auto _ : state) {
    auto request = HttpRequest::Get(url, {{"Authorization", "Bearer test-polygon-key"}});
    auto response = lb.client->Do(*ctx, request.value());
    if (!response.ok() || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(response->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientGet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
