/* Exercises the export library through its C interface only, the way a C caller links it. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* Address-space limits and the sanitizers' shadow memory do not mix. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

#include "export/qv_export.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static char db_path[512];
static char dir_path[256];

static void create_database(void) {
  strcpy(dir_path, "/tmp/qv_export_c_XXXXXX");
  if (mkdtemp(dir_path) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
  snprintf(db_path, sizeof db_path, "%s/test.db", dir_path);
  sqlite3* db = NULL;
  if (sqlite3_open(db_path, &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL;"
                   "CREATE TABLE bars (ticker TEXT, ts INTEGER, close REAL);"
                   "INSERT INTO bars VALUES ('AAPL', 1, 3.0), ('MSFT', 2, 1.5e-7);",
                   NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "fixture: %s\n", sqlite3_errmsg(db));
    exit(2);
  }
  sqlite3_close(db);
}

static qv_bind text_bind(const char* text) {
  qv_bind b;
  memset(&b, 0, sizeof b);
  b.kind = QV_BIND_TEXT;
  b.s_ptr = text;
  b.s_len = strlen(text);
  return b;
}

static qv_bind int_bind(long long value) {
  qv_bind b;
  memset(&b, 0, sizeof b);
  b.kind = QV_BIND_INT64;
  b.i64_ = value;
  return b;
}

/* Runs the CSV function and compares its whole output with `expected`. */
static void expect_csv(const char* sql, int header, const qv_bind* binds, size_t n,
                       const char* expected) {
  unsigned char* out = NULL;
  size_t len = 0;
  int rc = qv_sqlite_csv_all(db_path, sql, header, binds, n, &out, &len);
  CHECK(rc == QV_OK);
  if (rc != QV_OK) return;
  CHECK(len == strlen(expected));
  CHECK(len == 0 || memcmp(out, expected, len) == 0);
  if (len != strlen(expected) || (len > 0 && memcmp(out, expected, len) != 0)) {
    fprintf(stderr, "  sql %s\n  got      [%.*s]\n  expected [%s]\n", sql, (int)len,
            (const char*)out, expected);
  }
  qv_sqlite_csv_free(out);
}

static void expect_json(const char* sql, const qv_bind* binds, size_t n, const char* expected) {
  unsigned char* out = NULL;
  size_t len = 0;
  char* err = (char*)"untouched";
  int rc = qv_sqlite_json_all(db_path, sql, binds, n, &out, &len, &err);
  CHECK(rc == QV_OK);
  CHECK(err == NULL);
  if (rc != QV_OK) return;
  CHECK(len == strlen(expected) && memcmp(out, expected, len) == 0);
  if (len != strlen(expected) || memcmp(out, expected, len) != 0) {
    fprintf(stderr, "  sql %s\n  got      [%.*s]\n  expected [%s]\n", sql, (int)len,
            (const char*)out, expected);
  }
  qv_sqlite_csv_free(out);
}

/* Expects a failure code from both functions; the outputs must stay untouched. When
 * `json_error` is not null the JSON error text must equal it (or start with it when
 * `prefix_only`). */
static void expect_failure(const char* path, const char* sql, const qv_bind* binds, size_t n,
                           int csv_code, int json_code, const char* json_error, int prefix_only) {
  unsigned char sentinel_byte = 0;
  unsigned char* out = &sentinel_byte;
  size_t len = 12345;
  CHECK(qv_sqlite_csv_all(path, sql, 1, binds, n, &out, &len) == csv_code);
  CHECK(out == &sentinel_byte && len == 12345);

  char* err = (char*)"untouched";
  CHECK(qv_sqlite_json_all(path, sql, binds, n, &out, &len, &err) == json_code);
  CHECK(out == &sentinel_byte && len == 12345);
  if (json_error == NULL) {
    CHECK(err == NULL);
  } else {
    CHECK(err != NULL);
    if (err != NULL) {
      size_t cmp = prefix_only ? strlen(json_error) : strlen(json_error) + 1;
      CHECK(strncmp(err, json_error, cmp) == 0);
      if (strncmp(err, json_error, cmp) != 0) fprintf(stderr, "  error text [%s]\n", err);
    }
    qv_sqlite_csv_free(err);
  }
}

