#pragma once

// The service's values in PostgreSQL's text forms, and PostgreSQL rows as the service's values.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/postgres/pg_result.h"
#include "storage/sqlite/value.h"
#include "storage/storage.h"
#include "storage/table_schema.h"

namespace qv::storage {

// A statement parameter in text format: empty for NULL (and for NaN, which SQLite also stores
// as NULL), integers in decimal, reals in their shortest round-trip form, text as it is.
std::optional<std::string> PgParamText(const SqlValue& value);
std::vector<std::optional<std::string>> PgParamTexts(std::span<const SqlValue> values);

// Appends one field of COPY's text format: "\N" for NULL (and NaN), numbers as PgParamText
// writes them, text with backslash, tab, line feed and carriage return escaped.
void AppendCopyField(std::string& out, const SqlValue& value);

// COPY's binary format ("COPY ... FROM STDIN (FORMAT binary)"): the signature and empty header
// that open the data, each row's field count, and the trailer that closes it.
void AppendCopyBinaryHeader(std::string& out);
void AppendCopyBinaryRowStart(std::string& out, std::size_t fields);
void AppendCopyBinaryTrailer(std::string& out);

// Whether `value` has a binary form for a column of `type` (as PgColumnType maps it) that the
// column takes as it would take the value's text form: NULL (and NaN) for any column, an integer
// for bigint, a real or an integer for double precision, 1 or 0 for boolean, anything for the
// text types. Not a real or text for bigint, nor text for double precision, nor anything but
// 1 / 0 for boolean: a batch with such a value goes in the text format, where the server parses
// every value.
bool CopyBinaryTakes(const SqlValue& value, ColumnType type);

// Appends one field of COPY's binary format for a column of `type`: NULL (and NaN) as a null
// field, numbers in the column type's binary form, and for the text types the text that
// AppendCopyField would give, unescaped. Returns false, and appends nothing, when
// CopyBinaryTakes says no.
bool AppendCopyBinaryField(std::string& out, const SqlValue& value, ColumnType type);

// The rows of `result` keyed by column name: integer types as integers, booleans as 1 / 0 (as
// SQLite stores them), float and numeric types as reals, bytea as bytes, everything else as
// PostgreSQL's text.
std::vector<DataRow> PgDataRows(const PgResult& result);

// A text[] literal of `items` for a parameter: {"a","b \"c\""}.
std::string PgTextArray(std::span<const std::string> items);

}  // namespace qv::storage
