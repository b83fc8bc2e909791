/*
 * Tests the logger's level filter, its plain and coloured line formats, the optional LineStream
 * fed with each printed line, and the parsing of level names. Each test opens a LogCapture with a
 * level (and optionally colour) that collects console output while it lives. A test that sets a
 * stream resets it to nullptr before its local stream goes out of scope.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/log_capture.h"

namespace qv::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Calls every print operation once with its own name as the message.
void logOneOfEach() {
  Errf("err");
  Warnf("warn");
  Infof("info");
  Okf("ok");
  Stepf("step");
  Debugf("debug");
  Tracef("trace");
}

TEST(LoggerTest, LevelFiltersEachOperation) {
  struct Case {
    Level level;
    std::vector<std::string> printed;
  };
  // Each level prints its own operations and every more severe one. Ok and step print from info
  // upward.
  const Case cases[] = {
      {kSilent, {}},
      {kError, {"err"}},
      {kWarn, {"err", "warn"}},
      {kInfo, {"err", "warn", "info", "ok", "step"}},
      {kDebug, {"err", "warn", "info", "ok", "step", "debug"}},
      {kTrace, {"err", "warn", "info", "ok", "step", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture(c.level);
    logOneOfEach();
    std::vector<std::string> messages;
    // Keeps the text after the last space, e.g. "[12:00:00.000] ✖ err" gives "err".
    for (const auto& line : capture.Lines()) messages.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(messages, c.printed) << "level " << c.level;
  }
}

TEST(LoggerTest, PlainLineFormat) {
  testing::LogCapture capture(kTrace);
  Errf("e {}", 1);
  Warnf("w");
  // A '%' in the format text or in an argument passes through unchanged.
  Infof("100% of {}", "https://x.test/a%20b?q=%3F");
  Okf("o");
  Stepf("s");
  Debugf("d");
  Tracef("t");
  // A message that already ends in a line feed is not given a second one. The final "" is the
  // empty piece after the last line feed.
  Infof("ends with newline\n");
  const std::string ts = R"(\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] )";
  EXPECT_THAT(capture.Lines(),
              ElementsAre(MatchesRegex(ts + "✖ e 1"), MatchesRegex(ts + "! w"),
                          MatchesRegex(ts + "• 100% of https://x.test/a%20b\\?q=%3F"), MatchesRegex(ts + "✓ o"),
                          MatchesRegex(ts + "▶ s"), MatchesRegex(ts + "… d"), MatchesRegex(ts + "· t"),
                          MatchesRegex(ts + "• ends with newline"), ""));
  // With colour off, no escape byte appears anywhere in the output.
  EXPECT_EQ(capture.Text().find('\x1b'), std::string::npos);
}

TEST(LoggerTest, ColouredLinesWrapInLevelCodes) {
  testing::LogCapture capture(kTrace, /*color=*/true);
  Errf("boom");
  Tracef("detail");
  std::string text = capture.Text();
  // Console form: opening code, then the wrapped line (opening code, line, per-attribute resets),
  // then a plain reset.
  const std::string ts = R"(\[[0-9:.]{12}\] )";
  // The console doubles both the opening code and the reset. The trace line's inner reset also
  // ends the faint attribute (22).
  std::regex error_line("\x1b\\[31m\x1b\\[31m" + ts + "✖ boom\n\x1b\\[0m\x1b\\[0m");
  std::regex trace_line("\x1b\\[36;2m\x1b\\[36;2m" + ts + "· detail\n\x1b\\[0;22m\x1b\\[0m");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, error_line)) << text;
  EXPECT_TRUE(std::regex_search(text, m, trace_line)) << text;
}

TEST(LoggerTest, StreamGetsTheWrappedLineAndDropsWhenFull) {
  testing::LogCapture capture(kInfo, /*color=*/true);
  LineStream stream(2);
  SetStream(&stream);
  Infof("one");
  Infof("two");
  // The stream's capacity is 2, so this line is dropped from the stream but still printed. That
  // makes four console lines against two queued ones.
  Infof("three");  // queue full: console only
  SetStream(nullptr);
  Infof("four");   // no stream

  std::string console = capture.Text();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 4);
  ASSERT_EQ(stream.Size(), 2u);
  std::string first = *stream.TryReceive();
  // The stream gets the wrapped line once (a single opening code and a single reset), not the
  // doubled console form.
  EXPECT_THAT(first, MatchesRegex("\x1b\\[36m\\[[0-9:.]{12}\\] • one\n\x1b\\[0m"));
  EXPECT_THAT(*stream.TryReceive(), HasSubstr("two"));
}

TEST(LoggerTest, SilentStreamsNothing) {
  // At silent, even an error is neither printed nor queued.
  testing::LogCapture capture(kSilent);
  LineStream stream(4);
  SetStream(&stream);
  Errf("nothing");
  SetStream(nullptr);
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_TRUE(capture.Text().empty());
}

TEST(LoggerTest, LevelNamesIgnoreCase) {
  struct Case {
    const char* name;
    Level level;
  };
  // Levels run from 0 (silent) to 5 (trace), and names match regardless of case.
  const Case cases[] = {{"silent", 0}, {"Silent", 0}, {"ERROR", 1}, {"warn", 2}, {"InFo", 3}, {"debug", 4},
                        {"TRACE", 5},  {"trace", 5}};
  for (const auto& c : cases) {
    auto level = GetLogLevelFromString(c.name);
    ASSERT_TRUE(level.ok()) << c.name;
    EXPECT_EQ(*level, c.level) << c.name;
  }
  // Nothing is trimmed or aliased, so "warning" and "info " are refused. The error echoes the
  // input as given.
  for (const char* bad : {"verbose", "", "warning", "info "}) {
    auto level = GetLogLevelFromString(bad);
    ASSERT_FALSE(level.ok());
    EXPECT_EQ(level.error().Message(), std::string("unknown log level: ") + bad);
  }
}

}  // namespace
}  // namespace qv::log
