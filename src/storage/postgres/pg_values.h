#pragma once

// The service's values in PostgreSQL's text forms, and PostgreSQL rows as the service's values.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/postgres/pg_result.h"
#include "storage/sqlite/value.h"
#include "storage/storage.h"

namespace qv::storage {

// A statement parameter in text format: empty for NULL (and for NaN, which SQLite also stores
// as NULL), integers in decimal, reals in their shortest round-trip form, text as it is.
std::optional<std::string> PgParamText(const SqlValue& value);
std::vector<std::optional<std::string>> PgParamTexts(std::span<const SqlValue> values);

// Appends one field of COPY's text format: "\N" for NULL (and NaN), numbers as PgParamText
// writes them, text with backslash, tab, line feed and carriage return escaped.
void AppendCopyField(std::string& out, const SqlValue& value);

// The rows of `result` keyed by column name: integer types as integers, booleans as 1 / 0 (as
// SQLite stores them), float and numeric types as reals, bytea as bytes, everything else as
// PostgreSQL's text.
std::vector<DataRow> PgDataRows(const PgResult& result);

// A text[] literal of `items` for a parameter: {"a","b \"c\""}.
std::string PgTextArray(std::span<const std::string> items);

}  // namespace qv::storage
