/*
 * Builds a table layout from its column definitions and conflict key, and renders a CREATE TABLE
 * statement from prepared lines. The constructor caches the column names in column order, so
 * ColumnNames can hand them out without rebuilding them on each call.
 */
#include "storage/table_schema.h"

#include <utility>

namespace qv::storage {

TableSchema::TableSchema(std::vector<ColumnDef> columns, std::vector<std::string> key,
                         std::string sqlite_unique_key_name)
    : columns_(std::move(columns)),
      key_(std::move(key)),
      sqlite_unique_key_name_(std::move(sqlite_unique_key_name)) {
  column_names_.reserve(columns_.size());
  // Each column_names_[i] is columns_[i].name, because only the constructor fills these two
  // vectors, and it fills them in the same order.
  for (const ColumnDef& column : columns_) column_names_.push_back(column.name);
}

const ColumnDef* TableSchema::Find(std::string_view name) const {
  for (const ColumnDef& column : columns_) {
    // This is a linear scan. When two columns share a name, the first one wins.
    if (column.name == name) return &column;
  }
  return nullptr;
}

std::string CreateTableStatement(std::string_view name, const std::vector<DdlLine>& lines) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(name) + " (\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    sql += "    " + lines[i].definition;
    // The comma goes before the comment, so a "-- " comment never swallows the separator, and the
    // last line gets no comma. For example, the lines {"a TEXT"} and {"b INTEGER", "n"} render as
    // "    a TEXT,\n    b INTEGER -- n\n".
    if (i + 1 < lines.size()) sql += ',';
    if (!lines[i].comment.empty()) sql += " -- " + lines[i].comment;
    sql += '\n';
  }
  sql += ')';
  return sql;
}

}  // namespace qv::storage
