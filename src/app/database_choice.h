#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "storage/storage.h"

namespace qv::app {

// Names a PostgreSQL database (a postgresql:// URL or any libpq connection string) that the
// service keeps instead of its SQLite file. The value holds a password: it is never logged or
// shown, only the server's host and database are.
inline constexpr const char* kDatabaseUrlVariable = "QUORVANE_DATABASE_URL";

// The PostgreSQL connection string from the environment; empty when the variable is unset or
// blank, which selects the SQLite file.
std::optional<std::string> DatabaseUrlFromEnvironment();

// Opens the database the service keeps: PostgreSQL at `postgres_url` when it is set, else the
// SQLite file `sqlite_file` in the working directory.
base::Result<std::unique_ptr<storage::Storage>> OpenDatabase(
    const base::Context& ctx, const std::optional<std::string>& postgres_url,
    const std::string& sqlite_file);

}  // namespace qv::app
