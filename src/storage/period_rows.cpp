/*
 * Builds period deletes for a batch: the kind and column layout come from the first row, the
 * statement is built once, and each row with a Period adds one argument list picked from its
 * Values by column position.
 */
#include "storage/period_rows.h"

#include <algorithm>

#include "storage/sql_text.h"

namespace qv::storage {
namespace {

std::size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  // Gives names.size() when the name is absent, which the check after the statement catches.
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

}  // namespace

base::Result<PeriodDeletes> PeriodDeletesOf(const PersistableList& items,
                                            const std::string& table) {
  PeriodDeletes deletes;
  if (items.empty()) return deletes;
  const auto* kind = dynamic_cast<const TimeBoundPersistable*>(&items.at(0));
  if (kind == nullptr) return deletes;
  const std::vector<std::string>& columns = kind->ColumnNames();
  const std::string timestamp = kind->TimestampColumn();
  std::vector<std::size_t> key_columns;  // the grouping columns, then the timestamp
  deletes.sql = "DELETE FROM " + QuoteIdentifier(table) + " WHERE ";
  for (const std::string& column : kind->GroupingColumns()) {
    key_columns.push_back(indexOf(columns, column));
    deletes.sql += QuoteIdentifier(column) + " = ? AND ";
  }
  key_columns.push_back(indexOf(columns, timestamp));
  const std::string quoted_time = QuoteIdentifier(timestamp);
  // With grouping column ticker and timestamp ts this ends as ticker = ? AND ts >= ? AND ts < ?
  // AND ts <> ?; the last test spares the incoming row's own timestamp.
  deletes.sql += quoted_time + " >= ? AND " + quoted_time + " < ? AND " + quoted_time + " <> ?";
  for (std::size_t column : key_columns) {
    if (column >= columns.size())
      return base::Errorf("{}: a series column is not among the written columns", table);
  }

  std::vector<SqlValue> values;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The cast relies on every row of the list being the same kind as the first.
    const auto& row = static_cast<const TimeBoundPersistable&>(items.at(i));
    const std::optional<TimeSpan> period = row.Period();
    if (!period) continue;
    values.clear();
    ValueSink sink(values);
    row.Values(sink);
    if (values.size() != columns.size())
      return base::Errorf("{}: row {} yielded {} values for {} columns", table, i, values.size(),
                          columns.size());
    std::vector<SqlValue>& args = deletes.args.emplace_back();
    // g + 1 stops before the last key column, the timestamp, which goes after the period bounds to
    // follow the statement's parameter order.
    for (std::size_t g = 0; g + 1 < key_columns.size(); ++g) args.push_back(values[key_columns[g]]);
    args.emplace_back(period->FromMillis);
    args.emplace_back(period->ToMillis);
    args.push_back(values[key_columns.back()]);
  }
  return deletes;
}

}  // namespace qv::storage
