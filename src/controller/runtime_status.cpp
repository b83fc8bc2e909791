#include "controller/runtime_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fetchers/engine/fetch_job.h"
#include "log/logger.h"

namespace qv::controller {

bool IsBusy(const std::vector<FetcherSnapshot>& fetchers) {
  return std::any_of(fetchers.begin(), fetchers.end(), [](const FetcherSnapshot& f) {
    return f.phase == fetchers::kPhaseDeleting || f.phase == fetchers::kPhaseSwapping;
  });
}

RuntimeStatus BuildRuntimeStatus(std::vector<FetcherSnapshot> fetchers,
                                 const RowCounter& count_rows) {
  // std::string compares as unsigned bytes, which is the order the GUI expects.
  std::sort(
      fetchers.begin(), fetchers.end(),
      [](const FetcherSnapshot& a, const FetcherSnapshot& b) { return a.source_id < b.source_id; });
  const bool busy = IsBusy(fetchers);
  RuntimeStatus status;
  for (FetcherSnapshot& f : fetchers) {
    StatusInfo& info = status.Statuses.emplace_back();
    info.FetcherSourceID = f.source_id;
    info.State = f.paused ? std::string(fetchers::kPhasePaused)
                          : (f.phase.empty() ? std::string("idle") : f.phase);
    info.RetryAt = f.retry_at;
    info.LastError = std::move(f.last_error);
    info.Progress = f.progress;

    RowInfo& row = status.Rows.emplace_back();
    row.FetcherSourceID = std::move(f.source_id);
    if (busy) {
      row.Source = "busy";
      continue;
    }
    row.Columns = std::move(f.columns);
    storage::RowCountEstimate count;
    if (!f.table.empty()) count = count_rows(f.table);
    row.ApproxRows = count.count;
    row.Source = std::move(count.source);
  }
  return status;
}

storage::RowCountEstimate CountRows(storage::Storage& storage, const std::string& table,
                                    std::chrono::nanoseconds limit) {
  base::ContextPtr exists_ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  base::Result<bool> exists = storage.TableExists(*exists_ctx, table);
  if (!exists.ok()) {
    log::Warnf("rows: exists({}) err: {}", table, exists.error());
    return {};
  }
  if (!*exists) return {};
  base::ContextPtr count_ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  return storage.ApproximateRowCountStateless(*count_ctx, table);
}

nlohmann::ordered_json ToJSON(const RuntimeStatus& status) {
  using nlohmann::ordered_json;
  ordered_json rows = ordered_json::array();
  for (const RowInfo& row : status.Rows) {
    ordered_json r;
    r["fetcherSourceID"] = row.FetcherSourceID;
    r["approxRows"] = row.ApproxRows;
    r["columns"] = row.Columns ? ordered_json(*row.Columns) : ordered_json(nullptr);
    r["source"] = row.Source;
    rows.push_back(std::move(r));
  }
  ordered_json statuses = ordered_json::array();
  for (const StatusInfo& info : status.Statuses) {
    ordered_json s;
    s["fetcherSourceID"] = info.FetcherSourceID;
    s["state"] = info.State;
    s["retryAt"] = info.RetryAt ? ordered_json(*info.RetryAt) : ordered_json(nullptr);
    s["lastError"] = info.LastError ? ordered_json(*info.LastError) : ordered_json(nullptr);
    s["progress"] =
        info.Progress ? ordered_json{{"done", info.Progress->Done}, {"total", info.Progress->Total}}
                      : ordered_json(nullptr);
    statuses.push_back(std::move(s));
  }
  ordered_json out;
  out["databaseLocation"] = status.DatabaseLocation;
  out["totalDatabaseSize"] = status.TotalDatabaseSize;
  out["rows"] = std::move(rows);
  out["statuses"] = std::move(statuses);
  return out;
}

}  // namespace qv::controller
