#include <algorithm>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "fetchers/kinds/polygon_json_internal.h"

namespace qv::fetchers::polygon_json {
namespace {

struct PaddedBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;  // bytes usable before the padding
};

// One parser per thread, reused for every list page that thread decodes.
struct ThreadDecoder {
  od::parser parser;
  od::document doc;
};

ThreadDecoder& threadDecoder() {
  thread_local ThreadDecoder decoder;
  return decoder;
}

}  // namespace

simdjson::padded_string_view ThreadPaddedCopy(std::string_view body) {
  thread_local PaddedBuffer buffer;
  // The first call allocates even for an empty body: the padding is written in any case.
  if (buffer.bytes == nullptr || buffer.capacity < body.size()) {
    // Grow by half again so that a run of slightly larger pages does not reallocate each time.
    const std::size_t capacity = std::max(body.size(), buffer.capacity + buffer.capacity / 2);
    buffer.bytes = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    buffer.capacity = capacity;
  }
  if (!body.empty()) std::memcpy(buffer.bytes.get(), body.data(), body.size());
  std::memset(buffer.bytes.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer.bytes.get(), body.size(),
                                      buffer.capacity + simdjson::SIMDJSON_PADDING);
}

error_code Iterate(std::string_view body, od::document*& doc) {
  ThreadDecoder& decoder = threadDecoder();
  if (error_code err = decoder.parser.iterate(ThreadPaddedCopy(body)).get(decoder.doc)) return err;
  doc = &decoder.doc;
  return simdjson::SUCCESS;
}

errors::CustomError DecodeError(std::string_view message, error_code code) {
  const base::Error cause(simdjson::error_message(code));
  return errors::SignalError(errors::CustomErrorKind::KindDecodeJSON, "",
                             base::Errorf("{}: {}", message, cause));
}

}  // namespace qv::fetchers::polygon_json
