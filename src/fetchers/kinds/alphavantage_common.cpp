/*
 * Builds the query every Alpha Vantage request starts from, the provider's address plus "/query"
 * with "function" and "apikey", and makes the KindDecodeCSV errors that the CSV page readers
 * return.
 */
#include "fetchers/kinds/alphavantage_common.h"

#include "fetchers/engine/alphavantage_answer.h"

namespace qv::fetchers {

AlphaVantageQuery NewAlphaVantageQuery(const providers::APIProvider* provider,
                                       std::string function) {
  std::string base = provider != nullptr ? provider->BaseURL()
                                         : std::string(providers::kAlphaVantageDefaultBaseURL);
  return AlphaVantageQuery{
      std::move(base) + "/query",
      {{"function", {std::move(function)}},
       {"apikey", {provider != nullptr ? provider->APIKey() : std::string()}}}};
}

errors::CustomError CsvPageError(base::Error cause) {
  return errors::SignalError(errors::CustomErrorKind::KindDecodeCSV, "", std::move(cause));
}

std::optional<errors::CustomError> RefuseJsonPage(std::string_view body) {
  // A body that is not a JSON object passes here, and the CSV reader judges it.
  if (!LooksLikeJsonObject(body)) return std::nullopt;
  return CsvPageError(base::Error("the answer is a JSON object, not the CSV page asked for"));
}

}  // namespace qv::fetchers
