#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::fetchers {

// A data kind's ticker prefix rule: given an upper-cased ticker, the ticker to use ("SPX" →
// "I:SPX") and whether to keep it at all.
using TickerPrefixFunction = std::function<std::pair<std::string, bool>(const std::string& ticker)>;

// The distinct tickers named by `entries`, in order of first appearance. Each entry may hold
// several tickers separated by ","; each piece is trimmed and upper-cased (so a prefix typed in
// lower case is recognised), passed through `prefix` when one is given, and dropped when empty,
// refused by the prefix rule or already kept.
std::vector<std::string> normalizeAndDedup(const std::vector<std::string>& entries,
                                           const TickerPrefixFunction& prefix = {});

}  // namespace qv::fetchers
