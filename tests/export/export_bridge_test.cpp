/*
 * Tests the C++ bridge that runs one SQLite query through the export library and streams CSV or
 * JSON into a ByteWriter. SetUp builds a three-row bars table in a temporary database before each
 * test. Each test then calls StreamCSVSingle or StreamJSONSingle with a RecordingWriter, which
 * records the bytes, the number of writes, the largest write and the flushes, and can be made to
 * fail a chosen write or the flush. The tests check how arguments bind and convert, that
 * unsupported arguments are refused before the library runs, how errors name the library call and
 * its code, that writes are bounded by kStreamChunkBytes, and how a Context's cancellation or
 * deadline and an optional StreamReport shape the result. Errors from the forms given a Context
 * carry the _stream call names, while the plain forms carry the _all names.
 */
#include "export/export_bridge.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "export/qv_export.h"
#include "support/temp_dir.h"

namespace qv::exporter {
namespace {

// Collects what the bridge writes; can be told to fail a write or the flush.
class RecordingWriter : public ByteWriter {
 public:
  // Counts each call before checking for failure, so a refused write is still counted but its
  // bytes never reach body. For example, fail_write_number = 2 leaves writes at 2 and body holding
  // only the first chunk.
  base::Result<void> Write(std::string_view bytes) override {
    ++writes;
    largest_write = std::max(largest_write, bytes.size());
    if (fail_write_number == writes) return base::Error("client went away");
    body.append(bytes);
    return {};
  }
  base::Result<void> Flush() override {
    ++flushes;
    if (fail_flush) return base::Error("flush failed");
    return {};
  }

  std::string body;
  int writes = 0;
  int flushes = 0;
  size_t largest_write = 0;
  // A 1-based write number; the default 0 never matches, because writes is at least 1 when it is
  // compared.
  int fail_write_number = 0;
  bool fail_flush = false;
};

// Cancels a context at its first write, as a client that goes away mid-answer would.
class CancellingWriter final : public RecordingWriter {
 public:
  explicit CancellingWriter(base::Context& ctx) : ctx_(ctx) {}
  // Cancels before recording, so the first chunk still succeeds and is kept; the cancellation test
  // then expects exactly one write and no flush.
  base::Result<void> Write(std::string_view bytes) override {
    ctx_.Cancel();
    return RecordingWriter::Write(bytes);
  }

