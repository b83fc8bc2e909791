#pragma once

// The aggregates page decoder, written once and compiled twice: by polygon_aggregates_page.cpp
// for any x86-64 CPU, and by polygon_aggregates_page_avx2.cpp with AVX2 enabled. simdjson fixes
// its On-Demand code when it is compiled (the portable build gets the generic code), so the CPU
// chooses between the two copies at run time; simdjson::ondemand is the implementation that each
// unit's flags select.
//
// The AVX2 copy must not instantiate templates that the portable code shares (the linker keeps
// one copy of each, which could then be an AVX2 one): rows are therefore appended through
// BarSink, implemented in the portable unit, and only plain fields of the bars are written here.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetchers/kinds/polygon_bars.h"
#include "fetchers/kinds/polygon_json_internal.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {

// Where a decoder puts the bars of a page.
class BarSink {
 public:
  // A new bar at the end of the page's rows, carrying the page's ticker.
  virtual PolygonBar& Append() = 0;
  // Room for `count` bars (a hint).
  virtual void Reserve(std::size_t count) = 0;

 protected:
  ~BarSink() = default;
};

}  // namespace qv::fetchers

// The two copies. CompiledForAVX2 tells whether a copy was compiled for AVX2; DecodeAggregatesPage
// decodes one page (see ProcessPolygonBarsPage), `padded` being the body followed by at least
// SIMDJSON_PADDING readable bytes.
namespace qv::fetchers::aggs_portable {
bool CompiledForAVX2();
simdjson::error_code DecodeAggregatesPage(simdjson::padded_string_view padded, BarSink& sink,
                                          PolygonBarsResponse& envelope);
}  // namespace qv::fetchers::aggs_portable
namespace qv::fetchers::aggs_avx2 {
bool CompiledForAVX2();
simdjson::error_code DecodeAggregatesPage(simdjson::padded_string_view padded, BarSink& sink,
                                          PolygonBarsResponse& envelope);
}  // namespace qv::fetchers::aggs_avx2

// The definitions, in the namespace the includer names (QV_AGGS_VARIANT) when it defines
// QV_AGGS_DEFINE.
#ifdef QV_AGGS_DEFINE
namespace qv::fetchers::QV_AGGS_VARIANT {

namespace od = simdjson::ondemand;
using simdjson::error_code;

bool CompiledForAVX2() {
#ifdef __AVX2__
  return true;
#else
  return false;
#endif
}

namespace {

using polygon_json::Read;

od::parser& threadParser() {
  thread_local od::parser parser;
  return parser;
}

// One bar object. Keys are matched on their raw bytes (one or two letters, never escaped in the
// provider's answers) without copying or unescaping them; escaped and unknown keys are skipped.
error_code decodeBar(od::value& element, PolygonBar& bar) {
  od::object object;
  if (error_code err = element.get_object().get(object)) return err;
  for (auto member : object) {
    od::field field;
    if (error_code err = std::move(member).get(field)) return err;
    const char* key = field.key().raw();  // the key's first byte; its closing quote follows
    od::value& v = field.value();
    error_code err = simdjson::SUCCESS;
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
  return simdjson::SUCCESS;
}

// The bars of "results" (absent or null: none) into `sink`.
error_code decodeResults(od::value& results, BarSink& sink) {
  bool is_null = false;
  if (error_code err = results.is_null().get(is_null)) return err;
  if (is_null) return simdjson::SUCCESS;
  od::array array;
  if (error_code err = results.get_array().get(array)) return err;
  for (auto element : array) {
    od::value item;
    if (error_code err = std::move(element).get(item)) return err;
    if (error_code err = decodeBar(item, sink.Append())) return err;
  }
  return simdjson::SUCCESS;
}

}  // namespace

error_code DecodeAggregatesPage(simdjson::padded_string_view padded, BarSink& sink,
                                PolygonBarsResponse& envelope) {
  od::document doc;
  if (error_code err = threadParser().iterate(padded).get(doc)) return err;
  od::object top;
  if (error_code err = doc.get_object().get(top)) return err;
  for (auto member : top) {
    od::field field;
    if (error_code err = std::move(member).get(field)) return err;
    std::string_view key;
    if (error_code err = field.unescaped_key().get(key)) return err;
    od::value& v = field.value();
    error_code err = simdjson::SUCCESS;
    if (key == "results") {
      err = decodeResults(v, sink);
    } else if (key == "resultsCount") {
      // Comes before "results" in the provider's answers: reserve the page's rows at once. A
      // page holds at most 50,000 bars, so a larger count is not trusted.
      std::int64_t count = 0;
      if (Read(v, count) == simdjson::SUCCESS && count > 0) {
        sink.Reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 50'000)));
      }
    } else if (key == "next_url") {
      err = Read(v, envelope.NextURL);
    } else if (key == "status") {
      err = Read(v, envelope.Status);
    } else if (key == "request_id") {
      err = Read(v, envelope.RequestID);
    } else if (key == "ticker") {
      err = Read(v, envelope.Ticker);
    }
    if (err) return err;
  }
  // The object must be the whole body.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

}  // namespace qv::fetchers::QV_AGGS_VARIANT
#endif  // QV_AGGS_DEFINE
