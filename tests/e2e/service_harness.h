#pragma once

// Runs the real service binary against build/fake_provider, both as programs, in a temporary
// working folder, and reads what the service stored, read-only, on either database engine.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qv::storage {
class PgConnection;
}
namespace qv::testing {
class PostgresServer;
}

namespace qv::e2e {

inline constexpr const char* kPolygonKey = "test-polygon-key";
inline constexpr const char* kAlphaVantageKey = "test-av-key";

// The database engine the service of these tests keeps its data in: its SQLite file in the
// working folder, unless the environment says QV_E2E_ENGINE=postgres. Then every working folder
// has a PostgreSQL database of its own, on one throwaway server per test program, and every
// service started in the folder is given it (QUORVANE_DATABASE_URL). Any other value of the
// variable throws std::runtime_error.
enum class Engine { kSqlite, kPostgres };
Engine TestEngine();

// The PostgreSQL server of this test program, started on first use (about a second); it stops
// when the program ends. Throws std::runtime_error when it cannot be started.
testing::PostgresServer& TestPostgresServer();
// The name of the PostgreSQL database of working folder `dir` on TestPostgresServer(), created
// empty on first use. Thread-safe.
std::string FolderDatabase(const std::filesystem::path& dir);

// A provider request as the fake recorded it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query as received
};

// build/fake_provider on a free loopback port; stopped with SIGTERM when the object goes away.
class FakeProviderProcess {
 public:
  // `clock_offset_ms` moves the fake's clock from the start (see SetClockOffset).
  explicit FakeProviderProcess(int tickers = 8, std::int64_t clock_offset_ms = 0);
  ~FakeProviderProcess();

  const std::string& BaseURL() const { return base_url_; }

  // Control requests (faults), as the README of the fake describes them.
  void AddFault(const std::string& fault_json);
  void ClearFaults();
  // Whether a bar still in progress is served with its values so far or its final values.
  void SetPartialOpenBars(bool partial);
  // Serves data as at the real time plus `offset_ms`.
  void SetClockOffset(std::int64_t offset_ms);
  // The provider requests received since the start or the last ClearRequests, in arrival order;
  // Get's own requests among them.
  std::vector<FakeRequest> Requests() const;
  void ClearRequests();

  // GET of a provider path ("/v3/reference/...", "/query?...") with the right key; the body.
  std::string Get(const std::string& path_and_query) const;

 private:
  testing::TempDir dir_;
  testing::Subprocess process_;
  std::string base_url_;
};

// A configuration for the working folder: both providers with their test keys, and the given
// fetcher objects (JSON text each). Both providers are on plan "premium" unless
// `alphavantage_plan` says otherwise for Alpha Vantage.
std::string ServiceConfig(const std::vector<std::string>& fetchers,
                          const std::string& log_level = "debug",
                          const std::string& alphavantage_plan = "premium");

// One run of the service binary in `dir`, with both providers' base addresses set to `base_url`.
class ServiceProcess {
 public:
  // `env` entries ("NAME=value") are added to the service's environment. On PostgreSQL the
  // folder's database is added too, unless `env` names a database of its own.
  ServiceProcess(const std::filesystem::path& dir, const std::string& base_url,
                 const std::vector<std::string>& env = {});

  // Waits until standard output holds `needle` at or after byte `from` (true), or the process
  // ends or `limit` passes.
  bool WaitForLine(const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(60),
                   std::size_t from = 0);
  // SIGINT, then the exit status once the process has gone.
  int Interrupt();
  // SIGTERM (how a service manager stops it), then the exit status once the process has gone.
  int Terminate();
  // SIGKILL, then the exit status once the process has gone.
  int Kill();

  pid_t Pid() const { return process_.Pid(); }
  const std::string& Output() const { return process_.Stdout(); }
  const std::string& Errors() const { return process_.Stderr(); }

 private:
  testing::Subprocess process_;
};

// Reads the service's console output on a thread of its own while a test talks to it over HTTP,
// so that a long log (a refused query's text is logged whole) never fills the pipe and holds the
// service up. Nothing else may use the service object until the drain has gone.
class OutputDrain {
 public:
  explicit OutputDrain(ServiceProcess& service)
      : thread_([&service](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            if (!service.WaitForLine("\n", std::chrono::milliseconds(100), service.Output().size()))
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}

 private:
  std::jthread thread_;
};

// The service's database, opened read-only: the SQLite file `file`, or on PostgreSQL the database
// of the folder that holds `file` (see TestEngine). Each statement sees what was committed when
// it started.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::filesystem::path& file);
  ~ReadOnlyDatabase();
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // Every row of `sql`, each column as text ("" for NULL; a PostgreSQL boolean as "1" or "0",
  // as SQLite stores one). Throws std::runtime_error on failure.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const;
  // The first column of the first row as a number (0 when there is no row).
  std::int64_t Number(const std::string& sql) const;
  std::string Text(const std::string& sql) const;
  bool HasTable(const std::string& name) const;

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<storage::PgConnection> pg_;
};

// The engine's own check that the database the service left is whole: SQLite's integrity check,
// or on PostgreSQL that no index was left invalid (as an index build that was cut off leaves it)
// and every table the service made still has its primary key. Empty when whole, else what is
// wrong.
std::string DatabaseDamage(const ReadOnlyDatabase& db);

// Number of times `needle` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& needle);

std::int64_t NowMillis();

}  // namespace qv::e2e
