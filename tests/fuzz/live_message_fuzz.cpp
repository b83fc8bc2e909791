// The live channel's JSON over any input, read three ways:
//  - as a frame from the GUI: a "config:full" payload that decodes is sent back as the service
//    sends its configuration (compact text, framed by MarshalMessage) and decodes to the same
//    configuration;
//  - as JSON text: MarshalJSON writes the value so that it reads back equal (non-finite numbers as
//    null), escapes what it promises, and matches nlohmann's own dump where nothing is escaped;
//  - as bytes describing a value whose strings may be any bytes and whose floats may be NaN or
//    infinite: the output is still valid JSON and each invalid byte became one U+FFFD.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "byte_reader.h"
#include "config/config.h"
#include "config/json_node.h"
#include "fuzz/fuzz_target.h"
#include "live/message.h"
#include "utf8_reference.h"

namespace qv::fuzz::live_message_checks {

using Json = nlohmann::ordered_json;
using qv::config::JsonNode;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The envelope's payload as the connection handler picks it: the last member named "payload" in
// any letter case; null when there is none.
const JsonNode* payloadOf(const JsonNode& envelope) {
  static const JsonNode kNull;
  const JsonNode* payload = &kNull;
  for (const qv::config::JsonMember& member : envelope.members) {
    if (equalsIgnoringAsciiCase(member.key, "payload")) payload = &member.value;
  }
  return payload;
}

void checkConfigMessage(std::string_view frame) {
  const auto envelope = qv::config::ParseFirstJsonValue(frame);
  if (!envelope.ok() || envelope->kind != JsonNode::Kind::kObject) return;
  const auto config = qv::config::DecodeJSONConfig(*payloadOf(*envelope));
  if (!config.ok()) return;

  const Json payload =
      Json::parse(qv::config::MarshalConfigCompact(*config), nullptr, /*allow_exceptions=*/false);
  QV_FUZZ_CHECK(!payload.is_discarded());
  const auto message = qv::live::MarshalMessage(qv::live::kConfigFull, payload);
  QV_FUZZ_CHECK(message.ok());

  const auto echoed = qv::config::ParseFirstJsonValue(*message);
  QV_FUZZ_CHECK(echoed.ok() && echoed->raw.size() == message->size());
  QV_FUZZ_CHECK(echoed->kind == JsonNode::Kind::kObject && echoed->members.size() == 2);
  QV_FUZZ_CHECK(echoed->members[0].key == "type" &&
                echoed->members[0].value.text == qv::live::kConfigFull);
  QV_FUZZ_CHECK(echoed->members[1].key == "payload");
  auto decoded = qv::config::DecodeJSONConfig(echoed->members[1].value);
  QV_FUZZ_CHECK(decoded.ok());
  // The compact form always carries the metadata object.
  qv::config::JSONConfig expected = *config;
  for (qv::config::JSONFetcher& fetcher : expected.Fetchers) fetcher.MetadataNull = false;
  QV_FUZZ_CHECK(*decoded == expected);
}

// What a value reads back as after MarshalJSON: strings and keys with each invalid byte as
// U+FFFD, non-finite floats as null (a key repaired into an earlier one's text merges with it,
// as a JSON reader takes repeated keys).
Json expectedReadBack(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto member = value.begin(); member != value.end(); ++member) {
        out[qv::fuzz::ReplaceEachBadByte(member.key())] = expectedReadBack(*member);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& element : value) out.push_back(expectedReadBack(element));
      return out;
    }
    case Json::value_t::string:
      return qv::fuzz::ReplaceEachBadByte(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    default:
      return value;
  }
}

bool hasWriterEscapes(std::string_view text) {
  return text.find_first_of("<>&") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Whether some string or key holds a character that the service's writer escapes and nlohmann
// does not.
bool needsWriterEscapes(const Json& value) {
  if (value.is_string()) return hasWriterEscapes(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (hasWriterEscapes(member.key()) || needsWriterEscapes(*member)) return true;
    }
  }
  if (value.is_array()) {
    for (const Json& element : value)
      if (needsWriterEscapes(element)) return true;
  }
  return false;
}

// Marshals `value` and `value` framed as a message, and reads both back.
void checkMarshalled(const Json& value, std::string_view type) {
  const auto text = qv::live::MarshalJSON(value);
  QV_FUZZ_CHECK(text.ok());
  QV_FUZZ_CHECK(!hasWriterEscapes(*text));
  const Json back = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  QV_FUZZ_CHECK(!back.is_discarded());
  const Json expected = expectedReadBack(value);
  QV_FUZZ_CHECK(back == expected);

  const auto message = qv::live::MarshalMessage(type, value);
  QV_FUZZ_CHECK(message.ok());
  QV_FUZZ_CHECK(!hasWriterEscapes(*message));
  const Json envelope = Json::parse(*message, nullptr, /*allow_exceptions=*/false);
  QV_FUZZ_CHECK(envelope.is_object() && envelope.size() == 2);
  QV_FUZZ_CHECK(envelope.begin().key() == "type");
  QV_FUZZ_CHECK(envelope["type"] == qv::fuzz::ReplaceEachBadByte(type));
  QV_FUZZ_CHECK(envelope["payload"] == expected);
}

void checkJsonText(std::string_view text) {
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  checkMarshalled(value, qv::live::kLogsChunk);
  if (!needsWriterEscapes(value)) QV_FUZZ_CHECK(*qv::live::MarshalJSON(value) == value.dump());
}

Json buildValue(qv::fuzz::ByteReader& bytes, int depth) {
  const std::uint8_t kind = bytes.Byte();
  switch (depth > 5 ? kind % 6 : kind % 8) {
    case 0:
      return nullptr;
    case 1:
      return (kind & 0x80) != 0;
    case 2:
      return static_cast<std::int64_t>(bytes.Word());
    case 3:
      return bytes.Word();
    case 4:
      return bytes.Double();
    case 5:
      return bytes.Text();
    case 6: {
      Json array = Json::array();
      for (int n = bytes.Byte() % 5; n > 0; --n) array.push_back(buildValue(bytes, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = bytes.Byte() % 5; n > 0; --n) {
        std::string key = bytes.Text(16);
        object[key] = buildValue(bytes, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace qv::fuzz::live_message_checks

QV_FUZZ_TARGET(live_message) {
  using namespace qv::fuzz::live_message_checks;
  const std::string_view text = qv::fuzz::AsText(input);
  checkConfigMessage(text);
  checkJsonText(text);

  qv::fuzz::ByteReader bytes(input);
  const std::string type = bytes.Text(16);
  const Json built = buildValue(bytes, 0);
  checkMarshalled(built, type);
}
