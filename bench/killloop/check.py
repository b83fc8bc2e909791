#!/usr/bin/env python3
"""Checks of the kill loop on a service's working folder, against the fake provider, and the
kills themselves.

  check.py integrity <db>            -> "integrity=<ok|...> duplicates=<n>"
  check.py lost <db> <base_url> [history_ms] [bar_minutes]  -> "lost=<n> bars=<n>"
  check.py mixed <db> <bar_minutes>  -> "mixed=<n>"
  check.py holes <db> <base_url> <bar_minutes>  -> "holes=<n>"
  check.py table <db> <table> <source_id> <yes|no>  -> "table=ok" or "table=<what is wrong>"
  check.py config <file> <old.json> <new.json>  -> "config=<old|new|torn (...)>"
  check.py port <pid>                -> the TCP port the process listens on
  check.py kill <pid> <log> <mark> <max_ms> [pattern=<regex>] [config=<port>:<file>]
                [vacuum=<port>]      -> the log line the kill followed (see kill())
  check.py fault <base_url> <json>   -> adds a fault to the fake
  check.py clear <base_url>          -> removes every fault

<db> is the SQLite file, or "postgres:<libpq connection string>" for a PostgreSQL database, read
through psql; there "integrity" means that the server answers, that every index of the schema is
valid and that amcheck's bt_index_check (with heapallindexed) passes on every B-tree index.

"lost" counts the fake's bars (1-minute unless told) that the stock-bars table should hold after
its last successful run and does not: for each ticker of the tickers list, every bar between its
first and last stored bar, and every bar of the history window that the last run (started at the
state's last_updated_ms) covered; and, for each symbol of the Alpha Vantage list without any
daily bar stored (or without the table), the fake's daily bars of the last 30 days. "mixed" counts
the stock bars whose start is not on the grid of the configured bar size: bars of another interval
left in the table. "holes" counts, in every bars table (the Polygon stock bars at the given size,
the Alpha Vantage daily bars), the fake's bars that fall between a series' first and last stored
bar and are not stored.

"table" says whether a fetcher's table agrees with the configuration in force: when the fetcher
is configured ("yes"), the table exists, or it is absent and the fetcher's state row records no
success (it is fetched afresh); when it is not ("no"), neither the table nor the state row is
left. "config" says which of two configurations a file holds, compared as parsed (the service
writes its own layout): "torn" when it is missing, does not parse or is neither.
"""
import datetime
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from live_channel import LiveChannel  # noqa: E402

KEY = "test-polygon-key"
AV_KEY = "test-av-key"


POSTGRES_PREFIX = "postgres:"
PSQL = "/usr/lib/postgresql/15/bin/psql"


class PostgresRows:
    """The rows of one query, as a cursor of sqlite3 gives them."""

    def __init__(self, rows):
        self.rows = rows

    def fetchone(self):
        return self.rows[0] if self.rows else None

    def fetchall(self):
        return self.rows

    def __iter__(self):
        return iter(self.rows)


