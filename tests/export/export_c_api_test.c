/* Exercises the export library through its C interface only, the way a C caller links it. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "export/qv_export.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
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
static void expect_csv(const char* sql, int header, const qv_bind* binds, size_t n, const char* expected) {
  unsigned char* out = NULL;
  size_t len = 0;
  int rc = qv_sqlite_csv_all(db_path, sql, header, binds, n, &out, &len);
  CHECK(rc == QV_OK);
  if (rc != QV_OK) return;
  CHECK(len == strlen(expected));
  CHECK(len == 0 || memcmp(out, expected, len) == 0);
  if (len != strlen(expected) || (len > 0 && memcmp(out, expected, len) != 0)) {
    fprintf(stderr, "  sql %s\n  got      [%.*s]\n  expected [%s]\n", sql, (int)len, (const char*)out, expected);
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
    fprintf(stderr, "  sql %s\n  got      [%.*s]\n  expected [%s]\n", sql, (int)len, (const char*)out, expected);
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
              "[{\"ticker\":\"AAPL\",\"ts\":1,\"close\":3.0},{\"ticker\":\"MSFT\",\"ts\":2,\"close\":1.5e-7}]");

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
  expect_failure(db_path, "SELECT 1; SELECT 2", NULL, 0, QV_ERR_PREPARE, QV_ERR_PREPARE, "prepare error: ", 1);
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

int main(void) {
  create_database();
  test_success_paths();
  test_failures();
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
