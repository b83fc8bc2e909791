/*
 * Converts a BindArg into the export library's qv_bind record. TypeName looks up a name by the
 * index of the held alternative. ToQvBind dispatches on that alternative with an overload set:
 * bool and every integer width become INT64, floats become DOUBLE, and strings become TEXT
 * pointing into the held string. Null and lists become errors.
 */
#include "export/bind_arg.h"

#include <limits>
#include <type_traits>

namespace qv::exporter {
namespace {

// Unsigned values above this bound cannot be represented as a signed 64-bit integer.
constexpr auto kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

qv_bind integerBind(long long value) {
  // The record is value-initialised, so any field not set here is zero.
  qv_bind bind{};
  bind.kind = QV_BIND_INT64;
  bind.i64_ = value;
  return bind;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 has no deduction for aggregates

}  // namespace

std::string_view BindArg::TypeName() const {
  // The names follow the order of the Value alternatives, which is the order index() counts in.
  static constexpr std::string_view kNames[] = {
      "null",   "bool",   "int8",   "int16", "int32",   "int64",   "int",    "uint8",
      "uint16", "uint32", "uint64", "uint",  "float32", "float64", "string", "list"};
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[value_.index()];
}

base::Result<qv_bind> BindArg::ToQvBind() const {
  return std::visit(
      Overloaded{
          [this](std::nullptr_t) -> base::Result<qv_bind> {
            return base::Errorf("unsupported bind type {}", TypeName());
          },
          [this](const List&) -> base::Result<qv_bind> {
            return base::Errorf("unsupported bind type {}", TypeName());
          },
          [](bool value) -> base::Result<qv_bind> { return integerBind(value ? 1 : 0); },
          [](WordInt value) -> base::Result<qv_bind> { return integerBind(value.value); },
          [](std::uint64_t value) -> base::Result<qv_bind> {
            // For example, 9223372036854775807 binds, while 9223372036854775808 fails with "uint64
            // overflow".
            if (value > kMaxInt64) return base::Errorf("uint64 overflow: {}", value);
            return integerBind(static_cast<long long>(value));
          },
          [](WordUint value) -> base::Result<qv_bind> {
            if (value.value > kMaxInt64) return base::Errorf("uint overflow: {}", value.value);
            return integerBind(static_cast<long long>(value.value));
          },
          [](std::integral auto value) -> base::Result<qv_bind> { return integerBind(value); },
          [](std::floating_point auto value) -> base::Result<qv_bind> {
            qv_bind bind{};
            bind.kind = QV_BIND_DOUBLE;
            bind.f64_ = static_cast<double>(value);
            return bind;
          },
          [](const std::string& text) -> base::Result<qv_bind> {
            qv_bind bind{};
            bind.kind = QV_BIND_TEXT;
            // The record points into the string held in `value_` without copying, so it is valid
            // only while this BindArg lives unchanged.
            bind.s_ptr = text.data();
            bind.s_len = text.size();
            return bind;
          },
      },
      value_);
}

}  // namespace qv::exporter
