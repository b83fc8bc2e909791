/*
 * Renders a table schema as a SQLite CREATE TABLE statement. It maps each column type to a SQLite
 * type name and picks how the key is declared. One known key column gets an inline PRIMARY KEY. A
 * composite key with a unique-key name gets a row-ID alias plus a named UNIQUE constraint. Any
 * other key becomes a PRIMARY KEY table constraint. The lines go to CreateTableStatement to be
 * assembled.
 */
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
  // This is the fallback for a value outside the listed enumerators.
  return "TEXT";
}

}  // namespace

std::string SqliteCreateTableSql(const TableSchema& schema, std::string_view table) {
  const std::vector<std::string>& key = schema.Key();
  // A single key column carries the constraint itself; a key naming no column of the schema
  // still goes into a table constraint, where SQLite refuses it.
  const bool single_key = key.size() == 1 && schema.Find(key.front()) != nullptr;
  // For key {a, b} with unique-key name u, the lines are "id INTEGER PRIMARY KEY", the columns,
  // then "CONSTRAINT u UNIQUE (a, b)".
  const bool rowid_alias = key.size() > 1 && !schema.SqliteUniqueKeyName().empty();

  std::vector<DdlLine> lines;
  if (rowid_alias) lines.push_back({"id INTEGER PRIMARY KEY"});
  for (const ColumnDef& column : schema.Columns()) {
    std::string line = column.name + " " + std::string(sqliteType(column.type));
    // The key column gets PRIMARY KEY, and its not_null flag adds no NOT NULL.
    if (single_key && column.name == key.front()) {
      line += " PRIMARY KEY";
    } else if (column.not_null) {
      line += " NOT NULL";
    }
    // The default expression is appended as given.
    if (!column.default_sql.empty()) line += " DEFAULT " + column.default_sql;
    lines.push_back({std::move(line), column.comment});
  }
  if (rowid_alias) {
    lines.push_back({fmt::format("CONSTRAINT {} UNIQUE ({})", schema.SqliteUniqueKeyName(),
                                 fmt::join(key, ", "))});
  } else if (!single_key) {
    // For key {a, b} with no unique-key name, the constraint reads "PRIMARY KEY (a, b)".
    lines.push_back({fmt::format("PRIMARY KEY ({})", fmt::join(key, ", "))});
  }

  return CreateTableStatement(table, lines);
}

std::string SqliteCreateTableSql(const Persistable& kind) {
  return SqliteCreateTableSql(kind.Schema(), kind.TableName());
}

}  // namespace qv::storage
