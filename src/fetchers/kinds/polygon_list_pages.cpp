/*
 * Turns the JSON body of one Polygon list page into a ProcessedPage: its envelope fields and one
 * row per object of "results". decodeListPage drives ForEachTopLevelField. It sends "results"
 * through ForEachElement and ForEachField to a per-kind field reader, and every other key to
 * readEnvelopeField. Each reader matches keys to row fields and returns success for keys it does
 * not know, so extra keys in an answer do not fail the page. On any decode error the page keeps no
 * rows and carries a KindDecodeJSON error; option pages also fill missing expiration milliseconds.
 */
#include <utility>

#include "fetchers/kinds/polygon_json_internal.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {
namespace {

using polygon_json::error_code;
using polygon_json::Read;
using polygon_json::od::value;

// SUCCESS converts to false, so a reader returns kOK to mean "no error" for a key it handled or
// ignored.
constexpr error_code kOK = simdjson::SUCCESS;

// Reads the envelope keys every list answer shares; unknown keys are left alone.
template <class Envelope>
error_code readEnvelopeField(std::string_view key, value& v, Envelope& page) {
  if (key == "status") return Read(v, page.Status);
  if (key == "request_id") return Read(v, page.RequestID);
  // Only envelope types that declare a NextURL member read next_url; for the others the key falls
  // through and is ignored.
  if constexpr (requires { page.NextURL; }) {
    if (key == "next_url") return Read(v, page.NextURL);
  }
  return kOK;
}

// One list page: the envelope, and every object of "results" decoded into a row by
// `row_field(key, value, row)`.
template <class Envelope, class Row, class RowField>
ProcessedPage<Envelope, Row> decodeListPage(std::string_view body, std::string_view message,
                                            RowField row_field) {
  ProcessedPage<Envelope, Row> page;
  // The row is appended before its fields are read. Keys the object lacks leave those fields at
  // their defaults.
  auto decodeRow = [&](value& object) {
    Row& row = page.Rows.emplace_back();
    return polygon_json::ForEachField(
        object, [&](std::string_view key, value& v) { return row_field(key, v, row); });
  };
  const error_code err =
      polygon_json::ForEachTopLevelField(body, [&](std::string_view key, value& v) {
        // "results" must be an array or null. Null leaves the page without rows, and any other
        // JSON type fails the whole page.
        if (key == "results") return polygon_json::ForEachElement(v, decodeRow);
        return readEnvelopeField(key, v, page.Page);
      });
  // A partly decoded page is dropped whole: rows read before the error are cleared, so the caller
  // gets only the error.
  if (err) {
    page.Rows.clear();
    // The message opens the cause text, for example "unmarshal forex pairs: <simdjson message>".
    page.Err = polygon_json::DecodeError(message, err);
  }
  return page;
}

// The keys that stock tickers, indices, forex pairs and crypto pairs share. The rows name the
// fields alike; their types (plain or optional text) choose the reader.
template <class Row>
error_code marketListField(std::string_view key, value& v, Row& r) {
  if (key == "ticker") return Read(v, r.Ticker);
  if (key == "name") return Read(v, r.Name);
  if (key == "market") return Read(v, r.Market);
  if (key == "locale") return Read(v, r.Locale);
  if (key == "primary_exchange") return Read(v, r.PrimaryExchange);
  if (key == "type") return Read(v, r.Type);
  if (key == "active") return Read(v, r.Active);
  if (key == "currency_name") return Read(v, r.CurrencyName);
  if (key == "cik") return Read(v, r.CIK);
  if (key == "composite_figi") return Read(v, r.CompositeFIGI);
  if (key == "share_class_figi") return Read(v, r.ShareClassFIGI);
  if (key == "delisted_utc") return Read(v, r.DelistedUTC);
  if (key == "last_updated_utc") return Read(v, r.LastUpdatedUTC);
  return kOK;
}

// Forex rows try their four extra keys first, then fall back to the keys all market lists share.
error_code forexField(std::string_view key, value& v, PolygonForexPair& r) {
  if (key == "currency_symbol") return Read(v, r.CurrencySymbol);
  if (key == "base_currency_name") return Read(v, r.BaseCurrencyName);
  if (key == "base_currency_symbol") return Read(v, r.BaseCurrencySymbol);
  if (key == "source_feed") return Read(v, r.SourceFeed);
  return marketListField(key, v, r);
}

error_code futuresField(std::string_view key, value& v, PolygonFutureContract& r) {
  // Futures rows read their own key set only and do not fall back to marketListField.
  if (key == "ticker") return Read(v, r.Ticker);
  if (key == "name") return Read(v, r.Name);
  if (key == "product_code") return Read(v, r.ProductCode);
  if (key == "type") return Read(v, r.Type);
  if (key == "trading_venue") return Read(v, r.TradingVenue);
  if (key == "active") return Read(v, r.Active);
  if (key == "as_of") return Read(v, r.AsOf);
  // The current answer names the day its data describe "date"; "as_of" wins when both come.
  if (key == "date") return r.AsOf ? kOK : Read(v, r.AsOf);
  if (key == "first_trade_date") return Read(v, r.FirstTradeDate);
  if (key == "last_trade_date") return Read(v, r.LastTradeDate);
  if (key == "settlement_date") return Read(v, r.SettlementDate);
  if (key == "maturity") return Read(v, r.Maturity);
  if (key == "days_to_maturity") return Read(v, r.DaysToMaturity);
  if (key == "min_order_quantity") return Read(v, r.MinOrderQuantity);
  if (key == "max_order_quantity") return Read(v, r.MaxOrderQuantity);
  if (key == "trade_tick_size") return Read(v, r.TradeTickSize);
  if (key == "settlement_tick_size") return Read(v, r.SettlementTickSize);
  if (key == "spread_tick_size") return Read(v, r.SpreadTickSize);
  return kOK;
}

// expiration_date_ms is read when the answer sends it. When it is absent or 0,
// FillExpirationMillis derives it afterwards from expiration_date.
error_code contractField(std::string_view key, value& v, PolygonOptionContract& r) {
  if (key == "ticker") return Read(v, r.Ticker);
  if (key == "underlying_ticker") return Read(v, r.UnderlyingTicker);
  if (key == "contract_type") return Read(v, r.ContractType);
  if (key == "exercise_style") return Read(v, r.ExerciseStyle);
  if (key == "strike_price") return Read(v, r.StrikePrice);
  if (key == "expiration_date") return Read(v, r.ExpirationDate);
  if (key == "expiration_date_ms") return Read(v, r.ExpirationDateMS);
  if (key == "shares_per_contract") return Read(v, r.SharesPerContract);
  if (key == "primary_exchange") return Read(v, r.PrimaryExchange);
  if (key == "cfi") return Read(v, r.CFI);
  if (key == "correction") return Read(v, r.Correction);
  return kOK;
}

}  // namespace

