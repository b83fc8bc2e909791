#pragma once

#include <string_view>

namespace qv::storage {

// The rate-limit lane that requests for a row kind use. The numbers are fixed.
enum class FetcherCategory : int {
  PolygonStocks = 0,
  PolygonOptions = 1,
  PolygonCrypto = 2,
  PolygonForex = 3,
  PolygonIndices = 4,
  PolygonFutures = 5,
  AVStocks = 6,
};

// "polygon:stocks", ..., "av:stocks"; "unknown" for any other value.
std::string_view FetcherCategoryText(FetcherCategory category);

}  // namespace qv::storage
