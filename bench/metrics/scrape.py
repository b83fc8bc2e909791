"""Ingest rounds of the real service with and without a "/metrics" scraper (see bench/metrics.sh).

Each round starts the binary in a fresh folder with a Polygon ticker list and its minute bars
(run once), and times it from its start to the bars job's end; the rate is the stored bars per
second. A round with the scraper reads "/metrics" over one kept-alive connection at a pace that
spreads at least 1,000 scrapes over the ingest time of a round without, checks every 20th answer
against the format, and records every latency. QV_SCRAPE_PATH scrapes another route instead (e.g.
"/healthz", to tell the service's work from the wait for a core).
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

DAY_MS = 24 * 60 * 60 * 1000
SCRAPES = 1000
SAMPLE = re.compile(r'^[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? [-+0-9.eEInfNa]+$')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(port, days):
    fetcher = {"type": "stockbars", "provider_id": "polygon", "indexes": [],
               "should_keep_updated": False,
               "metadata": {"interval": "1Min", "duration": days * DAY_MS}}
    tickers = {"type": "tickerslist", "provider_id": "polygon", "indexes": [],
               "should_keep_updated": True, "metadata": {"specific_tickers": [], "maxItems": 0}}
    return {"version": "1", "http_port": port, "log_level": "info", "static_deliver_path": "",
            "documentation_website": "",
            "providers": [{"id": "polygon", "apiKey": "test-polygon-key", "plan": "premium"}],
            "fetchers": [tickers, fetcher]}


def well_formed(text):
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        if not SAMPLE.match(line):
            return False
    return text.endswith("\n")


class Scraper(threading.Thread):
    def __init__(self, port, interval):
        super().__init__(daemon=True)
        self.port, self.interval = port, interval
        self.latencies_ms = []
        self.malformed = 0
        self.failed = 0
        self.stop = threading.Event()

    def run(self):
        try:
            # The scraper stands for a monitoring agent on another machine: its own waits for a
            # core are not the service's latency.
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), -10)
        except PermissionError:
            pass
        connection = None
        next_at = time.monotonic()
        while not self.stop.is_set():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                started = time.perf_counter()
                connection.request("GET", os.environ.get("QV_SCRAPE_PATH", "/metrics"))
                answer = connection.getresponse()
                body = answer.read().decode()
                self.latencies_ms.append((time.perf_counter() - started) * 1000)
                # A full check of every 20th answer keeps the scraper's own work small.
                checked = len(self.latencies_ms) % 20 == 1
                if answer.status != 200 or (checked and not well_formed(body)):
                    self.malformed += 1
            except (OSError, http.client.HTTPException):
                self.failed += 1
                connection = None
                time.sleep(0.01)
            next_at += self.interval
            self.stop.wait(max(0.0, next_at - time.monotonic()))


def one_round(build, base, work, days, interval):
    """Seconds from start to the bars job's end, bars stored, and the scraper (or None)."""
    folder = os.path.join(work, "round")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    port = free_port()
    with open(os.path.join(folder, "quorvane-config.json"), "w") as out:
        json.dump(config(port, days), out)
    env = dict(os.environ, NO_COLOR="1", QUORVANE_POLYGON_BASE_URL=base)
    log_path = os.path.join(folder, "service.log")
    with open(log_path, "w") as log:
        started = time.monotonic()
        service = subprocess.Popen([os.path.join(build, "quorvane")], cwd=folder, env=env,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    scraper = None
    try:
        if interval is not None:
            while "Visit App" not in open(log_path).read():
                time.sleep(0.005)
            scraper = Scraper(port, interval)
            scraper.start()
        while "[JOB] done stockbarspolygon" not in open(log_path).read():
            if service.poll() is not None:
                sys.exit("the service ended:\n" + open(log_path).read()[-3000:])
            if time.monotonic() - started > 1800:
                sys.exit("the ingest did not finish within 30 minutes")
            time.sleep(0.01)
        elapsed = time.monotonic() - started
        if scraper is not None:
            scraper.stop.set()
            scraper.join()
    finally:
        os.killpg(service.pid, signal.SIGINT)
        service.wait()
    db = sqlite3.connect(os.path.join(folder, "quorvane-database.db"))
    bars = db.execute("SELECT COUNT(*) FROM polygon_stock_bars").fetchone()[0]
    db.close()
    return elapsed, bars, scraper


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    build, base, work, rounds, days = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    baseline, _, _ = one_round(build, base, work, days, None)  # warms the caches, sets the pace
    interval = baseline / (SCRAPES * 1.2)
    print(f"warm-up: {baseline:.1f} s; one scrape every {interval * 1000:.1f} ms", flush=True)
    without, with_scrapes, latencies = [], [], []
    malformed = failed = 0
    for number in range(rounds):
        seconds, bars, _ = one_round(build, base, work, days, None)
        without.append(bars / seconds)
        print(f"round {number + 1} without: {bars} bars in {seconds:.2f} s = {bars / seconds:,.0f}/s",
              flush=True)
        seconds, bars, scraper = one_round(build, base, work, days, interval)
        with_scrapes.append(bars / seconds)
        latencies += scraper.latencies_ms
        malformed += scraper.malformed
        failed += scraper.failed
        print(f"round {number + 1} with:    {bars} bars in {seconds:.2f} s = {bars / seconds:,.0f}/s, "
              f"{len(scraper.latencies_ms)} scrapes (median {statistics.median(scraper.latencies_ms):.2f} ms, "
              f"max {max(scraper.latencies_ms):.2f} ms)", flush=True)
    fewest = min(len(latencies) // rounds, SCRAPES)
    print(f"scrapes: {len(latencies)} in all (at least {fewest} a round), {malformed} malformed, "
          f"{failed} failed; p50 {percentile(latencies, 0.5):.2f} ms, p99 {percentile(latencies, 0.99):.2f} ms")
    ratio = statistics.median(with_scrapes) / statistics.median(without)
    print(f"metrics scrape_p99_ms={percentile(latencies, 0.99):.2f} ingest_with_scrapes_vs_without={ratio:.3f}")


if __name__ == "__main__":
    main()
