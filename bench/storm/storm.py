#!/usr/bin/env python3
"""A provider fault storm over the real service, then a comparison of every table with the fake.

  storm.py BUILD_DIR FAKE_BASE_URL WORK_DIR MINUTES [SHARE] [SEED]

The service runs in WORK_DIR with one fetcher of every data kind against the fake provider at
FAKE_BASE_URL. For MINUTES the fake breaks SHARE (0.2) of the requests with faults drawn at
random, while clients loop on /query, /chronological/, /standard/ and the live channel, and a
configuration change arrives over the live channel every minute (an index added or dropped, a
bars window lengthened or shortened, a bars interval changed, which rebuilds that table). A
service that dies is counted and started again. When the time is up the storm ends, every fetcher
must finish (its last run succeeded and began after the storm), the service is stopped, and every
table is compared with the fake's deterministic data:

- lists: each row of the fake's list (as the service asks for it) must be stored once, with the
  fake's values in the columns both have; a stored row the fake does not list is wrong;
- bars: every bar the fake serves for a series of the list in the fetcher's window (its duration
  back from the start of its last run, one bar of slack at each end), and every bar between a
  series' first and last stored bar, must be stored once, with the fake's values; a stored bar the
  fake does not serve, or of a series no longer listed, is wrong. A bar still open when the last
  run began holds its values so far (the next run fetches it again): only its presence counts.

Prints the figures, then the line
  storm minutes=<n> requests=<n> faults=<n> crashes=<n> rss_first_min_mb=<n> rss_end_mb=<n>
        rows_missing=<n> rows_duplicate=<n> rows_wrong=<n> integrity_ok=<0|1>
"""
import atexit
import csv
import http.client
import io
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from live_channel import LiveChannel  # noqa: E402

POLYGON_KEY = "test-polygon-key"
AV_KEY = "test-av-key"
DAY_MS = 86400000
BAR_MS = {"1Min": 60000, "5Min": 300000, "30Min": 1800000, "1Hour": 3600000, "1Day": DAY_MS}
AGGS_RANGE = {"1Min": "1/minute", "5Min": "5/minute", "30Min": "30/minute", "1Hour": "1/hour",
              "1Day": "1/day"}
LIST_PARAMS = {"specific_tickers": [], "maxItems": 0}

# Lists: table, key column, the fake's first page (the service's own request).
LISTS = {
    "tickerslistpolygon": ("polygon_tickers", "ticker",
                           "/v3/reference/tickers?active=true&limit=1000&type=CS"),
    "indiceslistpolygon": ("polygon_indices", "ticker",
                           "/v3/reference/tickers?active=true&limit=1000&market=indices"),
    "forexpairspolygon": ("polygon_forex_pairs", "ticker",
                          "/v3/reference/tickers?active=true&limit=1000&market=fx"),
    "cryptopairspolygon": ("polygon_crypto_pairs", "ticker",
                           "/v3/reference/tickers?active=true&limit=1000&market=crypto"),
    "futureslistpolygon": ("polygon_futures_contracts", "ticker",
                           "/futures/v1/contracts?active=true&limit=1000"),
    "optionslistpolygon": ("polygon_option_contracts", "ticker",
                           "/v3/reference/options/contracts?expired=false&limit=1000"),
    "tickerslistalphavantage": ("alphavantage_tickers", "symbol", None),
}
# Bars: table, series column, the list table and its key column the series come from.
BARS = {
    "stockbarspolygon": ("polygon_stock_bars", "ticker", "polygon_tickers", "ticker"),
    "optionbarspolygon": ("polygon_option_bars", "ticker", "polygon_option_contracts", "ticker"),
    "indicesbarspolygon": ("polygon_index_bars", "ticker", "polygon_indices", "ticker"),
    "cryptobarspolygon": ("polygon_crypto_bars", "ticker", "polygon_crypto_pairs", "ticker"),
    "forexbarspolygon": ("polygon_forex_bars", "ticker", "polygon_forex_pairs", "ticker"),
    "stockbarsalphavantage": ("alphavantage_stock_bars", "symbol", "alphavantage_tickers",
                              "symbol"),
}
BAR_COLUMNS = {"open": "o", "high": "h", "low": "l", "close": "c", "volume": "v", "vwap": "vw",
               "transactions": "n"}


def fetcher(kind, provider, metadata, indexes=()):
    return {"type": kind, "provider_id": provider, "indexes": [list(i) for i in indexes],
            "should_keep_updated": True, "metadata": metadata}


