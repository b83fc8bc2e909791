#include "app/application.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/banner.h"
#include "app/database_choice.h"
#include "app/interrupt_context.h"
#include "app/log_sender.h"
#include "app/service_notifier.h"
#include "app/service_status.h"
#include "base/channel.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "controller/controller.h"
#include "live/hub.h"
#include "live/runtime_status_message.h"
#include "live/serve_ws.h"
#include "log/logger.h"
#include "server/server.h"
#include "storage/storage.h"

namespace qv::app {
namespace {

constexpr const char* kConfigFile = "quorvane-config.json";
constexpr const char* kDatabaseFile = "quorvane-database.db";
constexpr std::size_t kLogStreamCapacity = 4096;
constexpr int kExitFatal = 2;
constexpr int kExitListenerFailed = 1;

// Standard output may be a pipe whose reader has gone (`quorvane | tee log` after tee ended):
// a write must then fail with EPIPE, which every console writer ignores, rather than end the
// process before its shutdown sequence. libcurl, run with CURLOPT_NOSIGNAL, leaves SIGPIPE on its
// sockets to the application as well. Done before any thread starts.
void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// glibc gives a thread that allocates while another holds an arena an arena of its own, up to
// eight per core, and memory freed into one stays with it. The service's short-lived query and
// connection threads then spread its heap over all of them, and its resident memory climbs for
// minutes before it levels off well above what is in use. Two arenas keep it close to that (the
// per-thread caches still serve most small allocations without a lock). MALLOC_ARENA_MAX in the
// environment decides instead when it is set. Done before any thread starts.
void limitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 2);
}

bool isVersionRequest(int argc, char** argv) {
  if (argc < 2) return false;
  std::string_view arg = argv[1];
  return arg == "-v" || arg == "--version" || arg == "version";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The listener could not start or stopped by itself: the service is unusable, and there is no
// orderly way back, so the process ends at once. The line carries the local date and time.
[[noreturn]] void listenerFailed(const base::Error& error) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  writeAll(STDERR_FILENO, fmt::format("{}ListenAndServe failed: {}\n", stamp, error));
  std::_Exit(kExitListenerFailed);
}

int fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
  return kExitFatal;
}

