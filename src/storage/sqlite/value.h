#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace qv::storage {

class Statement;

// A value bound to a statement parameter: NULL, an integer, a real, or text. Text is either a
// view of storage that outlives the statement's execution (the row being written, a literal) or
// owned by the value itself (text computed on the fly). Booleans are bound as the integers 1 / 0.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string_view, std::string>;

// A value read back from a column, by the storage class SQLite reports.
using Blob = std::vector<std::uint8_t>;
using StoredValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Takes the values of one or more rows. Add accepts the natural C++ types: integers and bool,
// floating point, text (lvalue strings and literals by view, temporary strings by value),
// std::optional (empty is NULL), nullptr (NULL) and SqlValue itself.
//
// A sink either collects into a caller-owned vector (reused for every chunk), or binds each value
// straight to the next parameter of a prepared statement (Statement::Binder), which spares the
// writer a copy of every value. A binding sink binds text views without copying, so they must
// stay valid until the statement has run; text it is handed by value is copied.
class ValueSink {
 public:
  explicit ValueSink(std::vector<SqlValue>& out) : out_(&out) {}

  template <class T>
  ValueSink& Add(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, SqlValue>) {
      std::visit([this](auto&& v) { put(std::forward<decltype(v)>(v)); }, std::forward<T>(value));
    } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::monostate>) {
      put(std::monostate{});
    } else if constexpr (detail::IsOptional<V>::value) {
      if (value.has_value()) {
        Add(*std::forward<T>(value));
      } else {
        put(std::monostate{});
      }
    } else if constexpr (std::is_same_v<V, bool>) {
      put(std::int64_t{value ? 1 : 0});
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
      put(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      put(static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, std::string> && !std::is_lvalue_reference_v<T>) {
      put(std::string(std::move(value)));
    } else {
      static_assert(std::is_convertible_v<const V&, std::string_view>,
                    "unsupported SQL value type");
      put(std::string_view(value));
    }
    return *this;
  }

  // Adds each argument in order.
  template <class... Ts>
  ValueSink& AddAll(Ts&&... values) {
    (Add(std::forward<Ts>(values)), ...);
    return *this;
  }

  // Values taken so far.
  int Count() const { return count_; }

 private:
  friend class Statement;
  explicit ValueSink(sqlite3_stmt* stmt) : stmt_(stmt) {}

  void put(std::monostate) {
    ++count_;
    if (out_ != nullptr) {
      out_->emplace_back(std::monostate{});
    } else {
      bindNull();
    }
  }
  void put(std::int64_t value) {
    ++count_;
    if (out_ != nullptr) {
      out_->emplace_back(value);
    } else {
      bindInt(value);
    }
  }
  void put(double value) {
    ++count_;
    if (out_ != nullptr) {
      out_->emplace_back(value);
    } else {
      bindDouble(value);
    }
  }
  void put(std::string_view value) {
    ++count_;
    if (out_ != nullptr) {
      out_->emplace_back(std::in_place_type<std::string_view>, value);
    } else {
      bindText(value, false);
    }
  }
  void put(std::string&& value) {
    ++count_;
    if (out_ != nullptr) {
      out_->emplace_back(std::in_place_type<std::string>, std::move(value));
    } else {
      bindText(value, true);
    }
  }
  void put(const std::string& value) { put(std::string(value)); }

  // Binding to parameter count_; defined beside Statement. The first failure is kept in rc_.
  void bindNull();
  void bindInt(std::int64_t value);
  void bindDouble(double value);
  void bindText(std::string_view value, bool copy);

  std::vector<SqlValue>* out_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int count_ = 0;
  int rc_ = 0;  // SQLITE_OK
};

// Statement arguments from plain C++ values: SqlArgs("AAPL", 1, true).
template <class... Ts>
std::vector<SqlValue> SqlArgs(Ts&&... values) {
  std::vector<SqlValue> out;
  out.reserve(sizeof...(Ts));
  ValueSink(out).AddAll(std::forward<Ts>(values)...);
  return out;
}

}  // namespace qv::storage
