#!/usr/bin/env python3
"""Runs the PostgreSQL export variants side by side on one database and prints medians.

compare_pg_export.py DRIVER CONNINFO [RUNS]

Variants: the service's export (pg_export_bench_driver) rendering JSON and CSV through each way
the rows can travel (COPY in binary format, COPY in text format, single-row mode), and psql's
own "\\copy (query) to '/dev/null' csv header", all over the same query. Each variant runs RUNS
times (at least 3), the variants alternating; every run is its own process. Client processor
time is the process's own (user + system); the server's work is not in it.
"""
import os
import statistics
import subprocess
import sys
import time

QUERY = ("SELECT ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions "
         "FROM polygon_stock_bars")


def run(command):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(command, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    stderr = process.stderr.read().decode()
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command[:3])} failed: {stderr}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, stderr


def main():
    driver, conninfo = sys.argv[1], sys.argv[2]
    runs = max(3, int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    rows = int(subprocess.run(["psql", "-X", "-A", "-t", "-d", conninfo, "-c",
                               "SELECT count(*) FROM polygon_stock_bars"],
                              check=True, capture_output=True, text=True).stdout)
    variants = {}
    for method in ("copy-binary", "copy-text", "single-row"):
        for fmt in ("csv", "json"):
            variants[f"{fmt} {method}"] = [driver, conninfo, fmt, method, QUERY]
    variants["psql \\copy csv header"] = [
        "psql", "-X", "-q", "-d", conninfo, "-c", f"\\copy ({QUERY}) to '/dev/null' csv header"]
    times = {name: [] for name in variants}
    cpu = {name: [] for name in variants}
    peaks = {name: [] for name in variants}
    sizes = {}
    for round_number in range(runs):
        for name, command in variants.items():
            elapsed, cpu_seconds, peak, stderr = run(command)
            times[name].append(elapsed)
            cpu[name].append(cpu_seconds)
            peaks[name].append(peak)
            if not name.startswith("psql"):
                sizes[name] = int(stderr.split()[-1])
        print(f"round {round_number + 1}/{runs}: " +
              ", ".join(f"{name} {times[name][-1]:.2f}s" for name in variants), flush=True)

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"\n{rows} rows, 9 columns, median of {runs} runs, load average "
          f"{os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"{'variant':<24}{'seconds':>9}{'rows/s':>13}{'output MB':>11}{'peak MB':>9}"
          f"{'client cpu s':>14}")
    for name in variants:
        size = f"{sizes[name] / 1e6:.1f}" if name in sizes else "-"
        print(f"{name:<24}{median[name]:>9.2f}{rows / median[name]:>13,.0f}{size:>11}"
              f"{statistics.median(peaks[name]) / 1e6:>9.1f}{statistics.median(cpu[name]):>14.2f}")
    psql = median["psql \\copy csv header"]
    print(f"\npg_export csv_vs_psql={psql / median['csv copy-binary']:.2f} "
          f"json_vs_psql={psql / median['json copy-binary']:.2f} "
          f"text_vs_binary={median['csv copy-text'] / median['csv copy-binary']:.2f} "
          f"single_row_vs_binary={median['csv single-row'] / median['csv copy-binary']:.2f}")


if __name__ == "__main__":
    main()