std::string levelNamesJoined() {
  std::string names;
  for (std::string_view name : log::kOrderedLevelNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// Queues and threads that live as long as the process: the hub and the log sender are never
// stopped, so what they use is never destroyed.
template <class T, class... Args>
T& processLifetime(Args&&... args) {
  return *new T(std::forward<Args>(args)...);  // intentionally never freed
}

void startHub(live::Hub& hub) {
  std::thread([&hub] { hub.Run(); }).detach();
}

void startLogSender(base::Channel<std::string>& broadcast) {
  auto& stream = processLifetime<log::LineStream>(kLogStreamCapacity);
  log::SetStream(&stream);
  std::thread([&stream, &broadcast] { LogSender(stream, broadcast).Run(); }).detach();
}

// Test-only variables, read so that the end-to-end tests, which run this binary, need not wait
// minutes of real time for the controller's clocks. Nobody sets them in production; unset or
// empty, they leave the controller's defaults as they are.
//   QUORVANE_TEST_HEARTBEAT_MS    the period of the "[Heartbeat]" status line (10 s otherwise)
//   QUORVANE_TEST_CLOCK_AHEAD_MS  how far ahead of the real clock the controller reads the time
//                                 when it decides whether stored data has gone stale (0 otherwise)
//   QUORVANE_TEST_QUOTA_CLOCK_AHEAD_MS  how far ahead of the real clock the daily request quotas
//                                 read the time, which sets the UTC day they count in (0 otherwise)
//   QUORVANE_TEST_HOLD_BEFORE_RESET_MS  how long a rebuild waits before it empties its table, so
//                                 that a test can stop the process at that instant (0 otherwise)
//   QUORVANE_TEST_FAIL_WRITE      "<table>:<n>": the n-th write request to that table fails, once,
//                                 after a second, as a write does that meets a locked database
constexpr const char* kTestHeartbeatVariable = "QUORVANE_TEST_HEARTBEAT_MS";
constexpr const char* kTestClockAheadVariable = "QUORVANE_TEST_CLOCK_AHEAD_MS";
constexpr const char* kTestQuotaClockAheadVariable = "QUORVANE_TEST_QUOTA_CLOCK_AHEAD_MS";
constexpr const char* kTestHoldBeforeResetVariable = "QUORVANE_TEST_HOLD_BEFORE_RESET_MS";
constexpr const char* kTestFailWriteVariable = "QUORVANE_TEST_FAIL_WRITE";

// A test-only variable's whole number of milliseconds (`minimum` or more), or nothing when unset.
base::Result<std::optional<std::chrono::milliseconds>> testMilliseconds(const char* name,
                                                                        long long minimum) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::optional<std::chrono::milliseconds>();
  const std::string_view text(value);
  long long millis = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (ec != std::errc() || end != text.data() + text.size() || millis < minimum) {
    return base::Errorf("{} must be a whole number of milliseconds >= {}, got \"{}\"", name,
                        minimum, text);
  }
  return std::optional(std::chrono::milliseconds(millis));
}

// The write fault QUORVANE_TEST_FAIL_WRITE asks for, or none when it is unset.
base::Result<storage::WriteFaultHook> testWriteFault() {
  const char* value = std::getenv(kTestFailWriteVariable);
  if (value == nullptr || *value == '\0') return storage::WriteFaultHook{};
  const std::string_view text(value);
  const std::size_t colon = text.rfind(':');
  int nth = 0;
  const char* digits = colon == std::string_view::npos ? text.end() : text.data() + colon + 1;
  const auto [end, ec] = std::from_chars(digits, text.data() + text.size(), nth);
  if (colon == 0 || colon == std::string_view::npos || ec != std::errc() ||
      end != text.data() + text.size() || nth < 1) {
    return base::Errorf("{} must be \"<table>:<n>\" with n >= 1, got \"{}\"",
                        kTestFailWriteVariable, text);
  }
  // Asked on the writer's thread only. The second lets the job queue more pages behind the
  // failing one, as they are when a write waits out the busy timeout.
  return storage::WriteFaultHook(
      [table = std::string(text.substr(0, colon)), nth, seen = std::make_shared<int>(0)](
          const storage::WriteRequest& request) -> std::optional<base::Error> {
        if (request.tableName != table || ++*seen != nth) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return base::Errorf("injected failure of write {} to {} ({})", nth, table,
                            kTestFailWriteVariable);
      });
}

base::Result<controller::ControllerOptions> controllerOptions() {
  controller::ControllerOptions options;
  auto heartbeat = testMilliseconds(kTestHeartbeatVariable, 1);
  if (!heartbeat.ok()) return heartbeat.error();
  if (*heartbeat) options.status_period = **heartbeat;
  auto ahead = testMilliseconds(kTestClockAheadVariable, 0);
  if (!ahead.ok()) return ahead.error();
  if (*ahead) options.staleness_clock_ahead = **ahead;
  auto quota_ahead = testMilliseconds(kTestQuotaClockAheadVariable, 0);
  if (!quota_ahead.ok()) return quota_ahead.error();
  if (*quota_ahead) options.quota_clock_ahead = **quota_ahead;
  auto hold = testMilliseconds(kTestHoldBeforeResetVariable, 0);
  if (!hold.ok()) return hold.error();
  if (*hold) options.hold_before_reset = **hold;
  auto fault = testWriteFault();
  if (!fault.ok()) return fault.error();
  options.write_fault = std::move(fault).value();
  return options;
}

}  // namespace

// Every HTTP connection takes a descriptor: the service may use as many as the system lets it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

