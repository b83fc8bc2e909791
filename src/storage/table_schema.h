#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::storage {

// The portable type of a column. Each engine maps it to its own:
//   type        SQLite      PostgreSQL
//   kText       TEXT        text
//   kInteger    INTEGER     bigint
//   kReal       REAL        double precision
//   kBoolean    BOOLEAN     boolean            (SQLite stores 1 / 0)
//   kDate       DATE        text               ("YYYY-MM-DD", stored as written)
//   kTimestamp  TIMESTAMP   text               (stored as written, zone offset included)
// Dates and times stay text on both engines, so a value reads back byte for byte as it was
// written whatever the server's time zone or date style.
enum class ColumnType { kText, kInteger, kReal, kBoolean, kDate, kTimestamp };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kText;
  bool not_null = false;
  // An SQL expression both engines accept ("0", "CURRENT_TIMESTAMP"); empty for none.
  std::string default_sql = {};
  // A note on the stored form, shown as a comment in the table's DDL ("YYYY-MM-DD").
  std::string comment = {};
};

// The layout of a row kind's table, declared once and rendered as DDL by each engine. The
// columns are those a write sets, in the order the kind's values come.
class TableSchema {
 public:
  // `key` names the upsert's conflict target (at least one column of `columns`). A single key
  // column is the primary key. A composite key is the primary key too, unless
  // `sqlite_unique_key_name` is set: SQLite then keeps a row-ID alias "id INTEGER PRIMARY KEY" as
  // the first column and the key as the UNIQUE constraint of that name, as files written by
  // earlier versions have it. PostgreSQL always makes the key the primary key and has no "id".
  TableSchema(std::vector<ColumnDef> columns, std::vector<std::string> key,
              std::string sqlite_unique_key_name = {});

  const std::vector<ColumnDef>& Columns() const { return columns_; }
  const std::vector<std::string>& ColumnNames() const { return column_names_; }
  const std::vector<std::string>& Key() const { return key_; }
  const std::string& SqliteUniqueKeyName() const { return sqlite_unique_key_name_; }
  // The column of that name; null when there is none.
  const ColumnDef* Find(std::string_view name) const;

 private:
  std::vector<ColumnDef> columns_;
  std::vector<std::string> column_names_;
  std::vector<std::string> key_;
  std::string sqlite_unique_key_name_;
};

// One line of a CREATE TABLE statement: a column or a table constraint, and its comment (none
// when empty).
struct DdlLine {
  std::string definition;
  std::string comment = {};
};

// "CREATE TABLE IF NOT EXISTS <name> (\n    <line>,\n    <line> -- <comment>\n)", `name` as
// written (quoted by the caller where the engine needs it).
std::string CreateTableStatement(std::string_view name, const std::vector<DdlLine>& lines);

}  // namespace qv::storage
