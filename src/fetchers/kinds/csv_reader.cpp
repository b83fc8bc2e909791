/*
 * Implements a pull-style CSV reader over one in-memory page. Next skips empty lines, then reads
 * fields one at a time with readQuoted or readUnquoted until it reaches a line end or the end of
 * the page. Fields whose escaped text had to be copied become views only once the record is
 * complete. fail stores the first error so that later calls repeat it. line_ also counts line
 * breaks inside quoted fields, so messages name the right line.
 */
#include "fetchers/kinds/csv_reader.h"

#include <algorithm>
#include <cstring>

namespace qv::fetchers {

// For example, in "a\r" the CR at position 1 returns 1 because it closes the page, while in "a\rb"
// the same CR returns 0 and stays data.
std::size_t CsvReader::lineEndAt(std::size_t pos) const {
  if (pos >= page_.size()) return 0;
  if (page_[pos] == '\n') return 1;
  if (page_[pos] != '\r') return 0;
  if (pos + 1 == page_.size()) return 1;
  return page_[pos + 1] == '\n' ? 2 : 0;
}

base::Error CsvReader::fail(base::Error error) {
  error_ = error;
  fields_.clear();
  return error;
}

// Clearing comes before the done_ check, so Record() is empty once the end has been reached.
base::Result<bool> CsvReader::Next() {
  if (error_) return *error_;
  fields_.clear();
  unescaped_.clear();
  pending_.clear();
  if (done_) return false;

  while (std::size_t eol = lineEndAt(pos_)) {
    pos_ += eol;
    ++line_;
  }
  if (pos_ >= page_.size()) {
    done_ = true;
    return false;
  }

  record_line_ = line_;
  for (;;) {
    // After a trailing comma the loop comes back with pos_ at the page end and readUnquoted adds
    // an empty field, so "a," reads as {"a", ""}.
    std::optional<base::Error> error =
        pos_ < page_.size() && page_[pos_] == '"' ? readQuoted() : readUnquoted();
    if (error) return fail(std::move(*error));
    if (pos_ >= page_.size()) break;
    if (page_[pos_] == ',') {
      ++pos_;
      continue;
    }
    // readQuoted and readUnquoted stop only at a comma, a line end or the end of the page.
    pos_ += lineEndAt(pos_);
    ++line_;
    break;
  }

  // The views are made only now because unescaped_ may have reallocated while later fields of the
  // record were being copied in.
  for (const Pending& p : pending_) {
    fields_[p.field] = std::string_view(unescaped_).substr(p.offset, p.length);
  }
  // Whatever record comes first, header or not, fixes the count that every later record must
  // match.
  if (field_count_ == CsvFieldCount::kSameAsFirst) {
    if (!expected_fields_) {
      expected_fields_ = fields_.size();
    } else if (fields_.size() != *expected_fields_) {
      return fail(
          base::Errorf("CSV line {}: wrong number of fields: {} where the first record has {}",
                       record_line_, fields_.size(), *expected_fields_));
    }
  }
  return true;
}

std::optional<base::Error> CsvReader::readUnquoted() {
  const std::size_t start = pos_;
  for (; pos_ < page_.size(); ++pos_) {
    const char c = page_[pos_];
    // A CR that neither precedes an LF nor ends the page is data and stays in the field.
    if (c == ',' || c == '\n' || (c == '\r' && lineEndAt(pos_) != 0)) break;
    if (c == '"') {
      return base::Errorf("CSV line {}, field {}: double quote in an unquoted field", line_,
                          fields_.size() + 1);
    }
  }
  fields_.push_back(page_.substr(start, pos_ - start));
  return std::nullopt;
}

std::optional<base::Error> CsvReader::readQuoted() {
  const std::size_t open_line = line_;
  const std::size_t start = pos_ + 1;
  std::size_t scan = start;
  bool doubled = false;
  std::size_t close = 0;
  for (;;) {
    // memchr jumps straight to the next quote; any comma or line break before it is field data.
    const void* found = std::memchr(page_.data() + scan, '"', page_.size() - scan);
    if (found == nullptr) {
      return base::Errorf("CSV line {}, field {}: quoted field is never closed", open_line,
                          fields_.size() + 1);
    }
    const std::size_t quote = static_cast<const char*>(found) - page_.data();
    // Line breaks inside the quoted text advance line_, so later records and messages name the
    // right line.
    line_ += std::count(page_.begin() + scan, page_.begin() + quote, '\n');
    // A quote followed by another quote is an escaped pair: skip both and stay inside the field.
    if (quote + 1 < page_.size() && page_[quote + 1] == '"') {
      doubled = true;
      scan = quote + 2;
      continue;
    }
    close = quote;
    break;
  }
  pos_ = close + 1;
  if (pos_ < page_.size() && page_[pos_] != ',' && lineEndAt(pos_) == 0) {
    return base::Errorf("CSV line {}, field {}: unexpected text after a closing quote", line_,
                        fields_.size() + 1);
  }

  const std::string_view content = page_.substr(start, close - start);
  if (!doubled) {
    fields_.push_back(content);
    return std::nullopt;
  }
  // Each pair is copied as one quote: the content a""b becomes a"b with length 3 at the current
  // end of unescaped_.
  const std::size_t offset = unescaped_.size();
  for (std::size_t i = 0; i < content.size(); ++i) {
    unescaped_.push_back(content[i]);
    if (content[i] == '"') ++i;  // the second quote of a pair
  }
  pending_.push_back({fields_.size(), offset, unescaped_.size() - offset});
  // A placeholder that Next replaces with the real view from pending_ once the record is complete.
  fields_.emplace_back();
  return std::nullopt;
}

}  // namespace qv::fetchers
