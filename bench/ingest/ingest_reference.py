#!/usr/bin/env python3
"""A plain reference for the ingest benchmark: the same job as the service's stock-bars update,
with the standard library only.

Reads the active common stocks (type CS) from the reference list, as the tickers fetcher does (not timed), then for each ticker walks the
aggregates pages of 1-minute bars from now minus the duration to now (limit 50000, following
next_url), decodes each page with json and upserts its bars with sqlite3 executemany in one
transaction per page, into a fresh database with the service's table and connection pragmas.

Usage: ingest_reference.py BASE_URL DATABASE DURATION_DAYS [API_KEY]
Prints: python tickers=<n> rows=<committed rows> pages=<n> seconds=<wall> cpu_seconds=<process>
        rows_per_s=<wall>
"""
import json
import os
import sqlite3
import sys
import time
import urllib.parse
import urllib.request

CREATE_TABLE = """CREATE TABLE IF NOT EXISTS polygon_stock_bars (
    id INTEGER PRIMARY KEY,
    ticker TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    open REAL NOT NULL,
    high REAL NOT NULL,
    low REAL NOT NULL,
    close REAL NOT NULL,
    volume REAL NOT NULL,
    vwap REAL,
    transactions INTEGER,
    CONSTRAINT unique_ticker_timestamp UNIQUE (ticker, timestamp_ms)
)"""

UPSERT = """INSERT INTO polygon_stock_bars
    (ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions)
    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
    ON CONFLICT(ticker, timestamp_ms) DO UPDATE SET open = excluded.open, high = excluded.high,
    low = excluded.low, close = excluded.close, volume = excluded.volume, vwap = excluded.vwap,
    transactions = excluded.transactions"""

PRAGMAS = ("journal_mode = WAL", "busy_timeout = 30000", "synchronous = NORMAL",
           "cache_size = -64000", "temp_store = MEMORY", "mmap_size = 268435456")


def get_json(url, key):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + key})
    with urllib.request.urlopen(request) as response:
        return json.loads(response.read())


def active_stock_tickers(base, key):
    tickers = []
    url = base + "/v3/reference/tickers?type=CS&active=true&limit=1000"
    while url:
        page = get_json(url, key)
        tickers += [row["ticker"] for row in page.get("results", [])]
        url = page.get("next_url")
    return tickers


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    base, path, days = sys.argv[1].rstrip("/"), sys.argv[2], float(sys.argv[3])
    key = sys.argv[4] if len(sys.argv) > 4 else "test-polygon-key"
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS:
        db.execute("PRAGMA " + pragma)
    db.execute(CREATE_TABLE)
    tickers = active_stock_tickers(base, key)

    pages = 0
    started, started_cpu = time.perf_counter(), time.process_time()
    for ticker in tickers:
        now = int(time.time() * 1000)
        start = now - int(days * 86_400_000)
        url = "%s/v2/aggs/ticker/%s/range/1/minute/%d/%d?adjusted=true&limit=50000&sort=asc" % (
            base, urllib.parse.quote(ticker, safe=""), start, now)
        while url:
            page = get_json(url, key)
            rows = [(ticker, bar.get("t", 0), bar.get("o", 0), bar.get("h", 0), bar.get("l", 0),
                     bar.get("c", 0), bar.get("v", 0), bar.get("vw", 0), bar.get("n", 0))
                    for bar in page.get("results") or []]
            if rows:
                db.execute("BEGIN IMMEDIATE")
                db.executemany(UPSERT, rows)
                db.execute("COMMIT")
            pages += 1
            url = page.get("next_url")
    seconds = time.perf_counter() - started
    cpu_seconds = time.process_time() - started_cpu
    committed = db.execute("SELECT COUNT(*) FROM polygon_stock_bars").fetchone()[0]
    db.close()
    print("python tickers=%d rows=%d pages=%d seconds=%.3f cpu_seconds=%.3f rows_per_s=%.0f"
          % (len(tickers), committed, pages, seconds, cpu_seconds, committed / seconds))


if __name__ == "__main__":
    main()
