#pragma once

#include <string>
#include <string_view>

#include "storage/persistable.h"
#include "storage/table_schema.h"

namespace qv::storage {

// "CREATE TABLE IF NOT EXISTS <table> (...)" in SQLite's types (see ColumnType), one column per
// line. A single key column carries PRIMARY KEY; a composite key is a table constraint: the
// named UNIQUE constraint after an "id INTEGER PRIMARY KEY" row-ID alias when the schema asks for
// it, else PRIMARY KEY (...).
std::string SqliteCreateTableSql(const TableSchema& schema, std::string_view table);
// The statement of `kind`'s live table.
std::string SqliteCreateTableSql(const Persistable& kind);

}  // namespace qv::storage
