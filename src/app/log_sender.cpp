#include "app/log_sender.h"

#include <nlohmann/json.hpp>

#include "live/message.h"

namespace qv::app {

void LogSender::Run() {
  std::vector<std::string> batch;
  batch.reserve(kInitialBatchCapacity);
  while (auto first = lines_.Receive()) {
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxBatch) {
      auto next = lines_.TryReceive();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    nlohmann::ordered_json payload;
    payload["lines"] = std::move(batch);
    batch.clear();
    batch.reserve(kInitialBatchCapacity);
    // A batch that cannot be framed is dropped; logging about it would feed the same queue.
    auto message = live::MarshalMessage(live::kLogsChunk, payload);
    if (!message.ok()) continue;
    if (!broadcast_.Send(std::move(message).value()).ok()) return;
  }
}

}  // namespace qv::app
