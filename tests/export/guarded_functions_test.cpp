/*
 * Checks that the functions InstallFunctionGuards puts on a connection give the same answers and
 * the same errors as SQLite's own. Each query runs on a plain and on a guarded in-memory
 * connection, and the first columns are compared as text. answer() prepares, binds and steps one
 * query and turns its result or error into one string, so any difference shows up as a string
 * mismatch. randomText() supplies inputs built from pieces that matter to a matcher. A second test
 * uses a StopCheck that counts its calls, to show that long matches stop when asked and that
 * oversized calls are refused before they run.
 */
#include "export/guarded_functions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "export/read_only_connection.h"

namespace qv::exporter::detail {
namespace {

// An in-memory connection, with the guards or with SQLite's own functions.
Connection openMemory(bool guarded, StopCheck* stop = nullptr) {
  sqlite3* raw = nullptr;
  // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value; a failure is recorded and the connection is still returned.
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Connection db(raw);
  if (guarded) {
    EXPECT_TRUE(InstallFunctionGuards(db.get(), stop));
  }
  return db;
}

// The first column of `sql` with `texts` bound as text: its type and text, or the error.
std::string answer(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    // Prepare failures are part of the answer, so a guard that changed which queries prepare would
    // show up as a mismatch.
    return std::string("prepare: ") + sqlite3_errmsg(db);
  }
  const Statement statement(raw);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Binding with an explicit byte length and SQLITE_TRANSIENT makes SQLite copy each text
    // exactly as given, malformed bytes included.
    sqlite3_bind_text(raw, static_cast<int>(i + 1), texts[i].data(),
                      static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  }
  const int rc = sqlite3_step(raw);
  // Only the first row is read, and errors are compared by SQLite's message, so a guard must
  // report the very same message text as the built-in.
  if (rc != SQLITE_ROW) return std::string("error: ") + sqlite3_errmsg(db);
  const int type = sqlite3_column_type(raw, 0);
  if (type == SQLITE_NULL) return "NULL";
  // Reading through sqlite3_column_blob returns the stored bytes with no UTF conversion, and
  // sqlite3_column_bytes then gives their count. The type prefix, such as "1:3" for the integer 3,
  // tells an integer apart from the same digits stored as text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(raw, 0));
  return std::to_string(type) + ":" + std::string(text, sqlite3_column_bytes(raw, 0));
}

// Random texts over the characters that matter to a matcher: wildcards of both kinds, set
// syntax, an escape, letters in both cases, multi-byte and malformed UTF-8.
std::string randomText(std::mt19937& random, std::size_t longest) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "A",
                                                   "b",
                                                   "B",
                                                   "%",
                                                   "_",
                                                   "*",
                                                   "?",
                                                   "[",
                                                   "]",
                                                   "^",
                                                   "-",
                                                   "\\",
                                                   "é",
                                                   "É",
                                                   "ß",
                                                   "\xff",
                                                   "\xc3",
                                                   "\x80",
                                                   "\xed\xa0\x80",
                                                   "\xf0\x9f\x98\x80",
                                                   "z",
                                                   "aa",
                                                   "ab"};
  // Lengths count pieces, not bytes: with longest 8 a text may be empty or, using the four-byte
  // piece, up to 32 bytes long.
  std::uniform_int_distribution<std::size_t> length(0, longest);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n) text += kPieces[piece(random)];
  return text;
}

