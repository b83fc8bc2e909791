/*
 * Reads the paging and filter parameters of list endpoints and builds their next-page links. A
 * first page's query becomes the filters; NextPageUrl packs those filters and the count served
 * into a base64url cursor, which ReadListQuery unpacks, so later pages need only the cursor. The
 * Matches functions test one field against the exact, .gt, .gte, .lt, .lte and .any_of filters.
 */
#include "fake_provider/list_query.h"

#include <algorithm>
#include <charconv>

namespace qv::fake {
namespace {

std::optional<double> parseNumber(const std::string& text) {
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    // The whole text must parse: "12abc" is rejected here, and stod throws on "" or out-of-range
    // text.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

constexpr std::string_view kMarkerKey = "page_marker";

}  // namespace

base::Result<ListQuery> ReadListQuery(const QueryParams& request, int default_limit, int max_limit,
                                      std::string_view today) {
  ListQuery query;
  // With a cursor present, every other request parameter is ignored, and the filters come only
  // from the cursor.
  if (auto cursor = request.Get("cursor")) {
    auto decoded = Base64UrlDecode(*cursor);
    if (!decoded) return base::Error("invalid cursor");
    query.filters = QueryParams::Parse(*decoded);
    auto offset = ParseInt64(query.filters.GetOr(std::string(kMarkerKey), ""));
    // A missing, unparsable or negative marker rejects the cursor.
    if (!offset || *offset < 0) return base::Error("invalid cursor");
    query.offset = *offset;
    query.filters.Remove(kMarkerKey);
  } else {
    query.filters = request;
    // apiKey is dropped so that it never gets copied into next-page cursors.
    query.filters.Remove("apiKey");
    // A walk stays pinned to the date of its first page.
    if (!query.filters.Has("date")) query.filters.Set("date", std::string(today));
  }
  query.limit = default_limit;
  if (auto limit = query.filters.Get("limit")) {
    auto value = ParseInt64(*limit);
    // A limit of 0 or "abc" is an error; a limit above max_limit is capped, so 5000 with a max of
    // 1000 gives 1000. This also applies to a limit carried in a cursor.
    if (!value || *value < 1) return base::Error("limit: must be a positive integer");
    query.limit = static_cast<int>(std::min<std::int64_t>(*value, max_limit));
  }
  return query;
}

std::string NextPageUrl(const std::string& base_url, std::string_view path, const ListQuery& query,
                        std::int64_t served, std::int64_t total) {
  // When everything has been served (for example, 1000 of 1000), there is no next page.
  if (served >= total) return "";
  QueryParams state = query.filters;
  // After 200 rows, the cursor carries page_marker=200, which ReadListQuery reads back as the
  // offset.
  state.Set(std::string(kMarkerKey), std::to_string(served));
  return base_url + std::string(path) + "?cursor=" + Base64UrlEncode(state.Encode());
}

bool MatchesTextFilters(const QueryParams& filters, std::string_view key, std::string_view value) {
  std::string k(key);
  if (auto v = filters.Get(k); v && value != *v) return false;
  // Bounds compare as strings, so "10" sorts before "9".
  if (auto v = filters.Get(k + ".gt"); v && !(value > *v)) return false;
  if (auto v = filters.Get(k + ".gte"); v && !(value >= *v)) return false;
  if (auto v = filters.Get(k + ".lt"); v && !(value < *v)) return false;
  if (auto v = filters.Get(k + ".lte"); v && !(value <= *v)) return false;
  if (auto v = filters.Get(k + ".any_of")) {
    std::string_view list = *v;
    bool found = false;
    // Walks the comma list; any_of "AAPL,MSFT" matches "MSFT" on its second item.
    while (!found) {
      std::size_t comma = list.find(',');
      if (list.substr(0, comma) == value) found = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!found) return false;
  }
  return true;
}

bool MatchesNumberFilters(const QueryParams& filters, std::string_view key, double value) {
  std::string k(key);
  auto check = [&](const std::string& name, auto accept) {
    auto text = filters.Get(name);
    if (!text) return true;
    auto bound = parseNumber(*text);
    // An unparsable bound fails the match rather than being ignored.
    return bound.has_value() && accept(*bound);
  };
  return check(k, [&](double b) { return value == b; }) &&
         check(k + ".gt", [&](double b) { return value > b; }) &&
         check(k + ".gte", [&](double b) { return value >= b; }) &&
         check(k + ".lt", [&](double b) { return value < b; }) &&
         check(k + ".lte", [&](double b) { return value <= b; });
}

}  // namespace qv::fake
