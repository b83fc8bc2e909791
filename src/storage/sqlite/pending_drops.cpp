/*
 * Keeps the journal table of tables set aside for dropping. Recording a name creates the journal
 * if needed and inserts the name. Dropping a table also deletes its record when the journal
 * exists. Listing reads the names in rowid order. Each function runs on the caller's connection
 * and transaction with the caller's context bound.
 */
#include "storage/sqlite/pending_drops.h"

#include "storage/sql_text.h"
#include "storage/sqlite/connection.h"

namespace qv::storage {
namespace {

base::Result<bool> journalExists(const base::Context& ctx, Connection& conn) {
  // The name is compared byte for byte with the default collation.
  return conn.HasRow(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;",
                     SqlArgs(kPendingDropsTable));
}

}  // namespace

base::Result<void> RecordPendingDrop(const base::Context& ctx, Connection& conn,
                                     const std::string& table) {
  // With IF NOT EXISTS, the first recording creates the journal and later ones reuse it.
  QV_RETURN_IF_ERROR(conn.Exec(ctx, "CREATE TABLE IF NOT EXISTS " +
                                        QuoteIdentifier(kPendingDropsTable) +
                                        " (table_name TEXT PRIMARY KEY);"));
  // table_name is the primary key, so recording a name twice leaves one row.
  return conn.Exec(
      ctx,
      "INSERT OR IGNORE INTO " + QuoteIdentifier(kPendingDropsTable) + " (table_name) VALUES (?);",
      SqlArgs(table));
}

base::Result<void> DropTableAndRecord(const base::Context& ctx, Connection& conn,
                                      const std::string& table) {
  // IF EXISTS lets the drop of a table that is already gone still clear its record.
  QV_RETURN_IF_ERROR(conn.Exec(ctx, "DROP TABLE IF EXISTS " + QuoteIdentifier(table) + ";"));
  base::Result<bool> journal = journalExists(ctx, conn);
  if (!journal.ok()) return journal.error();
  // With no journal there is no record to delete, and a DELETE on a missing table would fail.
  if (!*journal) return {};
  return conn.Exec(ctx,
                   "DELETE FROM " + QuoteIdentifier(kPendingDropsTable) + " WHERE table_name = ?;",
                   SqlArgs(table));
}

base::Result<std::vector<std::string>> PendingDrops(const base::Context& ctx, Connection& conn) {
  base::Result<bool> journal = journalExists(ctx, conn);
  if (!journal.ok()) return journal.error();
  std::vector<std::string> names;
  if (!*journal) return names;
  // The scope is needed because Prepare and Step bind no context themselves.
  Connection::ContextScope scope(conn, ctx);
  base::Result<Statement> stmt = conn.Prepare(
      "SELECT table_name FROM " + QuoteIdentifier(kPendingDropsTable) + " ORDER BY rowid;");
  if (!stmt.ok()) return stmt.error();
  for (;;) {
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    // Each name is copied into the vector before the next step.
    names.emplace_back(stmt->ColumnText(0));
  }
  return names;
}

}  // namespace qv::storage
