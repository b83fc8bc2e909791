/*
 * Runs the single writer: run takes requests from the bounded queue with a deadline context that
 * also serves as the five-second stats tick, and handle writes each through Storage, records its
 * time and health, and releases its wait group. A job's shared WriteFailure keeps its first error,
 * which Enqueue and handle both check so that the job's later requests are refused. Stop closes
 * the queue and waits for the writer to drain it, or releases the queued requests itself if Start
 * never ran.
 */
#include "storage/storage_manager.h"

#include <chrono>

#include "base/text.h"
#include "log/logger.h"
#include "metrics/counters.h"
#include "metrics/histogram.h"
#include "storage/sqlite/sqlite_storage_internal.h"

namespace qv::storage {
namespace {

constexpr auto kStatsInterval = std::chrono::seconds(5);

}  // namespace

void WriteFailure::Set(const base::Error& error) {
  base::MutexLock lock(mu_);
  // Keeps only the first error; later Set calls leave it unchanged.
  if (!error_) error_ = error;
}

std::optional<base::Error> WriteFailure::Get() const {
  base::MutexLock lock(mu_);
  return error_;
}

namespace {

// Empty when the job has no WriteFailure or none is set; otherwise an error that wraps the first
// failure.
std::optional<base::Error> earlierFailure(const WriteRequest& request) {
  if (request.failure == nullptr) return std::nullopt;
  std::optional<base::Error> failed = request.failure->Get();
  if (!failed) return std::nullopt;
  return base::Errorf("refused: an earlier write of this job failed: {}", *failed);
}

}  // namespace

std::string StorageError::Text() const {
  return fmt::format("storage error for fetcher '{}': {}", FetcherSourceID, Err.Message());
}

StorageManager::StorageManager(Storage& storage, std::size_t queue_capacity,
                               base::Channel<StorageError>& errors)
    : storage_(storage), errors_(errors), queue_(queue_capacity) {}

StorageManager::~StorageManager() {
  Stop();
}

void StorageManager::Start() {
  started_ = true;
  // Counted before the thread starts; run calls Done as it ends, and Stop waits on it.
  wg_.Add(1);
  writer_ = std::jthread([this] { run(); });
  log::Infof("StorageManager ready (queue_capacity={})", queue_.Capacity());
}

void StorageManager::Stop() {
  // Makes Stop idempotent, so the destructor's call after an explicit Stop does nothing.
  if (stopped_) return;
  stopped_ = true;
  // Closing lets Receive drain what is queued and then fail, which ends run.
  queue_.Close();
  if (!started_) {
    releaseUnwritten();
    return;
  }
  wg_.Wait();
  if (writer_.joinable()) writer_.join();
  log::Okf("StorageManager stopped");
}

// Without a writer the queue still holds requests whose producers wait on their wait groups.
void StorageManager::releaseUnwritten() {
  while (std::optional<WriteRequest> request = queue_.TryReceive()) {
    const base::Error error("request not written: the storage writer never ran");
    log::Errf("[DB] write failed table={} items={} err={}", request->tableName,
              request->items->size(), error);
    // Offered, never awaited: whoever drains the error queue may be gone already.
    (void)errors_.Offer(StorageError{request->fetcherSourceID, error});
    request->items.reset();
    // Releases the producer's count so a job waiting on its wait group is not stuck.
    if (request->wg != nullptr) request->wg->Done();
  }
}

base::Result<void> StorageManager::Enqueue(WriteRequest request, const base::Context& ctx) {
  // Nothing to write: returns success without touching the wait group.
  if (request.items == nullptr || request.items->empty()) return {};
  if (std::optional<base::Error> refused = earlierFailure(request)) return *refused;
  base::WaitGroup* wg = request.wg;
  // Counted before sending, since the writer may handle and release the request before Send
  // returns.
  if (wg != nullptr) wg->Add(1);
  base::Result<void> sent = queue_.Send(std::move(request), ctx);
  // A failed send never reaches the writer, so the count is undone here.
  if (!sent.ok() && wg != nullptr) wg->Done();
  return sent;
}

StorageManager::Health StorageManager::WriterHealth() const {
  Health health;
  health.running = running_.load(std::memory_order_acquire);
  base::MutexLock lock(health_mu_);
  health.failing = last_failure_;
  return health;
}

void StorageManager::run() {
  running_.store(true, std::memory_order_release);
  // The tick is a context that ends at the next stats time: a receive waits for a request or the
  // tick, whichever comes first.
  auto next_tick = base::Context::Clock::now() + kStatsInterval;
  base::ContextPtr tick = base::Context::WithDeadline(base::Context::Background(), next_tick);
  for (;;) {
    base::Result<WriteRequest> received = queue_.Receive(*tick);
    if (received.ok()) {
      handle(received.value());
      continue;
    }
    if (!received.error().IsCancellation()) {  // closed and drained
      running_.store(false, std::memory_order_release);
      break;
    }
    log::Debugf("[DB] stats avg_write_ms={:.2f} queue_len={}", storage_.AverageWriteTime() / 1e6,
                queue_.Size());
    // Example: the next tick is due at 5 s and a write runs until 12 s; the expired tick ends the
    // next receive at once, 5 + 5 = 10 is already past, so the next tick becomes 17 s.
    next_tick += kStatsInterval;
    const auto now = base::Context::Clock::now();
    if (next_tick <= now)
      next_tick = now + kStatsInterval;  // skip ticks missed during a long write
    tick = base::Context::WithDeadline(base::Context::Background(), next_tick);
  }
  wg_.Done();
}

void StorageManager::handle(WriteRequest& request) {
  const std::size_t count = request.items->size();
  // Checked again here: a failure may have been recorded after this request was queued.
  if (std::optional<base::Error> refused = earlierFailure(request)) {
    log::Errf("[DB] write refused table={} items={}: {}", request.tableName, count, *refused);
    request.items.reset();
    if (request.wg != nullptr) request.wg->Done();
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<base::Error> fault = fault_hook_ ? fault_hook_(request) : std::nullopt;
  base::Result<void> written =
      fault ? base::Result<void>(*fault)
            : storage_.WriteDataToTable(*base::Context::Background(), *request.items,
                                        request.tableName, request.indexes);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  // Timed and counted whether the write succeeded or failed.
  storage_.AddWriteTime(elapsed);
  metrics::WriteBatchLatency().Observe(elapsed);
  {
    base::MutexLock lock(health_mu_);
    if (written.ok()) {
      // A success clears the failure, so WriterHealth reports failing only until the next good
      // write.
      last_failure_.reset();
    } else {
      last_failure_ = written.error().Message();
    }
  }
  if (!written.ok()) {
    log::Errf("[DB] write failed table={} items={} err={}", request.tableName, count,
              written.error());
    // Recorded before reporting, so later requests of this job are refused.
    if (request.failure != nullptr) request.failure->Set(written.error());
    // Waits while the controller's queue is full; fails only once it has been closed.
    (void)errors_.Send(StorageError{request.fetcherSourceID, written.error()});
  } else {
    metrics::Fetcher(request.fetcherSourceID)
        .rows_written.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
    log::Debugf("[DB] wrote table={} items={} in={}", request.tableName, count,
                base::FormatDuration(elapsed));
  }
  // Free the rows before releasing the producer, so a job that waits on its writes never races
  // the writer for the memory of rows it no longer needs.
  request.items.reset();
  if (request.wg != nullptr) request.wg->Done();
}

}  // namespace qv::storage