class PostgresDatabase:
    """A PostgreSQL database read through psql, with the part of sqlite3's interface that the
    checks use: execute() with "?" parameters (numbers and text), rows as tuples of typed values
    (the query's result travels as JSON, so numbers stay numbers and NULL is None)."""

    def __init__(self, conninfo):
        self.conninfo = conninfo

    @staticmethod
    def literal(value):
        if isinstance(value, bool) or not isinstance(value, (int, float, str)):
            raise TypeError(f"unsupported parameter {value!r}")
        if isinstance(value, str):
            return "'" + value.replace("'", "''") + "'"
        return repr(value)

    def query(self, sql):
        """The text psql prints for `sql` (unaligned, tuples only); raises RuntimeError with the
        server's message when it fails."""
        done = subprocess.run([PSQL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "-d", self.conninfo, "-c", sql],
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip() or f"psql exited with {done.returncode}")
        return done.stdout

    def execute(self, sql, params=()):
        parts = sql.split("?")
        if len(parts) != len(params) + 1:
            raise ValueError(f"{len(params)} parameters for {sql}")
        text = parts[0] + "".join(self.literal(p) + rest for p, rest in zip(params, parts[1:]))
        out = self.query(f"SELECT coalesce(json_agg(row_to_json(q)), '[]') FROM ({text}) AS q")
        # Each row is an object; its pairs are kept in order, and so are columns of one name.
        rows = json.loads(out, object_pairs_hook=lambda pairs: pairs)
        return PostgresRows([tuple(value for _, value in row) for row in rows])

    def has_table(self, name):
        return self.execute("SELECT to_regclass(?) IS NOT NULL", (name,)).fetchone()[0]

    def integrity_check(self):
        """"ok" when the server answers, every index of the schema is valid and ready, and
        amcheck finds every B-tree index consistent with its table (heapallindexed); else what
        is wrong."""
        try:
            self.query("SELECT 1")
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            return f"server down: {error}"
        invalid = self.execute(
            "SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
            "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() "
            "AND NOT (i.indisvalid AND i.indisready AND i.indislive)").fetchall()
        if invalid:
            return "invalid index " + ", ".join(name for (name,) in invalid)
        # One index at a time: the service runs beside the check and may drop a table (a swap,
        # a reset) between the listing and the check of its index, which then is no fault.
        checked = 0
        for oid, name in self.execute(
                "SELECT c.oid::bigint, c.relname FROM pg_index i "
                "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam "
                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = current_schema() AND a.amname = 'btree'").fetchall():
            try:
                self.query(f"SELECT bt_index_check({oid}::oid, true)")
                checked += 1
            except RuntimeError as error:
                if self.execute("SELECT 1 FROM pg_class WHERE oid = ?::oid", (oid,)).fetchone():
                    return f"amcheck {name}: {error}"
        return "ok" if checked > 0 else "no index checked"


class SqliteDatabase:
    def __init__(self, path):
        self.db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)

    def execute(self, sql, params=()):
        return self.db.execute(sql, params)

    def has_table(self, name):
        return self.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                            (name,)).fetchone() is not None

    def integrity_check(self):
        return self.execute("PRAGMA integrity_check").fetchone()[0]


def connect(path):
    """The database a check reads: "postgres:<libpq connection string>", or a SQLite file."""
    if path.startswith(POSTGRES_PREFIX):
        return PostgresDatabase(path[len(POSTGRES_PREFIX):])
    return SqliteDatabase(path)


def integrity(path):
    db = connect(path)
    result = db.integrity_check()
    duplicates = 0
    for table, ticker in (("polygon_stock_bars", "ticker"), ("alphavantage_stock_bars", "symbol")):
        if db.has_table(table):
            duplicates += db.execute(
                f"SELECT COUNT(*) FROM (SELECT 1 FROM {table} GROUP BY {ticker}, timestamp_ms "
                "HAVING COUNT(*) > 1) AS repeated").fetchone()[0]
    print(f"integrity={result.replace(' ', '_')} duplicates={duplicates}")


def get(url):
    with urllib.request.urlopen(url, timeout=60) as answer:
        return json.load(answer)


def lost(path, base, history_ms, minutes):
    db = connect(path)
    row = db.execute("SELECT last_updated_ms FROM _fetcher_state WHERE source_id='stockbarspolygon'").fetchone()
    last_run = row[0] if row and row[0] else 0
    if last_run <= 0:
        print("lost=-1 bars=0")
        return
    wanted_from = last_run - history_ms + minutes * 60000
    missing = 0
    bars = 0
    for (ticker,) in db.execute("SELECT ticker FROM polygon_tickers").fetchall():
        stored = {t for (t,) in db.execute(
            "SELECT timestamp_ms FROM polygon_stock_bars WHERE ticker=?", (ticker,))}
        bars += len(stored)
        first, last = (min(stored), max(stored)) if stored else (0, -1)
        served = get(f"{base}/v2/aggs/ticker/{ticker}/range/{minutes}/minute/"
                     f"{last_run - history_ms - 86400000}/{last_run}"
                     f"?adjusted=true&sort=asc&limit=50000&apiKey={KEY}")
        for bar in served.get("results", []):
            t = bar["t"]
            if (first <= t <= last or t >= wanted_from) and t not in stored:
                missing += 1
    missing += alphavantage_lost(db, base)
    print(f"lost={missing} bars={bars}")


