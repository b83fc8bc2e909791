#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fetchers/engine/loopback_fixture.h"
#include "base/channel.h"
#include "base/context.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/controller_test_util.h"
#include "live/runtime_status_message.h"
#include "log/logger.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::controller::testing {

// Follows the log through the logger's line stream, so a test can wait for a line instead of
// sleeping. WaitFor searches forward from the line after its previous match, so consecutive
// calls also check the order of the lines. One watch at a time.
class LogWatch {
 public:
  explicit LogWatch(log::Level level = log::kDebug)
      : previous_level_(log::CurrentLevel()), stream_(sharedStream()) {
    while (stream_.TryReceive()) {
    }
    log::SetLevel(level);
    log::SetStream(&stream_);
  }
  ~LogWatch() {
    log::SetStream(nullptr);
    log::SetLevel(previous_level_);
  }

  // Whether a line containing `needle` arrives (or has arrived, after the previous match) within
  // `timeout`.
  bool WaitFor(std::string_view needle, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    base::ContextPtr deadline = base::Context::WithTimeout(base::Context::Background(), timeout);
    for (;;) {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].find(needle) != std::string::npos) {
          ++next_;
          return true;
        }
      }
      base::Result<std::string> line = stream_.Receive(*deadline);
      if (!line.ok()) return false;
      lines_.push_back(std::move(line).value());
    }
  }

  // Whether `count` lines containing `needle`, counted from the first line, arrive within
  // `timeout`. Leaves the position of WaitFor alone.
  bool WaitForCount(std::string_view needle, int count,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    base::ContextPtr deadline = base::Context::WithTimeout(base::Context::Background(), timeout);
    while (Count(needle) < count) {
      base::Result<std::string> line = stream_.Receive(*deadline);
      if (!line.ok()) return false;
      lines_.push_back(std::move(line).value());
    }
    return true;
  }

  // Forgets the lines so far: counts and searches start afresh.
  void Mark() {
    Lines();
    lines_.clear();
    next_ = 0;
  }

  // Every line so far.
  const std::vector<std::string>& Lines() {
    while (std::optional<std::string> line = stream_.TryReceive()) lines_.push_back(*line);
    return lines_;
  }
  int Count(std::string_view needle) {
    int count = 0;
    for (const std::string& line : Lines()) count += line.find(needle) != std::string::npos;
    return count;
  }
  // The position of the first line containing `needle`, or -1.
  int IndexOf(std::string_view needle) {
    const std::vector<std::string>& lines = Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

 private:
  // Never destroyed: a thread that is still logging when a watch ends (a job the test has not
  // stopped yet) may be handing its line to the stream at that very moment.
  static base::Channel<std::string>& sharedStream() {
    static auto* stream = new base::Channel<std::string>(1 << 16);
    return *stream;
  }

  log::Level previous_level_;
  base::Channel<std::string>& stream_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// A controller over a real database file in a temporary folder, its providers pointed at the
// fake provider, its loop on a thread of its own.
class ControllerTest : public fetchers::testing::LoopbackTest {
 protected:
  explicit ControllerTest(fake::Options options = {.stock_tickers = 12}) : LoopbackTest(options) {}

  void SetUp() override {
    LoopbackTest::SetUp();
    options_ = Options();
    openStorage();
  }
  void TearDown() override { Stop(); }

  void openStorage() {
    auto opened = storage::SqliteStorage::Open(*base::Context::Background(),
                                               (dir_ / "quorvane-database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }

  // Polygon and Alpha Vantage entries and the fetchers given as their configuration text.
  static config::JSONConfig Config(std::vector<std::string_view> fetchers,
                                   bool with_alpha_vantage = true) {
    config::JSONConfig config;
    config.Version = "1";
    config.HTTPPort = 0;
    config.LogLevel = "debug";
    config.Providers.push_back({"polygon", "test-polygon-key", "premium"});
    if (with_alpha_vantage) config.Providers.push_back({"alphavantage", "test-av-key", "free"});
    for (std::string_view text : fetchers) config.Fetchers.push_back(Fetcher(text));
    return config;
  }

  ControllerOptions Options() const {
    ControllerOptions options;
    options.fetch_period = std::chrono::milliseconds(20);
    options.retry_base = std::chrono::milliseconds(50);
    options.retry_max = std::chrono::milliseconds(200);
    options.provider_options.base_url = fake_.BaseURL();
    return options;
  }

  base::Result<std::unique_ptr<Controller>> New(const config::JSONConfig& config) {
    // The runtime status arrives framed on `broadcast_`, as the service's hub receives it.
    return Controller::New(config, *storage_, live::RuntimeStatusBroadcaster(broadcast_),
                           (dir_ / "quorvane-config.json").string(), options_);
  }

  // Builds the controller and starts its loop.
  void Start(const config::JSONConfig& config) {
    auto built = New(config);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    controller_ = std::move(built).value();
    ctx_ = base::Context::WithCancel(base::Context::Background());
    loop_ = std::jthread([this] { controller_->Run(ctx_); });
  }

  // Cancels the loop's context and waits for its stop sequence to end.
  void Stop() {
    if (!controller_) return;
    ctx_->Cancel();
    loop_.join();
    controller_.reset();
  }

  // Returns once the loop has handled every event it was handling or had taken: it answers a
  // request for the configuration only between two events.
  void Barrier() {
    auto reply = std::make_shared<base::Channel<config::JSONConfig>>(1);
    ASSERT_TRUE(controller_->GetCurrentConfigChan.Send(reply).ok());
    ASSERT_TRUE(reply->Receive().has_value());
  }

  storage::FetcherState State(const std::string& source_id) {
    auto states = storage_->ReadAllFetcherStates(*base::Context::Background());
    EXPECT_TRUE(states.ok());
    if (!states.ok() || !states->contains(source_id)) return {};
    return states->at(source_id);
  }

  void WriteState(const storage::FetcherState& state) {
    storage::RowSpan<storage::FetcherState> row(std::span<const storage::FetcherState>(&state, 1));
    ASSERT_TRUE(storage_
                    ->WriteDataToTable(*base::Context::Background(), row,
                                       storage::FetcherState::kTableName, {})
                    .ok());
  }

  int RequestsTo(std::string_view path) const {
    int count = 0;
    for (const fake::RecordedRequest& request : fake_.Requests())
      count += request.target.starts_with(path);
    return count;
  }

  ::qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
  base::Channel<std::string> broadcast_{10};
  ControllerOptions options_;
  std::unique_ptr<Controller> controller_;
  base::ContextPtr ctx_;
  std::jthread loop_;
};

}  // namespace qv::controller::testing
