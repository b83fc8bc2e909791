// Alpha Vantage CSV pages over any body: the CSV reader, the LISTING_STATUS processor and the
// time series processor, as the walk runs them.
//   - Reader: a record is never empty and starts on a later line than the one before; after the
//     end or an error every further call says so again; the records, written back with every
//     field quoted, read back unchanged; with kSameAsFirst it reads what kVariable reads up to
//     the first record whose field count differs from the header's, and fails there.
//   - Listing: a JSON object or a read error fails the page (KindDecodeCSV, the reader's error as
//     the cause) with no tickers; otherwise every record after the header with at least seven
//     fields is a ticker of its first seven, in order, and `only` keeps exactly those it names.
//   - Bars: the same failures; every bar carries the job's symbol and finite prices; weekly and
//     monthly bars, and only they, carry the calendar period holding them; a window keeps exactly
//     the bars of the open window that lie in it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fetchers/engine/alphavantage_answer.h"
#include "fetchers/kinds/alphavantage_stock_bars.h"
#include "fetchers/kinds/alphavantage_tickers.h"
#include "fetchers/kinds/csv_reader.h"
#include "fuzz/fuzz_target.h"

namespace qv::fuzz::alphavantage_csv_checks {

using qv::fetchers::CsvFieldCount;
using qv::fetchers::CsvReader;
using Record = std::vector<std::string>;

struct ReadPage {
  std::vector<Record> records;
  std::vector<std::size_t> lines;
  std::optional<std::string> error;
};

ReadPage ReadAll(std::string_view page, CsvFieldCount count) {
  ReadPage out;
  CsvReader reader(page, count);
  for (;;) {
    const qv::base::Result<bool> next = reader.Next();
    if (!next.ok()) {
      out.error = next.error().Message();
      QV_FUZZ_CHECK(reader.Record().empty());
      const qv::base::Result<bool> again = reader.Next();
      QV_FUZZ_CHECK(!again.ok() && again.error().Message() == *out.error);
      return out;
    }
    if (!next.value()) {
      QV_FUZZ_CHECK(reader.Record().empty());
      const qv::base::Result<bool> again = reader.Next();
      QV_FUZZ_CHECK(again.ok() && !again.value());
      return out;
    }
    QV_FUZZ_CHECK(!reader.Record().empty());
    QV_FUZZ_CHECK(out.lines.empty() || reader.RecordLine() > out.lines.back());
    out.records.emplace_back(reader.Record().begin(), reader.Record().end());
    out.lines.push_back(reader.RecordLine());
  }
}

std::string QuotedCsv(const std::vector<Record>& records) {
  std::string page;
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t f = 0; f < records[r].size(); ++f) {
      if (f != 0) page += ',';
      page += '"';
      for (char c : records[r][f]) {
        if (c == '"') page += '"';  // doubled inside quotes
        page += c;
      }
      page += '"';
    }
    page += r % 2 == 0 ? "\r\n" : "\n";
  }
  return page;
}

void CheckReader(std::string_view body, const ReadPage& variable, const ReadPage& same) {
  const std::size_t line_ends = std::count(body.begin(), body.end(), '\n') + 1;
  for (std::size_t line : variable.lines) QV_FUZZ_CHECK(line >= 1 && line <= line_ends);

  const ReadPage again = ReadAll(QuotedCsv(variable.records), CsvFieldCount::kVariable);
  QV_FUZZ_CHECK(!again.error && again.records == variable.records);

  std::size_t agreeing = variable.records.size();
  for (std::size_t i = 1; i < variable.records.size(); ++i) {
    if (variable.records[i].size() != variable.records[0].size()) {
      agreeing = i;
      break;
    }
  }
  QV_FUZZ_CHECK(same.records.size() == agreeing &&
                std::equal(same.records.begin(), same.records.end(), variable.records.begin()));
  if (agreeing < variable.records.size()) {
    QV_FUZZ_CHECK(same.error.has_value());
  } else {
    QV_FUZZ_CHECK(same.error == variable.error);
  }
}

// What a failed page must look like: no rows, KindDecodeCSV, and the reader's error as the cause
// when the reader failed.
template <class Page>
void CheckFailure(const Page& page, bool json, const std::optional<std::string>& read_error) {
  QV_FUZZ_CHECK(page.Err.has_value() == (json || read_error.has_value()));
  if (!page.Err) return;
  QV_FUZZ_CHECK(page.Rows.empty());
  QV_FUZZ_CHECK(page.Err->Kind == qv::errors::CustomErrorKind::KindDecodeCSV);
  QV_FUZZ_CHECK(page.Err->Err.has_value());
  if (!json) QV_FUZZ_CHECK(page.Err->Err->Message() == *read_error);
}