static void test_success_paths(void) {
  qv_bind binds[2];
  binds[0] = text_bind("AAPL");
  binds[1] = int_bind(1);
  expect_csv("SELECT ticker, ts, close FROM bars WHERE ticker = ? AND ts = ?", 1, binds, 2,
             "ticker,ts,close\nAAPL,1,3.0\n");
  expect_json("SELECT ticker, ts, close FROM bars ORDER BY ts", NULL, 0,
              "[{\"ticker\":\"AAPL\",\"ts\":1,\"close\":3.0},{\"ticker\":\"MSFT\",\"ts\":2,"
              "\"close\":1.5e-7}]");

  /* Empty results: the header line alone, an empty buffer, an empty array. */
  expect_csv("SELECT ticker, ts FROM bars WHERE ts > 99", 1, NULL, 0, "ticker,ts\n");
  expect_csv("SELECT ticker, ts FROM bars WHERE ts > 99", 0, NULL, 0, "");
  expect_json("SELECT ticker FROM bars WHERE ts > 99", NULL, 0, "[]");

  /* A trailing semicolon, blanks and comments after the one statement are fine. */
  expect_csv("SELECT 1 AS x; -- done\n ; /* really */", 0, NULL, 0, "1\n");

  /* A double bind and an empty (non-null) text. */
  qv_bind d;
  memset(&d, 0, sizeof d);
  d.kind = QV_BIND_DOUBLE;
  d.f64_ = 0.001234;
  qv_bind empty = text_bind("");
  qv_bind both[2] = {d, empty};
  expect_json("SELECT ? AS d, typeof(?) AS t", both, 2, "[{\"d\":0.001234,\"t\":\"text\"}]");

  /* The JSON error pointer may be null. */
  unsigned char* out = NULL;
  size_t len = 0;
  CHECK(qv_sqlite_json_all(db_path, "SELECT 1", NULL, 0, &out, &len, NULL) == QV_OK);
  CHECK(len == 9 && memcmp(out, "[{\"1\":1}]", 9) == 0);
  qv_sqlite_csv_free(out);
  qv_sqlite_csv_free(NULL);
}

