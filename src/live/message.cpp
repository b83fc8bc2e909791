#include "live/message.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace qv::live {
namespace {

// Writes `value` through the writer: objects with their members in stored order, strings and
// keys through the writer's escaping, numbers exactly as nlohmann prints them.
base::Result<void> writeValue(base::JsonWriter& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      out.BeginObject();
      for (auto member = value.begin(); member != value.end(); ++member) {
        out.Key(member.key());
        if (base::Result<void> written = writeValue(out, *member); !written.ok()) return written;
      }
      out.EndObject();
      return {};
    case Type::array:
      out.BeginArray();
      for (const nlohmann::ordered_json& element : value) {
        if (base::Result<void> written = writeValue(out, element); !written.ok()) return written;
      }
      out.EndArray();
      return {};
    case Type::string:
      out.String(value.get_ref<const std::string&>());
      return {};
    case Type::boolean:
      out.Bool(value.get<bool>());
      return {};
    case Type::null:
      out.Null();
      return {};
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
    case Type::binary:
      // No strings inside: nlohmann's text is final (a non-finite float prints as null, binary
      // as its bytes object).
      out.Raw(value.dump());
      return {};
    case Type::discarded:
      break;
  }
  return base::Error("json: a discarded value has no JSON text");
}

}  // namespace

base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value) {
  base::JsonWriter out;
  if (base::Result<void> written = writeValue(out, value); !written.ok()) return written.error();
  return std::move(out).Take();
}

base::Result<std::string> MarshalMessage(std::string_view type,
                                         const nlohmann::ordered_json& payload) {
  base::JsonWriter out;
  out.BeginObject().Key("type").String(type).Key("payload");
  if (base::Result<void> written = writeValue(out, payload); !written.ok()) return written.error();
  out.EndObject();
  return std::move(out).Take();
}

}  // namespace qv::live
