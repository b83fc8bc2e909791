#pragma once

// The configuration checks whose failures stall the controller: the dependency graph (every
// input table has a producer, no cycles) and the columns of every index.

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "controller/decisions.h"
#include "controller/runtime_fetcher.h"

namespace qv::controller {

// Messages by source ID: at most one from the graph check, then at most one from the index check.
using ValidationErrors = std::map<std::string, std::vector<std::string>>;

// Both checks over the runtime fetchers and the configuration's "indexes".
ValidationErrors runAllValidations(const RuntimeFetchers& fetchers,
                                   const config::JSONConfig& config, const DependencyMap& deps);

// Logs the problems: one error line, a warning per fetcher and per message, a closing warning.
void printValidationErrors(const ValidationErrors& errors);

// "Fetcher '<id>': <message>" of the first fetcher with a problem, with the number of further
// problems when there are any; empty when there is none.
std::string firstValidationError(const ValidationErrors& errors);

}  // namespace qv::controller
