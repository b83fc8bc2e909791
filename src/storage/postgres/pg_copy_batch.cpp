#include "storage/postgres/pg_copy_batch.h"

#include <algorithm>
#include <compare>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/postgres/pg_values.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

// The data goes to the server in pieces of about this size.
constexpr std::size_t kPieceBytes = 256 * 1024;

const SqlValue kNull;

// The positions of the conflict key's columns among the kind's columns (past the end for a key
// column that is not written, whose value then counts as NULL).
std::vector<std::size_t> keyColumns(const Persistable& kind) {
  const std::vector<std::string>& names = kind.ColumnNames();
  std::vector<std::size_t> positions;
  for (const std::string& column : kind.ConflictPK()) {
    positions.push_back(
        static_cast<std::size_t>(std::find(names.begin(), names.end(), column) - names.begin()));
  }
  return positions;
}

const SqlValue& field(const std::vector<SqlValue>& values, std::size_t column) {
  return column < values.size() ? values[column] : kNull;
}

std::optional<std::string_view> textOf(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
  if (const auto* text = std::get_if<std::string>(&value)) return std::string_view(*text);
  return std::nullopt;
}

// The order of two key fields that are both integers or both text (text byte-wise, which is
// how the server tells text keys apart); nothing for other pairs.
std::optional<std::strong_ordering> compareFields(const SqlValue& a, const SqlValue& b) {
  const auto* x = std::get_if<std::int64_t>(&a);
  const auto* y = std::get_if<std::int64_t>(&b);
  if (x != nullptr && y != nullptr) return *x <=> *y;
  const std::optional<std::string_view> s = textOf(a);
  const std::optional<std::string_view> t = textOf(b);
  if (s && t) return *s <=> *t;
  return std::nullopt;
}

// Whether the key of `current` is known to sort after that of `previous`: then the two differ.
bool keyAfter(const std::vector<SqlValue>& previous, const std::vector<SqlValue>& current,
              const std::vector<std::size_t>& key) {
  for (std::size_t column : key) {
    const std::optional<std::strong_ordering> order =
        compareFields(field(previous, column), field(current, column));
    if (!order) return false;
    if (*order != std::strong_ordering::equal) return *order == std::strong_ordering::less;
  }
  return false;  // the same key
}

// Fills `values` with the values of row `i`. Errors when they do not match the columns.
base::Result<void> rowValues(const PersistableList& items, std::size_t i, std::size_t columns,
                             const std::string& table, std::vector<SqlValue>& values) {
  values.clear();
  ValueSink sink(values);
  items.at(i).Values(sink);
  if (values.size() != columns)
    return base::Errorf("{}: row {} yielded {} values for {} columns", table, i, values.size(),
                        columns);
  return {};
}

// Which rows a later row with the same key supersedes (empty when none does), keys compared as
// the text format writes them: two keys are the same text exactly when their fields are.
base::Result<std::vector<bool>> supersededRows(const PersistableList& items,
                                               const std::vector<std::size_t>& key,
                                               std::size_t columns, const std::string& table) {
  std::string text;
  std::vector<std::size_t> ends;
  ends.reserve(items.size());
  std::vector<SqlValue> values;
  for (std::size_t i = 0; i < items.size(); ++i) {
    QV_RETURN_IF_ERROR(rowValues(items, i, columns, table, values));
    for (std::size_t column : key) {
      AppendCopyField(text, field(values, column));
      text += '\t';
    }
    ends.push_back(text.size());
  }
  std::vector<bool> superseded(items.size(), false);
  bool any = false;
  std::unordered_map<std::string_view, std::size_t> last_with_key;
  last_with_key.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t start = i > 0 ? ends[i - 1] : 0;
    auto [it, inserted] =
        last_with_key.try_emplace(std::string_view(text).substr(start, ends[i] - start), i);
    if (!inserted) {
      superseded[it->second] = true;
      it->second = i;
      any = true;
    }
  }
  if (!any) superseded.clear();
  return superseded;
}

}  // namespace