static void test_failures(void) {
  unsigned char* out = NULL;
  size_t len = 0;
  char* err = (char*)"untouched";

  /* -1: any of the four required pointers null; the error pointer is left alone. */
  CHECK(qv_sqlite_csv_all(NULL, "SELECT 1", 1, NULL, 0, &out, &len) == QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_csv_all(db_path, NULL, 1, NULL, 0, &out, &len) == QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_csv_all(db_path, "SELECT 1", 1, NULL, 0, NULL, &len) == QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_csv_all(db_path, "SELECT 1", 1, NULL, 0, &out, NULL) == QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_json_all(db_path, NULL, NULL, 0, &out, &len, &err) == QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_json_all(db_path, "SELECT 1", NULL, 0, &out, NULL, &err) == QV_ERR_NULL_ARGUMENT);
  CHECK(strcmp(err, "untouched") == 0);

  /* -2: a missing file, which the read-only open must not create. */
  char missing[600];
  snprintf(missing, sizeof missing, "%s/missing.db", dir_path);
  expect_failure(missing, "SELECT 1", NULL, 0, QV_ERR_OPEN, QV_ERR_OPEN, NULL, 0);
  CHECK(access(missing, F_OK) != 0);

  /* -3: two statements, a syntax error, an unknown table. */
  expect_failure(db_path, "SELECT 1; SELECT 2", NULL, 0, QV_ERR_PREPARE, QV_ERR_PREPARE,
                 "prepare error: ", 1);
  expect_failure(db_path, "SELEC 1", NULL, 0, QV_ERR_PREPARE, QV_ERR_PREPARE,
                 "prepare error: near \"SELEC\": syntax error", 0);
  expect_failure(db_path, "SELECT * FROM nowhere", NULL, 0, QV_ERR_PREPARE, QV_ERR_PREPARE,
                 "prepare error: no such table: nowhere", 0);

  /* One parameter, two values: -4 from CSV, -21 with its exact text from JSON; too few too. */
  qv_bind two[2] = {int_bind(1), int_bind(2)};
  expect_failure(db_path, "SELECT ?", two, 2, QV_ERR_BIND, QV_ERR_BIND_COUNT,
                 "bind count mismatch: SQL expects 1, got 2", 0);
  expect_failure(db_path, "SELECT ?, ?, ?", two, 2, QV_ERR_BIND, QV_ERR_BIND_COUNT,
                 "bind count mismatch: SQL expects 3, got 2", 0);

  /* Bad binds are refused before the SQL is prepared (the SQL here would not prepare). */
  qv_bind kind_zero = int_bind(1);
  kind_zero.kind = 0;
  expect_failure(db_path, "SELEC ?", &kind_zero, 1, QV_ERR_BIND_KIND, QV_ERR_BIND_KIND, NULL, 0);
  qv_bind null_text = text_bind("");
  null_text.s_ptr = NULL;
  expect_failure(db_path, "SELEC ?", &null_text, 1, QV_ERR_NULL_TEXT, QV_ERR_NULL_TEXT, NULL, 0);
}

/* Runs both _ex functions with `options`; both must fail with `code`, leave the outputs alone
 * and set the error text to `error` (or one starting with it when `prefix_only`). */
static void expect_ex_failure(const char* sql, const qv_export_options* options, int code,
                              const char* error, int prefix_only) {
  size_t cmp = prefix_only ? strlen(error) : strlen(error) + 1;
  for (int json = 0; json < 2; ++json) {
    unsigned char sentinel_byte = 0;
    unsigned char* out = &sentinel_byte;
    size_t len = 12345;
    char* err = NULL;
    int rc = json ? qv_sqlite_json_all_ex(db_path, sql, NULL, 0, options, &out, &len, &err)
                  : qv_sqlite_csv_all_ex(db_path, sql, 1, NULL, 0, options, &out, &len, &err);
    CHECK(rc == code);
    CHECK(out == &sentinel_byte && len == 12345);
    CHECK(err != NULL && strncmp(err, error, cmp) == 0);
    if (rc != code || err == NULL || strncmp(err, error, cmp) != 0) {
      fprintf(stderr, "  %s: rc %d, error text [%s]\n", sql, rc, err ? err : "(null)");
    }
    qv_sqlite_csv_free(err);
  }
}

static int cancel_now(void* user) {
  (void)user;
  return 1;
}

/* Counts the polls and asks to stop at every `stop_at`-th (never when 0). */
typedef struct poll_counter {
  int polls;
  int stop_at;
} poll_counter;

static int count_polls(void* user) {
  poll_counter* counter = (poll_counter*)user;
  ++counter->polls;
  return counter->stop_at != 0 && counter->polls % counter->stop_at == 0;
}

/* Rows without end, and a count over them that never returns a row. */
static const char* const kEndlessRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n";
static const char* const kEndlessCount =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