def bars(interval, days, **extra):
    return {"interval": interval, "duration": days * DAY_MS, **extra}


def initial_config(port):
    return {
        "version": "1", "http_port": port, "log_level": "info", "static_deliver_path": "",
        "documentation_website": "",
        "providers": [{"id": "polygon", "apiKey": POLYGON_KEY, "plan": "premium"},
                      {"id": "alphavantage", "apiKey": AV_KEY, "plan": "premium"}],
        "fetchers": [
            fetcher("tickerslist", "polygon", LIST_PARAMS),
            fetcher("tickerslist", "alphavantage", LIST_PARAMS),
            fetcher("indiceslist", "polygon", LIST_PARAMS),
            fetcher("forexpairs", "polygon", LIST_PARAMS),
            fetcher("cryptopairs", "polygon", LIST_PARAMS),
            fetcher("futureslist", "polygon", {}),
            fetcher("optionslist", "polygon", {"maxItems": 0}),
            fetcher("stockbars", "polygon", bars("1Min", 3), [["timestamp_ms"]]),
            fetcher("optionbars", "polygon", bars("1Hour", 7)),
            fetcher("indicesbars", "polygon", bars("5Min", 3)),
            fetcher("cryptobars", "polygon", bars("1Min", 2)),
            fetcher("forexbars", "polygon", bars("1Hour", 5)),
            fetcher("stockbars", "alphavantage", bars("1Day", 30, exchanges=[])),
        ],
    }


def source_id(entry):
    return entry["type"] + entry["provider_id"]


def find(config, sid):
    return next(f for f in config["fetchers"] if source_id(f) == sid)


