/*
 * Builds the fixed table of thirteen data kinds, each tying a configured type and provider to a
 * record class and the engine procedure that runs one job of it. For each record and fetch
 * function, the templates list and series instantiate a runner. That runner hands the fetch
 * function and a single static zero record to the snapshot or the time-bound engine. The table is
 * a function-local static built on first use; DataKinds exposes it, and FindDataKind searches it
 * in order.
 */
#include "fetchers/kinds/catalogue.h"

#include <array>

#include "fetchers/engine/snapshot_update.h"
#include "fetchers/engine/time_bound_update.h"
#include "fetchers/kinds/alphavantage_stock_bars.h"
#include "fetchers/kinds/alphavantage_tickers.h"
#include "fetchers/kinds/polygon_bars.h"
#include "fetchers/kinds/polygon_fetch.h"
#include "fetchers/kinds/polygon_option_contract.h"
#include "fetchers/kinds/polygon_reference_records.h"

namespace qv::fetchers {
namespace {

// One zero record per Record class, built on first call and alive until exit. Its address is
// therefore stable, so DataKind::ZeroRecord can be compared by address, and the runner passes the
// very same object to the engine.
template <class Record>
const Record& zeroRecord() {
  static const Record zero{};
  return zero;
}

// Fetch is a non-type template parameter, so each record and fetch pair becomes its own plain
// function matching DataKind::Run's pointer type, with nothing captured.
template <class Record, auto Fetch>
std::optional<errors::CustomError> runSnapshot(FetchJobData& job,
                                               const GenericConsumerFactory& factory,
                                               base::WaitGroup& writes) {
  return RunSnapshotAbleUpdate<Record>(job, factory, writes, FetchFunction<Record>(Fetch),
                                       zeroRecord<Record>());
}

// The time-bound engine takes the zero record before the fetch function, the reverse of the
// snapshot engine's order.
template <class Record, auto Fetch>
std::optional<errors::CustomError> runTimeBound(FetchJobData& job,
                                                const GenericConsumerFactory& factory,
                                                base::WaitGroup& writes) {
  return RunTimeBoundAbleUpdate<Record>(job, factory, writes, zeroRecord<Record>(),
                                        TimeBoundFetchFunction<Record>(Fetch));
}

// A list kind: fetched whole and swapped in.
template <class Record, auto Fetch>
DataKind list(std::string_view type, std::string_view provider, std::string_view fetcher,
              std::string_view record) {
  // Aggregate initialisation: the values must follow DataKind's field order (Type, ProviderID,
  // FetcherType, RecordType, Strategy, ZeroRecord, Run).
  return {type,
          provider,
          fetcher,
          record,
          UpdateStrategy::kSnapshot,
          &zeroRecord<Record>(),
          &runSnapshot<Record, Fetch>};
}

// A series kind: filled forward per specifier.
template <class Record, auto Fetch>
DataKind series(std::string_view type, std::string_view provider, std::string_view fetcher,
                std::string_view record) {
  return {type,
          provider,
          fetcher,
          record,
          UpdateStrategy::kTimeBound,
          &zeroRecord<Record>(),
          &runTimeBound<Record, Fetch>};
}

// The table of kinds. Tables, columns, categories and sources belong to the records themselves.
const std::array<DataKind, 13>& table() {
  // The 13 must match the number of entries: more would not compile, and fewer would leave
  // trailing kinds value-initialised with empty names and a null Run. Each (type, provider) pair
  // appears once; "stockbars" appears twice, distinguished only by provider.
  static const std::array<DataKind, 13> kinds = {
      // "type", "provider_id", fetcher type, record type
      list<PolygonTicker, FetchPolygonTickers>("tickerslist", "polygon", "TickersFetcher",
                                               "PolygonTicker"),
      list<AlphaVantageTicker, FetchAlphaVantageTickers>("tickerslist", "alphavantage",
                                                         "TickersFetcher", "AlphaVantageTicker"),
      list<PolygonIndex, FetchPolygonIndices>("indiceslist", "polygon", "IndicesFetcher",
                                              "PolygonIndex"),
      list<PolygonForexPair, FetchPolygonForexPairs>("forexpairs", "polygon", "ForexPairsFetcher",
                                                     "PolygonForexPair"),
      list<PolygonCryptoPair, FetchPolygonCryptoPairs>("cryptopairs", "polygon",
                                                       "CryptoPairsFetcher", "PolygonCryptoPair"),
      list<PolygonFutureContract, FetchPolygonFuturesContracts>(
          "futureslist", "polygon", "FuturesFetcher", "PolygonFutureContract"),
      list<PolygonOptionContract, FetchPolygonOptionContracts>(
          "optionslist", "polygon", "OptionContractsFetcher", "PolygonOptionContract"),
      series<PolygonStockBar, FetchPolygonStockBars>("stockbars", "polygon", "StockBarsFetcher",
                                                     "PolygonStockBar"),
      series<PolygonOptionBar, FetchPolygonOptionBars>("optionbars", "polygon", "OptionBarsFetcher",
                                                       "PolygonOptionBar"),
      series<PolygonIndexBar, FetchPolygonIndexBars>("indicesbars", "polygon", "IndicesBarsFetcher",
                                                     "PolygonIndexBar"),
      series<PolygonCryptoBar, FetchPolygonCryptoBars>("cryptobars", "polygon", "CryptoBarsFetcher",
                                                       "PolygonCryptoBar"),
      series<PolygonForexBar, FetchPolygonForexBars>("forexbars", "polygon", "ForexBarsFetcher",
                                                     "PolygonForexBar"),
      series<AVStockBar, FetchAlphaVantageStockBars>("stockbars", "alphavantage",
                                                     "StockBarsFetcher", "AVStockBar"),
  };
  return kinds;
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const DataKind> DataKinds() {
  return table();
}

// Linear scan with exact, case-sensitive comparison; for example ("stockbars", "alphavantage")
// returns the AVStockBar entry, and an unknown provider returns nullptr.
const DataKind* FindDataKind(std::string_view type, std::string_view provider_id) {
  for (const DataKind& kind : table()) {
    if (kind.Type == type && kind.ProviderID == provider_id) return &kind;
  }
  return nullptr;
}

}  // namespace qv::fetchers
