/* Exercises the export library through its C interface only, the way a C caller links it. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

int main(void) {
  create_database();
  test_success_paths();
  test_failures();
  test_cancellation();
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