void CheckListing(std::string_view body, bool json, const ReadPage& variable) {
  const auto page = qv::fetchers::ProcessAlphaVantageTickers(body);
  CheckFailure(page, json, variable.error);
  if (page.Err) return;
  std::vector<Record> expected;
  for (std::size_t i = 1; i < variable.records.size(); ++i) {
    const Record& record = variable.records[i];
    if (record.size() >= 7) expected.emplace_back(record.begin(), record.begin() + 7);
  }
  std::vector<Record> got;
  for (const auto& t : page.Rows) {
    got.push_back(
        {t.Symbol, t.Name, t.Exchange, t.AssetType, t.IPODate, t.DelistingDate, t.Status});
  }
  QV_FUZZ_CHECK(got == expected);

  // Only the symbols of every other ticker.
  std::unordered_set<std::string> only;
  for (std::size_t i = 0; i < page.Rows.size(); i += 2) only.insert(page.Rows[i].Symbol);
  const auto kept = qv::fetchers::ProcessAlphaVantageTickers(body, &only);
  QV_FUZZ_CHECK(!kept.Err);
  std::vector<qv::fetchers::AlphaVantageTicker> wanted;
  std::copy_if(page.Rows.begin(), page.Rows.end(), std::back_inserter(wanted),
               [&only](const auto& t) { return only.contains(t.Symbol); });
  QV_FUZZ_CHECK(kept.Rows == wanted);
}

bool SameBars(const std::vector<qv::fetchers::AVStockBar>& a,
              const std::vector<qv::fetchers::AVStockBar>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x == y && x.CalendarPeriod == y.CalendarPeriod;
  });
}

void CheckBars(std::string_view body, bool json, const ReadPage& same,
               const std::string& resolution) {
  const qv::config::TimeBoundOptions open{"IBM", resolution, 0, 0};
  const auto page = qv::fetchers::ProcessAlphaVantageBars(body, open);
  CheckFailure(page, json, same.error);
  if (page.Err) return;
  QV_FUZZ_CHECK(page.Rows.size() + 1 <= std::max<std::size_t>(same.records.size(), 1));
  const bool dated_by_period = resolution == "7Day" || resolution == "1Month";
  for (const auto& bar : page.Rows) {
    QV_FUZZ_CHECK(bar.Symbol == open.Specifier);
    QV_FUZZ_CHECK(std::isfinite(bar.Open) && std::isfinite(bar.High) && std::isfinite(bar.Low) &&
                  std::isfinite(bar.Close));
    QV_FUZZ_CHECK(bar.CalendarPeriod.has_value() == dated_by_period);
    if (bar.CalendarPeriod) {
      QV_FUZZ_CHECK(bar.CalendarPeriod->FromMillis <= bar.Timestamp &&
                    bar.Timestamp < bar.CalendarPeriod->ToMillis);
    }
  }
  QV_FUZZ_CHECK(SameBars(qv::fetchers::ProcessAlphaVantageBars(body, open).Rows, page.Rows));

  // A window between two of the bars, then one bounded on one side only.
  if (page.Rows.empty()) return;
  const std::int64_t a = page.Rows[page.Rows.size() / 3].Timestamp;
  const std::int64_t b = page.Rows[page.Rows.size() * 2 / 3].Timestamp;
  const std::pair<std::int64_t, std::int64_t> windows[] = {{std::min(a, b), std::max(a, b)},
                                                           {a, 0}};
  for (const auto& window : windows) {
    const std::int64_t from = window.first, to = window.second;
    if (from == 0) continue;  // a zero bound is open
    const auto windowed =
        qv::fetchers::ProcessAlphaVantageBars(body, {"IBM", resolution, from, to});
    std::vector<qv::fetchers::AVStockBar> expected;
    std::copy_if(page.Rows.begin(), page.Rows.end(), std::back_inserter(expected),
                 [from, to](const auto& bar) {
                   return bar.Timestamp >= from && (to == 0 || bar.Timestamp <= to);
                 });
    QV_FUZZ_CHECK(!windowed.Err && SameBars(windowed.Rows, expected));
  }
}

}  // namespace qv::fuzz::alphavantage_csv_checks

QV_FUZZ_TARGET(alphavantage_csv) {
  using namespace qv::fuzz::alphavantage_csv_checks;
  const std::string_view body = qv::fuzz::AsText(input);
  const ReadPage variable = ReadAll(body, CsvFieldCount::kVariable);
  const ReadPage same = ReadAll(body, CsvFieldCount::kSameAsFirst);
  CheckReader(body, variable, same);

  const bool json = qv::fetchers::LooksLikeJsonObject(body);
  CheckListing(body, json, variable);
  for (const char* resolution : {"1Day", "15Min", "7Day", "1Month"}) {
    CheckBars(body, json, same, resolution);
  }
}
