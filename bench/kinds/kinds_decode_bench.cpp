// Decodes the same aggregates page of 50,000 option bars with the service's page processor
// (simdjson On-Demand) and with nlohmann::json (parse, then fill the same records), in alternating
// rounds, and prints the median ratio of their times as the last line. Times are the CPU time of
// the decoding thread (user and system, page faults included), which other processes on a shared
// machine disturb less than the wall clock:
//   decode_vs_nlohmann=<nlohmann time / processor time>
//
// Usage: kinds_decode_bench [--rounds N] [--bars N] [--only ondemand|nlohmann]
// --only times one side (for a profiler) and prints no ratio.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fetchers/kinds/polygon_pages.h"

namespace {

using qv::fetchers::BarTicker;
using qv::fetchers::PolygonOptionBar;

// CPU seconds this thread has used.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A page in the provider's shape: envelope keys first, bars with their keys in the provider's
// order, prices with four decimals, volume as a float on every other bar, and a next_url.
std::string makePage(int bars) {
  std::string page = fmt::format(
      R"({{"ticker":"O:SPY251219C00650000","queryCount":{},"resultsCount":{},"adjusted":true,"results":[)",
      bars, bars);
  std::int64_t t = 1'765'000'000'000;
  std::uint64_t h = 88172645463325252ull;
  for (int i = 0; i < bars; ++i) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    const double o = 600 + static_cast<double>(h % 10000) / 100.0;
    const double c =
        o + static_cast<double>(static_cast<std::int64_t>(h >> 20) % 200 - 100) / 100.0;
    const double hi = std::max(o, c) + 0.25;
    const double lo = std::min(o, c) - 0.25;
    const auto v = static_cast<std::int64_t>(h % 500000);
    if (i > 0) page += ',';
    page += fmt::format(
        R"({{"v":{}{},"vw":{:.4f},"o":{:.4f},"c":{:.4f},"h":{:.4f},"l":{:.4f},"t":{},"n":{}}})", v,
        i % 2 == 0 ? ".0" : "", (o + c) / 2, o, c, hi, lo, t, v / 40 + 1);
    t += 60'000;
  }
  page += fmt::format(
      R"(],"status":"OK","request_id":"6a7e466379af0a71039d60cc78e72282","count":{},"next_url":"https://api.massive.com/v2/aggs/ticker/O:SPY251219C00650000/range/1/minute/{}/1766000000000?cursor=bGltaXQ9NTAwMDAmc29ydD1hc2M"}})",
      bars, t);
  return page;
}

std::vector<PolygonOptionBar> decodeNlohmann(std::string_view body, const BarTicker& ticker) {
  const nlohmann::json json = nlohmann::json::parse(body);
  std::vector<PolygonOptionBar> bars;
  const auto results = json.find("results");
  if (results == json.end() || !results->is_array()) return bars;
  bars.reserve(results->size());
  for (const auto& r : *results) {
    PolygonOptionBar& bar = bars.emplace_back();
    bar.Ticker = ticker;
    bar.Timestamp = r.value("t", std::int64_t{0});
    bar.Open = r.value("o", 0.0);
    bar.High = r.value("h", 0.0);
    bar.Low = r.value("l", 0.0);
    bar.Close = r.value("c", 0.0);
    bar.Volume = r.value("v", 0.0);
    bar.VWAP = r.value("vw", 0.0);
    bar.Transactions = r.value("n", std::int64_t{0});
  }
  return bars;
}

// CPU seconds per decode, timed over enough repetitions to last about 0.3 s.
template <class Decode>
double secondsPerDecode(Decode decode, std::size_t expected_bars) {
  int reps = 0;
  const double start = threadSeconds();
  double elapsed = 0;
  do {
    const std::size_t n = decode();
    if (n != expected_bars) {
      fmt::print(stderr, "decoded {} bars, expected {}\n", n, expected_bars);
      std::exit(1);
    }
    ++reps;
    elapsed = threadSeconds() - start;
  } while (elapsed < 0.3);
  return elapsed / reps;
}

int intFlag(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = intFlag(argc, argv, "--rounds", 5);
  const int bar_count = intFlag(argc, argv, "--bars", 50'000);
  const std::string page = makePage(bar_count);
  const BarTicker ticker("O:SPY251219C00650000");
  const auto expected = static_cast<std::size_t>(bar_count);

  auto ours = [&] {
    auto decoded = qv::fetchers::ProcessPolygonBarsPage<PolygonOptionBar>(page, ticker);
    if (decoded.Err) {
      fmt::print(stderr, "{}\n", decoded.Err->Text());
      std::exit(1);
    }
    return decoded.Rows.size();
  };
  auto theirs = [&] { return decodeNlohmann(page, ticker).size(); };

  fmt::print("page: {} bars, {:.2f} MiB\n", bar_count, page.size() / 1048576.0);
  // Untimed first decodes: the heap and the per-thread buffers grow once, not in round 1.
  (void)ours();
  (void)theirs();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--only") continue;
    const bool on_demand = std::string_view(argv[i + 1]) == "ondemand";
    for (int round = 1; round <= rounds; ++round) {
      const double seconds =
          on_demand ? secondsPerDecode(ours, expected) : secondsPerDecode(theirs, expected);
      fmt::print("round {}: {} {:.3f} ms\n", round, argv[i + 1], seconds * 1e3);
    }
    return 0;
  }
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    const double a = secondsPerDecode(ours, expected);
    const double b = secondsPerDecode(theirs, expected);
    ratios.push_back(b / a);
    fmt::print(
        "round {}: on-demand {:.3f} ms ({:.0f} MB/s, {:.1f} M bars/s), nlohmann {:.3f} ms "
        "({:.0f} MB/s), ratio {:.1f}\n",
        round, a * 1e3, page.size() / a / 1e6, bar_count / a / 1e6, b * 1e3, page.size() / b / 1e6,
        b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print("decode_vs_nlohmann={:.2f}\n", ratios[ratios.size() / 2]);
  return 0;
}
