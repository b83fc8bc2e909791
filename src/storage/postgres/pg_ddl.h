#pragma once

#include <string>
#include <string_view>

#include "storage/table_schema.h"

namespace qv::storage {

// The PostgreSQL type of a portable column type (see ColumnType).
std::string_view PgColumnType(ColumnType type);

// "CREATE TABLE IF NOT EXISTS <table> (...)" in PostgreSQL's types, one column per line, the key
// as the primary key (constraint "<table>_pkey"), every name quoted. Bars tables have no row-ID
// column here.
std::string PgCreateTableSql(const TableSchema& schema, std::string_view table);

}  // namespace qv::storage
