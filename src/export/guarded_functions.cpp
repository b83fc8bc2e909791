#include "export/guarded_functions.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "export/read_only_connection.h"

namespace qv::exporter::detail {
namespace {

// ---- LIKE and GLOB -----------------------------------------------------------------------------
//
// The matcher follows SQLite's own (func.c, patternCompare) step for step, so that answers,
// errors and the treatment of malformed UTF-8 stay the built-ins'; it adds a step count that
// asks the query's StopCheck now and then whether to give up.

struct CompareInfo {
  std::uint32_t match_all;  // "%" or "*"
  std::uint32_t match_one;  // "_" or "?"
  std::uint32_t match_set;  // "[" (GLOB) or 0
  bool no_case;             // ASCII letters compare without case (LIKE)
};

constexpr CompareInfo kLikeInfo{'%', '_', 0, true};
constexpr CompareInfo kGlobInfo{'*', '?', '[', false};

enum MatchResult { kMatch, kNoMatch, kNoWildcardMatch, kStopped };

// Checks between steps this far apart; a step is a character compared or skipped.
constexpr std::uint64_t kStepsBetweenChecks = std::uint64_t{1} << 20;

struct MatchWork {
  StopCheck* stop;
  std::uint64_t steps = 0;
  std::uint64_t next_check = kStepsBetweenChecks;

