#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::storage {

// Text operations on PostgreSQL statements that look only at SQL code: string constants ('...',
// E'...' with its backslash escapes), quoted identifiers ("..."), dollar-quoted strings ($$...$$,
// $tag$...$tag$), line comments (--) and nested block comments (/* */) are skipped. Standard
// conforming strings are assumed, as PostgreSQL has defaulted to since 9.1.

// A statement written with SQLite's anonymous placeholders, "?", as PostgreSQL numbers them:
// every "?" in code becomes $1, $2, ... in order. Only for statements written for both engines:
// "?" is also the start of PostgreSQL operators (the jsonb ones), which this would misread.
struct NumberedPlaceholders {
  std::string sql;
  int count = 0;
};
NumberedPlaceholders NumberPlaceholders(std::string_view sql);

// `sql` with each parameter reference $n in code replaced by literals[n - 1] (SQL literal text,
// already quoted). Fails when a reference has no literal ("there is no parameter $3") or when
// the highest reference and the number of literals differ ("bind count mismatch: SQL expects 2,
// got 3"), as SQLite refuses a statement whose parameters are not all bound.
base::Result<std::string> InlineParameters(std::string_view sql,
                                           std::span<const std::string> literals);

// `sql` without the semicolons that end it (each one replaced by a blank, so comments after them
// stay where they were) and without trailing white space, ready to be wrapped by more SQL.
std::string WithoutTrailingSemicolons(std::string_view sql);

// The statement's first keyword in lower case, past opening parentheses ("select", "with",
// "values", "explain", ...); empty when the code starts with something else.
std::string LeadingKeyword(std::string_view sql);

}  // namespace qv::storage
