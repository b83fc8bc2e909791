/*
 * Chooses the storage backend: a connection string in the environment that is not blank selects
 * PostgreSQL, and otherwise the SQLite file is opened.
 */
#include "app/database_choice.h"

#include <cstdlib>
#include <string_view>

#include "storage/postgres/pg_storage.h"
#include "storage/sqlite/sqlite_storage.h"

namespace qv::app {

std::optional<std::string> DatabaseUrlFromEnvironment() {
  const char* value = std::getenv(kDatabaseUrlVariable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // A value of only spaces, tabs or line breaks counts as unset and falls back to SQLite; any
  // other value is returned untrimmed.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  return std::string(text);
}

base::Result<std::unique_ptr<storage::Storage>> OpenDatabase(
    const base::Context& ctx, const std::optional<std::string>& postgres_url,
    const std::string& sqlite_file) {
  if (postgres_url) return storage::PgStorage::Open(ctx, *postgres_url);
  return storage::SqliteStorage::Open(ctx, sqlite_file);
}

}  // namespace qv::app
