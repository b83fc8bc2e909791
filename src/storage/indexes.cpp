#include "storage/indexes.h"

#include <set>

#include "log/logger.h"
#include "storage/sql_text.h"
#include "storage/sqlite/connection.h"

namespace qv::storage {
namespace {

std::string namespacePrefix(const std::string& table) {
  return "idx_" + table + "_";
}

std::map<std::string, std::vector<std::string>> desiredIndexes(const std::string& table,
                                                               const IndexList& indexes) {
  std::map<std::string, std::vector<std::string>> desired;
  for (const std::vector<std::string>& columns : indexes) {
    if (columns.empty()) continue;
    desired[IndexName(table, columns)] = columns;
  }
  return desired;
}

// Names of the indexes on `attached_to` whose names lie in `table`'s namespace, in catalogue order.
base::Result<std::vector<std::string>> namespaceIndexesOn(const base::Context& ctx,
                                                          Connection& conn,
                                                          const std::string& table,
                                                          const std::string& attached_to) {
  Connection::ContextScope scope(conn, ctx);
  base::Result<Statement> stmt =
      conn.Prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?;");
  if (!stmt.ok()) return stmt.error();
  QV_RETURN_IF_ERROR(stmt->BindAll(SqlArgs(attached_to)));
  const std::string prefix = namespacePrefix(table);
  std::vector<std::string> names;
  for (;;) {
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    std::string_view name = stmt->ColumnText(0);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

base::Result<void> dropIndex(const base::Context& ctx, Connection& conn, const std::string& name) {
  base::Result<void> dropped =
      conn.Exec(ctx, "DROP INDEX IF EXISTS " + QuoteIdentifier(name) + ";");
  if (!dropped.ok()) return base::Errorf("drop index {}: {}", name, dropped.error());
  return {};
}

}  // namespace

std::string IndexName(const std::string& table, const std::vector<std::string>& columns) {
  std::string name = namespacePrefix(table);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) name.push_back('_');
    name.append(columns[i]);
  }
  return name;
}

base::Result<IndexPlan> planIndexChangesOn(const base::Context& ctx, Connection& conn,
                                           const std::string& table, const IndexList& indexes) {
  std::map<std::string, std::vector<std::string>> desired = desiredIndexes(table, indexes);
  base::Result<std::vector<std::string>> current = namespaceIndexesOn(ctx, conn, table, table);
  if (!current.ok()) return current.error();
  IndexPlan plan;
  std::set<std::string> current_set(current->begin(), current->end());
  for (const std::string& name : *current) {
    if (!desired.contains(name)) plan.to_drop.push_back(name);
  }
  for (auto& [name, columns] : desired) {
    if (!current_set.contains(name)) plan.to_create.emplace(name, std::move(columns));
  }
  return plan;
}

base::Result<void> applyIndexChangesTx(
    const base::Context& ctx, Connection& conn, const std::string& table,
    const std::vector<std::string>& to_drop,
    const std::map<std::string, std::vector<std::string>>& to_create) {
  for (const std::string& name : to_drop) {
    log::Infof("[IDX] dropping index: {}", name);
    QV_RETURN_IF_ERROR(dropIndex(ctx, conn, name));
  }
  for (const auto& [name, columns] : to_create) {
    log::Infof("[IDX] creating index: {}", name);
    // Column names come from the user's configuration: quoted, so that they can only ever name
    // a column (an unknown one fails, as double-quoted literals are switched off).
    const std::string sql = "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name) + " ON " +
                            QuoteIdentifier(table) + " (" + QuoteJoin(columns, ",") + ");";
    base::Result<void> created = conn.Exec(ctx, sql);
    if (!created.ok()) return base::Errorf("create index {}: {}", name, created.error());
  }
  return {};
}

base::Result<void> ensureIndexesMatchWith(const base::Context& ctx, Connection& conn,
                                          const std::string& table, const IndexList& indexes) {
  base::Result<IndexPlan> plan = planIndexChangesOn(ctx, conn, table, indexes);
  if (!plan.ok()) return plan.error();
  return applyIndexChangesTx(ctx, conn, table, plan->to_drop, plan->to_create);
}

base::Result<void> dropOurIndexNamespace(const base::Context& ctx, Connection& conn,
                                         const std::string& table, const std::string& attached_to) {
  base::Result<std::vector<std::string>> names = namespaceIndexesOn(ctx, conn, table, attached_to);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) QV_RETURN_IF_ERROR(dropIndex(ctx, conn, name));
  return {};
}

}  // namespace qv::storage
