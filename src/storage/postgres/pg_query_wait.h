#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "storage/postgres/pg_connection.h"

namespace qv::storage {

// Waits for a server's answers on one connection while watching a context. When the context
// ends, the waiting thread asks the server to cancel the running statement (once) and goes on
// waiting for the statement to end, which it then does with an error, for at most `grace`.
//
// Not thread-safe: one thread runs the statements and waits; only the context's end comes from
// elsewhere (it wakes the wait through an eventfd). `ctx` and `conn` must outlive the object.
class PgQueryWait {
 public:
  PgQueryWait(const base::Context& ctx, PgConnection& conn,
              std::chrono::milliseconds grace = std::chrono::seconds(2));
  ~PgQueryWait();
  PgQueryWait(const PgQueryWait&) = delete;
  PgQueryWait& operator=(const PgQueryWait&) = delete;

  // Blocks until the server has sent more data and libpq has read it. Fails when the connection
  // fails, or when the server has not ended the statement `grace` after the cancel request (the
  // error then wraps the context's; the connection is in an unknown state).
  base::Result<void> WaitForInput();

  // Sends the cancel request now when the context has ended and none was sent; for stretches of
  // work that do not wait (rendering rows the connection has buffered already).
  void CheckContext();

  // Asks the server to cancel the running statement, whether or not the context ended (the
  // output went away). No effect after the first request.
  void Cancel();

  // Whether a cancel request went out: it may still land on a later statement, so the
  // connection should not be reused.
  bool CancelSent() const { return cancel_sent_; }

 private:
  const base::Context& ctx_;
  PgConnection& conn_;
  const std::chrono::milliseconds grace_;
  // Becomes readable when the context ends; -1 when it could not be made (then the context is
  // checked between waits only).
  int wake_fd_ = -1;
  std::optional<base::Context::Registration> registration_;
  bool cancel_sent_ = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
};

}  // namespace qv::storage