def next_change(config, number):
    """The configuration after the `number`th change: an index, a window or an interval."""
    changed = json.loads(json.dumps(config))
    step = number % 3
    if step == 0:
        stocks = find(changed, "stockbarspolygon")
        stocks["indexes"] = [] if stocks["indexes"] else [["timestamp_ms"]]
    elif step == 1:
        crypto = find(changed, "cryptobarspolygon")["metadata"]
        crypto["duration"] = (3 if crypto["duration"] == 2 * DAY_MS else 2) * DAY_MS
    else:
        forex = find(changed, "forexbarspolygon")["metadata"]
        forex["interval"] = "30Min" if forex["interval"] == "1Hour" else "1Hour"
    return changed


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Service:
    """The real binary in its working folder, started again when it dies."""

    def __init__(self, build, base, work):
        self.binary = os.path.join(build, "quorvane")
        self.base, self.work = base, work
        self.log_path = os.path.join(work, "service.log")
        self.process = None
        self.starts = 0

    def start(self):
        env = dict(os.environ, NO_COLOR="1", QUORVANE_POLYGON_BASE_URL=self.base,
                   QUORVANE_ALPHAVANTAGE_BASE_URL=self.base)
        log = open(self.log_path, "a")
        # QV_SERVICE_WRAPPER runs the service under another program, e.g. "heaptrack".
        wrapper = os.environ.get("QV_SERVICE_WRAPPER", "").split()
        # A process group of its own: a signal reaches the service under a wrapper too.
        self.process = subprocess.Popen(wrapper + [self.binary], cwd=self.work, env=env,
                                        stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        log.close()
        self.starts += 1

    def kill(self):
        """Ends a service still running (the script itself ended early)."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)

    def died(self):
        return self.process.poll() is not None

    def stop(self):
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            return self.process.wait()


class Clients:
    """Readers that loop on every data endpoint and the live channel; they keep the newest
    runtime status the live channel brought."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.answers = {}
        self.status = None
        self.channel = None
        self.running = True

    def count(self, what):
        with self.lock:
            self.answers[what] = self.answers.get(what, 0) + 1

    def http(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                         data=body.encode() if body else None,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                answer.read()
                return answer.status
        except urllib.error.HTTPError as error:
            return error.code
        except (OSError, http.client.HTTPException):
            return "no answer"

    def reader(self, seed):
        chooser = random.Random(seed)
        now_ms = int(time.time() * 1000)
        calls = [
            lambda: ("POST", "/query", json.dumps({"format": "json", "sql":
                     "SELECT ticker, COUNT(*), MAX(timestamp_ms) FROM polygon_stock_bars "
                     "GROUP BY ticker"})),
            lambda: ("POST", "/query", json.dumps({"format": "csv", "sql":
                     f"SELECT * FROM {chooser.choice([b[0] for b in BARS.values()])} "
                     "ORDER BY timestamp_ms DESC LIMIT 500"})),
            lambda: ("GET", "/chronological/stockbarspolygon/AAPL?format=csv&from_when="
                     f"{now_ms - DAY_MS}", None),
            lambda: ("GET", "/chronological/cryptobarspolygon/X%3ABTCUSD?format=json", None),
            lambda: ("GET", f"/standard/{chooser.choice(list(LISTS) + list(BARS))}"
                     "?max_items=200", None),
        ]
        while self.running:
            method, path, body = chooser.choice(calls)()
            status = self.http(method, path, body)
            self.count(f"{path.split('?')[0].split('/')[1]} {status}")

    def live(self):
        while self.running:
            try:
                channel = LiveChannel("127.0.0.1", self.port)
            except OSError:
                time.sleep(0.5)
                continue
            self.count("ws connected")
            with self.lock:
                self.channel = channel
            while self.running:
                try:
                    message = channel.receive(timeout=1)
                except TimeoutError:
                    continue
                if message is None:
                    break
                self.count("ws message")
                envelope = json.loads(message)
                if envelope.get("type") == "runtimeStatus:full":
                    with self.lock:
                        self.status = envelope["payload"]
            with self.lock:
                self.channel = None
            channel.close()

    def send_config(self, config):
        """Sends a configuration as the GUI does, on the live channel's connection."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with self.lock:
                if self.channel is not None:
                    self.channel.send({"type": "config:full", "payload": config})
                    return True
            time.sleep(0.1)
        return False

    def statuses(self):
        with self.lock:
            return {s["fetcherSourceID"]: s for s in (self.status or {}).get("statuses", [])}


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    sys.exit(f"timed out waiting for {what}")


def fake_control(base, method, path, body=None):
    request = urllib.request.Request(f"{base}/_fake/{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)


def fake_get(base, path_and_query):
    separator = "&" if "?" in path_and_query else "?"
    url = f"{base}{path_and_query}{separator}apiKey={POLYGON_KEY}"
    with urllib.request.urlopen(url, timeout=120) as answer:
        return json.load(answer)


def fake_list(base, first):
    rows, page = [], fake_get(base, first)
    while True:
        rows += page.get("results", [])
        if "next_url" not in page:
            return rows
        page = fake_get(base, page["next_url"][len(base):])


def fake_alphavantage_csv(base, query):
    with urllib.request.urlopen(f"{base}/query?{query}&apikey={AV_KEY}", timeout=120) as answer:
        return list(csv.DictReader(io.StringIO(answer.read().decode())))


def same(stored, served):
    if served is None or isinstance(served, (list, dict)):
        return True  # not a column the service stores as is
    if isinstance(served, bool):
        return stored in (served, int(served), str(served).lower())
    if isinstance(served, (int, float)):
        try:
            return abs(float(stored) - float(served)) <= 1e-6 * max(1.0, abs(float(served)))
        except (TypeError, ValueError):
            return False
    return stored == served or str(stored) == str(served)


class Tally:
    def __init__(self):
        self.missing = self.duplicate = self.wrong = 0
        self.lines = []

    def add(self, name, missing, duplicate, wrong, rows):
        self.missing += missing
        self.duplicate += duplicate
        self.wrong += wrong
        self.lines.append(f"  {name}: rows={rows} missing={missing} duplicate={duplicate} "
                          f"wrong={wrong}")


def compare_list(db, base, sid, tally):
    table, key, first = LISTS[sid]
    columns = [c for (_, c, *_) in db.execute(f"PRAGMA table_info({table})")]
    stored = {}
    duplicate = 0
    for row in db.execute(f"SELECT * FROM {table}"):
        record = dict(zip(columns, row))
        duplicate += record[key] in stored
        stored[record[key]] = record
    if first is None:
        served = {r["symbol"]: {"symbol": r["symbol"], "exchange": r["exchange"],
                                "asset_type": r["assetType"], "status": r["status"]}
                  for r in fake_alphavantage_csv(base, "function=LISTING_STATUS&state=active")}
    else:
        served = {r["ticker"]: r for r in fake_list(base, first)}
    missing = sum(1 for k in served if k not in stored)
    wrong = sum(1 for k, record in stored.items()
                if k not in served or not all(same(record[c], v) for c, v in served[k].items()
                                              if c in record and c != "updated_at"))
    tally.add(table, missing, duplicate, wrong, len(stored))


def fake_bars(base, sid, series, interval, first_ms, last_ms):
    """The fake's bars of one series with a start in [first_ms, last_ms]: {t: {column: value}}."""
    if sid == "stockbarsalphavantage":
        rows = fake_alphavantage_csv(base, f"function=TIME_SERIES_DAILY&datatype=csv"
                                           f"&symbol={urllib.parse.quote(series)}")
        # Keyed by date: a stored daily bar stands at New York midnight, on the same UTC date.
        return {row["timestamp"]: {c: float(row[c]) for c in
                                   ("open", "high", "low", "close", "volume")} for row in rows}
    served = {}
    page = fake_get(base, f"/v2/aggs/ticker/{urllib.parse.quote(series)}/range/"
                          f"{AGGS_RANGE[interval]}/{first_ms}/{last_ms}"
                          "?adjusted=true&sort=asc&limit=50000")
    while True:
        for bar in page.get("results") or []:
            served[bar["t"]] = {c: bar.get(k) for c, k in BAR_COLUMNS.items()}
        if "next_url" not in page:
            return served
        page = fake_get(base, page["next_url"][len(base):])


def day_of(ms):
    return time.strftime("%Y-%m-%d", time.gmtime(ms / 1000))


def compare_bars(db, base, sid, metadata, last_run_ms, tally):
    table, series_column, list_table, list_key = BARS[sid]
    interval, duration = metadata["interval"], metadata["duration"]
    bar = BAR_MS[interval]
    columns = [c for (_, c, *_) in db.execute(f"PRAGMA table_info({table})")]
    listed = {k for (k,) in db.execute(f"SELECT {list_key} FROM {list_table}")}
    if sid == "stockbarsalphavantage":
        listed = {k for (k,) in db.execute(
            "SELECT symbol FROM alphavantage_tickers WHERE status = 'Active'")}
    duplicate = db.execute(f"SELECT COUNT(*) FROM (SELECT 1 FROM {table} GROUP BY "
                           f"{series_column}, timestamp_ms HAVING COUNT(*) > 1)").fetchone()[0]
    missing = wrong = rows = 0
    window = (last_run_ms - duration + bar, last_run_ms - bar)
    stored_series = {s for (s,) in db.execute(f"SELECT DISTINCT {series_column} FROM {table}")}
    for series in sorted(listed | stored_series):
        stored = {}
        for row in db.execute(f"SELECT * FROM {table} WHERE {series_column} = ?", (series,)):
            record = dict(zip(columns, row))
            stored[record["timestamp_ms"]] = record
        rows += len(stored)
        if series not in listed:
            wrong += len(stored)
            continue
        first = min([window[0]] + list(stored))
        last = max([window[1]] + list(stored))
        served = fake_bars(base, sid, series, interval, first - DAY_MS, last + DAY_MS)
        # A bar still open when the last run began was stored with its values so far; the next
        # run fetches it again, so only its presence is checked.
        still_open = {t for t in stored if t + bar > last_run_ms}
        if sid == "stockbarsalphavantage":
            still_open = {day_of(t) for t in still_open}
            stored = {day_of(t): r for t, r in stored.items()}
            days = (day_of(window[0]), day_of(window[1]))
            lowest, highest = min(stored, default=days[0]), max(stored, default=days[1])
            wanted = [d for d in served if days[0] <= d <= days[1] or lowest <= d <= highest]
        else:
            lowest, highest = min(stored, default=window[0]), max(stored, default=window[1])
            wanted = [t for t in served if window[0] <= t <= window[1] or lowest <= t <= highest]
        lacking = [t for t in wanted if t not in stored]
        if lacking and missing < 3:
            print(f"  missing {table} {series}: {lacking[:3]}", file=sys.stderr)
        missing += len(lacking)
        for t, record in stored.items():
            if t in still_open:
                continue
            if t not in served or not all(same(record[c], v) for c, v in served[t].items()
                                          if c in record and v is not None):
                wrong += 1
                if wrong <= 3:
                    print(f"  wrong {table} {series} {t}: stored {record}, "
                          f"served {served.get(t)}", file=sys.stderr)
    tally.add(table, missing, duplicate, wrong, rows)


def main():
    build, base, work, minutes = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    share = float(sys.argv[5]) if len(sys.argv) > 5 else 0.2
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    port = free_port()
    config = initial_config(port)
    with open(os.path.join(work, "quorvane-config.json"), "w") as out:
        json.dump(config, out)

    service = Service(build, base, work)
    atexit.register(service.kill)
    fake_control(base, "POST", "storm", {"share": share, "seed": seed})
    service.start()
    clients = Clients(port)
    wait_for(lambda: clients.http("GET", "/get_documentation") == 200, 60, "the service")
    threads = [threading.Thread(target=clients.reader, args=(seed * 100 + i,), daemon=True)
               for i in range(4)]
    threads.append(threading.Thread(target=clients.live, daemon=True))
    for thread in threads:
        thread.start()

    started = time.monotonic()
    crashes = changes = 0
    rss_first_min_kb = 0
    rss_by_minute = []
    next_change_at = started + 60
    while time.monotonic() - started < minutes * 60:
        time.sleep(1)
        if service.died():
            crashes += 1
            print(f"service died with status {service.process.returncode}; started again",
                  file=sys.stderr)
            service.start()
            continue
        if not rss_first_min_kb and time.monotonic() - started >= 60:
            rss_first_min_kb = rss_kb(service.process.pid)
        if time.monotonic() >= next_change_at:
            rss_by_minute.append(rss_kb(service.process.pid) // 1024)
            changes += 1
            config = next_change(config, changes)
            try:
                sent = clients.send_config(config)
            except OSError:
                sent = False
            if not sent:
                print(f"configuration change {changes} not sent", file=sys.stderr)
            next_change_at += 60

    counts = fake_control(base, "GET", "storm")
    fake_control(base, "POST", "storm", {"share": 0})
    print(f"storm over after {minutes:g} min: {counts['requests']} provider requests, "
          f"{counts['faults']} broken; {changes} configuration changes; finishing")

    # Done when every fetcher's last run succeeded, with nothing left to retry, for 10 s on end
    # (a configuration change sent just before the end has then been taken up).
    def finished():
        return len(clients.statuses()) == len(config["fetchers"]) and not unfinished()

    def unfinished():
        return [s for s in clients.statuses().values() if
                s["state"] != "idle" or s["lastError"] is not None or s["retryAt"] is not None or
                s["lastSuccessAt"] is None]

    finish_started = time.monotonic()
    settled_since = None
    next_report = finish_started + 60
    while settled_since is None or time.monotonic() - settled_since < 10:
        if time.monotonic() > next_report:
            next_report += 60
            print("still running or failed:", json.dumps(unfinished()), file=sys.stderr,
                  flush=True)
        if time.monotonic() - finish_started > 1200:
            print("not finished after 20 minutes:", json.dumps(unfinished()), file=sys.stderr)
            break
        if service.died():
            crashes += 1
            service.start()
        settled_since = (settled_since or time.monotonic()) if finished() else None
        time.sleep(0.5)
    print(f"every fetcher finished {time.monotonic() - finish_started:.0f} s after the storm")
    rss_end_kb = rss_kb(service.process.pid)
    print("resident memory (MB) at the end of each minute of the storm:",
          " ".join(map(str, rss_by_minute)), f"; at the end: {rss_end_kb // 1024}")
    clients.running = False
    status = service.stop()
    if status != 0:
        crashes += 1
        print(f"service ended with status {status}", file=sys.stderr)
    with clients.lock:
        print("client answers:", ", ".join(f"{k}: {v}" for k, v in sorted(clients.answers.items())))

    db = sqlite3.connect(f"file:{os.path.join(work, 'quorvane-database.db')}?mode=ro", uri=True)
    integrity_ok = int(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok")
    last_runs = dict(db.execute("SELECT source_id, last_updated_ms FROM _fetcher_state"))
    # The configuration in force is the one the service saved.
    with open(os.path.join(work, "quorvane-config.json")) as saved:
        config = json.load(saved)
    tally = Tally()
    for sid in LISTS:
        compare_list(db, base, sid, tally)
    for sid in BARS:
        compare_bars(db, base, sid, find(config, sid)["metadata"], last_runs[sid], tally)
    print("\n".join(tally.lines))
    print(f"storm minutes={minutes:g} requests={counts['requests']} faults={counts['faults']} "
          f"crashes={crashes} rss_first_min_mb={rss_first_min_kb // 1024} "
          f"rss_end_mb={rss_end_kb // 1024} rows_missing={tally.missing} "
          f"rows_duplicate={tally.duplicate} rows_wrong={tally.wrong} integrity_ok={integrity_ok}")


if __name__ == "__main__":
    main()
