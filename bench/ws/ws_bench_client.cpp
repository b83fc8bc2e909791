// A live-channel client that reads everything: connects to ws://127.0.0.1:<port>/ws, reads every
// message as fast as it arrives, counts the console lines of the "logs:chunk" messages, and
// reconnects at once when the service drops it (counted). On SIGTERM or SIGINT it prints
//   ws_client messages=<n> log_lines=<n> seconds=<s> dropped=<n>
// and exits. Usage: ws_bench_client PORT
#include <simdjson.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> messages{0};
std::atomic<std::uint64_t> log_lines{0};
std::atomic<std::uint64_t> dropped{0};
std::atomic<bool> connected_once{false};
std::atomic<std::int64_t> first_connect_ns{0};

// The number of console lines in one message, 0 for other types.
std::uint64_t logLinesOf(simdjson::ondemand::parser& parser, simdjson::padded_string_view text) {
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return 0;
  std::string_view type;
  if (doc["type"].get_string().get(type) || type != "logs:chunk") return 0;
  simdjson::ondemand::array lines;
  if (doc["payload"]["lines"].get_array().get(lines)) return 0;
  std::size_t count = 0;
  if (lines.count_elements().get(count)) return 0;
  return count;
}

// One connection until it ends; true when it was open and then closed by the service.
bool readUntilClosed(const std::string& port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> ws(io);
  beast::error_code ec;
  auto endpoints = resolver.resolve("127.0.0.1", port, ec);
  if (ec) return false;
  beast::get_lowest_layer(ws).connect(endpoints, ec);
  if (ec) return false;
  ws.handshake("127.0.0.1:" + port, "/ws", ec);
  if (ec) return false;
  if (!connected_once.exchange(true)) {
    first_connect_ns = Clock::now().time_since_epoch().count();
  }
  ws.read_message_max(0);
  simdjson::ondemand::parser parser;
  beast::flat_buffer buffer;
  std::string text;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) return true;
    messages.fetch_add(1, std::memory_order_relaxed);
    text.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    log_lines.fetch_add(logLinesOf(parser, simdjson::padded_string_view(text)),
                        std::memory_order_relaxed);
  }
}

void report() {
  const std::int64_t start = first_connect_ns.load();
  const double seconds =
      start == 0 ? 0.0
                 : std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                                 Clock::duration(start))
                       .count();
  std::printf("ws_client messages=%llu log_lines=%llu seconds=%.3f dropped=%llu\n",
              static_cast<unsigned long long>(messages.load()),
              static_cast<unsigned long long>(log_lines.load()), seconds,
              static_cast<unsigned long long>(dropped.load()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_bench_client PORT\n");
    return 2;
  }
  const std::string port = argv[1];
  // The signals are taken by one waiting thread, so the reader is never interrupted mid-frame.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([&stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    report();
    std::_Exit(0);
  }).detach();

  for (;;) {
    if (readUntilClosed(port)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}
