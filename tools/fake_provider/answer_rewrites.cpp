#include "fake_provider/answer_rewrites.h"

#include <nlohmann/json.hpp>
#include <string>

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

// The raw query of `target` without its apiKey pairs, as a provider's next_url leaves the key out.
std::string queryWithoutKey(std::string_view target) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  std::string kept;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty() || pair.substr(0, pair.find('=')) == "apiKey") continue;
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  return kept;
}

// An answer with no bars: counts zeroed, no page after it, and "results" set to `results` in the
// place the provider writes it (before "status").
Json emptied(const Json& body, const Json& results) {
  Json out = Json::object();
  for (const auto& [key, value] : body.items()) {
    if (key == "results" || key == "count" || key == "next_url") continue;
    if (key == "status") out["results"] = results;
    out[key] = key == "queryCount" || key == "resultsCount" ? Json(0) : value;
  }
  if (!out.contains("results")) out["results"] = results;
  return out;
}

}  // namespace

void RewriteAnswer(FaultKind kind, const HttpRequest& request, std::string_view next_url_base,
                   HttpResponse& response) {
  if (kind != FaultKind::kRepeatNextUrl && kind != FaultKind::kAggsDelayed &&
      kind != FaultKind::kAggsEmptyResults && kind != FaultKind::kAggsNullResults) {
    return;
  }
  if (response.status != 200) return;
  Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  switch (kind) {
    case FaultKind::kRepeatNextUrl: {
      std::string query = queryWithoutKey(request.target);
      body["next_url"] =
          std::string(next_url_base) + request.path + (query.empty() ? "" : "?" + query);
      break;
    }
    case FaultKind::kAggsDelayed:
      body["status"] = "DELAYED";
      break;
    case FaultKind::kAggsEmptyResults:
      body = emptied(body, Json::array());
      break;
    case FaultKind::kAggsNullResults:
      body = emptied(body, nullptr);
      break;
    default:
      break;
  }
  response.body = body.dump();
}

}  // namespace qv::fake