// The guarded functions answer as SQLite's own do, errors included, whatever the input.
TEST(GuardedFunctionsTest, AnswerAsTheBuiltInsDo) {
  const Connection plain = openMemory(false);
  const Connection guarded = openMemory(true);
  struct Shape {
    const char* sql;
    int texts;
  };
  const Shape shapes[] = {
      {"SELECT ?1 LIKE ?2", 2},           {"SELECT ?1 NOT LIKE ?2", 2},
      {"SELECT ?1 LIKE ?2 ESCAPE ?3", 3}, {"SELECT ?1 GLOB ?2", 2},
      {"SELECT like(?1, ?2)", 2},         {"SELECT instr(?1, ?2)", 2},
      {"SELECT replace(?1, ?2, ?3)", 3},  {"SELECT trim(?1, ?2)", 2},
      {"SELECT ltrim(?1, ?2)", 2},        {"SELECT rtrim(?1, ?2)", 2},
      {"SELECT printf(?1, ?2, ?3)", 3},   {"SELECT format(?1, ?2)", 2},
  };
  // A fixed seed makes every run draw the same inputs, so a failing case repeats.
  std::mt19937 random(20261216);
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::string> texts;
      // The third text (the ESCAPE, replace or printf argument) is kept to at most two pieces.
      // ESCAPE is then often one character and sometimes empty or longer, which SQLite answers
      // with an error.
      for (int i = 0; i < shape.texts; ++i) texts.push_back(randomText(random, i == 2 ? 2 : 8));
      // Every shape has at least two texts, so texts[1] in the failure message always exists.
      ASSERT_EQ(answer(guarded.get(), shape.sql, texts), answer(plain.get(), shape.sql, texts))
          << shape.sql << " with \"" << texts[0] << "\", \"" << texts[1] << "\"";
    }
  }
  // These fixed queries cover cases that random texts rarely reach: case folding, escapes, NULL
  // and integer operands, GLOB sets, BLOB arguments to instr, and printf format details.
  const char* fixed[] = {
      "SELECT 'abc' LIKE 'A_C'",
      "SELECT 'abc' GLOB 'A_C'",
      "SELECT 'a%c' LIKE 'a\\%c' ESCAPE '\\'",
      "SELECT 'abc' LIKE 'a%' ESCAPE '%'",
      "SELECT 'x' LIKE 'x' ESCAPE 'ab'",
      "SELECT 'x' LIKE 'x' ESCAPE NULL",
      "SELECT NULL LIKE 'x'",
      "SELECT 12 LIKE '1%'",
      "SELECT 'b' GLOB '[a-c]'",
      "SELECT ']' GLOB '[]]'",
      "SELECT 'd' GLOB '[^a-c]'",
      "SELECT 'a' GLOB '[a'",
      "SELECT 'xay' GLOB '*[a]*'",
      "SELECT 'ÉCOLE' LIKE 'école'",
      "SELECT instr(x'0102', x'02')",
      "SELECT instr('aé', 'é')",
      "SELECT printf('%5.2f|%-4d|%q|%c', 3.14159, 7, 'it''s', 'xyz')",
      "SELECT printf('%.*c', 3, 'ab')",
      "SELECT printf()",
      "SELECT replace('abcabc', '', 'x')",
      "SELECT rtrim('xxhixx', 'x')",
  };
  for (const char* sql : fixed) {
    EXPECT_EQ(answer(guarded.get(), sql, {}), answer(plain.get(), sql, {})) << sql;
  }
}

struct CountingStop final : StopCheck {
  int asked = 0;
  int stop_after = 0;
  // The call is counted before deciding, so with stop_after 2 the first two calls return false and
  // the third returns true.
  bool ShouldStop() override { return ++asked > stop_after; }
};

// A single call that would run for minutes either stops when its query must, or is refused at
// once.
TEST(GuardedFunctionsTest, LongCallsStopOrAreRefused) {
  CountingStop stop;
  stop.stop_after = 2;  // the two printf calls go on; the match is stopped when it first asks
  const Connection stopping = openMemory(true, &stop);
  // The || operator binds tighter than LIKE, so the pattern is '%', then 10000 a's, then 'b'. With
  // no 'b' in the 3,000,000 a's, the matcher would try every start position.
  EXPECT_EQ(answer(stopping.get(),
                   "SELECT printf('%.*c', 3000000, 'a') LIKE '%' || printf('%.*c', 10000, 'a') "
                   "|| 'b'",
                   {}),
            "error: query stopped during a LIKE or GLOB match");
  // Exactly three calls shows that the match stopped at its first check and nothing asked again
  // afterwards.
  EXPECT_EQ(stop.asked, 3);

  const Connection db = openMemory(true);

  struct Refused {
    const char* sql;
    const char* error;
  };
  // Each expected count matches the work its arguments imply: for printf and format it is the
  // width itself, and for instr, replace and trim it is the 20000000-byte first argument times the
  // 10-byte second. All of these exceed the 134217728 steps one call may do.
  const Refused refused[] = {
      {"SELECT length(printf('%.*c', 2147483647, 'x'))",
       "error: printf() would do 2147483647 steps, more than one call may do (134217728)"},
      {"SELECT format('%2000000000d', 1)",
       "error: format() would do 2000000000 steps, more than one call may do (134217728)"},
      {"SELECT instr(zeroblob(20000000), zeroblob(10))",
       "error: instr() would do 200000000 steps, more than one call may do (134217728)"},
      {"SELECT replace(printf('%.*c', 20000000, 'a'), 'aaaaaaaaaa', 'b')",
       "error: replace() would do 200000000 steps, more than one call may do (134217728)"},
      {"SELECT trim(printf('%.*c', 20000000, 'a'), 'bcdefghijk')",
       "error: trim() would do 200000000 steps, more than one call may do (134217728)"},
  };
  for (const Refused& r : refused) EXPECT_EQ(answer(db.get(), r.sql, {}), r.error) << r.sql;
  // A width of 20000000 stays under the step limit and runs, so only calls whose count passes the
  // limit are refused.
  EXPECT_EQ(answer(db.get(), "SELECT length(printf('%.*c', 20000000, 'x'))", {}), "1:20000000");
}

}  // namespace
}  // namespace qv::exporter::detail
