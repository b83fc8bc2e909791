#include "storage/sqlite/sqlite_indexes.h"

#include <set>

#include "log/logger.h"
#include "storage/sql_text.h"
#include "storage/sqlite/connection.h"

namespace qv::storage {
namespace {

std::string namespacePrefix(const std::string& table) {
  return "idx_" + table + "_";
}

// SQLite matches table and index names without regard to ASCII letter case (other bytes must be
// equal): "idx_t_TICKER" and "idx_t_ticker" are one name to it.
std::string foldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

struct DesiredIndex {
  std::string name;
  std::vector<std::string> columns;
};

// Keyed by folded name: lists whose names SQLite would take for the same name count as one index,
// the later list's name and columns.
std::map<std::string, DesiredIndex> desiredIndexes(const std::string& table,
                                                   const IndexList& indexes) {
  std::map<std::string, DesiredIndex> desired;
  for (const std::vector<std::string>& columns : indexes) {
    if (columns.empty()) continue;
    std::string name = IndexName(table, columns);
    std::string folded = foldName(name);
    desired[std::move(folded)] = DesiredIndex{std::move(name), columns};
  }
  return desired;
}

struct CatalogueIndex {
  std::string name;
  std::string table;
};

// Every index of the file, in catalogue order. Index names are unique across the whole file, so
// a plan must know the names that other tables hold too.
base::Result<std::vector<CatalogueIndex>> allIndexes(const base::Context& ctx, Connection& conn) {
  Connection::ContextScope scope(conn, ctx);
  base::Result<Statement> stmt =
      conn.Prepare("SELECT name, tbl_name FROM sqlite_master WHERE type='index';");
  if (!stmt.ok()) return stmt.error();
  std::vector<CatalogueIndex> indexes;
  for (;;) {
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    indexes.push_back(
        CatalogueIndex{std::string(stmt->ColumnText(0)), std::string(stmt->ColumnText(1))});
  }
  return indexes;
}

// Whether `index` lies in `table`'s namespace and is attached to `attached_to`.
bool inNamespace(const CatalogueIndex& index, const std::string& table,
                 const std::string& attached_to) {
  return foldName(index.table) == foldName(attached_to) &&
         foldName(index.name).starts_with(foldName(namespacePrefix(table)));
}

base::Result<void> dropIndex(const base::Context& ctx, Connection& conn, const std::string& name) {
  base::Result<void> dropped =
      conn.Exec(ctx, "DROP INDEX IF EXISTS " + QuoteIdentifier(name) + ";");
  if (!dropped.ok()) return base::Errorf("drop index {}: {}", name, dropped.error());
  return {};
}

}  // namespace

base::Result<IndexPlan> planIndexChangesOn(const base::Context& ctx, Connection& conn,
                                           const std::string& table, const IndexList& indexes) {
  std::map<std::string, DesiredIndex> desired = desiredIndexes(table, indexes);
  base::Result<std::vector<CatalogueIndex>> catalogue = allIndexes(ctx, conn);
  if (!catalogue.ok()) return catalogue.error();
  IndexPlan plan;
  std::set<std::string> current;                      // folded names of this table's own indexes
  std::map<std::string, std::string> held_elsewhere;  // folded name -> the table that holds it
  for (const CatalogueIndex& index : *catalogue) {
    const std::string folded = foldName(index.name);
    if (inNamespace(index, table, table)) {
      current.insert(folded);
      if (!desired.contains(folded)) plan.to_drop.push_back(index.name);
    } else {
      held_elsewhere.emplace(folded, index.table);
    }
  }
  for (auto& [folded, index] : desired) {
    if (current.contains(folded)) continue;
    if (auto holder = held_elsewhere.find(folded); holder != held_elsewhere.end()) {
      // CREATE INDEX IF NOT EXISTS would silently do nothing, and the plan would never settle.
      log::Warnf("[IDX] index name {} is taken by an index on table {}; not created", index.name,
                 holder->second);
      continue;
    }
    plan.to_create.emplace(std::move(index.name), std::move(index.columns));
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
  base::Result<std::vector<CatalogueIndex>> catalogue = allIndexes(ctx, conn);
  if (!catalogue.ok()) return catalogue.error();
  for (const CatalogueIndex& index : *catalogue) {
    if (inNamespace(index, table, attached_to))
      QV_RETURN_IF_ERROR(dropIndex(ctx, conn, index.name));
  }
  return {};
}

}  // namespace qv::storage
