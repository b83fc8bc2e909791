#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv::storage {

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

// Collects the values of one or more rows into a caller-owned vector, so a writer can reuse the
// same buffer for every chunk. Add accepts the natural C++ types: integers and bool, floating
// point, text (lvalue strings and literals by view, temporary strings by value), std::optional
// (empty is NULL), nullptr (NULL) and SqlValue itself.
class ValueSink {
 public:
  explicit ValueSink(std::vector<SqlValue>& out) : out_(out) {}

  template <class T>
  ValueSink& Add(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, SqlValue>) {
      out_.push_back(std::forward<T>(value));
    } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::monostate>) {
      out_.emplace_back(std::monostate{});
    } else if constexpr (detail::IsOptional<V>::value) {
      if (value.has_value()) {
        Add(*std::forward<T>(value));
      } else {
        out_.emplace_back(std::monostate{});
      }
    } else if constexpr (std::is_same_v<V, bool>) {
      out_.emplace_back(std::int64_t{value ? 1 : 0});
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
      out_.emplace_back(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      out_.emplace_back(static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, std::string> && !std::is_lvalue_reference_v<T>) {
      out_.emplace_back(std::in_place_type<std::string>, std::move(value));
    } else {
      static_assert(std::is_convertible_v<const V&, std::string_view>,
                    "unsupported SQL value type");
      out_.emplace_back(std::in_place_type<std::string_view>, std::string_view(value));
    }
    return *this;
  }

  // Adds each argument in order.
  template <class... Ts>
  ValueSink& AddAll(Ts&&... values) {
    (Add(std::forward<Ts>(values)), ...);
    return *this;
  }

 private:
  std::vector<SqlValue>& out_;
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
