#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../engine/loopback_fixture.h"
#include "base/context.h"
#include "fetchers/engine/fetch_job.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::fetchers::testing {

// A test data file of this folder's testdata/, read whole.
inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(::qv::testing::SourceDir() / "tests/fetchers/kinds/testdata" / name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake provider on loopback and a fresh database file; Store<T>() is a page consumer that
// upserts each page into the kind's live table at once.
class AlphaVantageStoreTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    auto opened = storage::SqliteStorage::Open(ctx(), (dir_ / "quorvane-database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }

  const base::Context& ctx() { return *base::Context::Background(); }

  template <class T>
  PageConsumer<T> Store() {
    return [this](const base::Context& ctx,
                  std::vector<T> rows) -> std::optional<errors::CustomError> {
      base::Result<void> written = storage_->WriteDataToTable(
          ctx, storage::RowList<T>(std::move(rows)), T{}.TableName(), {});
      if (!written.ok()) {
        return errors::SignalError(errors::CustomErrorKind::KindUnclassified, "", written.error());
      }
      return std::nullopt;
    };
  }

  // Every stored row of T's table, in the order the database returns them.
  template <class T>
  std::vector<storage::DataRow> Stored(const std::string& order_by) {
    auto rows = storage_->ReadData(ctx(), T{}, "1 = 1 ORDER BY " + order_by);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? std::move(rows).value() : std::vector<storage::DataRow>{};
  }

  ::qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
};

}  // namespace qv::fetchers::testing
