#!/usr/bin/env python3
"""Checks of the kill loop on a service's working folder, against the fake provider.

  check.py integrity <db>            -> "integrity=<ok|...> duplicates=<n>"
  check.py lost <db> <base_url> [history_ms] [bar_minutes]  -> "lost=<n> bars=<n>"
  check.py mixed <db> <bar_minutes>  -> "mixed=<n>"
  check.py holes <db> <base_url> <bar_minutes>  -> "holes=<n>"
  check.py fault <base_url> <json>   -> adds a fault to the fake
  check.py clear <base_url>          -> removes every fault

"lost" counts the fake's bars (1-minute unless told) that the stock-bars table should hold after
its last successful run and does not: for each ticker of the tickers list, every bar between its
first and last stored bar, and every bar of the history window that the last run (started at the
state's last_updated_ms) covered. "mixed" counts the stock bars whose start is not on the grid of
the configured bar size: bars of another interval left in the table. "holes" counts, in every bars
table (the Polygon stock bars at the given size, the Alpha Vantage daily bars), the fake's bars
that fall between a series' first and last stored bar and are not stored.
"""
import datetime
import json
import sqlite3
import sys
import urllib.request

KEY = "test-polygon-key"
AV_KEY = "test-av-key"


def connect(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)


def integrity(path):
    db = connect(path)
    result = db.execute("PRAGMA integrity_check").fetchone()[0]
    duplicates = 0
    for table, ticker in (("polygon_stock_bars", "ticker"), ("alphavantage_stock_bars", "symbol")):
        if db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone():
            duplicates += db.execute(
                f"SELECT COUNT(*) FROM (SELECT 1 FROM {table} GROUP BY {ticker}, timestamp_ms "
                "HAVING COUNT(*) > 1)").fetchone()[0]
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
    print(f"lost={missing} bars={bars}")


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
    for (symbol,) in db.execute("SELECT DISTINCT symbol FROM alphavantage_stock_bars").fetchall():
        # Rows stand at New York midnight, which falls on the same UTC date.
        stored = {datetime.datetime.fromtimestamp(t / 1000, datetime.timezone.utc).date().isoformat()
                  for (t,) in db.execute(
                      "SELECT timestamp_ms FROM alphavantage_stock_bars WHERE symbol=?", (symbol,))}
        with urllib.request.urlopen(f"{base}/query?function=TIME_SERIES_DAILY&datatype=csv"
                                    f"&symbol={symbol}&apikey={AV_KEY}", timeout=60) as answer:
            served = [line.split(",")[0] for line in answer.read().decode().splitlines()[1:] if line]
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
    else:
        sys.exit(f"unknown command {command}")
