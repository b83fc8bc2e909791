#pragma once

// simdjson On-Demand helpers shared by the Polygon page processors. Internal to the kinds module:
// the public headers of the Polygon kinds do not expose simdjson.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/custom_error.h"

namespace qv::fetchers::polygon_json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Starts an On-Demand walk of `body`. On-Demand reads up to SIMDJSON_PADDING bytes past the end,
// which a view handed in by the caller does not promise, so the body is copied into a padded
// buffer that belongs to the calling thread and only grows; the parser is per thread as well, so
// its internal buffers are reused from page to page. The document refers to both: it is valid
// until the same thread calls Iterate again.
error_code Iterate(std::string_view body, od::document*& doc);

// Field readers. JSON null leaves a plain field at its zero value (empty text, false, 0) and an
// optional one empty; a value of another JSON type is an error (INCORRECT_TYPE).
error_code Read(od::value& value, std::string& out);
error_code Read(od::value& value, std::optional<std::string>& out);
error_code Read(od::value& value, bool& out);
error_code Read(od::value& value, std::optional<bool>& out);
error_code Read(od::value& value, double& out);
error_code Read(od::value& value, std::optional<double>& out);
// Integers also accept a number written with a fraction or exponent (100.0), truncated.
error_code Read(od::value& value, std::int64_t& out);
error_code Read(od::value& value, std::optional<std::int64_t>& out);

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
