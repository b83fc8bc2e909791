#pragma once

// Storage's internals, for the code of the storage module and its tests. No other module includes
// this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "storage/indexes.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/storage.h"

namespace qv::storage::detail {

// Reaches the parts of a Storage that its public interface leaves out. The contracts are those
// of the Storage members each function forwards to.
class StorageInternals {
 public:
  // The connection pool.
  static ConnectionPool& pool(Storage& storage) { return *storage.pool_; }

  // Adds one write duration to the running mean, and the number of durations added.
  static void AddWriteTime(Storage& storage, std::chrono::nanoseconds duration) {
    storage.AddWriteTime(duration);
  }
  static std::int64_t WriteCount(const Storage& storage) { return storage.WriteCount(); }

  // The plan EnsureIndexesMatch would apply now, computed on the pool without a gate.
  static base::Result<IndexPlan> planIndexChanges(Storage& storage, const base::Context& ctx,
                                                  const std::string& table,
                                                  const IndexList& indexes) {
    return storage.planIndexChanges(ctx, table, indexes);
  }
  // Whether an index of that name exists on `table`, names compared without regard to ASCII
  // case; false on any failure.
  static bool indexExists(Storage& storage, const base::Context& ctx, const std::string& table,
                          const std::string& name) {
    return storage.indexExists(ctx, table, name);
  }

  // The reader/writer gate of a table name, and a call under its shared or exclusive side.
  static base::SharedMutex& gate(Storage& storage, const std::string& table) {
    return storage.gate(table);
  }
  static base::Result<void> withTableRead(Storage& storage, const std::string& table,
                                          const std::function<base::Result<void>()>& fn) {
    return storage.withTableRead(table, fn);
  }
  static base::Result<void> withTableWrite(Storage& storage, const std::string& table,
                                           const std::function<base::Result<void>()>& fn) {
    return storage.withTableWrite(table, fn);
  }

  // Whether this process has created or verified the live table since start.
  static bool IsTableVerified(const Storage& storage, const std::string& table) {
    return storage.IsTableVerified(table);
  }
};

}  // namespace qv::storage::detail
