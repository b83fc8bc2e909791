#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::storage {

// An identifier in SQL double quotes, inner quotes doubled: users"x -> "users""x".
std::string QuoteIdentifier(std::string_view name);

// Identifiers quoted and joined with `separator`.
std::string QuoteJoin(const std::vector<std::string>& names, std::string_view separator);

// The VALUES block of a multi-row insert: `rows` groups of `columns` question marks, no blanks.
// buildPlaceholderBlock(2, 3) == "(?,?),(?,?),(?,?)".
std::string buildPlaceholderBlock(int columns, int rows);

}  // namespace qv::storage
