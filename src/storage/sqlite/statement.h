#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/value.h"

struct sqlite3_stmt;

namespace qv::storage {

class Connection;

// A prepared statement, finalized when it goes away. Belongs to one connection and is used on
// that connection's thread only; it must not outlive the connection.
class Statement {
 public:
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int ParameterCount() const;

  // Binds `values` to parameters 1..n. Text is bound without copying: a view must stay valid
  // until the statement has been stepped and reset.
  base::Result<void> BindAll(std::span<const SqlValue> values);
  base::Result<void> Bind(int index, const SqlValue& value);
  // A sink that binds every value it is given to the next parameter, from 1; BindResult tells
  // whether every bind succeeded.
  ValueSink Binder() { return ValueSink(stmt_); }
  base::Result<void> BindResult(const ValueSink& binder) const;

  // Advances: true when a row is ready, false when done. Fails at once with the bound context's
  // error when that context has ended.
  base::Result<bool> Step();
  // Steps to completion and resets, ready to be bound again.
  base::Result<void> Run();
  // Rewinds for another execution; keeps bindings.
  void Reset();

  // Columns of the current row.
  int ColumnCount() const;
  std::string ColumnName(int index) const;
  bool ColumnIsNull(int index) const;
  std::int64_t ColumnInt(int index) const;
  std::string_view ColumnText(int index) const;
  // The value by the storage class SQLite reports for it.
  StoredValue Column(int index) const;

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

}  // namespace qv::storage
