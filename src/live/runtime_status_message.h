#pragma once

// The controller's runtime status on the live channel: its JSON document and its
// "runtimeStatus:full" message.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "controller/runtime_status.h"

namespace qv::live {

// The JSON of the status, members in their documented order; absent optionals are null and
// empty arrays stay arrays.
nlohmann::ordered_json ToJSON(const controller::RuntimeStatus& status);

// The "runtimeStatus:full" message of `status`, framed by MarshalMessage.
base::Result<std::string> MarshalRuntimeStatus(const controller::RuntimeStatus& status);

// A sink for the controller that frames each status and offers it to `broadcast` (the hub's
// queue) without waiting: when the queue is full the status is dropped, and the next one
// replaces it. A status that cannot be framed is logged and dropped. `broadcast` must outlive
// the sink.
controller::RuntimeStatusSink RuntimeStatusBroadcaster(base::Channel<std::string>& broadcast);

}  // namespace qv::live
