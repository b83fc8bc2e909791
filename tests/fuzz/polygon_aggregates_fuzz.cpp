// The aggregates page (/v2/aggs/ticker/...) over any body, for each of the five bar kinds, as the
// walk decodes it for one job's ticker: the checks every Polygon page decoder shares
// (polygon_page_checks.h), every bar carrying the job's ticker, and, on a CPU that runs it, the
// AVX2 copy of the decoder answering exactly as the portable one.
#include <simdjson.h>

#include "fetchers/kinds/polygon_aggregates_decode.h"
#include "fetchers/kinds/polygon_json_internal.h"
#include "fetchers/kinds/polygon_pages.h"
#include "fuzz/polygon_page_checks.h"

namespace qv::fuzz::polygon_aggregates_checks {

using namespace qv::fetchers;

template <class Bar>
void CheckKind(std::string_view body, const std::string& ticker) {
  const BarTicker shared(ticker);
  const auto page = qv::fuzz::CheckPolygonPage(
      body, Bar::Traits::kDecodeMessage,
      [&shared](std::string_view b) { return ProcessPolygonBarsPage<Bar>(b, shared); });
  for (const Bar& bar : page.Rows) QV_FUZZ_CHECK(bar.Ticker == ticker);
}

struct CollectingSink final : BarSink {
  std::vector<PolygonStockBar> rows;
  PolygonBar& Append() override { return rows.emplace_back(); }
  void Reserve(std::size_t) override {}
};

struct Decoded {
  simdjson::error_code error = simdjson::SUCCESS;
  CollectingSink sink;
  PolygonBarsResponse envelope;
};

template <class DecodeCopy>
void DecodeWith(DecodeCopy decode, std::string_view body, Decoded& out) {
  out.error = decode(polygon_json::ThreadPaddedCopy(body), out.sink, out.envelope);
}

bool RunsAVX2() {
  static const bool runs = aggs_avx2::CompiledForAVX2() && __builtin_cpu_supports("avx2");
  return runs;
}

}  // namespace qv::fuzz::polygon_aggregates_checks

QV_FUZZ_TARGET(polygon_aggregates) {
  using namespace qv::fuzz::polygon_aggregates_checks;
  const std::string_view body = qv::fuzz::AsText(input);
  CheckKind<PolygonStockBar>(body, "AAPL");
  CheckKind<PolygonOptionBar>(body, "O:SPY251219C00650000");
  CheckKind<PolygonIndexBar>(body, "I:SPX");
  CheckKind<PolygonCryptoBar>(body, "X:BTCUSD");
  CheckKind<PolygonForexBar>(body, "C:EURUSD");

  if (!RunsAVX2()) return;
  Decoded portable, avx2;
  DecodeWith(aggs_portable::DecodeAggregatesPage, body, portable);
  DecodeWith(aggs_avx2::DecodeAggregatesPage, body, avx2);
  QV_FUZZ_CHECK(portable.error == avx2.error);
  if (portable.error) return;  // the walk drops the rows of a failed page
  QV_FUZZ_CHECK(portable.envelope.Status == avx2.envelope.Status);
  QV_FUZZ_CHECK(portable.envelope.RequestID == avx2.envelope.RequestID);
  QV_FUZZ_CHECK(portable.envelope.NextURL == avx2.envelope.NextURL);
  QV_FUZZ_CHECK(portable.envelope.Ticker == avx2.envelope.Ticker);
  QV_FUZZ_CHECK(portable.sink.rows.size() == avx2.sink.rows.size());
  for (std::size_t i = 0; i < portable.sink.rows.size(); ++i) {
    QV_FUZZ_CHECK(qv::fuzz::StoredValues(portable.sink.rows[i]) ==
                  qv::fuzz::StoredValues(avx2.sink.rows[i]));
  }
}
