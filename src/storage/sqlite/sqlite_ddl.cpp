#include "storage/sqlite/sqlite_ddl.h"

#include <fmt/format.h>

#include <vector>

namespace qv::storage {
namespace {

std::string_view sqliteType(ColumnType type) {
  switch (type) {
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kInteger:
      return "INTEGER";
    case ColumnType::kReal:
      return "REAL";
    case ColumnType::kBoolean:
      return "BOOLEAN";
    case ColumnType::kDate:
      return "DATE";
    case ColumnType::kTimestamp:
      return "TIMESTAMP";
  }
  return "TEXT";
}

}  // namespace

std::string SqliteCreateTableSql(const TableSchema& schema, std::string_view table) {
  const std::vector<std::string>& key = schema.Key();
  // A single key column carries the constraint itself; a key naming no column of the schema
  // still goes into a table constraint, where SQLite refuses it.
  const bool single_key = key.size() == 1 && schema.Find(key.front()) != nullptr;
  const bool rowid_alias = key.size() > 1 && !schema.SqliteUniqueKeyName().empty();

  // Each entry: the definition, then its comment (may be empty).
  std::vector<std::pair<std::string, std::string>> lines;
  if (rowid_alias) lines.emplace_back("id INTEGER PRIMARY KEY", "");
  for (const ColumnDef& column : schema.Columns()) {
    std::string line = column.name + " " + std::string(sqliteType(column.type));
    if (single_key && column.name == key.front()) {
      line += " PRIMARY KEY";
    } else if (column.not_null) {
      line += " NOT NULL";
    }
    if (!column.default_sql.empty()) line += " DEFAULT " + column.default_sql;
    lines.emplace_back(std::move(line), column.comment);
  }
  if (rowid_alias) {
    lines.emplace_back("CONSTRAINT " + schema.SqliteUniqueKeyName() + " UNIQUE (" +
                           fmt::format("{}", fmt::join(key, ", ")) + ")",
                       "");
  } else if (!single_key) {
    lines.emplace_back("PRIMARY KEY (" + fmt::format("{}", fmt::join(key, ", ")) + ")", "");
  }

  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    sql += "    " + lines[i].first;
    if (i + 1 < lines.size()) sql += ',';
    if (!lines[i].second.empty()) sql += " -- " + lines[i].second;
    sql += '\n';
  }
  sql += ')';
  return sql;
}

std::string SqliteCreateTableSql(const Persistable& kind) {
  return SqliteCreateTableSql(kind.Schema(), kind.TableName());
}

}  // namespace qv::storage
