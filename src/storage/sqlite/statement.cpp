/*
 * Wraps one SQLite prepared statement. It owns the handle, finalizing it on destruction or when
 * another statement is move-assigned over it, and a move leaves the source empty. Parameters bind
 * either from SqlValue lists or through a ValueSink filled value by value, with text views bound
 * in place. Step checks the connection's bound context before each step. Every SQLite error code
 * becomes a base::Error through the owning connection.
 */
#include "storage/sqlite/statement.h"

#include <sqlite3.h>

#include "storage/sqlite/connection.h"

namespace qv::storage {

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
  // Emptied so that the moved-from object's destructor finalizes nothing.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far is finalized before the other's is taken over.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

int Statement::ParameterCount() const {
  return sqlite3_bind_parameter_count(stmt_);
}

base::Result<void> Statement::Bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  // The cases follow SqlValue's alternative order: NULL, integer, real, text view, owned text.
  switch (value.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt_, index, std::get<1>(value));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt_, index, std::get<2>(value));
      break;
    case 3: {
      const std::string_view text = std::get<3>(value);
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case 4: {
      const std::string& text = std::get<4>(value);
      // Owned text is also bound without a copy, so the SqlValue holding it must live until the
      // statement has run and been reset.
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    default:
      break;
  }
  if (rc != SQLITE_OK) return conn_->ErrorFrom(rc);
  return {};
}

base::Result<void> Statement::BindAll(std::span<const SqlValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] binds to ?1.
    QV_RETURN_IF_ERROR(Bind(static_cast<int>(i) + 1, values[i]));
  }
  return {};
}

base::Result<void> Statement::BindResult(const ValueSink& binder) const {
  if (binder.rc_ != SQLITE_OK) return conn_->ErrorFrom(binder.rc_);
  return {};
}

void ValueSink::bindNull() {
  // put has already advanced count_, so count_ is the 1-based index of this value's parameter.
  // Only the first failing code is kept in rc_, as in the other three binders.
  const int rc = sqlite3_bind_null(stmt_, count_);
  if (rc_ == SQLITE_OK) rc_ = rc;
}

void ValueSink::bindInt(std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, count_, value);
  if (rc_ == SQLITE_OK) rc_ = rc;
}

void ValueSink::bindDouble(double value) {
  const int rc = sqlite3_bind_double(stmt_, count_, value);
  if (rc_ == SQLITE_OK) rc_ = rc;
}

void ValueSink::bindText(std::string_view value, bool copy) {
  const int rc = sqlite3_bind_text64(stmt_, count_, value.data(), value.size(),
                                     copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
  if (rc_ == SQLITE_OK) rc_ = rc;
}

base::Result<bool> Statement::Step() {
  // A context that ended between two statements would not interrupt the next one: SQLite clears
  // a pending interrupt when a statement starts on an otherwise idle connection.
  if (auto err = conn_->ContextError()) return *err;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error error = conn_->ErrorFrom(rc);
  // The error is built before the reset. The reset leaves the statement ready to be bound and run
  // again.
  sqlite3_reset(stmt_);
  return error;
}

base::Result<void> Statement::Run() {
  for (;;) {
    base::Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
  }
  // Reached only on success; a failed Step has already reset the statement.
  sqlite3_reset(stmt_);
  return {};
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

bool Statement::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::ColumnInt(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string_view Statement::ColumnText(int index) const {
  // NULL comes back as a null pointer, read as an empty view. The pointer is taken before the byte
  // count so that the count matches the converted text; the view lasts only until the next step or
  // reset.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

StoredValue Statement::Column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, index);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT:
      return std::string(ColumnText(index));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      const int size = sqlite3_column_bytes(stmt_, index);
      // The bytes are copied into an owned vector, since SQLite's blob pointer lasts only until
      // the next step or reset.
      return Blob(data, data + size);
    }
    default:
      // SQLITE_NULL, read back as monostate.
      return std::monostate{};
  }
}

}  // namespace qv::storage
