#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "storage/postgres/pg_connection.h"
#include "support/postgres_server.h"

namespace qv::storage::testing {

// Tests against one PostgreSQL server for the whole program, started by the first test that
// needs it and stopped when the program ends; each test works in tables of its own.
class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server(), nullptr) << startError(); }

  static const std::string& Conninfo() { return server()->Conninfo(); }
  static std::string ConninfoFor(const std::string& database) {
    return server()->ConninfoFor(database);
  }

  static PgConnection Connect() {
    auto conn = PgConnection::Open(Conninfo());
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    return std::move(conn).value();
  }

  // Runs `sql` on a connection of its own; a failure fails the test.
  static void Exec(std::string_view sql) {
    PgConnection conn = Connect();
    auto result = conn.Exec(sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error().Message();
  }

 private:
  static std::string& startError() {
    static std::string error;
    return error;
  }
  static qv::testing::PostgresServer* server() {
    static const std::unique_ptr<qv::testing::PostgresServer> started = [] {
      try {
        auto made = std::make_unique<qv::testing::PostgresServer>();
        std::cout << "PostgreSQL test server started in " << made->StartDuration().count()
                  << " ms\n";
        return made;
      } catch (const std::exception& e) {
        startError() = e.what();
        return std::unique_ptr<qv::testing::PostgresServer>();
      }
    }();
    return started.get();
  }
};

}  // namespace qv::storage::testing
