/*
 * Converts fetcher state between its table row and the struct: FromRow reads a row map by column
 * name with lenient conversion, while Schema and Values describe a write, which must give the
 * eight columns in one order.
 */
#include "storage/fetcher_state.h"

#include <charconv>

namespace qv::storage {
namespace {

std::string textOf(const StoredValue& value) {
  // Text comes back unchanged and an integer as its decimal digits; anything else reads as empty
  // text.
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return {};
}

// NULL and anything that is not a whole number read as 0.
std::int64_t intOf(const StoredValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  // A real is truncated toward zero, so 2.9 reads as 2.
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::int64_t parsed = 0;
    // from_chars reads the leading digits and leaves parsed at 0 when none parse: "12ab" gives 12,
    // "abc" gives 0.
    std::from_chars(text->data(), text->data() + text->size(), parsed);
    return parsed;
  }
  return 0;
}

const StoredValue& field(const std::map<std::string, StoredValue>& row, const std::string& name) {
  // A missing column is answered with a function-local static value, so the returned reference
  // stays valid after the call.
  static const StoredValue kNull;
  const auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

}  // namespace

FetcherState FetcherState::FromRow(const std::map<std::string, StoredValue>& row) {
  FetcherState state;
  state.SourceID = textOf(field(row, "source_id"));
  state.StateString = textOf(field(row, "state_string"));
  state.LastUpdated = intOf(field(row, "last_updated_ms"));
  state.DependencyHash = textOf(field(row, "dependency_hash"));
  state.RunningStateHash = textOf(field(row, "running_state_hash"));
  state.RunningDependencyHash = textOf(field(row, "running_dependency_hash"));
  state.ForceFullRefresh = intOf(field(row, "force_full_refresh"));
  state.Paused = intOf(field(row, "paused"));
  return state;
}

const storage::TableSchema& FetcherState::Schema() const {
  using storage::ColumnType;
  // The column order must match the AddAll order in Values; source_id is the key, so an upsert on
  // it overwrites every other column.
  static const storage::TableSchema kSchema(
      {{"source_id", ColumnType::kText, true},
       {"state_string", ColumnType::kText},
       {"last_updated_ms", ColumnType::kInteger},
       {"dependency_hash", ColumnType::kText},
       {"running_state_hash", ColumnType::kText},
       {"running_dependency_hash", ColumnType::kText},
       {"force_full_refresh", ColumnType::kInteger, true, "0"},
       {"paused", ColumnType::kInteger, true, "0"}},
      {"source_id"});
  return kSchema;
}

void FetcherState::Values(ValueSink& out) const {
  out.AddAll(SourceID, StateString, LastUpdated, DependencyHash, RunningStateHash,
             RunningDependencyHash, ForceFullRefresh, Paused);
}

}  // namespace qv::storage
