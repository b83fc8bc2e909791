/*
 * Wraps a libpq connection: Open connects and keeps a cancel handle, Exec and ExecParams run one
 * statement each, CopyIn streams producer chunks through COPY FROM STDIN, and Cancel asks the
 * server to stop the running statement. Results pass through checked, which turns failing statuses
 * into one-line errors, and a failed connect has the password and redaction-hidden words scrubbed
 * from its message.
 */
#include "storage/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "log/logger.h"
#include "storage/postgres/connection_string.h"

namespace qv::storage {
namespace {

std::string trimmed(const char* message) {
  // Null becomes empty; trailing newlines and spaces are dropped, since libpq messages end with a
  // newline.
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Removes `secret` from `message` wherever it appears.
void scrub(std::string& message, std::string_view secret) {
  // An empty secret would match at every position, so it is skipped.
  if (secret.empty()) return;
  for (std::size_t at = message.find(secret); at != std::string::npos;
       at = message.find(secret, at))
    message.replace(at, secret.size(), "REDACTED");
}

// libpq quotes parts of a malformed connection string in its errors: whatever the password is,
// it is cut out of the message, and so is every word of the string that redaction hides.
std::string withoutPassword(std::string message, std::string_view conninfo) {
  const std::string conninfo_text(conninfo);
  char* parse_error = nullptr;
  // A string libpq cannot parse yields no options; its password can then only be caught by the
  // word pass below.
  if (PQconninfoOption* options = PQconninfoParse(conninfo_text.c_str(), &parse_error)) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::string_view(option->keyword) == "password" && option->val != nullptr)
        scrub(message, option->val);
    }
    PQconninfoFree(options);
  }
  PQfreemem(parse_error);
  const std::string redacted = RedactConnectionString(conninfo);
  // Each word of the connection string between these delimiters that does not appear in its
  // redacted form is scrubbed. For host=db password=s3cret the redacted text keeps host and db but
  // not s3cret, so only s3cret is cut from the message.
  constexpr std::string_view kDelimiters = " \t\n'\"=&@:/?";
  for (std::size_t start = conninfo.find_first_not_of(kDelimiters); start != std::string::npos;) {
    const std::size_t end = conninfo.find_first_of(kDelimiters, start);
    const std::string_view word = conninfo.substr(start, end - start);
    if (redacted.find(word) == std::string::npos) scrub(message, word);
    if (end == std::string::npos) break;
    start = conninfo.find_first_not_of(kDelimiters, end);
  }
  return message;
}

base::Result<PgResult> checked(PGresult* raw, PGconn* conn) {
  PgResult result(raw);
  // A null result means libpq produced none, so the connection's own error message is used.
  if (raw == nullptr) return base::Error(trimmed(PQerrorMessage(conn)));
  const ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The server's own words, on one line as SQLite gives them: not PQresultErrorMessage's
    // "ERROR:  " prefix and its CONTEXT and HINT lines.
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = trimmed(primary != nullptr ? primary : PQresultErrorMessage(raw));
    // With no message text at all, the status name stands as the error.
    if (message.empty()) message = PQresStatus(status);
    // A detail such as a duplicate key's conflicting values is appended in parentheses on the same
    // line.
    if (const char* detail = PQresultErrorField(raw, PG_DIAG_MESSAGE_DETAIL))
      message += " (" + trimmed(detail) + ")";
    return base::Error(std::move(message));
  }
  return result;
}

}  // namespace

void PgConnection::ConnDeleter::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

void PgConnection::CancelDeleter::operator()(pg_cancel* cancel) const {
  PQfreeCancel(cancel);
}