// Each kind passes its own message, which becomes the start of its decode error's cause.
ProcessedPage<TickersResponse, PolygonTicker> ProcessPolygonTickersPage(std::string_view body) {
  return decodeListPage<TickersResponse, PolygonTicker>(body, "unmarshal Polygon tickers JSON",
                                                        marketListField<PolygonTicker>);
}

ProcessedPage<IndicesResponse, PolygonIndex> ProcessPolygonIndicesPage(std::string_view body) {
  return decodeListPage<IndicesResponse, PolygonIndex>(body, "unmarshal JSON",
                                                       marketListField<PolygonIndex>);
}

ProcessedPage<ForexPairsResponse, PolygonForexPair> ProcessPolygonForexPairsPage(
    std::string_view body) {
  return decodeListPage<ForexPairsResponse, PolygonForexPair>(body, "unmarshal forex pairs",
                                                              forexField);
}

ProcessedPage<CryptoPairsResponse, PolygonCryptoPair> ProcessPolygonCryptoPairsPage(
    std::string_view body) {
  return decodeListPage<CryptoPairsResponse, PolygonCryptoPair>(body, "unmarshal crypto pairs",
                                                                marketListField<PolygonCryptoPair>);
}

ProcessedPage<FuturesResponse, PolygonFutureContract> ProcessPolygonFuturesPage(
    std::string_view body) {
  return decodeListPage<FuturesResponse, PolygonFutureContract>(body, "unmarshal futures contracts",
                                                                futuresField);
}

ProcessedPage<OptionContractsResponse, PolygonOptionContract> ProcessOptionContractsPage(
    std::string_view body) {
  auto page = decodeListPage<OptionContractsResponse, PolygonOptionContract>(
      body, "unmarshal Polygon option contracts JSON", contractField);
  // Filling runs after decoding and has nothing to do on a failed page, whose rows were already
  // cleared.
  FillExpirationMillis(page.Rows);
  return page;
}

ProcessedPage<OptionContractSingleResponse, PolygonOptionContract> ProcessOptionContractSinglePage(
    std::string_view body) {
  // The single-contract answer has "results" as one object rather than an array, so it is decoded
  // here instead of through decodeListPage.
  ProcessedPage<OptionContractSingleResponse, PolygonOptionContract> page;
  const error_code err =
      polygon_json::ForEachTopLevelField(body, [&](std::string_view key, value& v) {
        // Keys other than "results" go to readEnvelopeField, which reads next_url only if
        // OptionContractSingleResponse declares NextURL.
        if (key != "results") return readEnvelopeField(key, v, page.Page);
        bool is_null = false;
        if (error_code null_err = v.is_null().get(is_null)) return null_err;
        // A null result is a page with no row, not an error.
        if (is_null) return kOK;
        PolygonOptionContract& row = page.Rows.emplace_back();
        return polygon_json::ForEachField(
            v, [&](std::string_view field, value& fv) { return contractField(field, fv, row); });
      });
  // As with list pages, an error drops the row and sets the decode error.
  if (err) {
    page.Rows.clear();
    page.Err = polygon_json::DecodeError("unmarshal Polygon single option contract JSON", err);
  }
  FillExpirationMillis(page.Rows);
  return page;
}

}  // namespace qv::fetchers
