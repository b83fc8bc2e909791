#pragma once

#include <map>
#include <string>

#include "config/config.h"
#include "storage/fetcher_state.h"

namespace qv::controller {

// One configured fetcher as the controller sees it: its configuration and the in-memory copy of
// its "_fetcher_state" row, which the controller changes and writes back whole.
struct RuntimeFetcher {
  config::JSONFetcher Cfg;
  storage::FetcherState State;
};

// The configured fetchers by source ID.
using RuntimeFetchers = std::map<std::string, RuntimeFetcher>;

}  // namespace qv::controller