def alphavantage_daily(base, symbol):
    """The fake's daily bars of `symbol`, as ISO dates."""
    with urllib.request.urlopen(f"{base}/query?function=TIME_SERIES_DAILY&datatype=csv"
                                f"&symbol={symbol}&apikey={AV_KEY}", timeout=60) as answer:
        return [line.split(",")[0] for line in answer.read().decode().splitlines()[1:] if line]


def alphavantage_lost(db, base, days=30):
    """The daily bars of the last `days` days of every symbol of the Alpha Vantage list that has
    none stored at all (a table dropped and never filled again counts every one)."""
    if not db.has_table("alphavantage_stock_bars"):
        stored = set()
    else:
        stored = {s for (s,) in db.execute("SELECT DISTINCT symbol FROM alphavantage_stock_bars")}
    missing = 0
    for (symbol,) in db.execute("SELECT symbol FROM alphavantage_tickers").fetchall():
        if symbol in stored:
            continue
        served = alphavantage_daily(base, symbol)
        if served:
            since = (datetime.date.fromisoformat(max(served)) - datetime.timedelta(days=days)).isoformat()
            missing += sum(1 for day in served if day > since)
    return missing


def polygon_holes(db, base, minutes):
    holes = 0
    for ticker, first, last in db.execute(
            "SELECT ticker, MIN(timestamp_ms), MAX(timestamp_ms) FROM polygon_stock_bars "
            "GROUP BY ticker").fetchall():
        stored = {t for (t,) in db.execute(
            "SELECT timestamp_ms FROM polygon_stock_bars WHERE ticker=?", (ticker,))}
        served = get(f"{base}/v2/aggs/ticker/{ticker}/range/{minutes}/minute/{first}/{last}"
                     f"?adjusted=true&sort=asc&limit=50000&apiKey={KEY}")
        holes += sum(1 for bar in served.get("results", []) if bar["t"] not in stored)
    return holes


def alphavantage_holes(db, base):
    holes = 0
    if not db.has_table("alphavantage_stock_bars"):
        return 0  # counted as lost
    for (symbol,) in db.execute("SELECT DISTINCT symbol FROM alphavantage_stock_bars").fetchall():
        # Rows stand at New York midnight, which falls on the same UTC date.
        stored = {datetime.datetime.fromtimestamp(t / 1000, datetime.timezone.utc).date().isoformat()
                  for (t,) in db.execute(
                      "SELECT timestamp_ms FROM alphavantage_stock_bars WHERE symbol=?", (symbol,))}
        served = alphavantage_daily(base, symbol)
        first, last = min(stored), max(stored)
        holes += sum(1 for day in served if first <= day <= last and day not in stored)
    return holes


def holes(path, base, minutes):
    db = connect(path)
    print(f"holes={polygon_holes(db, base, minutes) + alphavantage_holes(db, base)}")


def mixed(path, minutes):
    db = connect(path)
    count = db.execute("SELECT COUNT(*) FROM polygon_stock_bars WHERE timestamp_ms % ? <> 0",
                       (minutes * 60000,)).fetchone()[0]
    print(f"mixed={count}")


