// The fixed introduction of the generated documentation. It is written to a chatbot that helps the
// user, and it describes the service as built: keep it in step with the HTTP handlers.

#include "controller/documentation.h"

namespace qv::controller {

// Returns a view of a raw string literal. The literal has static storage duration, so the view
// stays valid for the whole run, and every call yields the same characters without allocating
// anything.
std::string_view DocumentationIntroduction() {
  // The custom delimiter "intro" lets the Markdown hold double quotes, backslashes and `)"`
  // without escaping, so the curl examples' line-continuation backslashes and their '\'' shell
  // quoting reach the reader exactly as typed. The text begins with the line feed right after the
  // opening parenthesis and ends with the one after the closing code fence. Status codes, error
  // messages, limits such as 1 MiB and 1,000,000,000 rows, and environment variable names are only
  // text here: editing them changes what the reader is told, never what the service does.
  return R"intro(
# Quorvane: documentation for the configuration in use

This is the generated documentation of the application “Quorvane”, produced for the configuration
the user is running right now. It is meant to be handed to a chatbot (you) so that you can help the
user with the application. The user may well not have read this text, so do not assume that they
know what it says; explain what they need from it in your own words.

## What Quorvane is

Quorvane is a program that runs locally on the user's computer. It fetches financial market data
from data providers, stores it, indexes it, keeps it up to date and exposes it to other programs on
the same machine. Its users are often algorithmic traders who want reliable data for their own
programs without building and maintaining their own error-prone data pipeline.

## How it is put together, as the user sees it

- The user starts the program in a folder that holds its configuration file,
  `quorvane-config.json`. The database file `quorvane-database.db` is kept in the same folder.
- The program serves a browser GUI on the configured HTTP port, under `/app/`
  (for example `http://localhost:3055/app/`).
- In the GUI, or directly in the configuration file, the user adds fetchers. A fetcher is a unit
  that gets, updates and manages one type of data in one table: for example a tickers list
  fetcher, a stock bars fetcher at one resolution, or a crypto pairs fetcher. Each fetcher has its
  own options (which tickers, how far back, which resolution, which indexes).
- The program exposes local HTTP endpoints from which the user's trading program takes its data.

## Quorvane is not a data distributor

Quorvane does not sell or redistribute data. It acts locally, on the user's behalf, with the API
keys the user obtained from a provider (Polygon and Alpha Vantage are supported). The keys are
entered in the GUI after clicking the button "Set API-keys", and they are stored in the
configuration file.

## Recommended workflow

The user's program asks the endpoints for data, while Quorvane keeps fetching, storing, indexing,
removing and exposing data in the background. The database is an SQLite file by default (its
full path is shown at the bottom left of the GUI after the label "SQlite global location:"), or a
PostgreSQL database when Quorvane was started with QUORVANE_DATABASE_URL (the GUI's footer then
names the database and its host); the "Database" line under "System Configuration" below says
which. Encoding results as JSON or CSV for the endpoints costs time, so a program that needs data
inside a hot loop can read the database directly with its own client (an SQLite client for the
file, any PostgreSQL client for the server, ideally with a role that may only read). Treat the
database as read-only: writing to it can break Quorvane's operation.

## Deployment

Quorvane runs on a personal computer or on a server. It is headless: the GUI is a web app on a
local port, and the program works the same whether or not a GUI is open.

The HTTP server listens on 127.0.0.1 (loopback) by default, so the data endpoints are reachable
from the same machine only, and the consuming program should run there. To listen on another
address, start the program with the environment variable QUORVANE_BIND_ADDRESS set to it (for
example `0.0.0.0` for every interface). A request whose Host header names anything other than a
loopback host (localhost, 127.0.0.1, [::1]) or the bind address is refused with 403 "403
forbidden: host not allowed"; when the service listens on every interface, any IP address is
accepted as well. This stops a web page from reaching the service through a name of its own. The endpoints have no login: rather than opening the port to a network, make the
GUI reachable remotely by forwarding the port (for example over SSH) or through a reverse proxy
that adds its own authentication and sends an allowed Host header.

A request whose Origin header names a web page other than the service's own, one served from
this machine's loopback (localhost, 127.0.0.0/8, [::1], any port) or one listed in
QUORVANE_ALLOWED_ORIGINS (comma-separated; "*" lets every page through) is refused with 403
"403 forbidden: origin not allowed", so another web site open in the user's browser can neither
read the data nor run queries.

The control endpoints "/vacuum", "/reload_fetcher" and "/toggle_pause_fetcher" (all POST) refuse
with 403 a request whose Origin header names another host than its Host header, so another web
site open in the user's browser cannot steer the service. Scripts that send no Origin header are
served normally. "/get_documentation" (GET) returns this text.

For monitoring, "/metrics" (GET) answers the service's metrics in the Prometheus text format
0.0.4 (rows written, jobs, back-off and row counts per fetcher; requests, rate limits, retries and
the current rate per provider lane; the write queue and the writer's batch times; the database
size; uptime and build), and "/healthz" (GET) answers 200 "ok" while the service does its work,
or 503 with the reason (stalled on configuration errors, a controller loop that does not turn, a
database writer that is not running or failed).

## Example configuration file

As of 1 Sep 2025, a configuration file looks like this:

```json
{
  "version": "1",
  "http_port": 3055,
  "log_level": "info",
  "static_deliver_path": "static",
  "documentation_website": "https://example.com/quorvane-docs",
  "providers": [
    { "id": "polygon", "apiKey": "API KEY", "plan": "premium" },
    { "id": "alphavantage", "apiKey": "API KEY", "plan": "free" }
  ],
  "fetchers": [
    {
      "type": "tickerslist",
      "provider_id": "polygon",
      "indexes": [],
      "should_keep_updated": true,
      "metadata": { "specific_tickers": [], "maxItems": 1000 }
    },
    {
      "type": "stockbars",
      "provider_id": "polygon",
      "indexes": [],
      "should_keep_updated": true,
      "metadata": { "interval": "1Sec", "duration": 31104000000 }
    },
    {
      "type": "cryptopairs",
      "provider_id": "polygon",
      "indexes": [],
      "should_keep_updated": true,
      "metadata": { "specific_tickers": [], "maxItems": 1000 }
    },
    {
      "type": "cryptobars",
      "provider_id": "polygon",
      "indexes": [],
      "should_keep_updated": true,
      "metadata": { "interval": "1Day", "duration": 2592000000 }
    }
  ]
}
```

This example may be older than the program the user runs; the current configuration further
below is authoritative. Durations ("duration") are written in milliseconds.

## Logging

The log is shown in the GUI and in the terminal. The configured "log_level" decides how much is
shown. The levels, from least to most output: silent, error, warn, info, debug, trace. "info" is
the standard level; "trace" shows every action, down to each HTTP call to a provider and each
database operation.

## Fetcher status

The GUI shows each fetcher's state (idle, paused, a phase of its running job, "failed" or
"canceled") and its table's approximate row count. Beside the state, the status carries
"retryAt" (when a fetcher that failed may start again, in Unix milliseconds, or null), "lastError"
(the text of its last failure with API keys masked, or null; a success clears it) and "progress"
(null, or {"done": n, "total": m} while a time-series fetcher works through its tickers),
"lastSuccessAt" (when its last successful run started, in Unix milliseconds), "freshUntil" (when
that data goes stale, for a fetcher kept updated) and, for time series, "newestBarAt" (the newest
bar stored).

## Indexes

Each fetcher's "indexes" is a list of lists of column names; every inner list becomes one index on
the fetcher's SQLite table. For a table with the columns `ticker` and `close`, the value
`[["ticker"], ["close"], ["ticker", "close"]]` makes one index on each column and one on the pair.

Indexes matter for large tables: with over a billion rows, an indexed lookup finds a ticker's rows
at once, while a query without a usable index scans the whole table. Indexing every column is
wrong, though: each index slows every insert down and takes disk space. Most queries filter by
ticker, so composite indexes that begin with the ticker are recommended.

A benchmark on one small desktop machine, inserting 150 million stock-bar rows in batches of about
50,000:

- no extra indexes: 8 min 40 s, about 14.3 GB;
- four composite (ticker, price column) indexes: 20 min 20 s, 29.82 GB;
- four single-column indexes: 38 min 5 s, 26.44 GB.

The primary key over the ticker and "timestamp_ms" already serves the common queries (one ticker
in a time range). Indexes can also be added after the data has been fetched, which can be faster
overall, though building an index on a large table takes long.

## Coverage of a fetcher's data (GET /coverage/<sourceID>)

`http://127.0.0.1:<http_port>/coverage/<sourceID>` (any method) tells what a fetcher's table
holds and where its bar series have holes. The sourceID is the fetcher's type followed by its
provider ("stockbarspolygon"). Parameters: "format" ("json", the default, or "csv"), "gaps" (how
many holes to list per series, 0 to 100, default 5) and "ticker" (one series only).

- For a bars fetcher the JSON answer is {"sourceID", "table", "kind": "bars", "interval",
  "calendar": "nyse" | "continuous" | "forex", "series": [{"ticker", "first", "last", "rows",
  "gaps": [{"start", "end", "missingBars", "tradingMs"}]}]}, series in ticker order, times in Unix
  milliseconds. A gap lies between two consecutive stored bars a and b: "start" is the first
  missing bar's time (a plus one interval), "end" is b, "missingBars" the bar slots between them
  that fall in trading time and "tradingMs" the trading time they cover. Only gaps with at least
  one missing bar are listed, largest trading time first. The CSV form has the columns
  ticker,first,last,rows,gap_start,gap_end,missing_bars,trading_ms, one line per series and gap
  (a series without gaps has one line with the gap columns empty).
- For a list fetcher: {"sourceID", "table", "kind": "list", "rows", "lastRefresh"} (the end of its
  last successful run in Unix milliseconds, or null); CSV rows,last_refresh.
- Trading time: "nyse" (stock, option and index bars) is the NYSE regular session, 09:30 to 16:00
  New York time, without weekends, exchange holidays and one-off closures, ending at 13:00 on
  the exchange's early-close days. Missing pre-market or after-hours bars never count as holes.
  "continuous" (crypto) is all the time; "forex" runs from Sunday 17:00 to Friday 17:00 New York
  time. Day bars have one slot per trading day; week and month bars one per week or month that
  holds a trading day.
- Errors (plain text): 404 for an unknown sourceID, 400 for a bad "format" or "gaps", 504 past
  QUORVANE_QUERY_TIMEOUT_S, 503 while the service shuts down. It counts towards the same
  QUORVANE_QUERY_CONCURRENCY as /query.

Example: `curl 'http://127.0.0.1:3055/coverage/stockbarspolygon?ticker=AAPL&gaps=10'`

## Querying Data via HTTP (POST /query)

The SQL endpoint lets the user query the data from any environment, without a database client.
The query is written in the SQL of the database in use: SQLite's for the file, PostgreSQL's on a
server.

- Address: `http://127.0.0.1:<http_port>/query` (the configured port; the bind address if one was
  set with QUORVANE_BIND_ADDRESS).
- Method: POST. The body is a JSON object: "format" ("json" or "csv"), "sql" (the query text) and
  optionally "max_rows" (a positive whole number). No particular Content-Type header is required.
  There are no separate bind parameters: values go into the SQL text.
- Results: for "json" a JSON array with one object per row; for "csv" a CSV document with a header
  row. Responses carry "Cache-Control: no-store" and "X-Content-Type-Options: nosniff".
- Checks before the query runs: after comments and leading white space are removed, the text must
  be one statement starting with SELECT or WITH, with no semicolon anywhere, and without any of the
  keywords INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, VACUUM, REINDEX, PRAGMA, ATTACH, DETACH,
  BEGIN, COMMIT, ROLLBACK, ANALYZE, REPLACE, TRUNCATE (case-insensitive, even inside a string
  literal or a name). The database connection is read-only in any case.
- Row limit: a query that mentions LIMIT keeps its own. Otherwise a LIMIT of N is added, where N is
  "max_rows" when it is given, positive and at most 1,000,000,000, and 1,000,000,000 otherwise.
- The request body may be at most 1 MiB.
- Time limit: a query that runs longer than QUORVANE_QUERY_TIMEOUT_S seconds (300 by default, 0
  for no limit) is stopped.
- Streaming: a large result is sent in chunks ("Transfer-Encoding: chunked") as it is produced,
  so memory does not grow with the result. If the query fails after the first bytes were sent, the
  response is cut off: the connection closes without the final empty chunk. A client must treat a
  response that ends without its final chunk as failed, never as a complete result.
- The endpoint runs any read-only SQL without a login. If it is ever exposed beyond this machine,
  protect it (a reverse proxy with authentication, a firewall).

Status codes of /query:

- 200: the query ran; the body is its result.
- 400: the request was refused. "invalid JSON body" for a body that is not a JSON object of the
  fields above, including a body over 1 MiB; "format must be 'json' or 'csv'"; "sql must be a
  non-empty SELECT/WITH query"; "query rejected: ..." when the checks above refuse the text; or the
  database's own message (for example "no such table: x") when the database refuses the query.
- 403: the Host header names a host that is not allowed (see Deployment).
- 405: a method other than POST.
- 500: another failure of the database or the export, with its message.
- 503: the service is shutting down ("service is shutting down").
- 504: the query ran past the time limit ("query time limit of N s exceeded").

Error answers are plain text with a line feed at the end.

Examples (port 3055):

```sh
curl -s -X POST http://127.0.0.1:3055/query \
  -d '{"format":"json","sql":"SELECT ticker, name FROM polygon_tickers"}'

curl -s -X POST http://127.0.0.1:3055/query \
  -d '{"format":"csv","sql":"SELECT * FROM polygon_tickers LIMIT 25"}'

curl -s -X POST http://127.0.0.1:3055/query \
  -d '{"format":"json","sql":"SELECT * FROM polygon_stock_bars WHERE ticker = '\''AAPL'\'' ORDER BY timestamp_ms DESC LIMIT 100"}'

curl -s -X POST http://127.0.0.1:3055/query \
  -d '{"format":"json","sql":"WITH recent AS (SELECT ticker, close FROM polygon_stock_bars WHERE timestamp_ms > 1735689600000) SELECT ticker, avg(close) AS avg_close FROM recent GROUP BY ticker"}'

curl -s -X POST http://127.0.0.1:3055/query \
  -d '{"format":"csv","sql":"SELECT * FROM polygon_stock_bars ORDER BY timestamp_ms","max_rows":50000}' \
  -o bars.csv
```
)intro";
}

}  // namespace qv::controller
