#pragma once

#include <string_view>

#include "fake_provider/fake_provider.h"
#include "fake_provider/http_types.h"

namespace qv::fake {

// Faults that keep the real answer but change part of it: kRepeatNextUrl points "next_url" at
// the request itself (its path and query as received, less any apiKey, behind `next_url_base`);
// kAggsDelayed sets "status" to "DELAYED"; kAggsEmptyResults and kAggsNullResults turn an
// aggregates answer into an empty one whose "results" is [] or null. Answers that are not a
// 200 JSON object are left as they are, and so is every answer under any other kind.
void RewriteAnswer(FaultKind kind, const HttpRequest& request, std::string_view next_url_base,
                   HttpResponse& response);

}  // namespace qv::fake
