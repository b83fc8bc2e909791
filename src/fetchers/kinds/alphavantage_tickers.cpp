/*
 * Holds the stored Alpha Vantage ticker row and fetches the listing of active symbols as CSV.
 * FetchAlphaVantageTickers builds a LISTING_STATUS query with state=active. When the fetcher's
 * metadata names specific tickers, it builds a set from them that ProcessAlphaVantageTickers uses
 * to keep only those symbols. The rows then pass through Pagination to the consumer, capped by the
 * metadata's MaxItems.
 */
#include "fetchers/kinds/alphavantage_tickers.h"

#include <optional>
#include <span>
#include <variant>

#include "fetchers/engine/pagination.h"
#include "fetchers/kinds/alphavantage_common.h"
#include "fetchers/kinds/csv_reader.h"
#include "fetchers/kinds/updated_at.h"

namespace qv::fetchers {
namespace {

constexpr std::size_t kTickerFields = 7;

}  // namespace

const storage::TableSchema& AlphaVantageTicker::Schema() const {
  using storage::ColumnType;
  static const storage::TableSchema kSchema(
      {{"symbol", ColumnType::kText, true},
       {"name", ColumnType::kText, true},
       {"exchange", ColumnType::kText},
       {"asset_type", ColumnType::kText},
       {"ipo_date", ColumnType::kDate},
       {"delisting_date", ColumnType::kDate},
       {"status", ColumnType::kText},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"symbol"});
  return kSchema;
}

std::string AlphaVantageTicker::TableName() const {
  return "alphavantage_tickers";
}

void AlphaVantageTicker::Values(storage::ValueSink& out) const {
  // updated_at is never read from the CSV; it comes from UpdatedAtNow each time the row's values
  // are taken.
  out.AddAll(Symbol, Name, Exchange, AssetType, IPODate, DelistingDate, Status, UpdatedAtNow());
}

storage::FetcherCategory AlphaVantageTicker::Category() const {
  return storage::FetcherCategory::AVStocks;
}

ProcessedPage<alphaVantageTickersPage, AlphaVantageTicker> ProcessAlphaVantageTickers(
    std::string_view body, const std::unordered_set<std::string>* only) {
  ProcessedPage<alphaVantageTickersPage, AlphaVantageTicker> page;
  if ((page.Err = RefuseJsonPage(body))) return page;
  // Records may differ in field count here; a short record is skipped below rather than failing
  // the page.
  CsvReader reader(body, CsvFieldCount::kVariable);
  // The header's names are not compared: the fields are taken by position.
  for (bool header = true;; header = false) {
    base::Result<bool> read = reader.Next();
    if (!read.ok()) {
      page.Rows.clear();
      page.Err = CsvPageError(read.error());
      return page;
    }
    // The end of the body returns the rows read so far; an empty body gives an empty page with no
    // error.
    if (!read.value()) return page;
    if (header) continue;
    std::span<const std::string_view> fields = reader.Record();
    // Fields beyond the seventh are ignored, so an extra column does not drop the record.
    if (fields.size() < kTickerFields) continue;
    // The set holds std::string, so each symbol is copied for an exact, case-sensitive lookup; a
    // null set keeps every symbol.
    if (only != nullptr && !only->contains(std::string(fields[0]))) continue;
    AlphaVantageTicker& ticker = page.Rows.emplace_back();
    ticker.Symbol = fields[0];
    ticker.Name = fields[1];
    ticker.Exchange = fields[2];
    ticker.AssetType = fields[3];
    ticker.IPODate = fields[4];
    ticker.DelistingDate = fields[5];
    ticker.Status = fields[6];
  }
}

FetchOutcome FetchAlphaVantageTickers(const base::Context& ctx, providers::APIProvider* provider,
                                      const PageConsumer<AlphaVantageTicker>& consumer,
                                      const config::FetcherMetadata& metadata,
                                      providers::FetcherCategory category) {
  const auto* meta = std::get_if<config::JSONTickersListFetcherAV>(&metadata);
  std::optional<std::unordered_set<std::string>> only;
  // An empty SpecificTickers list is treated like an absent one: no filter, every listed symbol is
  // kept.
  if (meta != nullptr && meta->SpecificTickers && !meta->SpecificTickers->empty()) {
    only.emplace(meta->SpecificTickers->begin(), meta->SpecificTickers->end());
  }
  AlphaVantageQuery query = NewAlphaVantageQuery(provider, "LISTING_STATUS");
  query.Params["state"] = {"active"};
  const PageProcessor<alphaVantageTickersPage, AlphaVantageTicker> processor =
      [&only](std::string_view body) {
        // `only` is captured by reference and outlives the processor, whose use ends with the
        // Pagination call.
        return ProcessAlphaVantageTickers(body, only ? &*only : nullptr);
      };
  return Pagination<alphaVantageTickersPage, AlphaVantageTicker>(
      ctx, provider, query.BaseURL, query.Params, meta != nullptr ? meta->MaxItems : 0, processor,
      consumer, category);
}

}  // namespace qv::fetchers
