// The ingest benchmark's passes on a PostgreSQL server.
#pragma once

#include <string>

namespace qv::bench {

// One round on the database at `conninfo`, whose schema "public" it empties first: the stock-bars
// update through PgStorage (the "tickerslist" fetcher fills the reference list first, not timed),
// then the committed rows (read back, cut into the pages they came in) through the writer alone
// into the table created afresh, the same pages once more over those rows (every row an update),
// and the bare COPY loops (text and binary format) into the table created afresh. Prints one
// result line per pass: ingest_pg, writer_pg, writer_pg_update, copy and copy_binary.
void PgRound(const std::string& base_url, double days, const std::string& conninfo);

}  // namespace qv::bench
