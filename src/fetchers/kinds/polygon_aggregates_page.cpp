// Decodes one aggregates page into typed bar rows. This unit defines the portable copy of the
// shared decoder through the variant macros, and chooses at run time between that copy and the
// AVX2 one. ProcessPolygonBarsPage gets a padded view of the body and runs the chosen decoder. The
// decoder writes through a VectorSink, which appends each bar, stamped with the job's ticker, to
// the page's rows; the decoded envelope fields go to page.Page.
#define QV_AGGS_VARIANT aggs_portable
#define QV_AGGS_DEFINE
#include "fetchers/kinds/polygon_aggregates_decode.h"
#undef QV_AGGS_VARIANT
#undef QV_AGGS_DEFINE

#include <string>
#include <utility>
#include <vector>

#include "fetchers/kinds/polygon_json_internal.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {
namespace {

// Whether the AVX2 copy was built and this CPU runs it (simdjson finds haswell or icelake).
bool useAVX2() {
  // Both checks are worked out once, on the first call; C++ makes that static initialisation
  // thread-safe. The AVX2 copy is used only when it was really compiled with __AVX2__ and
  // simdjson's active implementation is one that runs AVX2.
  static const bool avx2 = [] {
    const std::string name = simdjson::get_active_implementation()->name();
    return aggs_avx2::CompiledForAVX2() && (name == "haswell" || name == "icelake");
  }();
  return avx2;
}

// BarSink over a row vector. It is defined in this portable unit, so the vector's templates are
// only instantiated without AVX2 flags. It holds references, so it must not outlive `rows` or
// `ticker`.
template <class Bar>
class VectorSink final : public BarSink {
 public:
  VectorSink(std::vector<Bar>& rows, const BarTicker& ticker) : rows_(rows), ticker_(ticker) {}
  PolygonBar& Append() override {
    Bar& bar = rows_.emplace_back();
    // Copying a BarTicker shares its text, so each appended bar costs a reference count, not a
    // string allocation.
    bar.Ticker = ticker_;
    return bar;
  }
  void Reserve(std::size_t count) override { rows_.reserve(count); }

 private:
  std::vector<Bar>& rows_;
  const BarTicker& ticker_;
};

}  // namespace

template <class Bar>
ProcessedPage<PolygonBarsResponse, Bar> ProcessPolygonBarsPage(std::string_view body,
                                                               const BarTicker& ticker) {
  ProcessedPage<PolygonBarsResponse, Bar> page;
  VectorSink<Bar> sink(page.Rows, ticker);
  const simdjson::padded_string_view padded = polygon_json::ThreadPaddedCopy(body);
  const simdjson::error_code err =
      useAVX2() ? aggs_avx2::DecodeAggregatesPage(padded, sink, page.Page)
                : aggs_portable::DecodeAggregatesPage(padded, sink, page.Page);
  // A page that fails part way yields no rows, never a partial list; envelope fields already
  // decoded stay in page.Page.
  if (err) {
    page.Rows.clear();
    page.Err = polygon_json::DecodeError(Bar::Traits::kDecodeMessage, err);
  }
  return page;
}

// The template is defined in this .cpp, so each of the five bar kinds needs an explicit
// instantiation here.
template ProcessedPage<PolygonBarsResponse, PolygonStockBar>
ProcessPolygonBarsPage<PolygonStockBar>(std::string_view, const BarTicker&);
template ProcessedPage<PolygonBarsResponse, PolygonOptionBar>
ProcessPolygonBarsPage<PolygonOptionBar>(std::string_view, const BarTicker&);
template ProcessedPage<PolygonBarsResponse, PolygonIndexBar>
ProcessPolygonBarsPage<PolygonIndexBar>(std::string_view, const BarTicker&);
template ProcessedPage<PolygonBarsResponse, PolygonCryptoBar>
ProcessPolygonBarsPage<PolygonCryptoBar>(std::string_view, const BarTicker&);
template ProcessedPage<PolygonBarsResponse, PolygonForexBar>
ProcessPolygonBarsPage<PolygonForexBar>(std::string_view, const BarTicker&);

}  // namespace qv::fetchers
