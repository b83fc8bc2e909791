#include "storage/postgres/pg_query_wait.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace qv::storage {

PgQueryWait::PgQueryWait(const base::Context& ctx, PgConnection& conn,
                         std::chrono::milliseconds grace)
    : ctx_(ctx), conn_(conn), grace_(grace) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) {
    registration_.emplace(ctx_.OnDone([fd = wake_fd_] {
      const std::uint64_t one = 1;
      // Only fails when the counter would overflow, which one write per context cannot reach.
      [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    }));
  }
}

PgQueryWait::~PgQueryWait() {
  registration_.reset();  // the callback neither runs nor will run once this returns
  if (wake_fd_ >= 0) close(wake_fd_);
}

void PgQueryWait::Cancel() {
  if (cancel_sent_) return;
  cancel_sent_ = true;
  give_up_at_ = std::chrono::steady_clock::now() + grace_;
  // A request that can't be sent leaves the statement running; the grace period bounds the wait
  // for it either way.
  (void)conn_.Cancel();
}

void PgQueryWait::CheckContext() {
  if (ctx_.Done()) Cancel();
}

base::Result<void> PgQueryWait::WaitForInput() {
  PGconn* conn = conn_.handle();
  if (PQsocket(conn) < 0) return base::Error("PostgreSQL connection: not connected");
  for (;;) {
    CheckContext();
    int timeout_ms = -1;
    if (give_up_at_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *give_up_at_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        const base::Error cause = ctx_.Err().value_or(base::Canceled());
        return base::Error(
            "PostgreSQL did not end the statement after a cancel request: " + cause.Message(),
            cause);
      }
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Once the cancel request is out, the context has nothing more to say.
    const nfds_t count = cancel_sent_ || wake_fd_ < 0 ? 1 : 2;
    const int ready = poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("wait for PostgreSQL", errno);
    }
    if (ready > 0 && fds[0].revents != 0) {
      if (PQconsumeInput(conn) == 0) {
        std::string message = PQerrorMessage(conn);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
          message.pop_back();
        return base::Error("PostgreSQL connection: " + message);
      }
      return {};
    }
  }
}

}  // namespace qv::storage