static void test_cancellation(void) {
  const char* rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT i, i * 0.5 AS half FROM n";
  unsigned char* plain = NULL;
  size_t plain_len = 0;
  CHECK(qv_sqlite_csv_all(db_path, rows, 1, NULL, 0, &plain, &plain_len) == QV_OK);

  /* No options, options that set nothing, and a hook that never cancels: the plain result. The
   * hook is polled while the rows are read, not only before. */
  poll_counter counter = {0, 0};
  qv_export_options unset = QV_EXPORT_OPTIONS_INIT;
  qv_export_options watched = QV_EXPORT_OPTIONS_INIT;
  watched.should_cancel = count_polls;
  watched.user = &counter;
  watched.timeout_ms = 600000;
  const qv_export_options* variants[] = {NULL, &unset, &watched};
  for (size_t v = 0; v < sizeof variants / sizeof variants[0]; ++v) {
    unsigned char* out = NULL;
    size_t len = 0;
    char* err = (char*)"untouched";
    CHECK(qv_sqlite_csv_all_ex(db_path, rows, 1, NULL, 0, variants[v], &out, &len, &err) == QV_OK);
    CHECK(err == NULL);
    CHECK(len == plain_len && memcmp(out, plain, len) == 0);
    qv_sqlite_csv_free(out);
  }
  CHECK(counter.polls > 1);
  qv_sqlite_csv_free(plain);

  /* Ended before the first row, part-way through the rows, and by the time limit. */
  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  options.should_cancel = cancel_now;
  expect_ex_failure("SELECT 1", &options, QV_ERR_CANCELLED, "query cancelled", 0);
  counter.polls = 0;
  counter.stop_at = 3;
  options.should_cancel = count_polls;
  options.user = &counter;
  expect_ex_failure(kEndlessRows, &options, QV_ERR_CANCELLED, "query cancelled", 0);
  CHECK(counter.polls == 6); /* three per call: before the first row, then while reading rows */
  qv_export_options limited = QV_EXPORT_OPTIONS_INIT;
  limited.timeout_ms = 1;
  expect_ex_failure(kEndlessCount, &limited, QV_ERR_DEADLINE_EXCEEDED,
                    "query time limit of 1 ms exceeded", 0);

  /* The options' size: too small, larger with unknown members set, larger with them zero. */
  struct {
    qv_export_options options;
    long long newer_member;
  } larger;
  memset(&larger, 0, sizeof larger);
  larger.options.size = sizeof larger;
  larger.newer_member = 7;
  expect_ex_failure("SELECT 1", &larger.options, QV_ERR_OPTIONS, "invalid options: ", 1);
  larger.newer_member = 0;
  unsigned char* out = NULL;
  size_t len = 0;
  CHECK(qv_sqlite_json_all_ex(db_path, "SELECT 1", NULL, 0, &larger.options, &out, &len, NULL) ==
        QV_OK);
  qv_sqlite_csv_free(out);
  qv_export_options small = QV_EXPORT_OPTIONS_INIT;
  small.size = sizeof small.size;
  expect_ex_failure("SELECT 1", &small, QV_ERR_OPTIONS, "invalid options: ", 1);
  qv_export_options negative = QV_EXPORT_OPTIONS_INIT;
  negative.timeout_ms = -1;
  expect_ex_failure("SELECT 1", &negative, QV_ERR_OPTIONS, "invalid options: ", 1);

  /* The required pointers are checked first, as in the plain functions. */
  CHECK(qv_sqlite_csv_all_ex(db_path, NULL, 1, NULL, 0, &negative, &out, &len, NULL) ==
        QV_ERR_NULL_ARGUMENT);
  CHECK(qv_sqlite_json_all_ex(db_path, "SELECT 1", NULL, 0, NULL, &out, NULL, NULL) ==
        QV_ERR_NULL_ARGUMENT);
}

/* What a streamed export handed to its callback. */
typedef struct collector {
  unsigned char* data;
  size_t size;
  size_t capacity;
  int calls;
  int bad_chunks; /* calls other than the last with fewer than a whole chunk, or with none */
  size_t last_len;
  int stop_at_call; /* return non-zero at this call (never when 0) */
  int cancel_after; /* the should_cancel hook answers yes from this many calls on (0: never) */
} collector;

static const size_t kChunk = 256 * 1024;

