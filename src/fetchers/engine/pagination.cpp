/*
 * Builds a paged walk's first address, adding "?" and the query only when the query is not empty.
 */
#include "fetchers/engine/pagination.h"

namespace qv::fetchers {

std::string FirstPageURL(const std::string& base_url, const QueryValues& params) {
  const std::string query = EncodeForm(params);
  if (query.empty()) return base_url;
  return base_url + "?" + query;
}

}  // namespace qv::fetchers
