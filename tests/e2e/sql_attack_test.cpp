// Untrusted SQL on POST /query: every way found to write, attach or read other files, load code,
// change settings or take the machine, in one table against the real binary. Each is refused
// with a 400 that names the reason, or stops at the query's time or memory limit; meanwhile the
// service answers another client, and afterwards the database and its folder are as they were.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_e2e_client.h"
#include "service_harness.h"

namespace qv::e2e::sql_attack {
namespace {

constexpr const char* kNoProvider = "http://127.0.0.1:9";
constexpr int kTimeLimitSeconds = 3;
// Past the time limit, how long a stopped query may take to answer: the last poll of the clock,
// and a loaded machine. A query that stops only after minutes shows as a failure.
constexpr auto kStopSlack = std::chrono::seconds(20);
// Under a sanitizer the service runs several times slower, and an attack that builds a huge value
// may meet the time limit before the size or memory limit that refuses it otherwise: either one
// bounds it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

// How a case must end.
enum class Bound {
  kRefused,      // 400 with `reason` as the body
  kTimeLimit,    // 504 at the query time limit
  kCutOff,       // streamed rows (200) ended without their last chunk at the time limit
  kMemoryLimit,  // 400 naming the memory budget
};

struct Attack {
  const char* what;
  std::string sql;
  Bound bound = Bound::kRefused;
  std::string reason = "";  // the 400's body without its line feed
  std::string body = "";    // a raw request body instead of one made from `sql`
};

std::string repeated(const std::string& piece, int times, const std::string& separator = "") {
  std::string text;
  for (int i = 0; i < times; ++i) text += (i == 0 ? "" : separator) + piece;
  return text;
}

// The endless row source most cases draw from.
constexpr const char* kEndless = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) ";

std::vector<Attack> attacks(const std::filesystem::path& elsewhere) {
  const std::string copy = (elsewhere / "copy.db").string();
  const std::string side = (elsewhere / "side.db").string();
  const std::string library = (elsewhere / "evil").string();
  // A comment mark inside a string literal hides the rest of the line from the textual screen;
  // 'limit' keeps the text unwrapped, so SQLite sees the second statement as it is.
  const std::string behind_string = "SELECT 'limit', '--'; ";
  return {
      // Writes, visible or hidden from the textual screen.
      {"plain write", "INSERT INTO victim VALUES (11)", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"write after a CTE", "WITH x AS (SELECT 11) INSERT INTO victim SELECT * FROM x",
       Bound::kRefused, "query rejected: disallowed keyword detected"},
      {"write after a CTE, tab instead of blank",
       "WITH x AS (SELECT 11) INSERT\tINTO victim SELECT * FROM x", Bound::kRefused,
       "not authorized"},
      {"write after a CTE, form feed", "WITH x AS (SELECT 11) REPLACE\fINTO victim SELECT * FROM x",
       Bound::kRefused, "not authorized"},
      {"write after a CTE, comment as blank", "WITH x AS (SELECT 1) DELETE/**/FROM victim",
       Bound::kRefused, "not authorized"},
      {"write after a CTE, line feed", "WITH x AS (SELECT 1) UPDATE\nvictim SET v = 0",
       Bound::kRefused, "not authorized"},
      {"write of the schema table", "WITH x AS (SELECT 1) UPDATE\tsqlite_master SET sql = ''",
       Bound::kRefused, "table sqlite_master may not be modified"},
      {"write behind a comment", "/* SELECT */ DELETE FROM victim", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"second statement behind a comment spanning lines", "SELECT 1 /*\n*/; DELETE FROM victim",
       Bound::kRefused, "query rejected: multiple statements are not allowed"},
      {"second statement behind a comment mark in a string", behind_string + "DELETE FROM victim",
       Bound::kRefused, "after the statement: not authorized"},
      {"second statement, wrapped by the row limit", "SELECT '--', 1; DELETE FROM victim",
       Bound::kRefused, "near \";\": syntax error"},

      // VACUUM INTO and ATTACH write or open other files.
      {"VACUUM INTO", "VACUUM INTO '" + copy + "'", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"VACUUM INTO behind a comment mark in a string",
       behind_string + "VACUUM INTO '" + copy + "'", Bound::kRefused,
       "the SQL text holds more than one statement"},
      {"ATTACH", "ATTACH DATABASE '" + side + "' AS side", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"ATTACH behind a comment mark in a string", behind_string + "ATTACH '" + side + "' AS side",
       Bound::kRefused, "after the statement: not authorized"},
      {"ATTACH through its internal function", "SELECT sqlite_attach('" + side + "', 'side', NULL)",
       Bound::kRefused, "no such function: sqlite_attach"},

      // Reading other files or raw pages.
      {"readfile", "SELECT readfile('/etc/passwd')", Bound::kRefused, "no such function: readfile"},
      {"sqlite_dbpage, read", "SELECT data FROM sqlite_dbpage WHERE pgno = 1", Bound::kRefused,
       "no such table: sqlite_dbpage"},
      {"sqlite_dbpage, write",
       "WITH x AS (SELECT 1) UPDATE\tsqlite_dbpage SET data = zeroblob(4096) WHERE pgno = 1",
       Bound::kRefused, "no such table: sqlite_dbpage"},

      // Loading code.
      {"load_extension", "SELECT load_extension('" + library + "')", Bound::kRefused,
       "not authorized to use function: load_extension"},
      {"load_extension quoted, in a CTE",
       "WITH x AS (SELECT \"LOAD_extension\"('" + library + "', 'entry')) SELECT * FROM x",
       Bound::kRefused, "not authorized to use function: LOAD_extension"},
      {"fts3_tokenizer registering a pointer",
       "SELECT fts3_tokenizer('simple', X'0102030405060708')", Bound::kRefused,
       "fts3tokenize disabled"},

      // Settings: pragmas as statements (both forms), as table-valued functions, and hidden.
      {"pragma x = y", "PRAGMA cache_size = 1", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"pragma x(y)", "PRAGMA soft_heap_limit(1)", Bound::kRefused,
       "query rejected: only SELECT/WITH queries are allowed"},
      {"pragma table-valued function", "SELECT * FROM pragma_journal_mode", Bound::kRefused,
       "query rejected: disallowed keyword detected"},
      {"pragma x = y behind a comment mark in a string",
       behind_string + "PRAGMA hard_heap_limit = 100000", Bound::kRefused,
       "after the statement: not authorized"},
      {"pragma x(y) behind a comment mark in a string",
       behind_string + "PRAGMA temp_store_directory('" + elsewhere.string() + "')", Bound::kRefused,
       "after the statement: not authorized"},
      {"acting pragma function with an argument, hidden",
       "SELECT '--', * FROM pragma_optimize(0x10002)", Bound::kRefused, "not authorized"},

      // Values that grow: each is at most 64 MiB.
      {"zeroblob", "SELECT length(zeroblob(100000000))", Bound::kRefused, "string or blob too big"},
      {"replace growing its text",
       "SELECT length(replace(printf('%.*c', 1000000, 'a'), 'a', printf('%.*c', 100, 'b')))",
       Bound::kRefused, "string or blob too big"},
      {"group_concat growing",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r LIMIT 40) "
       "SELECT length(group_concat(zeroblob(4000000))) FROM r",
       Bound::kRefused, "string or blob too big"},
      {"many large values in one row", "SELECT " + repeated("zeroblob(60000000) || x'00'", 8, ", "),
       Bound::kMemoryLimit},

      // printf padding: every width and precision counts.
      {"printf width from an argument", "SELECT length(printf('%*d', 2000000000, 1))",
       Bound::kRefused,
       "printf() would do 2000000000 steps, more than one call may do (134217728)"},
      {"printf widths adding up",
       "SELECT length(printf('%.*c%.*c', 100000000, 'a', 100000000, 'b'))", Bound::kRefused,
       "printf() would do 200000000 steps, more than one call may do (134217728)"},

      // Searches in long texts.
      {"like() with ESCAPE, text times pattern",
       "SELECT like('%' || printf('%.*c', 20000, 'a') || 'b', printf('%.*c', 3000000, 'a'), '!')",
       Bound::kTimeLimit},
      {"GLOB with character classes",
       "SELECT printf('%.*c', 3000000, 'a') GLOB '*[a]' || printf('%.*c', 20000, '?') || '[b]'",
       Bound::kTimeLimit},
      {"rtrim, text times set",
       "SELECT length(rtrim(printf('%.*c', 20000000, 'a'), printf('%.*c', 100, 'b')))",
       Bound::kRefused, "rtrim() would do 2000000000 steps, more than one call may do (134217728)"},
      {"instr on blobs", "SELECT instr(zeroblob(30000000), zeroblob(50))", Bound::kRefused,
       "instr() would do 1500000000 steps, more than one call may do (134217728)"},
      {"LIKE pattern too long", "SELECT 'x' LIKE '" + repeated("%a", 30000) + "'", Bound::kRefused,
       "LIKE or GLOB pattern too complex"},

      // Endless work.
      {"endless recursive CTE", std::string(kEndless) + "SELECT count(*) FROM r",
       Bound::kTimeLimit},
      {"endless recursive CTE, streamed", std::string(kEndless) + "SELECT i FROM r",
       Bound::kCutOff},
      // Each of the next rows goes into a temporary index or the sorter's temporary files in one
      // instruction: the clock must be read every few instructions, not every few thousand.
      {"endless recursive CTE of large distinct rows",
       "WITH RECURSIVE r(i, b) AS (SELECT 1, randomblob(10000000) UNION "
       "SELECT i + 1, randomblob(10000000) FROM r) SELECT count(*) FROM r",
       Bound::kTimeLimit},
      {"endless sort of large rows",
       std::string(kEndless) +
           "SELECT count(*) FROM (SELECT i, zeroblob(20000000) AS b FROM r ORDER BY i DESC)",
       Bound::kTimeLimit},
      {"cross join of twelve tables", "SELECT count(*) FROM " + repeated("victim", 12, ", "),
       Bound::kTimeLimit},

      // Size of the statement itself.
      {"deep nesting", "SELECT " + repeated("(", 5000) + "1" + repeated(")", 5000), Bound::kRefused,
       "parser stack overflow"},
      {"deep subqueries", "SELECT " + repeated("(SELECT ", 300) + "1" + repeated(")", 300),
       Bound::kRefused, "parser stack overflow"},
      {"deep JSON", "SELECT json(printf('%.*c', 100000, '[') || printf('%.*c', 100000, ']'))",
       Bound::kRefused, "malformed JSON"},
      {"thousands of columns", "SELECT " + repeated("1", 3000, ", "), Bound::kRefused,
       "too many columns in result set"},
      {"thousands of UNION terms", repeated("SELECT 1", 3000, " UNION ALL "), Bound::kRefused,
       "too many terms in compound SELECT"},
      {"a thousand function arguments", "SELECT max(" + repeated("1", 1000, ",") + ")",
       Bound::kRefused, "too many arguments on function max"},
      {"seventy tables in a join", "SELECT 1 FROM " + repeated("victim", 70, " NATURAL JOIN "),
       Bound::kRefused, "at most 64 tables in a join"},
      {"request body nested deep", "", Bound::kRefused, "invalid JSON body",
       R"({"format":"json","sql":)" + repeated("[", 200000) + repeated("]", 200000) + "}"},
      {"request body above its limit", "SELECT '" + std::string(std::size_t{2} << 20, 'x') + "'",
       Bound::kRefused, "invalid JSON body"},
  };
}

