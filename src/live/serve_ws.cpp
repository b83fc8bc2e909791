#include "live/serve_ws.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/json_node.h"
#include "live/message.h"
#include "live/ws_connection.h"
#include "log/logger.h"
#include "server/http/middleware.h"
#include "server/http/plain_text.h"
#include "server/http/url.h"

namespace qv::live {
namespace {

using config::JSONConfig;
using config::JsonNode;

// Configurations received but not yet taken by the controller. The GUI sends one per edit; should
// it send more while the controller is busy with a long apply, reading waits once this many are
// queued.
constexpr std::size_t kPendingConfigs = 16;

constexpr uint16_t kCloseNormal = 1000;
constexpr std::string_view kDisplacedReason = "new connection";

// A message from the GUI: {"type": <string>, "payload": <any JSON>}, keys in any letter case
// (the last of a repeated key counts), other keys ignored.
struct Envelope {
  std::string type;
  JsonNode payload;  // null when absent; its text views point into the frame
};

base::Result<Envelope> decodeEnvelope(std::string_view frame) {
  base::Result<JsonNode> root = config::ParseFirstJsonValue(frame);
  if (!root.ok()) return base::Error("invalid JSON", root.error());
  const size_t end = static_cast<size_t>(root->raw.data() - frame.data()) + root->raw.size();
  if (frame.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return base::Error("invalid JSON: text after the message");
  }
  if (root->kind != JsonNode::Kind::kObject) {
    return base::Errorf("message is a JSON {}, not an object", config::JsonKindName(root->kind));
  }
  Envelope envelope;
  for (config::JsonMember& member : root->members) {
    if (http::EqualsIgnoreCase(member.key, "type")) {
      if (member.value.kind == JsonNode::Kind::kString) {
        envelope.type = std::move(member.value.text);
      } else if (member.value.kind != JsonNode::Kind::kNull) {
        return base::Errorf("message type is a JSON {}, not a string",
                            config::JsonKindName(member.value.kind));
      }
    } else if (http::EqualsIgnoreCase(member.key, "payload")) {
      envelope.payload = std::move(member.value);
    }
  }
  return envelope;
}

// The first source ID that two fetchers share.
std::optional<std::string> duplicateSourceID(const JSONConfig& config) {
  std::set<std::string> seen;
  for (const config::JSONFetcher& fetcher : config.Fetchers) {
    std::string source_id = config::GetSourceID(fetcher);
    if (!seen.insert(source_id).second) return source_id;
  }
  return std::nullopt;
}

// Handles one message; an error ends the connection.
base::Result<void> handleMessage(std::string_view frame, base::Channel<JSONConfig>& pending,
                                 const base::Context& ctx) {
  base::Result<Envelope> envelope = decodeEnvelope(frame);
  if (!envelope.ok()) return envelope.error();
  if (envelope->type != kConfigFull) {
    log::Infof("unknown message type: {}", envelope->type);
    return {};
  }
  base::Result<JSONConfig> config = config::DecodeJSONConfig(envelope->payload);
  if (!config.ok()) {
    log::Warnf("bad config payload: {}", config.error());
    return {};
  }
  // Saving would refuse it (a file holds each fetcher once), after the controller had already
  // made it current.
  if (std::optional<std::string> duplicate = duplicateSourceID(*config)) {
    log::Warnf("bad config payload: duplicate fetcher {}", *duplicate);
    return {};
  }
  log::Infof("Did get config from frontend");
  return pending.Send(*std::move(config), ctx);
}

// Asks the controller for the configuration in force and queues it for the client once.
void pushCurrentConfig(const LiveChannelDeps& deps, Client& client, const base::Context& ctx) {
  auto reply = std::make_shared<base::Channel<JSONConfig>>(1);
  if (!deps.get_current_config.Send(reply, ctx).ok()) return;
  base::Result<JSONConfig> current = reply->Receive(ctx);
  if (!current.ok()) return;
  auto payload = nlohmann::ordered_json::parse(config::MarshalConfigCompact(*current), nullptr,
                                               /*allow_exceptions=*/false);
  base::Result<std::string> message = MarshalMessage(kConfigFull, payload);
  if (!message.ok()) {
    log::Errf("could not frame the configuration for the GUI: {}", message.error());
    return;
  }
  // Fails when the hub has removed the client meanwhile: the message is then dropped.
  (void)client.SendQueue().Send(*std::move(message), ctx);
}

// The connection's writer: sends what the hub queues, in order, and ends the connection with a
// close frame once the hub has closed the queue.
void runWriter(WsConnection& connection, Client& client, const base::Context& ctx) {
  while (true) {
    base::Result<std::string> message = client.SendQueue().Receive(ctx);
    if (!message.ok()) break;
    if (!connection.WriteText(*std::move(message)).ok()) return;  // the connection is closed
  }
  if (ctx.Done()) {
    connection.Close();
  } else if (client.Displaced()) {
    connection.CloseWithFrame(kCloseNormal, std::string(kDisplacedReason));
  } else {
    connection.CloseWithFrame(std::nullopt, "");
  }
}

// Hands received configurations to the controller in order, waiting while it is busy.
void forwardConfigs(base::Channel<JSONConfig>& pending, base::Channel<JSONConfig>& update_config,
                    const base::Context& ctx) {
  while (std::optional<JSONConfig> config = pending.Receive()) {
    if (!update_config.Send(*std::move(config), ctx).ok()) return;
  }
}

}  // namespace

void ServeWS(const LiveChannelDeps& deps, const http::Request& request,
             http::ResponseWriter& response, const base::ContextPtr& ctx) {
  if (!http::SameOriginRequest(request)) {
    log::Errf("upgrade: {}", "request origin not allowed");
    http::WritePlainTextError(response, 403, "403 forbidden: cross-origin request");
    return;
  }
  base::Result<std::shared_ptr<WsConnection>> accepted =
      WsConnection::Accept(response, deps.limits);
  if (!accepted.ok()) {
    log::Errf("upgrade: {}", accepted.error());
    return;
  }
  const std::shared_ptr<WsConnection> connection = *std::move(accepted);
  // Ends with the server (shutdown) or with the reader; closing the socket ends every wait.
  const base::ContextPtr connection_ctx = base::Context::WithCancel(ctx);
  base::Context::Registration closing =
      connection_ctx->OnDone([connection] { connection->Close(); });

  auto client = std::make_shared<Client>();
  if (!deps.hub.Register(client).ok()) {
    connection_ctx->Cancel();
    return;
  }
  base::Channel<JSONConfig> pending(kPendingConfigs);
  std::jthread push([&] { pushCurrentConfig(deps, *client, *connection_ctx); });
  std::jthread writer([&] { runWriter(*connection, *client, *connection_ctx); });
  std::jthread forwarder([&] { forwardConfigs(pending, deps.update_config, *ctx); });

  base::Error read_error("");
  while (true) {
    base::Result<std::string> frame = connection->Read();
    if (!frame.ok()) {
      read_error = frame.error();
      break;
    }
    if (base::Result<void> handled = handleMessage(*frame, pending, *connection_ctx);
        !handled.ok()) {
      read_error = handled.error();
      break;
    }
  }
  // A reader displaced by a newer one, one closed at shutdown and one whose page went away
  // normally ended as expected; only other ends are errors worth a red line.
  const bool ordinary = client->Displaced() || ctx->Done() ||
                        read_error.Message().starts_with("websocket: close 1000") ||
                        read_error.Message().starts_with("websocket: close 1001");
  if (ordinary) {
    log::Debugf("readJSON: {}", read_error);
  } else {
    log::Errf("readJSON: {}", read_error);
  }
  // The hub closes the client's queue, on which the writer sends the close frame and closes.
  if (!deps.hub.Unregister(client).ok()) connection_ctx->Cancel();
  pending.Close();
  writer.join();
  connection_ctx->Cancel();
}

http::Handler WSHandler(const LiveChannelDeps& deps) {
  return [&deps](const http::Request& request, http::ResponseWriter& response,
                 const base::ContextPtr& ctx) { ServeWS(deps, request, response, ctx); };
}

}  // namespace qv::live
