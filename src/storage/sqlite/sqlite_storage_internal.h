#pragma once

// SqliteStorage's internals, for the code of the storage module and its tests. No other module
// includes this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "storage/indexes.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/sqlite_storage.h"

namespace qv::storage::detail {

// Reaches the parts of an SqliteStorage that its public interface leaves out. The contracts are
// those of the members each function forwards to. `storage` must be an SqliteStorage.
class StorageInternals {
 public:
  // The connection pool.
  static ConnectionPool& pool(Storage& storage) { return *sqlite(storage).pool_; }

  // The plan EnsureIndexesMatch would apply now, computed on the pool without a gate.
  static base::Result<IndexPlan> planIndexChanges(Storage& storage, const base::Context& ctx,
                                                  const std::string& table,
                                                  const IndexList& indexes) {
    return sqlite(storage).planIndexChanges(ctx, table, indexes);
  }
  // Whether an index of that name exists on `table`, names compared without regard to ASCII
  // case; false on any failure.
  static bool indexExists(Storage& storage, const base::Context& ctx, const std::string& table,
                          const std::string& name) {
    return sqlite(storage).indexExists(ctx, table, name);
  }

  // The reader/writer gate of a table name, and a call under its shared or exclusive side.
  static base::SharedMutex& gate(Storage& storage, const std::string& table) {
    return sqlite(storage).gate(table);
  }
  static base::Result<void> withTableRead(Storage& storage, const std::string& table,
                                          const std::function<base::Result<void>()>& fn) {
    return sqlite(storage).withTableRead(table, fn);
  }
  static base::Result<void> withTableWrite(Storage& storage, const std::string& table,
                                           const std::function<base::Result<void>()>& fn) {
    return sqlite(storage).withTableWrite(table, fn);
  }

  // Whether this process has created or verified the live table since start.
  static bool IsTableVerified(const Storage& storage, const std::string& table) {
    return sqlite(storage).IsTableVerified(table);
  }

 private:
  static SqliteStorage& sqlite(Storage& storage) { return dynamic_cast<SqliteStorage&>(storage); }
  static const SqliteStorage& sqlite(const Storage& storage) {
    return dynamic_cast<const SqliteStorage&>(storage);
  }
};

}  // namespace qv::storage::detail
