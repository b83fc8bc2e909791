#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/wait_group.h"
#include "storage/indexes.h"
#include "storage/persistable.h"
#include "storage/storage.h"
#include "storage/storage_error.h"

namespace qv::storage {

// The first failed write of one job. Once it is set the writer refuses the job's later requests,
// so that no page is stored behind one that was not; the job reads it before it reports success
// or swaps a table in. Thread safety: any thread.
class WriteFailure {
 public:
  void Set(const base::Error& error) EXCLUDES(mu_);  // keeps the first
  std::optional<base::Error> Get() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::optional<base::Error> error_ GUARDED_BY(mu_);
};

// One unit of the writer's queue; the producer builds it and hands it over whole.
struct WriteRequest {
  std::unique_ptr<const PersistableList> items;  // rows of one kind
  std::string tableName;                         // the kind's live table or its staging table
  IndexList indexes;                             // the fetcher's configured indexes
  base::WaitGroup* wg = nullptr;                 // released once when handled; may be null
  std::string fetcherSourceID;                   // for error reports
  std::shared_ptr<WriteFailure> failure;         // the job's; may be null
};

// Test seam: asked before each write; an error fails that write in place of the database.
using WriteFaultHook = std::function<std::optional<base::Error>(const WriteRequest& request)>;

// The single database writer: takes write requests from a bounded queue and upserts each in one
// transaction (Storage::WriteDataToTable), in queue order. A failed request is logged, counted in
// the mean write time, recorded in its job's WriteFailure and reported once on the error queue;
// its wait group is released either way. Requests of a job whose write has failed are refused,
// at Enqueue or when their turn comes, and released unwritten. Requests are written with a
// context that is never cancelled, so a queued request is written even if its job is cancelled
// meanwhile.
//
// Thread safety: Enqueue and QueueLen may be called from any thread; Start and Stop once each,
// from the owning thread. The writer thread is the only one that touches the requests it takes.
class StorageManager {
 public:
  // `storage` and `errors` must outlive the manager.
  StorageManager(Storage& storage, std::size_t queue_capacity, base::Channel<StorageError>& errors);
  ~StorageManager();  // stops as Stop does, if not stopped yet
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Starts the writer thread and logs "StorageManager ready (queue_capacity=N)".
  void Start();
  // Closes the queue, waits until every queued request has been written and the writer has
  // ended, then logs "StorageManager stopped". If the writer never started, every queued request
  // is released unwritten instead: its wait group is released and an error offered (never
  // awaited) on the error queue. Later calls do nothing.
  void Stop();

  // Producer side: counts the request in its wait group, then queues it, waiting while the queue
  // is full (the system's back-pressure). If `ctx` ends first, the manager has stopped or the
  // job's write has failed, the wait group is released again and the error returned. Empty
  // requests are not queued.
  base::Result<void> Enqueue(WriteRequest request, const base::Context& ctx);

  // Installs the test seam; call before Start.
  void SetWriteFaultHook(WriteFaultHook hook) { fault_hook_ = std::move(hook); }

  // Requests waiting in the queue now.
  std::size_t QueueLen() const { return queue_.Size(); }
  std::size_t QueueCapacity() const { return queue_.Capacity(); }

  // Whether the writer takes work, and why not: it is not running (not started yet, or stopped),
  // or its last write failed (until a write succeeds again). Any thread may ask.
  struct Health {
    bool running = false;
    std::optional<std::string> failing;  // the last write's error
  };
  Health WriterHealth() const EXCLUDES(health_mu_);

 private:
  void run();
  void handle(WriteRequest& request);
  void releaseUnwritten();

  Storage& storage_;
  base::Channel<StorageError>& errors_;
  base::Channel<WriteRequest> queue_;
  base::WaitGroup wg_;
  std::jthread writer_;  // owned by the thread that calls Start / Stop
  bool started_ = false;
  bool stopped_ = false;
  WriteFaultHook fault_hook_;  // set before Start, then read by the writer thread only
  std::atomic<bool> running_{false};
  mutable base::Mutex health_mu_;
  std::optional<std::string> last_failure_ GUARDED_BY(health_mu_);
};

}  // namespace qv::storage
