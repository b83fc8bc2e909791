#pragma once

// Polygon option contracts: the row of "polygon_option_contracts" and the helpers its fetch and
// its pages share (the expiration instant, the escaping of a contract ticker in a path).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetchers/kinds/polygon_reference_records.h"

namespace qv::fetchers {

// One option contract ("O:AAPL241018C00190000"). Absent text is empty and absent numbers 0.
// `ExpirationDateMS` is the Unix milliseconds of the expiration date's midnight UTC, filled from
// `ExpirationDate` when the provider does not send it (see FillExpirationMillis); 0 keeps the
// contract out of the option bar jobs.
class PolygonOptionContract final : public PolygonListRow {
 public:
  std::string Ticker;
  std::string UnderlyingTicker;
  std::string ContractType;
  std::string ExerciseStyle;
  double StrikePrice = 0;
  std::string ExpirationDate;  // YYYY-MM-DD
  std::int64_t ExpirationDateMS = 0;
  std::int64_t SharesPerContract = 0;
  std::string PrimaryExchange;
  std::string CFI;
  std::int64_t Correction = 0;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override { return "polygon_option_contracts"; }
  void Values(storage::ValueSink& out) const override;
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonOptions;
  }
};

// Unix milliseconds of midnight UTC of a "YYYY-MM-DD" date; nullopt for any other text
// (another layout, an impossible day such as 2024-02-30).
std::optional<std::int64_t> UTCDateMillis(std::string_view date);

// For each contract whose ExpirationDateMS is 0 and whose ExpirationDate is a date, sets
// ExpirationDateMS to that date's midnight UTC. A non-zero value is left as it is.
void FillExpirationMillis(std::vector<PolygonOptionContract>& contracts);

// `segment` escaped as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every
// other byte becomes %XX with upper-case hex digits ("/" is %2F, a blank %20).
std::string EscapePathSegment(std::string_view segment);

}  // namespace qv::fetchers
