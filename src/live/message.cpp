#include "live/message.h"

#include <nlohmann/json.hpp>

namespace qv::live {
namespace {

// Structural JSON never contains these characters, so escaping them in the serialised text
// touches string contents only.
std::string escapeHTMLSensitive(const std::string& json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value) {
  try {
    return escapeHTMLSensitive(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
}

base::Result<std::string> MarshalMessage(std::string_view type, const nlohmann::ordered_json& payload) {
  // The payload keeps its own member order; it is spliced in as already-serialised text.
  auto payload_text = MarshalJSON(payload);
  if (!payload_text.ok()) return payload_text.error();
  auto type_text = MarshalJSON(nlohmann::ordered_json(type));
  if (!type_text.ok()) return type_text.error();
  std::string out;
  out.reserve(payload_text->size() + type_text->size() + 24);
  out += "{\"type\":";
  out += *type_text;
  out += ",\"payload\":";
  out += *payload_text;
  out += '}';
  return out;
}

}  // namespace qv::live