 private:
  base::Context& ctx_;
};

class ExportBridgeTest : public ::testing::Test {
 protected:
  // The tests rely on these rows: AAPL active at 100, AAPL inactive at 200, MSFT active at 150.
  void SetUp() override {
    path_ = (dir_ / "bridge.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "CREATE TABLE bars (ticker TEXT, timestamp_ms INTEGER, active INTEGER);"
                  "INSERT INTO bars VALUES ('AAPL', 100, 1), ('AAPL', 200, 0), ('MSFT', 150, 1);",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  testing::TempDir dir_;
  std::string path_;
  RecordingWriter writer_;
};

// ?1 appears twice, yet three arguments bind by position. typeof shows the string bound as text
// and the int64 values as integer. count(*) is 2 because BETWEEN is inclusive and takes both AAPL
// rows, at 100 and 200.
TEST_F(ExportBridgeTest, BindsArgumentsInOrderWithTheirKinds) {
  const int64_t from = 100;
  const int64_t to = 200;
  ASSERT_TRUE(StreamCSVSingle(writer_, path_,
                              "SELECT typeof(?1), typeof(?2), typeof(?3), count(*) FROM bars "
                              "WHERE ticker = ?1 AND timestamp_ms BETWEEN ?2 AND ?3",
                              true, "AAPL", from, to)
                  .ok());
  EXPECT_EQ(writer_.body, "typeof(?1),typeof(?2),typeof(?3),count(*)\ntext,integer,integer,2\n");
  EXPECT_EQ(writer_.flushes, 1);
}

TEST_F(ExportBridgeTest, ConvertsEveryAcceptedType) {
  const std::vector<BindArg> args = {
      BindArg(true),
      BindArg(int8_t{-8}),
      BindArg(int16_t{-16}),
      BindArg(int32_t{-32}),
      BindArg(int64_t{-64}),
      BindArg(BindArg::WordInt{-1}),
      BindArg(uint8_t{8}),
      BindArg(uint16_t{16}),
      BindArg(uint32_t{4294967295u}),
      BindArg(uint64_t{9223372036854775807u}),
      BindArg(BindArg::WordUint{7}),
      BindArg(1.5f),
      BindArg(0.25),
      BindArg(std::string("x\0y", 3)),
  };
  std::string sql = "SELECT ?";
  for (size_t i = 1; i < args.size(); ++i) sql += ", ?";
  ASSERT_TRUE(StreamJSONSingle(writer_, path_, sql, std::span<const BindArg>(args)).ok());
  EXPECT_EQ(
      writer_.body,
      "[{\"?\":1,\"?\":-8,\"?\":-16,\"?\":-32,\"?\":-64,\"?\":-1,\"?\":8,\"?\":16,\"?\":4294967295,"
      "\"?\":9223372036854775807,\"?\":7,\"?\":1.5,\"?\":0.25,\"?\":\"x\\u0000y\"}]");
}

// true binds as 1, selecting AAPL at 100 and MSFT; header false means no column-name line.
TEST_F(ExportBridgeTest, TrueMatchesAColumnHoldingOne) {
  ASSERT_TRUE(StreamCSVSingle(writer_, path_,
                              "SELECT ticker FROM bars WHERE active = ? ORDER BY ticker", false,
                              true)
                  .ok());
  EXPECT_EQ(writer_.body, "AAPL\nMSFT\n");
}

// The messages show 2^63 overflowing the uint64 limit and a 64-bit word maximum overflowing too,
// while null and list are refused by kind. Because "SELEC ?" could never prepare, getting these
// texts rather than a prepare error shows the refusal comes first, and none of the eight calls
// writes anything.
TEST_F(ExportBridgeTest, RefusedArgumentsStopBeforeTheLibrary) {
  // The SQL would not prepare: the library, had it been called, would have said so instead.
  const char* bad_sql = "SELEC ?";
  const struct {
    BindArg arg;
    std::string message;
  } cases[] = {
      {BindArg(uint64_t{9223372036854775808u}), "uint64 overflow: 9223372036854775808"},
      {BindArg(BindArg::WordUint{UINTPTR_MAX}), "uint overflow: 18446744073709551615"},
      {BindArg(nullptr), "unsupported bind type null"},
      {BindArg(std::vector<BindArg>{1, 2}), "unsupported bind type list"},
  };
  for (const auto& c : cases) {
    const std::span<const BindArg> args(&c.arg, 1);
    const base::Result<void> csv = StreamCSVSingle(writer_, path_, bad_sql, true, args);
    ASSERT_FALSE(csv.ok());
    EXPECT_EQ(csv.error().Message(), c.message);
    const base::Result<void> json = StreamJSONSingle(writer_, path_, bad_sql, args);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().Message(), c.message);
  }
  EXPECT_EQ(writer_.writes, 0);
}

// The CSV error holds only the call name and code. The JSON error adds the quoted and escaped SQL,
// the bind count and the library's text. A missing database file gives rc=-2 with empty error
// text.
TEST_F(ExportBridgeTest, LibraryFailuresNameTheCall) {
  const base::Result<void> csv = StreamCSVSingle(writer_, path_, "SELEC 1", true);
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(csv.error().Message(), "qv_sqlite_csv_all rc=-3");

  const base::Result<void> json = StreamJSONSingle(writer_, path_, "SELEC \"x\"\n", int64_t{1});
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().Message(),
            "qv_sqlite_json_all rc=-3 sql=\"SELEC \\\"x\\\"\\n\" binds=1 "
            "err=prepare error: near \"SELEC\": syntax error");

  const base::Result<void> missing =
      StreamJSONSingle(writer_, (dir_ / "none.db").string(), "SELECT 1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "qv_sqlite_json_all rc=-2 sql=\"SELECT 1\" binds=0 err=");
  EXPECT_EQ(writer_.writes, 0);
}

// An empty JSON result is still a complete array, and a CSV header is written even with no rows.
TEST_F(ExportBridgeTest, EmptyResults) {
  ASSERT_TRUE(StreamJSONSingle(writer_, path_, "SELECT * FROM bars WHERE 0").ok());
  EXPECT_EQ(writer_.body, "[]");
  RecordingWriter csv_writer;
  ASSERT_TRUE(
      StreamCSVSingle(csv_writer, path_, "SELECT ticker, active FROM bars WHERE 0", true).ok());
  EXPECT_EQ(csv_writer.body, "ticker,active\n");
}

// 20000 rows of 60 digits plus a newline make 1,220,000 bytes. Every write is at most one chunk,
// and the count equals that total divided by the chunk size, rounded up. A failing write or flush
// returns the writer's own message unchanged, and a failed write means no flush.
TEST_F(ExportBridgeTest, WritesInBoundedChunksAndReportsWriterFailures) {
  const char* big =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT printf('%060d', i) FROM n";
  ASSERT_TRUE(StreamCSVSingle(writer_, path_, big, false).ok());
  EXPECT_EQ(writer_.body.size(), 20000u * 61);
  EXPECT_EQ(writer_.largest_write, kStreamChunkBytes);
  EXPECT_EQ(writer_.writes,
            static_cast<int>((20000 * 61 + kStreamChunkBytes - 1) / kStreamChunkBytes));

  RecordingWriter failing_write;
  failing_write.fail_write_number = 2;
  const base::Result<void> write = StreamCSVSingle(failing_write, path_, big, false);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Message(), "client went away");
  EXPECT_EQ(failing_write.writes, 2);
  EXPECT_EQ(failing_write.flushes, 0);

