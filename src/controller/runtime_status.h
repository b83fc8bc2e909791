#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "storage/persistable.h"
#include "storage/storage.h"

namespace qv::controller {

// The state of a fetcher with no phase: nothing runs and nothing ended badly.
inline constexpr std::string_view kStateIdle = "idle";

// One fetcher's table as the runtime status shows it.
struct RowInfo {
  std::string FetcherSourceID;
  std::int64_t ApproxRows = -1;  // -1 when not known
  // The column names of the fetcher's data kind; none while the status is busy.
  std::optional<std::vector<std::string>> Columns;
  std::string Source;  // "rowid_max", "stat1", "unknown" or "busy"
};

// How far a time-bound run has worked through its series.
struct SeriesProgress {
  std::int64_t Done = 0;
  std::int64_t Total = 0;
};

// What one fetcher is doing as the runtime status shows it.
struct StatusInfo {
  std::string FetcherSourceID;
  std::string State;                    // "paused", else its phase, else kStateIdle
  std::optional<std::int64_t> RetryAt;  // Unix ms when a fetcher held back may start again
  // Its last failure, keys masked, gone after a success; while its running job's requests are
  // retried, why.
  std::optional<std::string> LastError;
  std::optional<SeriesProgress> Progress;
  std::optional<std::int64_t> LastSuccessAt;  // Unix ms, when its last successful run started
  // Unix ms, when the data of its last success goes stale; empty for a fetcher not kept updated
  // or without a success.
  std::optional<std::int64_t> FreshUntil;
  std::optional<std::int64_t> NewestBarAt;  // Unix ms, the newest stored bar (bars kinds only)
};

// What the GUI shows of the fetchers and the database, taken every runtime_status_period and
// after every change of a fetcher's state. Both arrays are sorted by the bytes of the source ID.
struct RuntimeStatus {
  std::string DatabaseLocation;        // the file's path, or the server's database and host
  std::int64_t TotalDatabaseSize = 0;  // the main file, or the tables on the server
  std::int64_t WalFileSize = 0;        // the file's write-ahead log; 0 on a server
  std::vector<RowInfo> Rows;
  std::vector<StatusInfo> Statuses;
  std::string DatabaseEngine;  // "sqlite" or "postgresql"
};

// Where the controller publishes each runtime status it takes. Called on the controller's loop
// thread (and once on the thread that makes it), without the controller's lock; it should not
// wait, as the loop waits with it.
using RuntimeStatusSink = std::function<void(RuntimeStatus status)>;

// One configured fetcher as the controller sees it when the status is taken.
struct FetcherSnapshot {
  std::string source_id;
  bool paused = false;
  std::string phase;  // empty when it has none
  std::string table;  // empty when the data kind is not known
  std::vector<std::string> columns;
  std::optional<std::int64_t> retry_at;
  // Its last failure, or why its running job's requests are being retried.
  std::optional<std::string> last_error;
  std::optional<SeriesProgress> progress;
  bool running = false;
  std::optional<std::int64_t> last_success_ms;
  std::optional<std::int64_t> fresh_until_ms;
  // The series kind of a bars fetcher (static storage duration); null for lists.
  const storage::TimeBoundPersistable* series = nullptr;
  std::optional<std::int64_t> newest_bar_ms;  // filled outside the controller's lock
};

// Counts the rows of an existing table, or says "unknown" (-1).
using RowCounter = std::function<storage::RowCountEstimate(const std::string& table)>;

// Whether a status state says the fetcher is at work (a job runs, or its indexes build): not idle,
// not paused, and not what a job that failed or was cancelled left behind.
bool IsAtWork(std::string_view state);

// Whether a table is being emptied or swapped: row counts are not taken then.
bool IsBusy(const std::vector<FetcherSnapshot>& fetchers);

// Builds the per-fetcher arrays of the status, sorted by source ID. `count_rows` is asked once
// per fetcher with a table, and not at all while the status is busy.
RuntimeStatus BuildRuntimeStatus(std::vector<FetcherSnapshot> fetchers,
                                 const RowCounter& count_rows);

// Counts the rows of `table` in `storage` within `limit` per query: whether it exists, then the
// cheap estimate. A failed existence check is logged and counts as unknown.
storage::RowCountEstimate CountRows(storage::Storage& storage, const std::string& table,
                                    std::chrono::nanoseconds limit);

// The newest stored bar of each series table, read from the database again only when the table
// may have changed: after another success of its fetcher, and while its fetcher runs, at most every
// `refresh_while_running`. Safe to use from several threads; the database is read without its lock.
class NewestBarCache {
 public:
  explicit NewestBarCache(std::chrono::nanoseconds refresh_while_running)
      : refresh_while_running_(refresh_while_running) {}

  // Fills `newest_bar_ms` of every bars fetcher in `fetchers`, each read within `limit`. A failed
  // read is logged and leaves the value unknown until the next attempt.
  void Fill(std::vector<FetcherSnapshot>& fetchers, storage::Storage& storage,
            std::chrono::nanoseconds limit) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::optional<std::int64_t> last_success_ms;
    Clock::time_point read_at;
    std::optional<std::int64_t> newest;
  };

  const std::chrono::nanoseconds refresh_while_running_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);  // by table
};

}  // namespace qv::controller
