#pragma once

// What every Polygon page decoder promises, whatever the body: the fuzz targets of the Polygon
// page families (polygon_*_fuzz.cpp) run their decoder through CheckPolygonPage and add the
// checks of their own rows.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "errors/custom_error.h"
#include "fuzz/fuzz_target.h"
#include "providers/url.h"
#include "storage/persistable.h"

namespace qv::fuzz {

// A row's values as the writer binds them, text owned, without "updated_at" (the time of the
// call, which differs from call to call).
inline std::vector<storage::SqlValue> StoredValues(const storage::Persistable& row) {
  std::vector<storage::SqlValue> values;
  storage::ValueSink sink(values);
  row.Values(sink);
  QV_FUZZ_CHECK(values.size() == row.ColumnNames().size());
  std::vector<storage::SqlValue> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (row.ColumnNames()[i] == "updated_at") continue;
    if (const auto* view = std::get_if<std::string_view>(&values[i])) {
      kept.emplace_back(std::string(*view));
    } else {
      kept.push_back(std::move(values[i]));
    }
  }
  return kept;
}

// Everything a decoded page hands on: envelope, rows and error, comparable.
struct PageSummary {
  std::string status;
  std::string request_id;
  std::string next_url;
  std::string ticker;
  std::vector<std::vector<storage::SqlValue>> rows;
  std::optional<std::string> error;
  bool operator==(const PageSummary&) const = default;
};

template <class Page>
PageSummary Summarise(const Page& page) {
  PageSummary summary{page.Page.Status, page.Page.RequestID, page.Page.GetNextURL(), {}, {}, {}};
  if constexpr (requires { page.Page.Ticker; }) summary.ticker = page.Page.Ticker;
  for (const auto& row : page.Rows) summary.rows.push_back(StoredValues(row));
  if (page.Err) summary.error = page.Err->Text();
  return summary;
}

// Whether `body`, without the JSON blanks around it, starts with `{` and ends with `}`.
inline bool BracedByAnObject(std::string_view body) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  return body[first] == '{' && body[body.find_last_not_of(kBlanks)] == '}';
}

// Decodes `body` as the walk does (`decode(body)`, `message` being the kind's error prefix) and
// checks what every family promises:
//   - a failed page has no rows and a KindDecodeJSON error "<message>: <decoder's text>";
//   - an accepted body is braced as one JSON object (values a decoder skips are not validated,
//     so no stricter check holds);
//   - no stored value is NaN (SQLite binds NaN as NULL, which the NOT NULL columns refuse);
//   - the same body gives the same page again, also after another page has been decoded on this
//     thread (the padded buffer and the parser are reused) and when the body is a view into a
//     larger buffer whose bytes after it would change the answer if they were read;
//   - a next address that parses as a URL keeps the text exactly as the provider gave it.
// Returns the first decoded page, for the family's own checks.
template <class Decode>
auto CheckPolygonPage(std::string_view body, std::string_view message, Decode decode) {
  auto page = decode(body);
  const PageSummary summary = Summarise(page);
  if (page.Err) {
    QV_FUZZ_CHECK(page.Rows.empty());
    QV_FUZZ_CHECK(page.Err->Kind == errors::CustomErrorKind::KindDecodeJSON);
    QV_FUZZ_CHECK(page.Err->AddedMessage.empty());
    QV_FUZZ_CHECK(page.Err->Err.has_value());
    const std::string& cause = page.Err->Err->Message();
    QV_FUZZ_CHECK(cause.size() > message.size() + 2 && cause.starts_with(message) &&
                  cause.compare(message.size(), 2, ": ") == 0);
  } else {
    QV_FUZZ_CHECK(BracedByAnObject(body));
  }
  for (const auto& values : summary.rows) {
    for (const storage::SqlValue& value : values) {
      const double* real = std::get_if<double>(&value);
      QV_FUZZ_CHECK(real == nullptr || !std::isnan(*real));
    }
  }

  // The body again, now followed by bytes that would close an open array and object, after a
  // longer page has been decoded on this thread.
  const std::string wider = std::string(body) + R"(]}]},"results":[{"t":1}]})";
  decode(wider);
  QV_FUZZ_CHECK(Summarise(decode(std::string_view(wider).substr(0, body.size()))) == summary);

  const std::string& next = summary.next_url;
  if (!page.Err && !next.empty()) {
    const base::Result<providers::URL> url = providers::URL::Parse(next);
    QV_FUZZ_CHECK(!url.ok() || url.value().String() == next);
  }
  return page;
}

}  // namespace qv::fuzz
