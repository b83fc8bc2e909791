#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "errors/custom_error.h"
#include "fetchers/engine/query_values.h"
#include "providers/api_provider.h"

namespace qv::fetchers {

// Every Alpha Vantage request goes to one address and selects its operation by "function".
struct AlphaVantageQuery {
  std::string BaseURL;  // the provider's base address + "/query"
  QueryValues Params;   // "function" and "apikey" (the provider's key)
};

// The query for `function`. A null provider gives the default address and no key, so that the
// request layer reports the missing provider.
AlphaVantageQuery NewAlphaVantageQuery(const providers::APIProvider* provider,
                                       std::string function);

// A page that cannot be read as CSV: kind KindDecodeCSV with the reader's error as the cause.
errors::CustomError CsvPageError(base::Error cause);

// The error for a body that is a JSON object where CSV was asked for (Alpha Vantage sends its
// notices so), else nothing. The request layer turns such answers into errors first; this keeps a
// processor from reading a notice as a one-field header and storing nothing without a word.
std::optional<errors::CustomError> RefuseJsonPage(std::string_view body);

}  // namespace qv::fetchers
