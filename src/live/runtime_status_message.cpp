/*
 * Turns the controller's runtime status into the live channel's "runtimeStatus:full" message and
 * delivers it. ToJSON builds an ordered JSON document. MarshalRuntimeStatus frames that document.
 * RuntimeStatusBroadcaster wraps both in a sink that offers each framed status to the hub's queue
 * without blocking.
 */
#include "live/runtime_status_message.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "live/message.h"
#include "log/logger.h"

namespace qv::live {

nlohmann::ordered_json ToJSON(const controller::RuntimeStatus& status) {
  using nlohmann::ordered_json;
  // Starting from an explicit array keeps an empty Rows list as [] instead of null, since an
  // ordered_json left untouched stays null.
  ordered_json rows = ordered_json::array();
  for (const controller::RowInfo& row : status.Rows) {
    ordered_json r;
    r["fetcherSourceID"] = row.FetcherSourceID;
    r["approxRows"] = row.ApproxRows;
    // An absent Columns becomes null, while a present one such as 3 gives "columns":3.
    r["columns"] = row.Columns ? ordered_json(*row.Columns) : ordered_json(nullptr);
    r["source"] = row.Source;
    rows.push_back(std::move(r));
  }
  // Maps an absent timestamp to null; it is shared by the four time fields below.
  const auto optional = [](const std::optional<std::int64_t>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json statuses = ordered_json::array();
  for (const controller::StatusInfo& info : status.Statuses) {
    ordered_json s;
    s["fetcherSourceID"] = info.FetcherSourceID;
    s["state"] = info.State;
    s["retryAt"] = optional(info.RetryAt);
    s["lastError"] = info.LastError ? ordered_json(*info.LastError) : ordered_json(nullptr);
    s["progress"] =
        info.Progress ? ordered_json{{"done", info.Progress->Done}, {"total", info.Progress->Total}}
                      : ordered_json(nullptr);
    s["lastSuccessAt"] = optional(info.LastSuccessAt);
    s["freshUntil"] = optional(info.FreshUntil);
    s["newestBarAt"] = optional(info.NewestBarAt);
    statuses.push_back(std::move(s));
  }
  // ordered_json keeps insertion order, so these assignments fix the member order of the text.
  ordered_json out;
  out["databaseEngine"] = status.DatabaseEngine;
  out["databaseLocation"] = status.DatabaseLocation;
  out["totalDatabaseSize"] = status.TotalDatabaseSize;
  out["walFileSize"] = status.WalFileSize;
  out["rows"] = std::move(rows);
  out["statuses"] = std::move(statuses);
  return out;
}

base::Result<std::string> MarshalRuntimeStatus(const controller::RuntimeStatus& status) {
  return MarshalMessage(kRuntimeStatusFull, ToJSON(status));
}

controller::RuntimeStatusSink RuntimeStatusBroadcaster(base::Channel<std::string>& broadcast) {
  // Captures the queue by reference, which is why the queue must outlive the sink.
  return [&broadcast](controller::RuntimeStatus status) {
    base::Result<std::string> message = MarshalRuntimeStatus(status);
    if (!message.ok()) {
      log::Errf("broadcast marshal error (runtime): {}", message.error());
      return;
    }
    (void)broadcast.Offer(std::move(message).value());
  };
}

}  // namespace qv::live
