#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qv::exporter::detail {

// Asked now and then during one long function call whether the query must stop.
class StopCheck {
 public:
  virtual ~StopCheck() = default;
  virtual bool ShouldStop() = 0;
};

// The most work one call of instr, replace, the two-argument trims, printf or format may do: the
// byte comparisons of a search (the text's length times the searched-for text's), or the
// characters printf pads or repeats. About a tenth of a second.
inline constexpr std::int64_t kMaxWorkPerCall = std::int64_t{1} << 27;

// Replaces, on `db`, the built-in SQL functions whose single call can run for minutes, since a
// query is otherwise stopped only between calls:
//   - like (two and three arguments) and glob, and with them the LIKE and GLOB operators, by
//     matchers that give the built-ins' answers and errors and ask `stop` (may be null) now and
//     then whether to give up, failing the call if so;
//   - instr, replace, the two-argument trim, ltrim and rtrim, printf and format, by guards that
//     fail a call that would exceed kMaxWorkPerCall with an error naming the function and the
//     sizes, and answer every other call with the built-in itself, run on a private in-memory
//     connection with `db`'s length limit.
// `stop` must outlive `db`. False when a function could not be registered.
bool InstallFunctionGuards(sqlite3* db, StopCheck* stop);

}  // namespace qv::exporter::detail
