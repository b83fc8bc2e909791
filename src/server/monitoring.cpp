/*
 * Builds the "/metrics" and "/healthz" responses. On each scrape, MetricsHandler gathers a
 * MetricsInputs snapshot from the controller and storage. RenderMetrics then feeds it through an
 * ExpositionWriter in a fixed order: process, writer, fetcher, then provider-lane families. Each
 * family is declared with Family before its samples. The fetcher families list the fetchers of the
 * controller's latest runtime status, while counters are read from the process-wide atomics.
 * HealthHandler answers from the controller's health alone.
 */
#include "server/monitoring.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "config/fetcher_category.h"
#include "controller/controller.h"
#include "controller/runtime_status.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/histogram.h"
#include "server/http/plain_text.h"
#include "storage/storage.h"

namespace qv::server {
namespace {

using metrics::ExpositionWriter;
using Type = metrics::ExpositionWriter::Type;

// Started with the process: the first scrape asks long after static initialisation.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Converts a duration to fractional seconds, as the exposition format expects: 1,500,000,000 ns
// gives 1.5.
double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// Converts milliseconds since the Unix epoch to seconds, keeping the fraction: 2500 gives 2.5.
double unixSeconds(std::int64_t millis) {
  return static_cast<double>(millis) / 1000.0;
}

void writeProcess(ExpositionWriter& out, const MetricsInputs& inputs) {
  // The build's version rides on a label, and the sample value is a constant 1.
  out.Family("quorvane_build_info", Type::kGauge, "The running build; the value is always 1.");
  out.Sample("quorvane_build_info", {{"version", inputs.version}}, std::int64_t{1});
  out.Family("quorvane_uptime_seconds", Type::kGauge, "Seconds since the process started.");
  out.Sample("quorvane_uptime_seconds", {}, seconds(inputs.uptime));
  out.Family("quorvane_healthy", Type::kGauge,
             "1 while the controller loop turns, the configuration is valid and the writer "
             "takes work (as /healthz answers 200), else 0.");
  out.Sample("quorvane_healthy", {}, std::int64_t{inputs.healthy ? 1 : 0});
  out.Family("quorvane_database_size_bytes", Type::kGauge, "Size of the database's main file.");
  // Zero when the size could not be read, as MetricsHandler sets it.
  out.Sample("quorvane_database_size_bytes", {}, inputs.database_bytes);
  out.Family("quorvane_database_wal_size_bytes", Type::kGauge,
             "Size of the database's write-ahead log.");
  out.Sample("quorvane_database_wal_size_bytes", {}, inputs.wal_bytes);
}

void writeWriter(ExpositionWriter& out, const MetricsInputs& inputs) {
  out.Family("quorvane_write_queue_depth", Type::kGauge, "Write requests waiting for the writer.");
  out.Sample("quorvane_write_queue_depth", {}, inputs.write_queue_length);
  out.Family("quorvane_write_queue_capacity", Type::kGauge,
             "Write requests the queue holds before producers wait.");
  out.Sample("quorvane_write_queue_capacity", {}, inputs.write_queue_capacity);
  out.Family("quorvane_write_batch_seconds", Type::kHistogram,
             "Time the writer took for one batch of rows, including its transaction.");
  // The histogram's buckets come from the process-wide write-batch latency, not from the inputs.
  out.Histogram("quorvane_write_batch_seconds", {}, metrics::WriteBatchLatency().Read());
}

// A family with one sample per fetcher that has a value.
template <typename Value>
void perFetcher(ExpositionWriter& out, std::string_view name, Type type, std::string_view help,
                const std::vector<controller::StatusInfo>& fetchers, const Value& value) {
  // The family header is written even when the list is empty or no fetcher yields a sample.
  out.Family(name, type, help);
  for (const controller::StatusInfo& fetcher : fetchers) {
    // A nullopt from the value callback leaves that fetcher out of the family. The label is the
    // fetcher's source ID.
    if (auto sample = value(fetcher))
      out.Sample(name, {{"fetcher", fetcher.FetcherSourceID}}, *sample);
  }
}

void writeFetchers(ExpositionWriter& out, const controller::RuntimeStatus& status) {
  const std::vector<controller::StatusInfo>& fetchers = status.Statuses;
  // Gives the five counter families one shape. A pointer to an atomic member of FetcherCounters
  // picks which counter each family reads, and every listed fetcher gets a sample.
  const auto counter = [&](std::string_view name, std::string_view help,
                           std::atomic<std::int64_t> metrics::FetcherCounters::*member) {
    perFetcher(out, name, Type::kCounter, help, fetchers, [&](const controller::StatusInfo& f) {
      // Each load is relaxed and separate, so the families are not one consistent snapshot of a
      // fetcher's counters.
      return std::optional<std::int64_t>(
          (metrics::Fetcher(f.FetcherSourceID).*member).load(std::memory_order_relaxed));
    });
  };
  counter("quorvane_fetcher_rows_written_total",
          "Rows the fetcher's jobs handed to the database since the process started.",
          &metrics::FetcherCounters::rows_written);
  counter("quorvane_fetcher_jobs_started_total", "Jobs the fetcher started.",
          &metrics::FetcherCounters::jobs_started);
  counter("quorvane_fetcher_jobs_succeeded_total", "Jobs of the fetcher that succeeded.",
          &metrics::FetcherCounters::jobs_succeeded);
  counter("quorvane_fetcher_jobs_failed_total", "Jobs of the fetcher that failed.",
          &metrics::FetcherCounters::jobs_failed);
  counter("quorvane_fetcher_jobs_cancelled_total",
          "Jobs of the fetcher that were cancelled (a configuration change, a stop).",
          &metrics::FetcherCounters::jobs_cancelled);

  perFetcher(out, "quorvane_fetcher_last_success_timestamp_seconds", Type::kGauge,
             "Unix time at which the fetcher's last successful run started.", fetchers,
             [](const controller::StatusInfo& f) -> std::optional<double> {
               // A fetcher that has never succeeded gets no sample rather than a zero timestamp.
               if (!f.LastSuccessAt) return std::nullopt;
               return unixSeconds(*f.LastSuccessAt);
             });
  perFetcher(out, "quorvane_fetcher_backoff", Type::kGauge,
             "1 while the fetcher is held back after a failure, else 0.", fetchers,
             [](const controller::StatusInfo& f) {
               // Backoff follows from whether a retry time is set. Unlike the retry timestamp
               // family, every fetcher gets a sample, 0 or 1.
               return std::optional<std::int64_t>(f.RetryAt ? 1 : 0);
             });
  perFetcher(out, "quorvane_fetcher_retry_at_timestamp_seconds", Type::kGauge,
             "Unix time at which a fetcher held back may start again.", fetchers,
             [](const controller::StatusInfo& f) -> std::optional<double> {
               if (!f.RetryAt) return std::nullopt;
               return unixSeconds(*f.RetryAt);
             });
  perFetcher(out, "quorvane_fetcher_running", Type::kGauge,
             "1 while the fetcher works (a job runs or its indexes build), else 0.", fetchers,
             [](const controller::StatusInfo& f) {
               return std::optional<std::int64_t>(controller::IsAtWork(f.State) ? 1 : 0);
             });

  // Joins row counts to fetchers by source ID. The keys view strings inside status.Rows, and
  // status is held by the caller's inputs for the whole call.
  std::map<std::string_view, std::int64_t> rows;
  for (const controller::RowInfo& info : status.Rows) {
    // A negative estimate counts as unknown and leaves the fetcher without a sample. When one ID
    // appears twice, the later entry wins.
    if (info.ApproxRows >= 0) rows[info.FetcherSourceID] = info.ApproxRows;
  }
  perFetcher(out, "quorvane_fetcher_rows", Type::kGauge, "Approximate rows in the fetcher's table.",
             fetchers, [&](const controller::StatusInfo& f) -> std::optional<std::int64_t> {
               auto found = rows.find(f.FetcherSourceID);
               if (found == rows.end()) return std::nullopt;
               return found->second;
             });
}

void writeLanes(ExpositionWriter& out) {
  // Gathers pointers first so the lanes can be sorted before any family is written.
  std::vector<const metrics::LaneCounters*> lanes;
  metrics::ForEachLane([&](const metrics::LaneCounters& lane) { lanes.push_back(&lane); });
  // Sorting by provider, then lane, keeps the sample order the same from scrape to scrape,
  // whatever order ForEachLane visits in.
  std::sort(lanes.begin(), lanes.end(), [](const auto* a, const auto* b) {
    return std::tie(a->provider, a->lane) < std::tie(b->provider, b->lane);
  });
  // Writes one family with a sample per lane, labelled by provider and the lane's category text.
  // The value callback maps a lane to its sample.
  const auto family = [&](std::string_view name, Type type, std::string_view help,
                          const auto& value) {
    out.Family(name, type, help);
    for (const metrics::LaneCounters* lane : lanes) {
      out.Sample(name,
                 {{"provider", lane->provider}, {"lane", config::FetcherCategoryText(lane->lane)}},
                 value(*lane));
    }
  };
  const auto counter = [&](std::string_view name, std::string_view help,
                           std::atomic<std::int64_t> metrics::LaneCounters::*member) {
    family(name, Type::kCounter, help, [&](const metrics::LaneCounters& lane) {
      return (lane.*member).load(std::memory_order_relaxed);
    });
  };
  counter("quorvane_provider_requests_total", "Requests sent to the provider on the lane.",
          &metrics::LaneCounters::requests);
  counter("quorvane_provider_rate_limited_total",
          "Answers that said the rate limit was reached (HTTP 429 or a rate-limit notice).",
          &metrics::LaneCounters::rate_limited);
  counter("quorvane_provider_retries_total", "Requests that were sent again after an answer.",
          &metrics::LaneCounters::retries);
  counter("quorvane_provider_transient_failures_total",
          "Gateway statuses and network failures met on the lane.",
          &metrics::LaneCounters::transient_failures);
  family("quorvane_provider_lane_rate_per_second", Type::kGauge,
         "Requests per second the lane allows now (the inverse of its spacing).",
         [](const metrics::LaneCounters& lane) {
           // Spacing is the gap between requests in nanoseconds: 250,000,000 gives 4 per second. A
           // spacing of 0 or less reports 0 rather than being divided by.
           const std::int64_t spacing = lane.spacing_ns.load(std::memory_order_relaxed);
           return spacing > 0 ? 1e9 / static_cast<double>(spacing) : 0.0;
         });
}

}  // namespace

// Families appear in the order of the calls below, and the text is taken only once all of them are
// written.
std::string RenderMetrics(const MetricsInputs& inputs) {
  ExpositionWriter out;
  writeProcess(out, inputs);
  writeWriter(out, inputs);
  // Before the controller has a runtime status, every fetcher family is left out, headers
  // included.
  if (inputs.status) writeFetchers(out, *inputs.status);
  writeLanes(out);
  return out.Take();
}

http::Handler MetricsHandler(controller::Controller& controller, storage::Storage& storage,
                             std::string version) {
  // The handler holds references to controller and storage, which must outlive it, and its own
  // copy of the version.
  return
      [&controller, &storage, version = std::move(version)](
          const http::Request& request, http::ResponseWriter& response, const base::ContextPtr&) {
        // Any method other than GET or HEAD gets 405, with an Allow header naming the two.
        if (request.method != "GET" && request.method != "HEAD") {
          response.SetHeader("Allow", "GET, HEAD");
          return http::WritePlainTextError(response, 405, "Method not allowed");
        }
        MetricsInputs inputs;
        inputs.version = version;
        // Uptime counts from kProcessStart on the steady clock, so changes to the wall clock don't
        // move it.
        inputs.uptime = std::chrono::steady_clock::now() - kProcessStart;
        // May be null; RenderMetrics then skips the fetcher families.
        inputs.status = controller.LatestRuntimeStatus();
        inputs.healthy = controller.Health().ok;
        inputs.write_queue_length = static_cast<std::int64_t>(controller.WriteQueueLength());
        inputs.write_queue_capacity = static_cast<std::int64_t>(controller.WriteQueueCapacity());
        const base::Result<std::int64_t> database_bytes = storage.GetDatabaseSize();
        // A failed size read reports 0 instead of failing the scrape.
        inputs.database_bytes = database_bytes.ok() ? *database_bytes : 0;
        inputs.wal_bytes = storage.GetWalSize();
        response.SetStatus(200);
        response.SetHeader("Content-Type", metrics::kExpositionContentType);
        response.SetHeader("Cache-Control", "no-store");
        (void)response.Write(RenderMetrics(inputs));
      };
}

http::Handler HealthHandler(controller::Controller& controller) {
  return [&controller](const http::Request& request, http::ResponseWriter& response,
                       const base::ContextPtr&) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.SetHeader("Allow", "GET, HEAD");
      return http::WritePlainTextError(response, 405, "Method not allowed");
    }
    // Health makes the decision on its own. The handler only maps ok to 200 "ok" and anything else
    // to 503, carrying the reason as plain text.
    const controller::ServiceHealth health = controller.Health();
    response.SetHeader("Cache-Control", "no-store");
    if (!health.ok) return http::WritePlainTextError(response, 503, health.reason);
    response.SetStatus(200);
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)response.Write("ok\n");
  };
}

}  // namespace qv::server
