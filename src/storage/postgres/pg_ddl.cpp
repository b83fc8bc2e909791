/*
 * Builds PostgreSQL CREATE TABLE text from a portable schema. Each column becomes its quoted name,
 * the type from PgColumnType, and optional NOT NULL and DEFAULT clauses; the key is added last as
 * a named primary-key constraint.
 */
#include "storage/postgres/pg_ddl.h"

#include <utility>
#include <vector>

#include "storage/sql_text.h"

namespace qv::storage {

std::string_view PgColumnType(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "bigint";
    case ColumnType::kReal:
      return "double precision";
    case ColumnType::kBoolean:
      return "boolean";
    case ColumnType::kText:
    // Dates and timestamps have no native type here and are stored as text.
    case ColumnType::kDate:
    case ColumnType::kTimestamp:
      return "text";
  }
  // Reached only for a value outside the listed enumerators, which then falls back to text.
  return "text";
}

std::string PgCreateTableSql(const TableSchema& schema, std::string_view table) {
  std::vector<DdlLine> lines;
  for (const ColumnDef& column : schema.Columns()) {
    std::string line = QuoteIdentifier(column.name) + " " + std::string(PgColumnType(column.type));
    if (column.not_null) line += " NOT NULL";
    if (!column.default_sql.empty()) line += " DEFAULT " + column.default_sql;
    lines.push_back({std::move(line), column.comment});
  }
  // For example, table bars gets the constraint "bars_pkey" over the quoted key columns.
  lines.push_back({"CONSTRAINT " + QuoteIdentifier(std::string(table) + "_pkey") +
                   " PRIMARY KEY (" + QuoteJoin(schema.Key(), ", ") + ")"});

  // Quoted, as every other statement names them: unquoted, PostgreSQL would fold the names to
  // lower case and refuse its reserved words.
  return CreateTableStatement(QuoteIdentifier(table), lines);
}

}  // namespace qv::storage
