/*
 * Maps each FetcherCategory to the text that logs and the fmt formatter show; a value outside the
 * enumerators, as an integer cast can produce, leaves the switch and reads "unknown".
 */
#include "config/fetcher_category.h"

namespace qv::config {

std::string_view FetcherCategoryText(FetcherCategory category) {
  switch (category) {
    case FetcherCategory::PolygonStocks: return "polygon:stocks";
    case FetcherCategory::PolygonOptions: return "polygon:options";
    case FetcherCategory::PolygonCrypto: return "polygon:crypto";
    case FetcherCategory::PolygonForex: return "polygon:forex";
    case FetcherCategory::PolygonIndices: return "polygon:indices";
    case FetcherCategory::PolygonFutures: return "polygon:futures";
    case FetcherCategory::AVStocks: return "av:stocks";
  }
  return "unknown";
}

}  // namespace qv::config
