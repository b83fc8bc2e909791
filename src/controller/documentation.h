#pragma once

// The service's description of itself for the configuration in force: a fixed introduction for a
// chatbot that helps the user, then the system settings and one block per configured fetcher
// (its table, its columns, its indexes, its CREATE statement and its configuration as JSON).

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "controller/runtime_fetcher.h"
#include "storage/persistable.h"

namespace qv::controller {

// The fixed introduction, as written (documentation_intro.cpp).
std::string_view DocumentationIntroduction();

// The whole text for `config` and its runtime fetchers. Pure: reads its arguments only. A fetcher
// whose type and provider have no data kind gets a short error block; one whose configuration
// cannot be written as JSON gets an error object in its place.
struct DocumentedDatabase {
  // "SQLite file /data/quorvane-database.db"; no line when empty.
  std::string description;
  // A kind's CREATE statement in the database's dialect; SQLite's when empty.
  std::function<std::string(const storage::Persistable& kind)> create_table_sql;
};
std::string GenerateDocumentation(const config::JSONConfig& config, const RuntimeFetchers& fetchers,
                                  const DocumentedDatabase& database = {});

}  // namespace qv::controller