  // False once the query must stop.
  bool Step(std::uint64_t n = 1) {
    steps += n;
    if (steps < next_check) return true;
    next_check = steps + kStepsBetweenChecks;
    return stop == nullptr || !stop->ShouldStop();
  }
};

// SQLite's decoding: a lead byte and its continuation bytes, whatever their number; overlong
// forms, surrogates and U+FFFE/U+FFFF read as U+FFFD; a stray continuation byte as itself.
std::uint32_t readUtf8(const unsigned char*& z) {
  std::uint32_t c = *z++;
  if (c >= 0xc0) {
    c = c < 0xe0   ? c & 0x1f
        : c < 0xf0 ? c & 0x0f
        : c < 0xf8 ? c & 0x07
        : c < 0xfc ? c & 0x03
        : c < 0xfe ? c & 0x01
                   : 0;
    while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

std::uint32_t read(const unsigned char*& z) {
  return z[0] < 0x80 ? *z++ : readUtf8(z);
}

std::uint32_t asciiLower(std::uint32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

std::uint32_t asciiUpper(std::uint32_t c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

void skipUtf8(const unsigned char*& z) {
  if (*z++ >= 0xc0) {
    while ((*z & 0xc0) == 0x80) ++z;
  }
}

MatchResult patternCompare(const unsigned char* pattern, const unsigned char* text,
                           const CompareInfo& info, std::uint32_t match_other, MatchWork& work) {
  const std::uint32_t match_one = info.match_one;
  const std::uint32_t match_all = info.match_all;
  const unsigned char* escaped = nullptr;  // one past the last escaped pattern character
  std::uint32_t c = 0;
  std::uint32_t c2 = 0;
  while ((c = read(pattern)) != 0) {
    if (!work.Step()) return kStopped;
    if (c == match_all) {
      // Runs of the wildcard, and any single-character wildcards among them, each of which
      // consumes one text character.
      while ((c = read(pattern)) == match_all || (c == match_one && match_one != 0)) {
        if (c == match_one && readUtf8(text) == 0) return kNoWildcardMatch;
      }
      if (c == 0) return kMatch;
      if (c == match_other) {
        if (info.match_set == 0) {
          c = readUtf8(pattern);
          if (c == 0) return kNoWildcardMatch;
        } else {
          // "[...]" right after "*": try it at every position.
          while (*text != 0) {
            const MatchResult result = patternCompare(pattern - 1, text, info, match_other, work);
            if (result != kNoMatch) return result;
            skipUtf8(text);
          }
          return kNoWildcardMatch;
        }
      }
      // Find each occurrence of the next pattern character and continue the match from there.
      if (c < 0x80) {
        char stop_at[3] = {static_cast<char>(c), 0, 0};
        if (info.no_case) {
          stop_at[0] = static_cast<char>(asciiUpper(c));
          stop_at[1] = static_cast<char>(asciiLower(c));
        }
        for (;;) {
          const std::size_t skipped = std::strcspn(reinterpret_cast<const char*>(text), stop_at);
          if (!work.Step(skipped / 16 + 1)) return kStopped;
          text += skipped;
          if (text[0] == 0) break;
          ++text;
          const MatchResult result = patternCompare(pattern, text, info, match_other, work);
          if (result != kNoMatch) return result;
        }
      } else {
        while ((c2 = read(text)) != 0) {
          if (!work.Step()) return kStopped;
          if (c2 != c) continue;
          const MatchResult result = patternCompare(pattern, text, info, match_other, work);
          if (result != kNoMatch) return result;
        }
      }
      return kNoWildcardMatch;
    }
    if (c == match_other) {
      if (info.match_set == 0) {
        c = readUtf8(pattern);
        if (c == 0) return kNoMatch;
        escaped = pattern;
      } else {
        std::uint32_t prior = 0;
        bool seen = false;
        bool invert = false;
        c = readUtf8(text);
        if (c == 0) return kNoMatch;
        c2 = readUtf8(pattern);
        if (c2 == '^') {
          invert = true;
          c2 = readUtf8(pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = readUtf8(pattern);
        }
        while (c2 != 0 && c2 != ']') {
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = readUtf8(pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
          } else {
            if (c == c2) seen = true;
            prior = c2;
          }
          c2 = readUtf8(pattern);
        }
        if (c2 == 0 || seen == invert) return kNoMatch;
        continue;
      }
    }
    c2 = read(text);
    if (c == c2) continue;
    if (info.no_case && asciiLower(c) == asciiLower(c2) && c < 0x80 && c2 < 0x80) continue;
    if (c == match_one && pattern != escaped && c2 != 0) continue;
    return kNoMatch;
  }
  return *text == 0 ? kMatch : kNoMatch;
}

// The number of characters in a NUL-terminated UTF-8 text, as SQLite counts them.
int utf8Characters(const unsigned char* z) {
  int count = 0;
  while (*z != 0) {
    skipUtf8(z);
    ++count;
  }
  return count;
}

// ---- The built-ins, on a private connection ----------------------------------------------------

// Calls a built-in SQL function on an in-memory connection of its own, one prepared statement per
// function and argument count. One thread at a time.
class BuiltIns {
 public:
  explicit BuiltIns(int length_limit) : length_limit_(length_limit) {}

  void Call(sqlite3_context* context, const char* name, int argc, sqlite3_value** argv) {
    sqlite3_stmt* statement = prepared(name, argc);
    if (statement == nullptr) {
      sqlite3_result_error(context, db_ ? sqlite3_errmsg(db_.get()) : "out of memory", -1);
      return;
    }
    int rc = SQLITE_OK;
    for (int i = 0; i < argc && rc == SQLITE_OK; ++i) {
      rc = sqlite3_bind_value(statement, i + 1, argv[i]);
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      sqlite3_result_value(context, sqlite3_column_value(statement, 0));
    } else if (rc == SQLITE_TOOBIG || sqlite3_errcode(db_.get()) == SQLITE_TOOBIG) {
      sqlite3_result_error_toobig(context);
    } else if (rc == SQLITE_NOMEM) {
      sqlite3_result_error_nomem(context);
    } else {
      sqlite3_result_error(context, sqlite3_errmsg(db_.get()), -1);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }

 private:
  sqlite3_stmt* prepared(const char* name, int argc) {
    if (!db_) {
      sqlite3* raw = nullptr;
      const int rc =
          sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      db_.reset(raw);
      if (rc != SQLITE_OK) return nullptr;
      sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, length_limit_);
    }
    std::string key = std::string(name) + "/" + std::to_string(argc);
    auto found = statements_.find(key);
    if (found != statements_.end()) return found->second.get();
    std::string sql = "SELECT " + std::string(name) + "(";
    for (int i = 0; i < argc; ++i) sql += (i == 0 ? "?" : ",?");
    sql += ")";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return nullptr;
    return statements_.emplace(std::move(key), Statement(raw)).first->second.get();
  }

  const int length_limit_;
  Connection db_;  // declared before the statements, which go first
  std::map<std::string, Statement> statements_;
};

// What every guard of one connection shares.
struct Guards {
  StopCheck* stop;
  BuiltIns built_ins;
};

// ---- Work estimates ----------------------------------------------------------------------------

// The bytes a value has as text (or BLOB); numbers are short, NULL is nothing.
std::int64_t bytesOf(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return sqlite3_value_bytes(value);
    case SQLITE_NULL:
      return 0;
    default:
      return 32;
  }
}

// Searching the first argument for the second.
std::int64_t searchWork(int /*argc*/, sqlite3_value** argv) {
  return bytesOf(argv[0]) * std::max<std::int64_t>(1, bytesOf(argv[1]));
}

// A printf width or precision: SQLite keeps 31 bits of one written in the format, and reads one
// given as "*" from the next argument as an int, negative meaning left-justified.
std::int64_t starArgument(int argc, sqlite3_value** argv, int& next) {
  const int value = next < argc ? static_cast<int>(sqlite3_value_int64(argv[next])) : 0;
  ++next;
  return value < 0 ? -static_cast<std::int64_t>(value) : value;
}

std::int64_t writtenNumber(const unsigned char*& p) {
  std::uint32_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
  return n & 0x7fffffff;
}

// The characters printf pads or repeats: every width and precision of the format.
std::int64_t printfWork(int argc, sqlite3_value** argv) {
  if (argc == 0) return 0;
  const unsigned char* p = sqlite3_value_text(argv[0]);
  if (p == nullptr) return 0;
  std::int64_t work = 0;
  int next = 1;
  while (*p != 0) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p != 0 && std::strchr("-+ #0,!", *p) != nullptr) ++p;
    work += *p == '*' ? (++p, starArgument(argc, argv, next)) : writtenNumber(p);
    if (*p == '.') {
      ++p;
      work += *p == '*' ? (++p, starArgument(argc, argv, next)) : writtenNumber(p);
    }
    while (*p == 'l') ++p;
    if (*p != 0) {
      ++p;
      ++next;
    }
    if (work > kMaxWorkPerCall) break;
  }
  return work;
}

// ---- Registration ------------------------------------------------------------------------------

struct Registration {
  std::shared_ptr<Guards> guards;
  const char* name;
  const CompareInfo* compare = nullptr;                  // LIKE and GLOB
  std::int64_t (*work)(int, sqlite3_value**) = nullptr;  // the delegated functions
};

Registration& registrationOf(sqlite3_context* context) {
  return *static_cast<Registration*>(sqlite3_user_data(context));
}

void matchFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const Registration& registration = registrationOf(context);
  CompareInfo info = *registration.compare;
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* text = sqlite3_value_text(argv[1]);
  const int pattern_bytes = sqlite3_value_bytes(argv[0]);
  if (pattern_bytes >
      sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  std::uint32_t escape = info.match_set;
  if (argc == 3) {
    const unsigned char* given = sqlite3_value_text(argv[2]);
    if (given == nullptr) return;
    if (utf8Characters(given) != 1) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = readUtf8(given);
    if (escape == info.match_all) info.match_all = 0;
    if (escape == info.match_one) info.match_one = 0;
  }
  if (pattern == nullptr || text == nullptr) return;
  MatchWork work{registration.guards->stop};
  const MatchResult result = patternCompare(pattern, text, info, escape, work);
  if (result == kStopped) {
    sqlite3_result_error(context, "query stopped during a LIKE or GLOB match", -1);
    return;
  }
  sqlite3_result_int(context, result == kMatch ? 1 : 0);
}

void delegatedFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const Registration& registration = registrationOf(context);
  const std::int64_t work = registration.work(argc, argv);
  if (work > kMaxWorkPerCall) {
    const std::string message = std::string(registration.name) + "() would do " +
                                std::to_string(work) + " steps, more than one call may do (" +
                                std::to_string(kMaxWorkPerCall) + ")";
    sqlite3_result_error(context, message.c_str(), -1);
    return;
  }
  StopCheck* stop = registration.guards->stop;
  if (stop != nullptr && stop->ShouldStop()) {
    sqlite3_result_error(context, "query stopped", -1);
    return;
  }
  registration.guards->built_ins.Call(context, registration.name, argc, argv);
}

void dropRegistration(void* registration) {
  delete static_cast<Registration*>(registration);
}

bool install(sqlite3* db, const char* name, int argc, Registration* registration,
             void (*function)(sqlite3_context*, int, sqlite3_value**)) {
  return sqlite3_create_function_v2(
             db, name, argc, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, registration,
             function, nullptr, nullptr, dropRegistration) == SQLITE_OK;
}

}  // namespace

bool InstallFunctionGuards(sqlite3* db, StopCheck* stop) {
  auto guards =
      std::make_shared<Guards>(Guards{stop, BuiltIns(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1))});
  struct Match {
    const char* name;
    int argc;
    const CompareInfo* info;
  };
  for (const Match& m :
       {Match{"like", 2, &kLikeInfo}, Match{"like", 3, &kLikeInfo}, Match{"glob", 2, &kGlobInfo}}) {
    if (!install(db, m.name, m.argc, new Registration{guards, m.name, m.info, nullptr},
                 matchFunction)) {
      return false;
    }
  }
  struct Delegated {
    const char* name;
    int argc;
    std::int64_t (*work)(int, sqlite3_value**);
  };
  for (const Delegated& d : {Delegated{"instr", 2, searchWork}, Delegated{"replace", 3, searchWork},
                             Delegated{"trim", 2, searchWork}, Delegated{"ltrim", 2, searchWork},
                             Delegated{"rtrim", 2, searchWork}, Delegated{"printf", -1, printfWork},
                             Delegated{"format", -1, printfWork}}) {
    if (!install(db, d.name, d.argc, new Registration{guards, d.name, nullptr, d.work},
                 delegatedFunction)) {
      return false;
    }
  }
  return true;
}

}  // namespace qv::exporter::detail
