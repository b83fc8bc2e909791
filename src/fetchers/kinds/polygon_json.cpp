#include <cmath>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "fetchers/kinds/polygon_json_internal.h"

namespace qv::fetchers::polygon_json {
namespace {

// One padded copy buffer and one parser per thread, reused for every page that thread decodes.
struct ThreadDecoder {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;  // bytes usable before the padding
  od::parser parser;
  od::document doc;
};

ThreadDecoder& threadDecoder() {
  thread_local ThreadDecoder decoder;
  return decoder;
}

// Whether the value is JSON null; consumes it when it is.
error_code takeNull(od::value& value, bool& is_null) {
  return value.is_null().get(is_null);
}

}  // namespace

error_code Iterate(std::string_view body, od::document*& doc) {
  ThreadDecoder& decoder = threadDecoder();
  if (decoder.capacity < body.size()) {
    // Grow by half again so that a run of slightly larger pages does not copy every time.
    const std::size_t capacity = std::max(body.size(), decoder.capacity + decoder.capacity / 2);
    decoder.buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    decoder.capacity = capacity;
  }
  if (!body.empty()) std::memcpy(decoder.buffer.get(), body.data(), body.size());
  // The padding must not look like JSON to the scanner; zero it after the copied bytes.
  std::memset(decoder.buffer.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::padded_string_view view(decoder.buffer.get(), body.size(),
                                    decoder.capacity + simdjson::SIMDJSON_PADDING);
  if (error_code err = decoder.parser.iterate(view).get(decoder.doc)) return err;
  doc = &decoder.doc;
  return simdjson::SUCCESS;
}

error_code Read(od::value& value, std::string& out) {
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

error_code Read(od::value& value, std::optional<std::string>& out) {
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

error_code Read(od::value& value, bool& out) {
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (is_null) {
    out = false;
    return simdjson::SUCCESS;
  }
  return value.get_bool().get(out);
}

error_code Read(od::value& value, std::optional<bool>& out) {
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

error_code Read(od::value& value, double& out) {
  // A number is the common case; null is tried only when the number fails.
  if (value.get_double().get(out) == simdjson::SUCCESS) return simdjson::SUCCESS;
  bool is_null = false;
  if (error_code err = takeNull(value, is_null)) return err;
  if (!is_null) return value.get_double().get(out);
  out = 0;
  return simdjson::SUCCESS;
}

error_code Read(od::value& value, std::optional<double>& out) {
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

error_code Read(od::value& value, std::int64_t& out) {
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

error_code Read(od::value& value, std::optional<std::int64_t>& out) {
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

errors::CustomError DecodeError(std::string_view message, error_code code) {
  const base::Error cause(simdjson::error_message(code));
  return errors::SignalError(errors::CustomErrorKind::KindDecodeJSON, "",
                             base::Errorf("{}: {}", message, cause));
}

}  // namespace qv::fetchers::polygon_json