def listening_port(pid):
    """The TCP port the process `pid` listens on (its only listener: the HTTP server)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def port(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = listening_port(pid)
        if found:
            print(found)
            return
        time.sleep(0.01)
    sys.exit(f"process {pid} does not listen")


def send_config(service_port, path):
    """Sends the configuration in `path` over the live channel as a whole."""
    with open(path) as source:
        payload = json.load(source)
    channel = LiveChannel("127.0.0.1", service_port)
    channel.send({"type": "config:full", "payload": payload})
    return channel


def vacuum(service_port):
    request = urllib.request.Request(f"http://127.0.0.1:{service_port}/vacuum", data=b"",
                                     method="POST")
    try:
        urllib.request.urlopen(request, timeout=600).read()
    except OSError:
        pass  # the service was killed during the vacuum


def wait_for_line(pid, log_path, mark, pattern, timeout_s=60):
    """The first line of the log after its first `mark` lines that matches `pattern`, or None when
    none comes within `timeout_s` seconds or the process ends first."""
    wanted = re.compile(pattern)
    deadline = time.monotonic() + timeout_s
    seen = 0
    with open(log_path, errors="replace") as log:
        while time.monotonic() < deadline:
            for line in log.readlines():
                seen += 1
                if seen > mark and wanted.search(line):
                    return line.rstrip("\n")
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return None
            time.sleep(0.001)
    return None


def kill(args):
    """Starts an action on the service (the service is process `pid`, logging to `log`, which holds
    `mark` lines before the action), optionally waits for a line of the log matching a pattern,
    then kills the service with SIGKILL a random 0 to `max_ms` ms later. Prints the line waited
    for; prints nothing and kills nothing when it never comes. The action and the watch run in
    this one process, so that the kill follows the line within a millisecond or two.

      kill <pid> <log> <mark> <max_ms> [pattern=<regex>] [config=<port>:<file>] [vacuum=<port>]
    """
    pid, log_path, mark, max_ms = int(args[0]), args[1], int(args[2]), int(args[3])
    options = dict(arg.split("=", 1) for arg in args[4:])
    channel = None
    if "config" in options:
        service_port, path = options["config"].split(":", 1)
        channel = send_config(int(service_port), path)
    if "vacuum" in options:
        threading.Thread(target=vacuum, args=(int(options["vacuum"]),), daemon=True).start()
    line = ""
    if "pattern" in options:
        line = wait_for_line(pid, log_path, mark, options["pattern"])
        if line is None:
            return
    time.sleep(random.randint(0, max_ms) / 1000)
    os.kill(pid, signal.SIGKILL)
    if channel is not None:
        channel.close()
    print(line)


def fetchers_view(config):
    """What a configuration asks for, as the service reads it: insensitive to the layout and key
    order the service writes it with."""
    return {
        "http_port": config.get("http_port"),
        "log_level": config.get("log_level"),
        "providers": sorted(json.dumps(p, sort_keys=True) for p in config.get("providers", [])),
        "fetchers": [json.dumps(f, sort_keys=True) for f in config.get("fetchers", [])],
    }


def config_version(path, old_path, new_path):
    """Which of two configurations the file at `path` holds: "old", "new", or "torn" when it is
    missing, does not parse, or is neither."""
    views = {}
    for name, version in (("old", old_path), ("new", new_path)):
        with open(version) as source:
            views[name] = fetchers_view(json.load(source))
    try:
        with open(path) as source:
            found = fetchers_view(json.load(source))
    except (OSError, ValueError) as error:
        print(f"config=torn ({type(error).__name__})")
        return
    for name in ("new", "old"):
        if found == views[name]:
            print(f"config={name}")
            return
    print("config=torn (neither version)")


def table_state(path, table, source_id, configured):
    """Whether `table` (and the state row of its fetcher) agrees with the configuration: when the
    fetcher is configured, the table is there, or it is absent and the fetcher has no stored
    success (it fetches afresh); when it is not, neither the table nor the state row is left."""
    db = connect(path)
    exists = db.has_table(table)
    state = db.execute("SELECT last_updated_ms FROM _fetcher_state WHERE source_id=?",
                       (source_id,)).fetchone()
    if configured == "yes":
        ok = exists or not state or not state[0]
        detail = "missing, its state row says it was filled"
    else:
        ok = not exists and state is None
        detail = "left behind: " + ", ".join(
            what for what, left in (("table", exists), ("state row", state is not None)) if left)
    print("table=ok" if ok else f"table={detail.replace(' ', '_')}")


def control(method, base, body=None):
    data = body.encode() if body is not None else None
    request = urllib.request.Request(f"{base}/_fake/faults", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "integrity":
        integrity(sys.argv[2])
    elif command == "lost":
        lost(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 7 * 86400000,
             int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    elif command == "holes":
        holes(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "mixed":
        mixed(sys.argv[2], int(sys.argv[3]))
    elif command == "fault":
        control("POST", sys.argv[2], sys.argv[3])
    elif command == "clear":
        control("DELETE", sys.argv[2])
    elif command == "port":
        port(int(sys.argv[2]))
    elif command == "kill":
        kill(sys.argv[2:])
    elif command == "config":
        config_version(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "table":
        table_state(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit(f"unknown command {command}")
