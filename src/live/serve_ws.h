#pragma once

#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "live/hub.h"
#include "live/connection_limits.h"
#include "server/http/handler.h"

namespace qv::config {
struct JSONConfig;
}

namespace qv::live {

// What the GUI's connection handler works with.
struct LiveChannelDeps {
  Hub& hub;
  // The controller's queue of configurations to apply (capacity 1).
  base::Channel<config::JSONConfig>& update_config;
  // The controller's requests for the configuration in force: each carries a one-element reply
  // queue (the controller's ConfigReply).
  base::Channel<std::shared_ptr<base::Channel<config::JSONConfig>>>& get_current_config;
  ConnectionLimits limits;
};

// The handler of the GUI's WebSocket route. Upgrades the request (only from the service's own
// pages: Origin absent or naming the Host; otherwise 403 and "upgrade: %v"), registers the
// connection with the hub (displacing any other), pushes the configuration in force once as
// "config:full", writes what the hub queues for it, and reads the GUI's messages until the
// connection ends: a "config:full" is decoded and handed to the controller, any other type is
// logged and skipped, and a frame that is not a message envelope ends the connection. Returns when
// the connection has ended and everything it started has stopped; the context's end (server
// shutdown) closes the connection.
//
// Configurations go to the controller from a thread of their own, in the order received, so a
// long apply never stops the connection from reading (and so answering pings).
void ServeWS(const LiveChannelDeps& deps, const http::Request& request,
             http::ResponseWriter& response, const base::ContextPtr& ctx);

// ServeWS as a route handler; `deps` must outlive it.
http::Handler WSHandler(const LiveChannelDeps& deps);

}  // namespace qv::live