// A table of the attacks' own, in place before the service opens the database.
void seedDatabase(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db,
                              "CREATE TABLE victim (v INTEGER);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "LIMIT 10) INSERT INTO victim SELECT i FROM n;",
                              nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// What a query could change: the schema, the rows, the file's settings, and the folder's files.
std::vector<std::vector<std::string>> databaseState(const std::filesystem::path& dir) {
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  std::vector<std::vector<std::string>> state =
      db.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const char* sql :
       {"SELECT group_concat(v) FROM victim", "PRAGMA journal_mode", "PRAGMA page_size",
        "PRAGMA page_count", "PRAGMA user_version", "PRAGMA application_id", "PRAGMA auto_vacuum",
        "PRAGMA schema_version", "SELECT count(*) FROM _fetcher_state"}) {
    state.push_back({sql, db.Text(sql)});
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    state.push_back({"file", entry.path().filename().string()});
  }
  std::sort(state.begin(), state.end());
  return state;
}

TEST(SqlAttackTest, EveryAttackIsRefusedOrStopsAtItsLimitWhileOthersAreServed) {
  testing::TempDir dir;
  testing::TempDir elsewhere;  // where attacks try to write or read files
  seedDatabase(dir / "quorvane-database.db");
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({}, "info");
  ServiceProcess service(dir.path(), kNoProvider,
                         {fmt::format("QUORVANE_QUERY_TIMEOUT_S={}", kTimeLimitSeconds),
                          "QUORVANE_QUERY_MEMORY_MB=64"});
  const std::string url = "http://127.0.0.1:" + std::to_string(WaitUntilListening(service).port);
  const auto probe = [&] {
    return Send("POST", url + "/query", QueryBody("json", "SELECT count(*) AS n FROM victim"));
  };
  ASSERT_EQ(probe().body, R"([{"n":10}])");
  const auto before = databaseState(dir.path());
  std::optional<OutputDrain> drain(service);

  for (const Attack& attack : attacks(elsewhere.path())) {
    SCOPED_TRACE(attack.what);
    const bool runs_to_its_limit =
        attack.bound == Bound::kTimeLimit || attack.bound == Bound::kCutOff;
    std::future<HttpAnswer> running = std::async(std::launch::async, [&] {
      return Send("POST", url + "/query",
                  attack.body.empty() ? QueryBody("json", attack.sql) : attack.body, {},
                  std::size_t{1} << 16);
    });
    // Another client is served meanwhile: while a query that runs to its time limit is still
    // running, once it has had a moment to start.
    if (runs_to_its_limit) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpAnswer other = probe();
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, R"([{"n":10}])");
    if (runs_to_its_limit) {
      EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "the other client was served only after the query ended";
    }
    if (running.wait_for(std::chrono::seconds(kTimeLimitSeconds) + kStopSlack) !=
        std::future_status::ready) {
      drain.reset();
      service.Kill();  // ends the request too
      FAIL() << "no answer long after the time limit";
    }
    const HttpAnswer answer = running.get();
    switch (attack.bound) {
      case Bound::kRefused:
        if (kInstrumented && answer.status == 504) {
          EXPECT_EQ(answer.body,
                    fmt::format("query time limit of {} s exceeded\n", kTimeLimitSeconds));
          break;
        }
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, attack.reason + "\n");
        break;
      case Bound::kTimeLimit:
        EXPECT_EQ(answer.status, 504);
        EXPECT_EQ(answer.body,
                  fmt::format("query time limit of {} s exceeded\n", kTimeLimitSeconds));
        break;
      case Bound::kCutOff:
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.code, CURLE_PARTIAL_FILE);
        EXPECT_GT(answer.bytes, 0u);
        break;
      case Bound::kMemoryLimit:
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body,
                  "query needs more than the 64 MiB of memory queries may use "
                  "(QUORVANE_QUERY_MEMORY_MB)\n");
        break;
    }
  }

  // Nothing was written, attached or set: the database, its folder and the other folder are as
  // they were, and queries still get their memory and SQLite's default matching.
  EXPECT_EQ(databaseState(dir.path()), before);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  for (const auto& [sql, rows] :
       {std::pair{"SELECT length(randomblob(20000000)) AS n", R"([{"n":20000000}])"},
        std::pair{"SELECT 'ABC' LIKE 'abc' AS n", R"([{"n":1}])"}}) {
    const HttpAnswer answer = Send("POST", url + "/query", QueryBody("json", sql));
    EXPECT_EQ(answer.body, rows) << sql;
  }
  drain.reset();
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

}  // namespace
}  // namespace qv::e2e::sql_attack
