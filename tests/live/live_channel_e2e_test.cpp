// The real service binary with its GUI channel: a configuration sent over "/ws" is applied (its
// new fetcher runs against build/fake_provider) and saved to the configuration file.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http_e2e_client.h"
#include "service_harness.h"
#include "stored_bars.h"
#include "ws_test_client.h"

namespace qv::e2e {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LiveChannelE2ETest, AConfigurationFromTheGuiIsAppliedAndSaved) {
  FakeProviderProcess fake;
  testing::TempDir dir;
  const auto config_file = dir.path() / "quorvane-config.json";
  std::ofstream(config_file) << ServiceConfig({kAlphaVantageTickers});
  ServiceProcess service(dir.path(), fake.BaseURL());
  const uint16_t port = static_cast<uint16_t>(WaitUntilListening(service).port);

  auto client = testing::WsClient::Connect(port);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Status and log messages may come first.
  nlohmann::json envelope = nlohmann::json::object();
  while (envelope.value("type", "") != "config:full") {
    auto message = (*client)->Read();
    ASSERT_TRUE(message.ok()) << message.error().Message();
    envelope = nlohmann::json::parse(*message);
  }
  ASSERT_EQ(envelope["payload"]["fetchers"].size(), 1u);

  // The GUI sends the whole configuration back with one more fetcher.
  envelope["payload"]["fetchers"].push_back(nlohmann::json::parse(kPolygonTickers));
  ASSERT_TRUE((*client)->Write(envelope.dump()).ok());

  ASSERT_TRUE(service.WaitForLine("Did get config from frontend")) << service.Output();
  ASSERT_TRUE(service.WaitForLine(JobDone("tickerslistpolygon"))) << service.Output();
  EXPECT_EQ(service.Interrupt(), 0);
  auto saved = nlohmann::json::parse(readFile(config_file));
  ASSERT_EQ(saved["fetchers"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["fetchers"][1]["type"], "tickerslist");
  EXPECT_EQ(saved["fetchers"][1]["provider_id"], "polygon");
}

}  // namespace
}  // namespace qv::e2e