static int collect(void* user, const unsigned char* data, size_t len) {
  collector* c = (collector*)user;
  /* Only the last chunk may be short: a short one followed by another is a fault. */
  if (c->calls > 0 && c->last_len != kChunk) ++c->bad_chunks;
  if (len == 0 || len > kChunk) ++c->bad_chunks;
  ++c->calls;
  c->last_len = len;
  if (c->size + len > c->capacity) {
    c->capacity = 2 * (c->size + len);
    c->data = (unsigned char*)realloc(c->data, c->capacity);
    if (c->data == NULL) exit(2);
  }
  memcpy(c->data + c->size, data, len);
  c->size += len;
  return c->stop_at_call != 0 && c->calls == c->stop_at_call;
}

static int cancel_after_calls(void* user) {
  const collector* c = (const collector*)user;
  return c->cancel_after != 0 && c->calls >= c->cancel_after;
}

static int stream_export(int json, const char* sql, const qv_export_options* options, collector* c,
                         size_t* written, char** err) {
  return json ? qv_sqlite_json_stream(db_path, sql, NULL, 0, options, collect, c, written, err)
              : qv_sqlite_csv_stream(db_path, sql, 1, NULL, 0, options, collect, c, written, err);
}

static void test_streaming_matches_buffered(void) {
  /* Empty results, one row, rows over many chunks, and values larger than a chunk. */
  const char* queries[] = {
      "SELECT ticker, ts FROM bars WHERE ts > 99",
      "SELECT ticker, ts, close FROM bars WHERE ts = 2",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
      "SELECT i, i * 0.25 AS q, 'a,\"' || i AS t FROM n",
      "SELECT zeroblob(300000) AS b, 1 AS one UNION ALL SELECT zeroblob(280000), 2 "
      "UNION ALL SELECT zeroblob(10), 3 UNION ALL SELECT zeroblob(700000), 4",
  };
  for (size_t q = 0; q < sizeof queries / sizeof queries[0]; ++q) {
    for (int json = 0; json < 2; ++json) {
      unsigned char* whole = NULL;
      size_t whole_len = 0;
      int rc = json ? qv_sqlite_json_all(db_path, queries[q], NULL, 0, &whole, &whole_len, NULL)
                    : qv_sqlite_csv_all(db_path, queries[q], 1, NULL, 0, &whole, &whole_len);
      CHECK(rc == QV_OK);

      collector c;
      memset(&c, 0, sizeof c);
      size_t written = 12345;
      char* err = (char*)"untouched";
      CHECK(stream_export(json, queries[q], NULL, &c, &written, &err) == QV_OK);
      CHECK(err == NULL);
      CHECK(c.size == whole_len && (whole_len == 0 || memcmp(c.data, whole, whole_len) == 0));
      CHECK(written == whole_len);
      CHECK(c.bad_chunks == 0);
      CHECK((size_t)c.calls == (whole_len + kChunk - 1) / kChunk);
      if (c.size != whole_len || c.bad_chunks != 0) {
        fprintf(stderr, "  query %zu json %d: streamed %zu bytes in %d calls, buffered %zu\n", q,
                json, c.size, c.calls, whole_len);
      }
      free(c.data);
      qv_sqlite_csv_free(whole);
    }
  }

  /* An empty output makes no call; the byte count and error pointers may be null. */
  collector c;
  memset(&c, 0, sizeof c);
  CHECK(qv_sqlite_csv_stream(db_path, "SELECT 1 WHERE 0", 0, NULL, 0, NULL, collect, &c, NULL,
                             NULL) == QV_OK);
  CHECK(c.calls == 0);
  qv_bind ticker = text_bind("MSFT");
  CHECK(qv_sqlite_json_stream(db_path, "SELECT ts FROM bars WHERE ticker = ?", &ticker, 1, NULL,
                              collect, &c, NULL, NULL) == QV_OK);
  CHECK(c.size == 10 && memcmp(c.data, "[{\"ts\":2}]", 10) == 0);
  free(c.data);
}

