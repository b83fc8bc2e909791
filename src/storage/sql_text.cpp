/*
 * Builds pieces of SQL text: double-quoted identifiers with any inner quote doubled, lists of such
 * identifiers joined by a chosen separator, and the groups of question marks in a multi-row VALUES
 * clause.
 */
#include "storage/sql_text.h"

namespace qv::storage {

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  for (char c : name) {
    // Doubling each inner quote keeps the whole name one identifier, so a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string QuoteJoin(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(QuoteIdentifier(names[i]));
  }
  return joined;
}

std::string buildPlaceholderBlock(int columns, int rows) {
  // A zero or negative count gives an empty string, not "()".
  if (columns <= 0 || rows <= 0) return {};
  std::string group = "(";
  for (int c = 0; c < columns; ++c) {
    if (c > 0) group.push_back(',');
    group.push_back('?');
  }
  group.push_back(')');
  std::string block;
  // Each row needs its group plus one comma. For 2 columns and 3 rows the group "(?,?)" is 5
  // characters, so 18 are reserved and 17 are used.
  block.reserve(static_cast<std::size_t>(rows) * (group.size() + 1));
  for (int r = 0; r < rows; ++r) {
    if (r > 0) block.push_back(',');
    block.append(group);
  }
  return block;
}

}  // namespace qv::storage
