#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qv::config {

// The key of a rate-limit lane: one data category of one provider. The values are fixed; every row
// kind names the category its requests use, and each provider keeps one lane per category.
enum class FetcherCategory : int {
  PolygonStocks = 0,
  PolygonOptions = 1,
  PolygonCrypto = 2,
  PolygonForex = 3,
  PolygonIndices = 4,
  PolygonFutures = 5,
  AVStocks = 6,
};

// "polygon:stocks", "polygon:options", "polygon:crypto", "polygon:forex", "polygon:indices",
// "polygon:futures", "av:stocks"; "unknown" for any other value.
std::string_view FetcherCategoryText(FetcherCategory category);

}  // namespace qv::config

template <>
struct fmt::formatter<qv::config::FetcherCategory> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qv::config::FetcherCategory category, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::config::FetcherCategoryText(category), ctx);
  }
};