static void test_streaming_stops(void) {
  const char* rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
      "SELECT i, printf('%020d', i) AS padded FROM n";
  /* Fails once i reaches 200000, far beyond the first chunks, and on the first row. */
  const char* fails_late =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
      "SELECT CASE WHEN i < 200000 THEN i ELSE abs(-9223372036854775808) END AS v FROM n";
  const char* fails_first = "SELECT abs(-9223372036854775808) AS v";
  const struct {
    const char* sql;
    int stop_at_call;
    int cancel_after;
    int code;
    const char* error;
    int calls; /* -1: some, at least one */
  } cases[] = {
      {rows, 1, 0, QV_ERR_WRITE, "write callback stopped the export", 1},
      {rows, 3, 0, QV_ERR_WRITE, "write callback stopped the export", 3},
      {kEndlessRows, 2, 0, QV_ERR_WRITE, "write callback stopped the export", 2},
      {kEndlessRows, 0, 2, QV_ERR_CANCELLED, "query cancelled", 2},
      {fails_late, 0, 0, QV_ERR_STEP, "query error: integer overflow", -1},
      {fails_first, 0, 0, QV_ERR_STEP, "query error: integer overflow", 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    for (int json = 0; json < 2; ++json) {
      collector c;
      memset(&c, 0, sizeof c);
      c.stop_at_call = cases[i].stop_at_call;
      c.cancel_after = cases[i].cancel_after;
      qv_export_options options = QV_EXPORT_OPTIONS_INIT;
      options.should_cancel = cancel_after_calls;
      options.user = &c;
      size_t written = 12345;
      char* err = NULL;
      const int rc = stream_export(json, cases[i].sql, &options, &c, &written, &err);
      CHECK(rc == cases[i].code);
      CHECK(err != NULL && strcmp(err, cases[i].error) == 0);
      CHECK(cases[i].calls < 0 ? c.calls > 0 : c.calls == cases[i].calls);
      /* Every byte handed over counts, the refused chunk included, and all were whole chunks. */
      CHECK(written == c.size && written == (size_t)c.calls * kChunk);
      if (rc != cases[i].code || c.size != written) {
        fprintf(stderr, "  case %zu json %d: rc %d, %d calls, %zu bytes, written %zu, err [%s]\n",
                i, json, rc, c.calls, c.size, written, err ? err : "(null)");
      }
      qv_sqlite_csv_free(err);
      free(c.data);
    }
  }
}

static void test_streaming_arguments(void) {
  collector c;
  memset(&c, 0, sizeof c);
  size_t written = 12345;
  char* err = (char*)"untouched";
  /* A null callback, path or SQL: nothing runs, the error pointer is left alone, and the byte
   * count is still set. */
  CHECK(qv_sqlite_csv_stream(db_path, "SELECT 1", 1, NULL, 0, NULL, NULL, &c, &written, &err) ==
        QV_ERR_NULL_ARGUMENT);
  CHECK(written == 0);
  written = 12345;
  CHECK(qv_sqlite_json_stream(NULL, "SELECT 1", NULL, 0, NULL, collect, &c, &written, &err) ==
        QV_ERR_NULL_ARGUMENT);
  CHECK(written == 0);
  CHECK(qv_sqlite_json_stream(db_path, NULL, NULL, 0, NULL, collect, &c, NULL, &err) ==
        QV_ERR_NULL_ARGUMENT);
  CHECK(strcmp(err, "untouched") == 0);

  /* Failures before any output: the codes and texts of the _ex functions, nothing written. */
  qv_export_options negative = QV_EXPORT_OPTIONS_INIT;
  negative.timeout_ms = -1;
  qv_bind two[2] = {int_bind(1), int_bind(2)};
  CHECK(qv_sqlite_json_stream(db_path, "SELECT ?", two, 2, NULL, collect, &c, &written, &err) ==
        QV_ERR_BIND_COUNT);
  CHECK(err != NULL && strcmp(err, "bind count mismatch: SQL expects 1, got 2") == 0);
  qv_sqlite_csv_free(err);
  CHECK(qv_sqlite_csv_stream(db_path, "SELEC 1", 1, NULL, 0, NULL, collect, &c, &written, &err) ==
        QV_ERR_PREPARE);
  CHECK(err != NULL && strcmp(err, "prepare error: near \"SELEC\": syntax error") == 0);
  qv_sqlite_csv_free(err);
  CHECK(qv_sqlite_csv_stream(db_path, "SELECT 1", 1, NULL, 0, &negative, collect, &c, &written,
                             &err) == QV_ERR_OPTIONS);
  CHECK(err != NULL && strncmp(err, "invalid options: ", 17) == 0);
  qv_sqlite_csv_free(err);
  CHECK(written == 0 && c.calls == 0);
}

#ifndef QV_SANITIZED
static int count_bytes(void* user, const unsigned char* data, size_t len) {
  (void)data;
  *(size_t*)user += len;
  return 0;
}

/* About 300 MB of CSV: 150,000 rows, each a number and a 1,000-byte BLOB as hex. */
static const char* const kLargeResult =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
    "SELECT i, zeroblob(1000) AS b FROM n";

/* Runs one export in a child process whose address space may grow by 64 MiB at most, and
 * returns its result code (or -100 when the child did not exit normally). */
static int export_in_bounded_child(int streamed, size_t* streamed_bytes) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) exit(2);
  pid_t child = fork();
  if (child < 0) exit(2);
  if (child == 0) {
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%ld", &pages) != 1) _exit(101);
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(102);
    size_t bytes = 0;
    int rc;
    if (streamed) {
      rc = qv_sqlite_csv_stream(db_path, kLargeResult, 0, NULL, 0, NULL, count_bytes, &bytes, NULL,
                                NULL);
    } else {
      unsigned char* out = NULL;
      rc = qv_sqlite_csv_all(db_path, kLargeResult, 0, NULL, 0, &out, &bytes);
      qv_sqlite_csv_free(out);
    }
    if (write(pipe_fds[1], &bytes, sizeof bytes) != (ssize_t)sizeof bytes) _exit(103);
    _exit(-rc);
  }
  close(pipe_fds[1]);
  if (read(pipe_fds[0], streamed_bytes, sizeof *streamed_bytes) !=
      (ssize_t)sizeof *streamed_bytes) {
    *streamed_bytes = 0;
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? -WEXITSTATUS(status) : -100;
}
#endif

