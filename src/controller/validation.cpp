/*
 * Checks the fetcher configuration for problems that must stop the controller. Every input table
 * needs a fetcher that produces it, the graph of "reads a table produced by" must have no cycle,
 * and each index may name only its data kind's columns, each at most once. GraphWalk walks
 * depth-first from every fetcher through the producers of its inputs. It keeps in-progress marks
 * to find cycles and done marks shared across all starts. The index check runs independently over
 * the configuration's fetchers. runAllValidations merges both maps by source ID, graph messages
 * first, and the two reporting helpers turn the result into log lines or a single summary
 * sentence.
 */
#include "controller/validation.h"

#include <fmt/ranges.h>

#include <optional>
#include <set>

#include "base/text.h"
#include "log/logger.h"

namespace qv::controller {
namespace {

// A depth-first walk over "reads a table produced by". The marks are shared by every walk of one
// validation, so a fetcher found sound once is not walked again.
class GraphWalk {
 public:
  // Only references are kept, so `fetchers` and `deps` must outlive the walk.
  GraphWalk(const RuntimeFetchers& fetchers, const DependencyMap& deps)
      : fetchers_(fetchers), deps_(deps) {}

  // The first problem on the walk from `source_id`, or nothing.
  std::optional<std::string> Visit(const std::string& source_id) {
    // The chain of source IDs from the start fetcher; it is used only to spell out a cycle.
    std::vector<std::string> path;
    return visit(source_id, path);
  }

 private:
  std::optional<std::string> visit(const std::string& source_id, std::vector<std::string>& path) {
    // In-progress marks are exactly the fetchers on the current path, so finding a producer among
    // them closes a cycle.
    in_progress_.insert(source_id);
    path.push_back(source_id);
    std::optional<std::string> problem = visitInputs(source_id, path);
    // A failed visit clears its mark too, so that only a real cycle reads as circular.
    in_progress_.erase(source_id);
    path.pop_back();
    // Only a sound fetcher is marked done. A failing one is walked again from later starts, so
    // every fetcher that reaches it reports its problem. For example, if A reads a table of B and
    // B's configuration fails, both A and B report B's message.
    if (!problem) done_.insert(source_id);
    return problem;
  }

  std::optional<std::string> visitInputs(const std::string& source_id,
                                         std::vector<std::string>& path) {
    auto fetcher = fetchers_.find(source_id);
    // A producer that `deps` names but `fetchers_` lacks yields this message for whichever fetcher
    // reached it.
    if (fetcher == fetchers_.end()) return "fetcher configuration not found";
    auto kind = initFetcher(fetcher->second.Cfg);
    if (!kind.ok()) return kind.error().Message();
    // The first input without a producer, or the first failing producer, ends this fetcher's walk.
    for (const storage::SpecifierSource* input : kind->Record->Dependencies()) {
      const std::string table = input->TableName();
      auto producer = deps_.tableProducers.find(table);
      if (producer == deps_.tableProducers.end()) {
        return fmt::format(
            "missing dependency: requires table '{}', which is not produced by any active fetcher",
            table);
      }
      const std::string& next = producer->second;
      // For example, with path [A, B] and B reading a table produced by A, the message is
      // "circular dependency detected: A -> B -> A".
      if (in_progress_.contains(next)) {
        return fmt::format("circular dependency detected: {} -> {}", fmt::join(path, " -> "), next);
      }
      // Skipping done producers means each sound fetcher is walked at most once per validation.
      if (!done_.contains(next)) {
        if (auto problem = visit(next, path)) return problem;
      }
    }
    return std::nullopt;
  }

  const RuntimeFetchers& fetchers_;
  const DependencyMap& deps_;
  std::set<std::string> in_progress_;
  std::set<std::string> done_;
};

ValidationErrors validateFetcherGraph(const RuntimeFetchers& fetchers, const DependencyMap& deps) {
  ValidationErrors errors;
  GraphWalk walk(fetchers, deps);
  // Each fetcher gets at most one graph message, because Visit stops at the first problem.
  for (const auto& [source_id, fetcher] : fetchers) {
    if (auto problem = walk.Visit(source_id)) errors[source_id].push_back(std::move(*problem));
  }
  return errors;
}

// The first unknown or repeated column among the fetcher's indexes.
std::optional<std::string> checkIndexes(const config::JSONFetcher& cfg,
                                        const storage::FetcherPersistable& kind) {
  const std::vector<std::string>& names = kind.ColumnNames();
  // The allowed columns are built once per fetcher, but `seen` is reset per index. A column may
  // therefore appear in several indexes, but only once within a single index.
  const std::set<std::string> columns(names.begin(), names.end());
  for (const config::IndexColumns& index : cfg.Indexes) {
    std::set<std::string> seen;
    for (const std::string& column : index) {
      // The first bad column ends the check, so each fetcher gets at most one index message.
      if (!columns.contains(column))
        return fmt::format("invalid index column {}", base::Quote(column));
      if (!seen.insert(column).second) {
        return fmt::format("duplicate column {} in index definition", base::Quote(column));
      }
    }
  }
  return std::nullopt;
}

ValidationErrors validateAllFetcherIndexes(const RuntimeFetchers& fetchers,
                                           const config::JSONConfig& config) {
  ValidationErrors errors;
  for (const config::JSONFetcher& cfg : config.Fetchers) {
    const std::string source_id = config::GetSourceID(cfg);
    // Configured fetchers that are absent from the runtime set are not checked.
    if (!fetchers.contains(source_id)) continue;
    auto kind = initFetcher(cfg);
    if (!kind.ok()) continue;  // reported by the graph check
    if (auto problem = checkIndexes(cfg, *kind->Record))
      errors[source_id].push_back(std::move(*problem));
  }
  return errors;
}

}  // namespace

ValidationErrors runAllValidations(const RuntimeFetchers& fetchers,
                                   const config::JSONConfig& config, const DependencyMap& deps) {
  ValidationErrors all;
  // The graph map comes first, so a fetcher's graph message always precedes its index message in
  // the merged list.
  for (ValidationErrors part :
       {validateFetcherGraph(fetchers, deps), validateAllFetcherIndexes(fetchers, config)}) {
    for (auto& [source_id, messages] : part) {
      auto& list = all[source_id];
      list.insert(list.end(), messages.begin(), messages.end());
    }
  }
  return all;
}

void printValidationErrors(const ValidationErrors& errors) {
  log::Errf("CONFIG ERROR: One or more fetchers have validation errors:");
  for (const auto& [source_id, messages] : errors) {
    // A fetcher with an empty message list gets no warning line.
    if (messages.empty()) continue;
    log::Warnf("  - Fetcher '{}':", source_id);
    for (const std::string& message : messages) log::Warnf("    - {}", message);
  }
  log::Warnf("The application will not run until the config is fixed.");
}

// The first message belongs to the smallest source ID in map order, and every later message only
// raises the count. For example, fetchers "a" and "b" with one message each give "Fetcher 'a':
// <message> (and 1 more)".
std::string firstValidationError(const ValidationErrors& errors) {
  std::string first;
  std::size_t others = 0;
  for (const auto& [source_id, messages] : errors) {
    for (const std::string& message : messages) {
      if (first.empty()) {
        first = fmt::format("Fetcher '{}': {}", source_id, message);
      } else {
        ++others;
      }
    }
  }
  if (others > 0) first += fmt::format(" (and {} more)", others);
  return first;
}

}  // namespace qv::controller
