#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "storage/postgres/pg_result.h"

struct pg_conn;
struct pg_cancel;

namespace qv::storage {

// One open connection to a PostgreSQL server (libpq, blocking mode).
//
// Thread safety: a connection is used by one thread at a time. The one exception is Cancel(),
// which any thread may call while another runs a statement on the connection, as long as the
// connection is neither moved nor destroyed during that call.
class PgConnection {
 public:
  // Connects with a libpq connection string ("host=/run/pg dbname=bars user=qv") or a
  // postgresql:// URL. The error carries libpq's message, never the password.
  static base::Result<PgConnection> Open(std::string_view conninfo);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Runs `sql` (one statement or several separated by semicolons; the result is the last one's).
  // Anything but a completed command or a set of rows is an error with the server's message.
  base::Result<PgResult> Exec(std::string_view sql);

  // Runs one statement with text parameters $1, $2, ...; std::nullopt binds NULL.
  base::Result<PgResult> ExecParams(std::string_view sql,
                                    std::span<const std::optional<std::string>> params);

  // Fills `chunk` (handed over empty) with the next piece of COPY data and says whether more
  // follows; what it put in `chunk` is sent either way. An error aborts the COPY with its message.
  using CopyProducer = std::function<base::Result<bool>(std::string& chunk)>;

  // Runs a "COPY ... FROM STDIN" statement (text or CSV format), streaming the producer's data to
  // the server; returns the number of rows copied.
  base::Result<std::int64_t> CopyIn(std::string_view copy_sql, const CopyProducer& producer);

  // Asks the server to cancel the statement this connection is running, if any; the statement
  // then fails with a "canceling statement due to user request" error. See the class comment for
  // which threads may call it.
  base::Result<void> Cancel() const;

  pg_conn* handle() const { return conn_.get(); }

 private:
  struct ConnDeleter {
    void operator()(pg_conn* conn) const;
  };
  struct CancelDeleter {
    void operator()(pg_cancel* cancel) const;
  };

  PgConnection(std::unique_ptr<pg_conn, ConnDeleter> conn,
               std::unique_ptr<pg_cancel, CancelDeleter> cancel)
      : conn_(std::move(conn)), cancel_(std::move(cancel)) {}

  // The connection's last error message, trimmed.
  std::string lastError() const;
  // Takes the results left after a statement, so that the connection is ready for the next one.
  void drainResults();

  std::unique_ptr<pg_conn, ConnDeleter> conn_;
  // Made once when the connection opens: PQcancel on it is safe from any thread, while making it
  // (PQgetCancel) reads the connection.
  std::unique_ptr<pg_cancel, CancelDeleter> cancel_;
};

}  // namespace qv::storage
