// The exposition writer read back by the strict reader the end-to-end tests use, and the reader
// refusing what the format does not allow.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/prometheus_text.h"

namespace qv::metrics {
namespace {

using qv::testing::ParsePromText;

TEST(ExpositionTest, WrittenFamiliesReadBackWithTheirLabelsEscapesAndHistogram) {
  LatencyHistogram histogram;
  // The sum is 0+1+3+3+40+900+120000 ms = 120947 ms, which is the 120.947 s checked at the end.
  for (auto ms : {0, 1, 3, 3, 40, 900, 120'000}) histogram.Observe(std::chrono::milliseconds(ms));

  ExpositionWriter out;
  out.Family("qv_rows_total", ExpositionWriter::Type::kCounter,
             "Rows.\nWith a \\ and a line feed.");
  // The label value holds a quote, a backslash and a line feed. It reads back equal only if the
  // writer escapes each one and the reader undoes it.
  out.Sample("qv_rows_total", {{"fetcher", "a\"b\\c\nd"}}, std::int64_t{42});
  out.Sample("qv_rows_total", {{"fetcher", "plain"}}, std::int64_t{0});
  out.Family("qv_rate", ExpositionWriter::Type::kGauge, "A rate.");
  out.Sample("qv_rate", {}, 0.1);
  // A value this small must be written with enough precision to read back exactly.
  out.Sample("qv_rate", {{"lane", "x"}}, 1e-300);
  out.Family("qv_batch_seconds", ExpositionWriter::Type::kHistogram, "Batches.");
  out.Histogram("qv_batch_seconds", {{"writer", "main"}}, histogram.Read());

  auto parsed = ParsePromText(out.Text());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message() << "\n" << out.Text();
  ASSERT_EQ(parsed->families.size(), 3u);
  EXPECT_EQ(parsed->families[0].help, "Rows.\nWith a \\ and a line feed.");
  EXPECT_EQ(parsed->Value("qv_rows_total", {{"fetcher", "a\"b\\c\nd"}}), 42);
  EXPECT_EQ(parsed->Value("qv_rate"), 0.1);
  EXPECT_EQ(parsed->Value("qv_rate", {{"lane", "x"}}), 1e-300);
  EXPECT_EQ(parsed->families[2].type, "histogram");
  // 0 and 1 ms fall at or below 1 ms; 120 s lies beyond the last bound, in +Inf only.
  EXPECT_EQ(parsed->Value("qv_batch_seconds_bucket", {{"le", "0.001"}}), 2);
  // Buckets are cumulative: at 5 ms the 0, 1, 3 and 3 ms samples count, giving 4.
  EXPECT_EQ(parsed->Value("qv_batch_seconds_bucket", {{"le", "0.005"}}), 4);
  // Everything except the 120 s sample is at or below 60 s, giving 6.
  EXPECT_EQ(parsed->Value("qv_batch_seconds_bucket", {{"le", "60"}}), 6);
  // The +Inf bucket holds all seven samples and must equal _count.
  EXPECT_EQ(parsed->Value("qv_batch_seconds_bucket", {{"le", "+Inf"}, {"writer", "main"}}), 7);
  EXPECT_EQ(parsed->Value("qv_batch_seconds_count"), 7);
  EXPECT_NEAR(*parsed->Value("qv_batch_seconds_sum"), 120.947, 1e-9);
}

TEST(ExpositionTest, TheStrictReaderRefusesWhatTheFormatDoesNotAllow) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"no final line feed", "# TYPE a gauge\na 1"},
      {"empty line", "# TYPE a gauge\n\na 1\n"},
      {"other comment", "# hello\n"},
      {"bad name", "# TYPE 1a gauge\n"},
      {"unknown type", "# TYPE a meter\n"},
      {"announced twice", "# TYPE a gauge\na 1\n# TYPE a gauge\n"},
      {"type after samples", "# HELP a x\na 1\n# TYPE a gauge\n"},
      {"samples apart", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"1\"} 2\n"},
      {"series twice", "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"unquoted label", "# TYPE a gauge\na{x=1} 1\n"},
      {"label twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n"},
      {"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"bad value", "# TYPE a gauge\na 1,5\n"},
      {"negative counter", "# TYPE a_total counter\na_total -1\n"},
      {"bucket not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"2\"} 2\nh_bucket{le=\"+Inf\"} 3\n"
       "h_sum 1\nh_count 3\n"},
      {"bounds not increasing",
       "# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 2\n"
       "h_sum 1\nh_count 2\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count",
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
      {"le outside a histogram", "# TYPE a gauge\na{le=\"1\"} 1\n"},
  };
  // Each case on its own makes the reader fail.
  for (const auto& c : cases) EXPECT_FALSE(ParsePromText(c.text).ok()) << c.what;
  // A HELP line before TYPE, a trailing comma in the label set and a millisecond timestamp after
  // the value are all allowed.
  EXPECT_TRUE(ParsePromText("# HELP a x\n# TYPE a gauge\na{b=\"c\",} 1 1700000000000\n").ok());
}

}  // namespace
}  // namespace qv::metrics
