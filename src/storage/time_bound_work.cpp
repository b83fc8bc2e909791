/*
 * Turns a specifier table's rows into the jobs the engines run, and builds the one statement that
 * finds a series table's newest timestamp. JobsOfSpecifiers moves each row's specifier text into
 * its job, so the rows it is given lose those values.
 */
#include "storage/time_bound_work.h"

#include "storage/sql_text.h"

namespace qv::storage {

base::Result<std::vector<TimeBoundJob>> JobsOfSpecifiers(std::vector<DataRow>& source_rows,
                                                         const SpecifierSource& source) {
  const std::string column = source.AsSourceSpecifierColumnName();
  std::vector<TimeBoundJob> jobs;
  jobs.reserve(source_rows.size());
  for (DataRow& row : source_rows) {
    auto found = row.find(column);
    if (found == row.end())
      return base::Errorf("specifier column '{}' not found in source row", column);
    auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr) return base::Errorf("specifier column '{}' is not a string", column);
    // The text is moved out of the row, leaving that row's value in a moved-from state.
    jobs.push_back(TimeBoundJob{0, std::move(*text)});
  }
  return jobs;
}

std::string NewestStoredTimeSql(const TimeBoundPersistable& series) {
  const std::string t = QuoteIdentifier(series.TableName());
  // Only the first grouping column is walked, and front() needs at least one to exist.
  const std::string group = QuoteIdentifier(series.GroupingColumns().front());
  const std::string ts = QuoteIdentifier(series.TimestampColumn());
  // The recursive CTE starts at the smallest specifier and steps to the next larger one each turn,
  // then stops after a NULL row once none is larger. For example, specifiers A and B give the rows
  // A, B, NULL. The outer MAX ignores the NULL, and it returns NULL when the table is empty.
  return "WITH RECURSIVE specifiers(s) AS (SELECT (SELECT MIN(" + group + ") FROM " + t +
         ") UNION ALL SELECT (SELECT MIN(" + group + ") FROM " + t + " WHERE " + group +
         " > specifiers.s) FROM specifiers WHERE specifiers.s IS NOT NULL) SELECT MAX((SELECT "
         "MAX(" +
         ts + ") FROM " + t + " WHERE " + group + " = specifiers.s)) FROM specifiers";
}

}  // namespace qv::storage
