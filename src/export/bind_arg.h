#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "export/qv_export.h"

namespace qv::exporter {

// One argument value of an export query, keeping the type it had at the call site, because that
// type decides how it is bound (or why it can't be): integers of every width and signedness,
// booleans, floats, texts, and also null and lists, which are refused when converted.
// A value type; texts own their bytes.
class BindArg {
 public:
  // The platform's word-size integers, told apart from the fixed-width 64-bit ones.
  struct WordInt {
    std::intptr_t value;
  };
  struct WordUint {
    std::uintptr_t value;
  };

  BindArg(std::nullptr_t) : value_(nullptr) {}  // NOLINT: implicit by design, like the others
  BindArg(bool value) : value_(value) {}        // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) BindArg(T value) : value_(fixedWidth(value)) {}  // NOLINT
  BindArg(WordInt value) : value_(value) {}                                         // NOLINT
  BindArg(WordUint value) : value_(value) {}                                        // NOLINT
  BindArg(float value) : value_(value) {}                                           // NOLINT
  BindArg(double value) : value_(value) {}                                          // NOLINT
  // A null pointer is a null value, not a text.
  BindArg(const char* text)  // NOLINT
      : value_(text == nullptr ? Value(nullptr) : Value(std::string(text))) {}
  // Any other pointer would silently turn into a bool: refused at compile time.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) BindArg(T*)
  = delete;
  BindArg(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  BindArg(std::string text) : value_(std::move(text)) {}         // NOLINT
  BindArg(std::vector<BindArg> items)                            // NOLINT
      : value_(List{std::make_shared<const std::vector<BindArg>>(std::move(items))}) {}

  // The value's type as error messages name it: "int8" ... "int64", "int", "uint8" ... "uint64",
  // "uint", "bool", "float32", "float64", "string", "null", "list".
  std::string_view TypeName() const;

  // The library's bind record for this value: integers and booleans as kind 1, floats widened
  // to double as kind 2, texts as kind 3 pointing at this value's bytes (valid while it lives).
  // Fails with "uint64 overflow: N" / "uint overflow: N" for unsigned values above INT64_MAX and
  // with "unsupported bind type T" for null and lists.
  base::Result<qv_bind> ToQvBind() const;

 private:
  struct List {
    std::shared_ptr<const std::vector<BindArg>> items;
  };
  using Value = std::variant<std::nullptr_t, bool, std::int8_t, std::int16_t, std::int32_t,
                             std::int64_t, WordInt, std::uint8_t, std::uint16_t, std::uint32_t,
                             std::uint64_t, WordUint, float, double, std::string, List>;

  template <std::integral T>
  static Value fixedWidth(T value) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return static_cast<std::int8_t>(value);
      else if constexpr (sizeof(T) == 2)
        return static_cast<std::int16_t>(value);
      else if constexpr (sizeof(T) == 4)
        return static_cast<std::int32_t>(value);
      else
        return static_cast<std::int64_t>(value);
    } else {
      if constexpr (sizeof(T) == 1)
        return static_cast<std::uint8_t>(value);
      else if constexpr (sizeof(T) == 2)
        return static_cast<std::uint16_t>(value);
      else if constexpr (sizeof(T) == 4)
        return static_cast<std::uint32_t>(value);
      else
        return static_cast<std::uint64_t>(value);
    }
  }

  Value value_;
};

}  // namespace qv::exporter
