#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fake_provider/query_params.h"

namespace qv::fake {

// The filters of one walk through a Polygon list. The first request's query becomes an opaque
// `cursor` (unpadded base64url of the filters plus the page position); a request that carries
// a cursor takes every filter from it and ignores the rest of its query, as the provider does.
struct ListQuery {
  QueryParams filters;      // without apiKey and cursor
  std::int64_t offset = 0;  // rows already served
  int limit = 0;
};

// Reads the request's query (or its cursor). `default_limit` applies when none is given; a
// larger limit than `max_limit` is cut to it. A broken cursor or limit is an error whose
// message suits Polygon's 400 body.
base::Result<ListQuery> ReadListQuery(const QueryParams& request, int default_limit, int max_limit,
                                      std::string_view today);

// "<base_url><path>?cursor=..." for the page after `served` rows, or "" when none is left.
std::string NextPageUrl(const std::string& base_url, std::string_view path, const ListQuery& query,
                        std::int64_t served, std::int64_t total);

// Comparison helpers for the provider's filter families: key, key.gt, key.gte, key.lt,
// key.lte and key.any_of (a comma list).
bool MatchesTextFilters(const QueryParams& filters, std::string_view key, std::string_view value);
bool MatchesNumberFilters(const QueryParams& filters, std::string_view key, double value);

}  // namespace qv::fake
