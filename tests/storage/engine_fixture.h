#pragma once

// A fixture that runs a test on each storage engine: a fresh SQLite file, or a fresh schema on a
// throwaway PostgreSQL server that every engine test of the program shares.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "storage/persistable.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::storage {

// How GoogleTest shows an engine parameter.
inline void PrintTo(StorageEngine engine, std::ostream* out) {
  *out << (engine == StorageEngine::kPostgres ? "PostgreSQL" : "SQLite");
}

}  // namespace qv::storage

namespace qv::storage::testrows {

// A connection string to a new, empty schema of a PostgreSQL server shared by the program's tests
// (made the current one by the search path), or an error. A schema is much cheaper to make than a
// database, and as good a blank slate: the storage keeps to the current schema, and so does its
// service lock.
base::Result<std::string> FreshPostgresSchema();

// "Sqlite" or "Postgres", for the names of the instantiated tests.
std::string EngineName(const ::testing::TestParamInfo<StorageEngine>& info);

// Instantiates a value-parameterized fixture for both engines.
#define QV_INSTANTIATE_FOR_ENGINES(fixture)                                            \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture,                                           \
                           ::testing::Values(::qv::storage::StorageEngine::kSqlite,    \
                                             ::qv::storage::StorageEngine::kPostgres), \
                           ::qv::storage::testrows::EngineName)

class EngineTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  // Opens a fresh database: a new file in a temporary folder, or a new schema on the shared
  // PostgreSQL server (started by the first test that needs it).
  void SetUp() override;

  bool IsPostgres() const { return GetParam() == StorageEngine::kPostgres; }
  // The engine's variant of a value (an error text, a statement).
  template <class T>
  const T& ByEngine(const T& sqlite, const T& postgres) const {
    return IsPostgres() ? postgres : sqlite;
  }

  // Opens the same database once more; what a second service would do.
  base::Result<std::unique_ptr<Storage>> OpenAgain();
  // Closes the storage and opens the database again, as a restart of the service does.
  void Reopen();

  template <class Row>
  void Write(const std::vector<Row>& rows, const std::string& table,
             const IndexList& indexes = {}) {
    auto written = storage_->WriteDataToTable(Bg(), RowSpan<Row>(rows), table, indexes);
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }

  void Exec(const std::string& sql);
  // The first column of the single row `sql` yields; -1 (and a failure) when it yields none.
  std::int64_t QueryInt(const std::string& sql, std::span<const SqlValue> args = {});
  // The configured and hand-made indexes on `table`, sorted; primary keys and the engine's
  // automatic indexes left out.
  std::vector<std::string> IndexesOn(const std::string& table);
  bool Exists(const std::string& table);

  static const base::Context& Bg() { return *base::Context::Background(); }

  qv::testing::TempDir dir_;
  std::string database_;  // the SQLite file, or the PostgreSQL connection string
  std::unique_ptr<Storage> storage_;
};

}  // namespace qv::storage::testrows