int Main(int argc, char** argv) {
  ignoreBrokenPipes();
  limitMallocArenas();
  raiseDescriptorLimit();
  if (isVersionRequest(argc, argv)) {
    writeAll(STDOUT_FILENO, std::string(QV_VERSION) + "\n");
    return 0;
  }

  // Everything logged before the configuration is read is shown.
  log::SetLevel(log::kTrace);
  InterruptContext interrupt;
  const base::ContextPtr& ctx = interrupt.Context();

  auto& hub = processLifetime<live::Hub>();
  startHub(hub);
  startLogSender(hub.Broadcast);

  const std::optional<std::string> database_url = DatabaseUrlFromEnvironment();
  auto storage = OpenDatabase(*ctx, database_url, kDatabaseFile);
  if (!storage.ok())
    return fatal(fmt::format("Could not initiate database with error: {}", storage.error()));
  // The database closes when `storage` goes out of scope, before the interrupt handling is
  // released.

  auto config = config::LoadJSONConfig(kConfigFile);
  if (!config.ok())
    return fatal(fmt::format("Could not load initial config with error: {}", config.error()));

  auto level = log::GetLogLevelFromString(config->LogLevel);
  if (!level.ok()) {
    std::string message = "Invalid log level, must be any of: " + levelNamesJoined();
    return fatal(log::ColorEnabled() ? "\x1b[31m" + message + "\x1b[0m" : message);
  }
  auto environment = server::ReadServerEnvironment();
  if (!environment.ok()) return fatal(fmt::format("{}", environment.error()));
  environment->version = QV_VERSION;
  environment->postgres_url = database_url;
  auto controller_options = controllerOptions();
  if (!controller_options.ok()) return fatal(fmt::format("{}", controller_options.error()));
  // Outlives the controller and the HTTP server, which report to it.
  ServiceNotifier notifier(ServiceNotifier::SettingsFromEnvironment());
  controller::RuntimeStatusSink publish_status = live::RuntimeStatusBroadcaster(hub.Broadcast);
  if (notifier.Enabled()) publish_status = ReportingTo(notifier, std::move(publish_status));
  if (notifier.WatchdogEnabled())
    controller_options->loop_turn = [&notifier] { notifier.LoopTurn(); };

  if (*level != log::kSilent) writeAll(STDOUT_FILENO, Banner(log::ColorEnabled()));
  log::SetLevel(*level);

  const config::JSONConfig initial_config = *config;
  auto built = controller::Controller::New(*std::move(config), **storage, std::move(publish_status),
                                           kConfigFile, *std::move(controller_options));
  if (!built.ok()) return fatal(fmt::format("{}", built.error()));
  std::unique_ptr<controller::Controller> controller = std::move(built).value();

  // The controller loop is the one background service that shutdown waits for. Its thread is
  // declared after the controller, so it is joined before the controller goes away.
  base::WaitGroup services;
  services.Add(1);
  std::jthread controller_loop([&controller, &services, ctx] {
    controller->Run(ctx);
    services.Done();
  });

  // Declared before the server, so that the GUI route's handlers never outlive it.
  const live::LiveChannelDeps live_channel{
      hub, controller->UpdateConfigChan, controller->GetCurrentConfigChan, {}};
  std::unique_ptr<server::Server> http_server =
      server::Server::NewServer(initial_config, **storage, *controller, *std::move(environment));
  http_server->Router().Handle("/ws", live::WSHandler(live_channel));
  std::jthread http_listener([&http_server, &notifier] {
    base::Result<void> served = http_server->ListenAndServe([&notifier] { notifier.Ready(); });
    if (!served.ok()) listenerFailed(served.error());
  });

  ctx->Wait();

  log::Infof("Shutdown signal received.");
  notifier.Stopping();
  // No time limit: running queries end with the server's own cancellation.
  base::Result<void> stopped = http_server->Shutdown(*base::Context::Background());
  if (!stopped.ok()) log::Errf("Server shutdown failed: {}", stopped.error());
  http_listener.join();
  log::Infof("HTTP server stopped.");
  log::Infof("Waiting for controller and background services to stop...");
  services.Wait();
  log::Okf("All services stopped.");
  log::Okf("Application shut down gracefully.");
  return 0;
}

}  // namespace qv::app