base::Result<PgCopyBatch> PgCopyBatch::Plan(const PersistableList& items,
                                            const std::string& table) {
  PgCopyBatch batch(items, table);
  if (items.empty()) return batch;
  const Persistable& first = items.at(0);
  const std::vector<ColumnDef>& columns = first.Schema().Columns();
  const std::vector<std::size_t> key = keyColumns(first);

  // Keys that come in ascending order, as the pages of a series do, are all different: only
  // others are compared in a map. The range needs the first row's leading key fields.
  bool ascending = true;
  bool ranged = !key.empty() && key.back() < columns.size() &&
                columns[key.back()].type == ColumnType::kInteger;
  PgKeyRange range;
  std::vector<SqlValue> first_key;
  std::vector<SqlValue> values;
  std::vector<SqlValue> previous;
  for (std::size_t i = 0; i < items.size(); ++i) {
    QV_RETURN_IF_ERROR(rowValues(items, i, columns.size(), table, values));
    for (std::size_t c = 0; c < values.size() && batch.binary_; ++c)
      batch.binary_ = CopyBinaryTakes(values[c], columns[c].type);
    if (i == 0) {
      for (std::size_t column : key) first_key.push_back(field(values, column));
    } else if (ascending) {
      ascending = keyAfter(previous, values, key);
    }
    if (ranged) {
      for (std::size_t k = 0; k + 1 < key.size() && ranged; ++k) {
        const std::optional<std::strong_ordering> order =
            compareFields(first_key[k], field(values, key[k]));
        ranged = order == std::strong_ordering::equal;
      }
      const auto* last = std::get_if<std::int64_t>(&values[key.back()]);
      ranged = ranged && last != nullptr;
      if (ranged) {
        range.low = i == 0 ? *last : std::min(range.low, *last);
        range.high = i == 0 ? *last : std::max(range.high, *last);
      }
    }
    std::swap(values, previous);  // kept as they are, text they own included
  }
  if (!ascending) {
    base::Result<std::vector<bool>> superseded = supersededRows(items, key, columns.size(), table);
    if (!superseded.ok()) return superseded.error();
    batch.superseded_ = std::move(superseded).value();
  }
  batch.rows_ = static_cast<std::int64_t>(items.size()) -
                std::count(batch.superseded_.begin(), batch.superseded_.end(), true);
  if (ranged) {
    for (std::size_t k = 0; k + 1 < key.size(); ++k) {
      std::optional<std::string> text = PgParamText(first_key[k]);
      if (!text) return batch;  // a NULL key field equals nothing: no range
      range.leading.push_back(*std::move(text));
    }
    batch.range_ = std::move(range);
  }
  return batch;
}

std::string PgCopyBatch::CopySql(const std::string& target) const {
  const std::string columns =
      items_->empty() ? std::string() : QuoteJoin(items_->at(0).ColumnNames(), ",");
  return "COPY " + QuoteIdentifier(target) + " (" + columns + ") FROM STDIN" +
         (binary_ ? " (FORMAT binary)" : "");
}

PgConnection::CopyProducer PgCopyBatch::Producer() const {
  struct Progress {
    std::size_t next = 0;
    std::vector<SqlValue> values;
  };
  auto progress = std::make_shared<Progress>();
  return [this, progress](std::string& piece) -> base::Result<bool> {
    const std::size_t rows = items_->size();
    if (rows == 0) return false;
    const std::vector<ColumnDef>& columns = items_->at(0).Schema().Columns();
    if (binary_ && progress->next == 0) AppendCopyBinaryHeader(piece);
    for (; progress->next < rows && piece.size() < kPieceBytes; ++progress->next) {
      const std::size_t i = progress->next;
      if (!superseded_.empty() && superseded_[i]) continue;
      std::vector<SqlValue>& values = progress->values;
      QV_RETURN_IF_ERROR(rowValues(*items_, i, columns.size(), table_, values));
      if (binary_) {
        AppendCopyBinaryRowStart(piece, values.size());
        for (std::size_t c = 0; c < values.size(); ++c) {
          if (!AppendCopyBinaryField(piece, values[c], columns[c].type))
            return base::Errorf("{}: row {} changed its values while it was written", table_, i);
        }
      } else {
        for (std::size_t c = 0; c < values.size(); ++c) {
          if (c > 0) piece += '\t';
          AppendCopyField(piece, values[c]);
        }
        piece += '\n';
      }
    }
    if (progress->next < rows) return true;
    if (binary_) AppendCopyBinaryTrailer(piece);
    return false;
  };
}

}  // namespace qv::storage