static void test_streaming_memory_bound(void) {
#ifdef QV_SANITIZED
  printf("streaming memory bound: skipped under a sanitizer\n");
#else
  /* The whole result arrives although it is several times what the process may allocate; the
   * one-buffer form fails under the same limit. */
  size_t bytes = 0;
  CHECK(export_in_bounded_child(1, &bytes) == QV_OK);
  size_t expected = 150000 * (1 + 2 + 2000 + 1); /* ",0x" + hex + "\n", digits below */
  for (long i = 1; i <= 150000; i *= 10) expected += (size_t)(150000 - i + 1);
  CHECK(bytes == expected);
  if (bytes != expected) fprintf(stderr, "  streamed %zu bytes, expected %zu\n", bytes, expected);
  CHECK(export_in_bounded_child(0, &bytes) == QV_ERR_ALLOC);
#endif
}

int main(void) {
  create_database();
  test_success_paths();
  test_failures();
  test_cancellation();
  test_streaming_matches_buffered();
  test_streaming_stops();
  test_streaming_arguments();
  test_streaming_memory_bound();
  char cleanup[800];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", dir_path);
  if (system(cleanup) != 0) fprintf(stderr, "could not remove %s\n", dir_path);
  if (failures > 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("export C interface: all checks passed\n");
  return 0;
}
