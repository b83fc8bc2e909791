#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"

namespace qv::config {

// Spaces per nesting level in the configuration file.
inline constexpr int kConfigFileIndent = 2;

// The file text of `config` (MarshalConfigIndent), after checking that every fetcher's metadata
// is of the kind its type and provider select, so that nothing is written that the next read
// would drop.
base::Result<std::string> SerializeConfigFile(const JSONConfig& config);

// One fetcher entry as the configuration file writes it (two-space indentation, the file's keys
// and escaping), after the same metadata check.
base::Result<std::string> SerializeFetcher(const JSONFetcher& fetcher);

}  // namespace qv::config
