/*
 * Turns raw ticker entries into one list without repeats. Each entry is split at commas, and each
 * piece is trimmed and upper-cased. The prefix rule may then rewrite or drop it. A hash set of
 * kept tickers rejects repeats, while the vector keeps the order of first appearance.
 */
#include "fetchers/engine/ticker_list.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace qv::fetchers {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string normalised(std::string_view piece) {
  while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
  std::string out(piece);
  // Only ASCII a–z change; other bytes, UTF-8 sequences included, pass through as they are.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

}  // namespace

std::vector<std::string> normalizeAndDedup(const std::vector<std::string>& entries, const TickerPrefixFunction& prefix) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string_view rest = entry;
    // Example: " spx, aapl,,SPX," yields "SPX" and "AAPL"; the empty pieces and the second "SPX"
    // are dropped.
    while (true) {
      const std::size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole remainder as the last piece.
      std::string ticker = normalised(rest.substr(0, comma));
      if (!ticker.empty() && prefix) {
        auto [prefixed, keep] = prefix(ticker);
        ticker = keep ? std::move(prefixed) : std::string();
      }
      // The repeat check runs on the rewritten ticker, so two inputs the rule maps to one ticker
      // are kept once.
      if (!ticker.empty() && seen.insert(ticker).second) kept.push_back(std::move(ticker));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return kept;
}

}  // namespace qv::fetchers