  RecordingWriter failing_flush;
  failing_flush.fail_flush = true;
  const base::Result<void> flush = StreamJSONSingle(failing_flush, path_, "SELECT 1");
  ASSERT_FALSE(flush.ok());
  EXPECT_EQ(flush.error().Message(), "flush failed");
}

// Queries that never end by themselves: rows without end, and a count over them.
constexpr const char* kEndlessRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n";
// counting never finishes, so this query yields no row before something stops it.
constexpr const char* kEndlessCount =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

// The one-hour timeout never fires, so the output matches the context-free forms byte for byte;
// each writer gets CSV then JSON appended. Only the call names in errors change. The CSV stream
// error leaves out the SQL and bind count, and a prepare failure is not a cancellation.
TEST_F(ExportBridgeTest, ALiveContextChangesNothingButTheNamesInErrors) {
  const base::ContextPtr ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  const char* sql = "SELECT ticker, timestamp_ms FROM bars WHERE active = ? ORDER BY timestamp_ms";
  ASSERT_TRUE(StreamCSVSingle(*ctx, writer_, path_, sql, true, int64_t{1}).ok());
  ASSERT_TRUE(StreamJSONSingle(*ctx, writer_, path_, sql, int64_t{1}).ok());
  RecordingWriter plain;
  ASSERT_TRUE(StreamCSVSingle(plain, path_, sql, true, int64_t{1}).ok());
  ASSERT_TRUE(StreamJSONSingle(plain, path_, sql, int64_t{1}).ok());
  EXPECT_EQ(writer_.body, plain.body);

  const base::Result<void> csv = StreamCSVSingle(*ctx, writer_, path_, "SELEC 1", true);
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(csv.error().Message(),
            "qv_sqlite_csv_stream rc=-3 err=prepare error: near \"SELEC\": syntax error");
  EXPECT_FALSE(csv.error().IsCancellation());
  const base::Result<void> json = StreamJSONSingle(*ctx, writer_, path_, "SELEC 1");
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().Message(),
            "qv_sqlite_json_stream rc=-3 sql=\"SELEC 1\" binds=0 "
            "err=prepare error: near \"SELEC\": syntax error");
}

// Runs each case first for CSV and then for JSON. The {} passes no arguments ahead of the report
// pointer. A context cancelled in advance gives rc=-30 with kCanceled, no write, and a report of
// zero bytes.
TEST_F(ExportBridgeTest, CancellingTheContextStopsTheQuery) {
  for (const bool json : {false, true}) {
    // Before the query starts: nothing is written.
    const base::ContextPtr cancelled = base::Context::WithCancel(base::Context::Background());
    cancelled->Cancel();
    RecordingWriter before;
    StreamReport report;
    const base::Result<void> result =
        json ? StreamJSONSingle(*cancelled, before, path_, kEndlessRows, {}, &report)
             : StreamCSVSingle(*cancelled, before, path_, kEndlessRows, true, {}, &report);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(base::ErrorCode::kCanceled));
    const std::string expected =
        json ? "qv_sqlite_json_stream rc=-30 sql=" + base::Quote(kEndlessRows) + " binds=0 err="
             : "qv_sqlite_csv_stream rc=-30 err=";
    EXPECT_EQ(result.error().Message(), expected + "query cancelled: context canceled");
    EXPECT_EQ(before.writes, 0);
    EXPECT_EQ(report.bytes_written, 0u);

    // While the rows stream out: the query stops after the chunk that was being written.
    const base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
    // Here the context is cancelled inside the first write. The expected report is
    // QV_ERR_CANCELLED with exactly one chunk counted, overwriting the values from the first call.
    CancellingWriter during(*ctx);
    const base::Result<void> stopped =
        json ? StreamJSONSingle(*ctx, during, path_, kEndlessRows, {}, &report)
             : StreamCSVSingle(*ctx, during, path_, kEndlessRows, true, {}, &report);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().IsCancellation()) << stopped.error().Message();
    EXPECT_EQ(report.library_code, QV_ERR_CANCELLED);
    EXPECT_EQ(during.writes, 1);
    EXPECT_EQ(during.flushes, 0);
    EXPECT_EQ(report.bytes_written, kStreamChunkBytes);
  }
}

