// fake_provider: serves the synthetic Polygon and Alpha Vantage APIs on 127.0.0.1 until SIGINT or
// SIGTERM. The first line on standard output is the port it listens on.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fake_provider/fake_provider.h"

namespace {

constexpr const char* kUsage =
    "usage: fake_provider [--port N] [--polygon-key K] [--alphavantage-key K] [--tickers N]\n"
    "                     [--next-url-base SCHEME://HOST[:PORT]] [--gzip on|off]\n"
    "                     [--chunked on|off] [--csv-line-ending crlf|lf]\n"
    "                     [--partial-open-bars on|off] [--clock-offset-ms N]\n";

// Accepts only when the whole text is a base-10 integer within [min, max]. Spaces, a '+' sign,
// trailing characters and an empty string all fail, so "80x" and "+80" are rejected.
bool parseNumber(const char* text, long long min, long long max, long long& out) {
  std::string_view view(text);
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
  return ec == std::errc() && ptr == view.data() + view.size() && out >= min && out <= max;
}

bool isSwitch(std::string_view text) {
  return text == "on" || text == "off";
}

}  // namespace

int main(int argc, char** argv) {
  qv::fake::Options options;
  // Every option except --help/-h consumes the next argument as its value, so the loop moves two
  // arguments at a time and no flag can stand bare.
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fake_provider: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    const char* value = argv[++i];
    std::string_view text = value;
    long long number = 0;
    // Each branch both names a flag and checks its value. A known flag with a bad value falls
    // through to the final else and is reported like an unknown flag.
    if (flag == "--port" && parseNumber(value, 0, 65535, number)) {
      options.port = static_cast<std::uint16_t>(number);
    } else if (flag == "--tickers" && parseNumber(value, 1, 100000, number)) {
      options.stock_tickers = static_cast<int>(number);
    } else if (flag == "--polygon-key") {
      options.polygon_key = value;
    } else if (flag == "--alphavantage-key") {
      options.alphavantage_key = value;
    } else if (flag == "--next-url-base" && text.find("://") != std::string_view::npos) {
      options.next_url_base = value;
    } else if (flag == "--gzip" && isSwitch(text)) {
      options.gzip = text == "on";
    } else if (flag == "--chunked" && isSwitch(text)) {
      options.chunked = text == "on";
    } else if (flag == "--partial-open-bars" && isSwitch(text)) {
      options.partial_open_bars = text == "on";
    } else if (flag == "--clock-offset-ms" &&
               parseNumber(value, -4'000'000'000'000LL, 4'000'000'000'000LL, number)) {
      options.clock_offset_ms = number;
    } else if (flag == "--csv-line-ending" && (text == "crlf" || text == "lf")) {
      options.csv_line_ending = text == "crlf" ? "\r\n" : "\n";
    } else {
      // argv[i - 1] is the flag, because i has already moved past its value.
      std::fprintf(stderr, "fake_provider: bad argument %s %s\n%s", argv[i - 1], value, kUsage);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qv::fake::FakeProvider provider(options);
  if (auto started = provider.Start(); !started.ok()) {
    std::fprintf(stderr, "fake_provider: %s\n", started.error().Message().c_str());
    return 1;
  }
  // The port is the only line written to stdout and is flushed at once, so a parent reading the
  // pipe gets it while the server keeps running. The banner goes to stderr.
  std::printf("%u\n", static_cast<unsigned>(provider.Port()));
  std::fflush(stdout);
  std::fprintf(stderr, "fake_provider: serving Polygon and Alpha Vantage at %s\n",
               provider.BaseURL().c_str());

  int received = 0;
  // Blocks here until SIGINT or SIGTERM arrives. The exit status is 0 after a signal, 1 after a
  // failed start, and 2 after bad arguments.
  sigwait(&stop_signals, &received);
  return 0;
}
