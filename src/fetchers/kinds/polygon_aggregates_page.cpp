#include <algorithm>
#include <utility>

#include "fetchers/kinds/polygon_json_internal.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {
namespace {

namespace od = polygon_json::od;
using polygon_json::error_code;
using polygon_json::Read;

constexpr error_code kOK = simdjson::SUCCESS;
// A page holds at most 50,000 bars (the "limit" asked for); a larger count is not trusted as a
// reservation size.
constexpr std::int64_t kMaxReserve = 50'000;

// Decodes one bar object into `bar`. This is the hot loop of the service: keys are matched on
// their raw bytes (the page's keys are one or two letters and never escaped), without copying
// or unescaping them. An escaped or unknown key is skipped.
error_code decodeBar(od::value& element, PolygonBar& bar) {
  od::object object;
  if (error_code err = element.get_object().get(object)) return err;
  for (auto member : object) {
    od::field field;
    if (error_code err = std::move(member).get(field)) return err;
    const char* key = field.key().raw();  // the key's first byte; its closing quote follows it
    od::value& v = field.value();
    error_code err = kOK;
    const bool one_letter = key[1] == '"';
    switch (key[0]) {
      case 't':
        if (one_letter) err = Read(v, bar.Timestamp);
        break;
      case 'o':
        if (one_letter) err = Read(v, bar.Open);
        break;
      case 'h':
        if (one_letter) err = Read(v, bar.High);
        break;
      case 'l':
        if (one_letter) err = Read(v, bar.Low);
        break;
      case 'c':
        if (one_letter) err = Read(v, bar.Close);
        break;
      case 'v':
        if (one_letter) {
          err = Read(v, bar.Volume);
        } else if (key[1] == 'w' && key[2] == '"') {
          err = Read(v, bar.VWAP);
        }
        break;
      case 'n':
        if (one_letter) err = Read(v, bar.Transactions);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return kOK;
}

}  // namespace

template <class Bar>
ProcessedPage<PolygonBarsResponse, Bar> ProcessPolygonBarsPage(std::string_view body,
                                                               const BarTicker& ticker) {
  ProcessedPage<PolygonBarsResponse, Bar> page;
  PolygonBarsResponse& envelope = page.Page;
  std::vector<Bar>& rows = page.Rows;
  const error_code err =
      polygon_json::ForEachTopLevelField(body, [&](std::string_view key, od::value& v) {
        if (key == "results") {
          return polygon_json::ForEachElement(v, [&](od::value& element) {
            Bar& bar = rows.emplace_back();
            bar.Ticker = ticker;
            return decodeBar(element, bar);
          });
        }
        if (key == "resultsCount") {
          // Comes before "results" in the provider's answers: reserve the page's rows at once.
          std::int64_t count = 0;
          if (Read(v, count) == kOK && count > 0) {
            rows.reserve(static_cast<std::size_t>(std::min(count, kMaxReserve)));
          }
          return kOK;
        }
        if (key == "next_url") return Read(v, envelope.NextURL);
        if (key == "status") return Read(v, envelope.Status);
        if (key == "request_id") return Read(v, envelope.RequestID);
        if (key == "ticker") return Read(v, envelope.Ticker);
        return kOK;
      });
  if (err) {
    rows.clear();
    page.Err = polygon_json::DecodeError(Bar::Traits::kDecodeMessage, err);
  }
  return page;
}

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