base::Result<PgConnection> PgConnection::Open(std::string_view conninfo) {
  const std::string conninfo_text(conninfo);
  std::unique_ptr<pg_conn, ConnDeleter> conn(PQconnectdb(conninfo_text.c_str()));
  if (conn == nullptr) return base::Error("connect to PostgreSQL: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return base::Error("connect to PostgreSQL: " +
                       withoutPassword(trimmed(PQerrorMessage(conn.get())), conninfo));
  }
  // The server's notices ("relation already exists, skipping") would go to stderr.
  PQsetNoticeProcessor(
      conn.get(),
      [](void*, const char* message) { log::Debugf("PostgreSQL: {}", trimmed(message)); }, nullptr);
  // The cancel handle is taken once here, so Cancel needs only this object and not the
  // connection's own state.
  std::unique_ptr<pg_cancel, CancelDeleter> cancel(PQgetCancel(conn.get()));
  if (cancel == nullptr) return base::Error("connect to PostgreSQL: no cancel handle");
  return PgConnection(std::move(conn), std::move(cancel));
}

PgConnection::~PgConnection() = default;

std::string PgConnection::lastError() const {
  return trimmed(PQerrorMessage(conn_.get()));
}

// libpq needs every pending result read until it returns null before the connection accepts
// another command.
void PgConnection::drainResults() {
  while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
}

base::Result<PgResult> PgConnection::Exec(std::string_view sql) {
  const std::string sql_text(sql);
  return checked(PQexec(conn_.get(), sql_text.c_str()), conn_.get());
}

base::Result<PgResult> PgConnection::ExecParams(
    std::string_view sql, std::span<const std::optional<std::string>> params) {
  const std::string sql_text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  // An empty optional is passed as a null pointer, which libpq sends as SQL NULL; all values go as
  // text.
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  return checked(PQexecParams(conn_.get(), sql_text.c_str(), static_cast<int>(values.size()),
                              /*paramTypes=*/nullptr, values.data(), /*paramLengths=*/nullptr,
                              /*paramFormats=*/nullptr, /*resultFormat=*/0),
                 conn_.get());
}

base::Result<std::int64_t> PgConnection::CopyIn(std::string_view copy_sql,
                                                const CopyProducer& producer) {
  const std::string sql_text(copy_sql);
  PGresult* started = PQexec(conn_.get(), sql_text.c_str());
  // A statement that ran without error but is not a COPY FROM STDIN still fails here, with the
  // statement text in the message.
  if (started == nullptr || PQresultStatus(started) != PGRES_COPY_IN) {
    auto result = checked(started, conn_.get());
    if (!result.ok()) return base::Errorf("COPY: {}", result.error());
    return base::Error("COPY: not a COPY FROM STDIN statement: " + sql_text);
  }
  PQclear(started);

  std::optional<base::Error> producer_error;
  std::string chunk;
  for (bool more = true; more;) {
    chunk.clear();
    // The producer appends to chunk and returns whether more follows; an empty chunk is not sent.
    auto produced = producer(chunk);
    if (!produced.ok()) {
      producer_error = std::move(produced).error();
      break;
    }
    more = *produced;
    if (!chunk.empty() &&
        PQputCopyData(conn_.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
      break;  // the connection's error is reported from the final result below
  }

  // The reason lives in a named string so its c_str stays valid across PQputCopyEnd; a non-null
  // reason makes the server fail the COPY.
  const std::string abort_reason = producer_error ? producer_error->Message() : std::string();
  if (PQputCopyEnd(conn_.get(), producer_error ? abort_reason.c_str() : nullptr) != 1) {
    drainResults();
    return base::Errorf("COPY: {}", lastError());
  }
  auto finished = checked(PQgetResult(conn_.get()), conn_.get());
  drainResults();
  // A producer error is reported first, even when the server's final result is also an error.
  if (producer_error) return base::Errorf("COPY aborted: {}", *producer_error);
  if (!finished.ok()) return base::Errorf("COPY: {}", finished.error());
  return finished->AffectedRows();
}

base::Result<void> PgConnection::Cancel() const {
  char message[256] = {};
  // PQcancel returns 1 when the request was sent; the statement may still finish before the server
  // acts on it.
  if (PQcancel(cancel_.get(), message, sizeof message) != 1)
    return base::Error("cancel PostgreSQL statement: " + trimmed(message));
  return {};
}

}  // namespace qv::storage
