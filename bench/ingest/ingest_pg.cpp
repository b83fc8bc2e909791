/*
 * Runs the ingest benchmark's PostgreSQL round. A direct libpq connection does the setup, the
 * checkpoints, the row counts, the read-back and the bare COPY loops, while the timed writer
 * passes go through PgStorage inside a Database. Data flows in one direction: the update is
 * fetched and stored, then the committed rows are read back ordered by ticker and time and cut
 * into pages by AddToPages. Those same pages are replayed through WriteAll twice, then through a
 * text COPY and a binary COPY. Between passes the table is dropped or recreated and a checkpoint
 * is taken, and row counts are compared to catch a pass that stored a different number of rows.
 */
#include "ingest_pg.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fetchers/kinds/polygon_bars.h"
#include "ingest_support.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/postgres/pg_storage.h"

namespace qv::bench {
namespace {

// The column order in kColumns must match the order in which appendTextRow and appendBinaryRow
// emit fields, and the column indexes 0 to 8 that readPages reads.
constexpr const char* kTable = "polygon_stock_bars";
constexpr const char* kColumns = "ticker,timestamp_ms,open,high,low,close,volume,vwap,transactions";
// COPY data goes to libpq in pieces of about this size.
constexpr std::size_t kChunkBytes = 256 * 1024;

// Deleters that let unique_ptr close connections with PQfinish and free results with PQclear when
// the owner goes out of scope.
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// The error text is read from the connection object before Fail exits. Notices are silenced once
// here and stay silenced for every later statement on this connection.
Conn connect(const std::string& conninfo) {
  Conn conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    Fail(std::string("connect: ") + PQerrorMessage(conn.get()));
  // The server's notices ("drop cascades to ...") say nothing the benchmark needs.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Aborts unless the result has the expected status: COMMAND_OK for plain statements, TUPLES_OK for
// queries, and COPY_IN to enter a COPY. Only the first 60 characters of the SQL go into the
// message. When the string holds several statements, PQexec returns the status of the last one.
Result exec(PGconn* conn, const std::string& sql, ExecStatusType expected = PGRES_COMMAND_OK) {
  Result result(PQexec(conn, sql.c_str()));
  if (PQresultStatus(result.get()) != expected)
    Fail(sql.substr(0, 60) + ": " + PQerrorMessage(conn));
  return result;
}

std::int64_t countRows(PGconn* conn) {
  Result count = exec(conn, std::string("SELECT count(*) FROM ") + kTable, PGRES_TUPLES_OK);
  // The count arrives as text in row 0, column 0.
  return std::atoll(PQgetvalue(count.get(), 0, 0));
}

// A table created afresh as the storage creates it, and a checkpoint, so that every pass starts
// with the same empty table and no dirty buffers of the pass before.
void freshTable(PGconn* conn) {
  exec(conn, std::string("DROP TABLE IF EXISTS ") + kTable);
  // The table is built from the stock-bar schema with the same DDL generator that PgStorage uses.
  exec(conn, storage::PgCreateTableSql(fetchers::PolygonStockBar{}.Schema(), kTable));
  exec(conn, "CHECKPOINT");
}

// Results come back in text format. from_chars parses exactly PQgetlength bytes, and if parsing
// fails the value stays zero.
template <class T>
T parsed(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  T value{};
  std::from_chars(text, text + PQgetlength(result, row, column), value);
  return value;
}

// PQexec loads the whole result into memory. The ORDER BY keeps each ticker's rows together, so
// that AddToPages starts a new page at every ticker change.
std::vector<std::vector<BareBar>> readPages(PGconn* conn) {
  Result rows =
      exec(conn,
           std::string("SELECT ") + kColumns + " FROM " + kTable + " ORDER BY ticker, timestamp_ms",
           PGRES_TUPLES_OK);
  std::vector<std::vector<BareBar>> pages;
  const PGresult* r = rows.get();
  for (int i = 0; i < PQntuples(r); ++i) {
    BareBar bar;
    bar.ticker = PQgetvalue(r, i, 0);
    bar.timestamp_ms = parsed<std::int64_t>(r, i, 1);
    bar.open = parsed<double>(r, i, 2);
    bar.high = parsed<double>(r, i, 3);
    bar.low = parsed<double>(r, i, 4);
    bar.close = parsed<double>(r, i, 5);
    bar.volume = parsed<double>(r, i, 6);
    bar.vwap = parsed<double>(r, i, 7);
    bar.transactions = parsed<std::int64_t>(r, i, 8);
    AddToPages(pages, std::move(bar));
  }
  return pages;
}

// Sends the buffered bytes as one COPY data message and always empties the buffer. An empty buffer
// sends nothing, and any return other than 1 aborts.
void putCopyData(PGconn* conn, std::string& buffer) {
  if (!buffer.empty() && PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1)
    Fail(std::string("COPY data: ") + PQerrorMessage(conn));
  buffer.clear();
}

// Each page in a transaction of its own: BEGIN, one COPY of its rows, COMMIT. `append` adds one
// bar to the data; `header` and `trailer` open and close the data of each COPY.
template <class Append>
void copyLoop(PGconn* conn, const std::vector<std::vector<BareBar>>& pages, const char* format,
              std::string_view header, std::string_view trailer, Append append) {
  // format is appended after FROM STDIN: it is empty for text and " (FORMAT binary)" for binary.
  const std::string copy =
      std::string("COPY ") + kTable + " (" + kColumns + ") FROM STDIN" + format;
  std::string buffer;
  // The buffer is flushed only after it reaches kChunkBytes, so it can overrun by one row. The
  // extra room usually absorbs that row without a reallocation.
  buffer.reserve(kChunkBytes + 512);
  for (const std::vector<BareBar>& page : pages) {
    exec(conn, "BEGIN");
    exec(conn, copy, PGRES_COPY_IN);
    buffer.append(header);
    for (const BareBar& bar : page) {
      append(buffer, bar);
      // Flushing at the threshold keeps memory bounded however large the page.
      if (buffer.size() >= kChunkBytes) putCopyData(conn, buffer);
    }
    buffer.append(trailer);
    // The trailer goes out with the last piece of data, before the end of COPY.
    putCopyData(conn, buffer);
    if (PQputCopyEnd(conn, nullptr) != 1) Fail(std::string("COPY end: ") + PQerrorMessage(conn));
    // After PQputCopyEnd, the next PQgetResult reports whether the COPY itself succeeded. The
    // remaining results are drained until null, because libpq needs that before the next PQexec on
    // this connection.
    Result done(PQgetResult(conn));
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK)
      Fail(std::string("COPY: ") + PQerrorMessage(conn));
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
    exec(conn, "COMMIT");
  }
}

template <class T>
void appendNumber(std::string& out, T value) {
  // std::to_chars writes integers in decimal and doubles in their shortest round-tripping form,
  // and 32 characters cover both. The returned ptr marks the end of the digits.
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// One row of COPY's text format. The fake's tickers need no escaping.
void appendTextRow(std::string& out, const BareBar& bar) {
  // Fields are tab-separated in kColumns order, and each row ends with a newline.
  out += bar.ticker;
  out += '\t';
  appendNumber(out, bar.timestamp_ms);
  for (double value : {bar.open, bar.high, bar.low, bar.close, bar.volume, bar.vwap}) {
    out += '\t';
    appendNumber(out, value);
  }
  out += '\t';
  appendNumber(out, bar.transactions);
  out += '\n';
}

void appendBig16(std::string& out, std::uint16_t value) {
  // htons and htonl give network (big-endian) byte order. appendBig64 writes the high half and
  // then the low half, so 0x0000000100000002 becomes the bytes 00 00 00 01 00 00 00 02.
  const std::uint16_t big = htons(value);
  out.append(reinterpret_cast<const char*>(&big), sizeof big);
}

void appendBig32(std::string& out, std::uint32_t value) {
  const std::uint32_t big = htonl(value);
  out.append(reinterpret_cast<const char*>(&big), sizeof big);
}

void appendBig64(std::string& out, std::uint64_t value) {
  appendBig32(out, static_cast<std::uint32_t>(value >> 32));
  appendBig32(out, static_cast<std::uint32_t>(value));
}

// One row of COPY's binary format: a field count, then each field's length and bytes.
void appendBinaryRow(std::string& out, const BareBar& bar) {
  // 9 is the number of fields, matching kColumns. Each field is a 32-bit length followed by its
  // bytes: the ticker's own length, then 8 bytes for each integer and double.
  appendBig16(out, 9);
  appendBig32(out, static_cast<std::uint32_t>(bar.ticker.size()));
  out += bar.ticker;
  appendBig32(out, 8);
  appendBig64(out, static_cast<std::uint64_t>(bar.timestamp_ms));
  for (double value : {bar.open, bar.high, bar.low, bar.close, bar.volume, bar.vwap}) {
    std::uint64_t bits = 0;
    // A double's bits are copied with memcpy and sent big-endian as a 64-bit value.
    std::memcpy(&bits, &value, sizeof bits);
    appendBig32(out, 8);
    appendBig64(out, bits);
  }
  appendBig32(out, 8);
  appendBig64(out, static_cast<std::uint64_t>(bar.transactions));
}

// The binary format's signature, flags and header extension length; and its trailer.
constexpr std::string_view kBinaryHeader("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
constexpr std::string_view kBinaryTrailer("\377\377", 2);

// Each pass opens its own PgStorage. A failure to open aborts the run.
std::unique_ptr<storage::Storage> openStorage(const std::string& conninfo) {
  auto opened = storage::PgStorage::Open(*base::Context::Background(), conninfo);
  if (!opened.ok()) Fail(opened.error().Message());
  return std::move(opened).value();
}

}  // namespace

void PgRound(const std::string& base_url, double days, const std::string& conninfo) {
  const Conn conn = connect(conninfo);
  // Both statements run in one PQexec call, and exec checks the status of the last.
  exec(conn.get(), "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public");
  const auto provider = PaidPolygonProvider(base_url);

  std::size_t tickers = 0;
  {
    Database db(openStorage(conninfo));
    tickers = FillTickers(db, provider);
    // Checkpointing after the untimed ticker fill keeps its dirty buffers out of the timed update.
    exec(conn.get(), "CHECKPOINT");
    const PassClock clock;
    const UpdateCount update = RunStockBarsUpdate(db, provider, days, /*store=*/true);
    // The count runs while the Database still lives, after RunStockBarsUpdate has waited for every
    // queued page to commit.
    clock.Print("ingest_pg", tickers, countRows(conn.get()), update.pages);
  }

  const std::vector<std::vector<BareBar>> pages = readPages(conn.get());
  const std::int64_t rows = RowCount(pages);
  const auto page_count = static_cast<std::int64_t>(pages.size());
  {
    // The table is dropped so the writer pass starts without the stored rows. The count afterwards
    // checks that every row was written again.
    exec(conn.get(), std::string("DROP TABLE ") + kTable + "; CHECKPOINT");
    // The requests are built before the storage opens and before the clock starts, so the
    // conversion is not timed.
    std::vector<storage::WriteRequest> requests = WriteRequestsOf(pages);
    Database db(openStorage(conninfo));
    const PassClock clock;
    WriteAll(db, std::move(requests));
    clock.Print("writer_pg", tickers, rows, page_count);
  }
  if (countRows(conn.get()) != rows) Fail("the writer alone stored another number of rows");
  {
    // The same pages again: every row meets a stored one, so every page is merged.
    std::vector<storage::WriteRequest> requests = WriteRequestsOf(pages);
    Database db(openStorage(conninfo));
    // The checkpoint comes after the storage opens and before the clock starts.
    exec(conn.get(), "CHECKPOINT");
    const PassClock clock;
    WriteAll(db, std::move(requests));
    clock.Print("writer_pg_update", tickers, rows, page_count);
  }
  if (countRows(conn.get()) != rows) Fail("the updating writer stored another number of rows");

  // Each COPY pass starts from the same empty table.
  freshTable(conn.get());
  {
    const PassClock clock;
    copyLoop(conn.get(), pages, "", "", "", appendTextRow);
    clock.Print("copy", tickers, rows, page_count);
  }
  freshTable(conn.get());
  {
    const PassClock clock;
    copyLoop(conn.get(), pages, " (FORMAT binary)", kBinaryHeader, kBinaryTrailer, appendBinaryRow);
    clock.Print("copy_binary", tickers, rows, page_count);
  }
  if (countRows(conn.get()) != rows) Fail("the binary COPY stored another number of rows");
  exec(conn.get(), std::string("DROP TABLE ") + kTable);
}

}  // namespace qv::bench
