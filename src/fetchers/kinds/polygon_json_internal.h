#pragma once

// simdjson On-Demand helpers shared by the Polygon page processors. Internal to the kinds module:
// the public headers of the Polygon kinds do not expose simdjson.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/custom_error.h"

namespace qv::fetchers::polygon_json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// `body` copied into a buffer of the calling thread that has SIMDJSON_PADDING zero bytes after it
// (On-Demand reads that far past the end, which a view handed in by a caller does not promise).
// The buffer only grows and is reused; the view is valid until the thread's next call.
simdjson::padded_string_view ThreadPaddedCopy(std::string_view body);

// Starts an On-Demand walk of `body`. On-Demand reads up to SIMDJSON_PADDING bytes past the end,
// which a view handed in by the caller does not promise, so the body is copied into a padded
// buffer that belongs to the calling thread and only grows; the parser is per thread as well, so
// its internal buffers are reused from page to page. The document refers to both: it is valid
// until the same thread calls Iterate again.
error_code Iterate(std::string_view body, od::document*& doc);

// Field readers. JSON null leaves a plain field at its zero value (empty text, false, 0) and an
// optional one empty; a value of another JSON type is an error (INCORRECT_TYPE). Integers also
// accept a number written with a fraction or exponent (100.0), truncated. Inline, so that a unit
// compiled for another simdjson implementation gets readers of its own.

// Whether the value is JSON null; consumes it when it is.
inline error_code takeNull(od::value& value, bool& is_null) {
  return value.is_null().get(is_null);
}

inline error_code Read(od::value& value, std::string& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out.clear();
    return simdjson::SUCCESS;
  }
  std::string_view text;
  if (error_code err = value.get_string().get(text)) return err;
  out.assign(text);
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, std::optional<std::string>& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  std::string_view text;
  if (error_code err = value.get_string().get(text)) return err;
  out.emplace(text);
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, bool& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out = false;
    return simdjson::SUCCESS;
  }
  return value.get_bool().get(out);
}

inline error_code Read(od::value& value, std::optional<bool>& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  bool flag = false;
  if (error_code err = value.get_bool().get(flag)) return err;
  out = flag;
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, double& out) {
  // A number is the common case; null is tried only when the number fails.
  if (value.get_double().get(out) == simdjson::SUCCESS) return simdjson::SUCCESS;
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (!is_null) return value.get_double().get(out);
  out = 0;
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, std::optional<double>& out) {
  double number = 0;
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  if (error_code err = value.get_double().get(number)) return err;
  out = number;
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, std::int64_t& out) {
  if (value.get_int64().get(out) == simdjson::SUCCESS) return simdjson::SUCCESS;
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out = 0;
    return simdjson::SUCCESS;
  }
  // Counts and times sometimes arrive as 12.0; outside the int64 range they stay an error.
  double number = 0;
  if (error_code err = value.get_double().get(number)) return err;
  if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) {
    return simdjson::NUMBER_OUT_OF_RANGE;
  }
  out = static_cast<std::int64_t>(number);
  return simdjson::SUCCESS;
}

inline error_code Read(od::value& value, std::optional<std::int64_t>& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  std::int64_t number = 0;
  if (error_code err = Read(value, number)) return err;
  out = number;
  return simdjson::SUCCESS;
}

// Calls `on_field(key, value)` for every member of the top-level object of `body`, in order; a
// member the callback does not read is skipped. Fails on a body that is not one complete JSON
// object (empty, another JSON type, cut short, malformed) and with the callback's first error.
template <class OnField>
error_code ForEachTopLevelField(std::string_view body, OnField&& on_field) {
  od::document* doc = nullptr;
  if (error_code err = Iterate(body, doc)) return err;
  od::object top;
  if (error_code err = doc->get_object().get(top)) return err;
  for (auto member : top) {
    od::field field;
    if (error_code err = std::move(member).get(field)) return err;
    std::string_view key;
    if (error_code err = field.unescaped_key().get(key)) return err;
    if (error_code err = on_field(key, field.value())) return err;
  }
  // The object must be the whole body: anything after it is an error.
  if (doc->current_location().error() != simdjson::OUT_OF_BOUNDS) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Calls `on_field(key, value)` for every member of `object_value`, which must be a JSON object.
template <class OnField>
error_code ForEachField(od::value& object_value, OnField&& on_field) {
  od::object object;
  if (error_code err = object_value.get_object().get(object)) return err;
  for (auto member : object) {
    od::field field;
    if (error_code err = std::move(member).get(field)) return err;
    std::string_view key;
    if (error_code err = field.unescaped_key().get(key)) return err;
    if (error_code err = on_field(key, field.value())) return err;
  }
  return simdjson::SUCCESS;
}

// Calls `on_element(value)` for every element of `array_value`; JSON null is an empty array.
template <class OnElement>
error_code ForEachElement(od::value& array_value, OnElement&& on_element) {
  bool is_null = false;
  if (error_code err = array_value.is_null().get(is_null)) return err;
  if (is_null) return simdjson::SUCCESS;
  od::array array;
  if (error_code err = array_value.get_array().get(array)) return err;
  for (auto element : array) {
    od::value item;
    if (error_code err = std::move(element).get(item)) return err;
    if (error_code err = on_element(item)) return err;
  }
  return simdjson::SUCCESS;
}

// The failure of a page: kind KindDecodeJSON, no added message, and the cause
// "<message>: <decoder's text>".
errors::CustomError DecodeError(std::string_view message, error_code code);

}  // namespace qv::fetchers::polygon_json