// With the third write failing, the writer's message is returned, the report holds QV_ERR_WRITE
// and its text, and bytes_written counts all three chunks, the refused one included.
TEST_F(ExportBridgeTest, AWriterFailureStopsTheQuery) {
  // The deadline only bounds the test should the library go on reading rows after the failure.
  const base::ContextPtr ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  for (const bool json : {false, true}) {
    RecordingWriter failing;
    failing.fail_write_number = 3;
    StreamReport report;
    const base::Result<void> result =
        json ? StreamJSONSingle(*ctx, failing, path_, kEndlessRows, {}, &report)
             : StreamCSVSingle(*ctx, failing, path_, kEndlessRows, true, {}, &report);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "client went away");
    EXPECT_EQ(failing.writes, 3);
    EXPECT_EQ(failing.flushes, 0);
    EXPECT_EQ(failing.largest_write, kStreamChunkBytes);
    EXPECT_EQ(report.library_code, QV_ERR_WRITE);
    EXPECT_EQ(report.library_error, "write callback stopped the export");
    EXPECT_EQ(report.bytes_written, 3 * kStreamChunkBytes);
  }
}

// The variadic forms must not take the report for an argument (a pointer would bind as a bool).
static_assert(!std::constructible_from<BindArg, StreamReport*>);

// One report is reused across the cases, so each call must overwrite it, and the refused-argument
// case resets it to QV_OK with empty text. abs of the smallest int64 overflows on the first row,
// so nothing is written. late_overflow first emits 199,999 rows of 21 bytes, about 4.2 MB, so
// output has started. In every case bytes_written must equal what the writer kept.
TEST_F(ExportBridgeTest, TheReportTellsWhetherOutputStarted) {
  const base::ContextPtr ctx = base::Context::Background();
  // Fails on its first row, and on a row far past the first chunk.
  const char* overflow = "SELECT abs(-9223372036854775808) AS v";
  const char* late_overflow =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
      "SELECT CASE WHEN i < 200000 THEN printf('%020d', i) ELSE abs(-9223372036854775808) END "
      "AS v FROM n";
  const BindArg refused(nullptr);
  const struct {
    const char* sql;
    std::span<const BindArg> args;
    bool ok;
    int code;
    std::string library_error;
    bool started;
  } cases[] = {
      {"SELECT ticker FROM bars ORDER BY ticker", {}, true, QV_OK, "", true},
      {"SELECT * FROM nowhere",
       {},
       false,
       QV_ERR_PREPARE,
       "prepare error: no such table: nowhere",
       false},
      {overflow, {}, false, QV_ERR_STEP, "query error: integer overflow", false},
      {late_overflow, {}, false, QV_ERR_STEP, "query error: integer overflow", true},
      // Refused before the library is called: the report of the call before is cleared.
      {"SELECT ?", std::span<const BindArg>(&refused, 1), false, QV_OK, "", false},
  };
  StreamReport report;
  for (const auto& c : cases) {
    RecordingWriter writer;
    const base::Result<void> result =
        StreamCSVSingle(*ctx, writer, path_, c.sql, false, c.args, &report);
    EXPECT_EQ(result.ok(), c.ok) << c.sql;
    EXPECT_EQ(report.library_code, c.code) << c.sql;
    EXPECT_EQ(report.library_error, c.library_error) << c.sql;
    EXPECT_EQ(report.bytes_written, writer.body.size()) << c.sql;
    EXPECT_EQ(report.bytes_written > 0, c.started) << c.sql;
    // Only a complete result is flushed.
    EXPECT_EQ(writer.flushes, c.ok ? 1 : 0) << c.sql;
  }
}

// One deadline falls 20 ms ahead and one passed a second ago. For both, each form must end with
// kDeadlineExceeded and write nothing at all.
TEST_F(ExportBridgeTest, TheContextsDeadlineEndsTheQuery) {
  const auto now = base::Context::Clock::now();
  const base::ContextPtr soon =
      base::Context::WithDeadline(base::Context::Background(), now + std::chrono::milliseconds(20));
  const base::ContextPtr passed =
      base::Context::WithDeadline(base::Context::Background(), now - std::chrono::seconds(1));
  for (const base::ContextPtr& ctx : {soon, passed}) {
    const base::Result<void> csv = StreamCSVSingle(*ctx, writer_, path_, kEndlessCount, false);
    ASSERT_FALSE(csv.ok());
    EXPECT_TRUE(csv.error().Is(base::ErrorCode::kDeadlineExceeded)) << csv.error().Message();
    const base::Result<void> json = StreamJSONSingle(*ctx, writer_, path_, kEndlessRows);
    ASSERT_FALSE(json.ok());
    EXPECT_TRUE(json.error().Is(base::ErrorCode::kDeadlineExceeded)) << json.error().Message();
  }
  EXPECT_EQ(writer_.writes, 0);
}

}  // namespace
}  // namespace qv::exporter
