/*
 * Builds a Markdown document describing the current configuration: trimmed introduction text,
 * system settings, then one block per fetcher giving its type, provider, table, columns,
 * configured indexes, CREATE TABLE SQL and serialized config. GenerateDocumentation is pure over
 * its arguments. Controller::GenerateCompleteDocumentation picks the database description and SQL
 * generator from the storage engine, then reads config_ and fetchers_ under mu_.
 */
#include "controller/documentation.h"

#include <fmt/format.h>

#include "config/config_writer.h"
#include "controller/controller.h"
#include "controller/decisions.h"
#include "storage/sqlite/sqlite_ddl.h"

namespace qv::controller {
namespace {

// Each name in its own pair of backquotes, joined by ", ".
std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

std::string_view trimWhiteSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  // An all-whitespace or empty text yields an empty view, so find_last_not_of below always finds a
  // character at or after `first`; e.g. "  ab \n" gives first=2, last=3, so the result is "ab".
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void appendFetcherBlock(std::string& out, const std::string& source_id,
                        const config::JSONFetcher& cfg, const DocumentedDatabase& database) {
  base::Result<FetcherKind> kind = initFetcher(cfg);
  // A fetcher whose type or provider has no kind still gets a heading and an error line, so one
  // bad entry does not stop the rest of the document.
  if (!kind.ok()) {
    out += fmt::format("### {}\n\n- Error: could not init fetcher\n\n---\n\n", source_id);
    return;
  }
  const storage::FetcherPersistable& record = *kind->Record;
  out += fmt::format("### {}\n\n", source_id);
  out += fmt::format("- Type: `{}`\n- Provider: `{}`\n- Table: `{}`\n\n", cfg.Type, cfg.ProviderID,
                     record.TableName());

  out += "**Possible index columns (all columns):**\n\n";
  const std::vector<std::string>& columns = record.ColumnNames();
  out += columns.empty() ? "- _No columns reported_\n\n" : "- " + quotedList(columns) + "\n\n";

  out += "**Configured indexes:**\n\n";
  if (cfg.Indexes.empty()) {
    out += "- _None_\n";
  } else {
    for (const config::IndexColumns& index : cfg.Indexes) {
      // Empty index entries are skipped, so an Indexes list holding only empty entries prints no
      // line at all, not "_None_".
      if (!index.empty()) out += "- (" + quotedList(index) + ")\n";
    }
  }
  out += '\n';

  // The database's own generator is used when set, so the SQL matches its engine; otherwise SQLite
  // DDL is shown.
  std::string create_sql = database.create_table_sql ? database.create_table_sql(record)
                                                     : storage::SqliteCreateTableSql(record);
  // Guarantees the closing fence starts on its own line.
  if (!create_sql.ends_with('\n')) create_sql += '\n';
  out += "**Create Table SQL:**\n\n```sql\n" + create_sql + "```\n\n";

  base::Result<std::string> json = config::SerializeFetcher(cfg);
  out += "**Current fetcher config:**\n\n```json\n";
  // A serialization failure still produces valid JSON in the block.
  out += json.ok() ? *json : std::string(R"({"error":"failed to marshal fetcher config"})");
  out += "\n```\n\n---\n\n";
}

}  // namespace

std::string GenerateDocumentation(const config::JSONConfig& config, const RuntimeFetchers& fetchers,
                                  const DocumentedDatabase& database) {
  std::string out(trimWhiteSpace(DocumentationIntroduction()));
  if (!out.ends_with('\n')) out += '\n';
  out += "\n# CURRENT CONFIGURATION\n\n## System Configuration\n";
  out += fmt::format("- HTTP Port: {}\n", config.HTTPPort);
  // An empty log level is shown as "info".
  out += fmt::format("- Log Level: {}\n", config.LogLevel.empty() ? "info" : config.LogLevel);
  if (!database.description.empty()) out += fmt::format("- Database: {}\n", database.description);
  out += '\n';
  out += "## Fetchers\n\n";
  if (fetchers.empty()) return out + "_No fetchers configured._\n";
  // The map is ordered by the bytes of the source ID.
  for (const auto& [source_id, fetcher] : fetchers)
    appendFetcherBlock(out, source_id, fetcher.Cfg, database);
  return out;
}

std::string Controller::GenerateCompleteDocumentation() const {
  const bool postgres = storage_.Engine() == storage::StorageEngine::kPostgres;
  const DocumentedDatabase database{
      postgres ? storage_.GetDatabasePath() + " (queries in PostgreSQL's SQL)"
               : "SQLite file " + storage_.GetDatabasePath() + " (queries in SQLite's SQL)",
      [this](const storage::Persistable& kind) { return storage_.CreateTableSql(kind); }};
  // The lock is taken after the description is built and is held while config_ and fetchers_ are
  // read.
  base::MutexLock lock(mu_);
  return GenerateDocumentation(config_, fetchers_, database);
}

}  // namespace qv::controller
