#!/usr/bin/env python3
"""Runs the export variants side by side on one database and prints medians.

compare_export.py DRIVER DATABASE [RUNS]

Variants: the bare step loop (floor), the export library's CSV and JSON renderers into one
buffer and streamed chunk by chunk, the CSV renderer with a cancellation hook and time limit
polled while the query runs, and the sqlite3
shell's -csv -header and -json modes, all over the same query, all writing to /dev/null.
Each variant runs RUNS times (at least 3), the variants alternating; every run is its own process,
so its peak memory (maximum resident set) is its own.
"""
import os
import statistics
import subprocess
import sys
import time

QUERY = ("SELECT ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions "
         "FROM polygon_stock_bars")


def run(command, stdout):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    stderr = process.stderr.read().decode()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{' '.join(command[:2])} failed ({process.returncode}): {stderr}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, stderr


def output_size(command):
    with subprocess.Popen(command, stdout=subprocess.PIPE) as process:
        size = 0
        while chunk := process.stdout.read(1 << 20):
            size += len(chunk)
    return size


def main():
    driver, database = sys.argv[1], sys.argv[2]
    runs = max(3, int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    rows = int(subprocess.run(["sqlite3", database, "SELECT count(*) FROM polygon_stock_bars"],
                              check=True, capture_output=True, text=True).stdout)
    variants = {
        "floor (step loop)": [driver, "floor", database, QUERY],
        "library csv": [driver, "csv", database, QUERY],
        "library json": [driver, "json", database, QUERY],
        "library csv, watched": [driver, "csv-watched", database, QUERY],
        "library csv, streamed": [driver, "csv-stream", database, QUERY],
        "library json, streamed": [driver, "json-stream", database, QUERY],
        "sqlite3 -csv -header": ["sqlite3", "-csv", "-header", database, QUERY],
        "sqlite3 -json": ["sqlite3", "-json", database, QUERY],
    }
    sizes = {"floor (step loop)": 0}
    times = {name: [] for name in variants}
    cpu = {name: [] for name in variants}
    peaks = {name: [] for name in variants}
    with open(os.devnull, "wb") as null:
        for round_number in range(runs):
            for name, command in variants.items():
                elapsed, cpu_seconds, peak, stderr = run(command, null)
                times[name].append(elapsed)
                cpu[name].append(cpu_seconds)
                peaks[name].append(peak)
                if name.startswith("library"):
                    sizes[name] = int(stderr.split()[-1])
            print(f"round {round_number + 1}/{runs}: " +
                  ", ".join(f"{name} {times[name][-1]:.2f}s" for name in variants), flush=True)
    for name in ("sqlite3 -csv -header", "sqlite3 -json"):
        sizes[name] = output_size(variants[name])

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"\n{rows} rows, 9 columns, median of {runs} runs, load average {os.getloadavg()[0]:.2f} "
          f"on {os.cpu_count()} cores")
    print(f"{'variant':<24}{'seconds':>9}{'rows/s':>13}{'MB/s':>9}{'output MB':>11}{'peak MB':>9}"
          f"{'cpu s':>8}")
    for name in variants:
        seconds = median[name]
        megabytes = sizes[name] / 1e6
        print(f"{name:<24}{seconds:>9.2f}{rows / seconds:>13,.0f}{megabytes / seconds:>9.1f}"
              f"{megabytes:>11.1f}{max(peaks[name]) / 1e6:>9.1f}{statistics.median(cpu[name]):>8.2f}")
    # On a shared machine the processor time (user + system) of each run is steadier than the
    # wall clock; the same ratios from it, for reading the wall-clock line below.
    cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
    print("by cpu time: csv_vs_sqlite3={:.2f} json_vs_sqlite3={:.2f} csv_vs_floor={:.2f} json_vs_floor={:.2f}".format(
        cpu_median["sqlite3 -csv -header"] / cpu_median["library csv"],
        cpu_median["sqlite3 -json"] / cpu_median["library json"],
        cpu_median["library csv"] / cpu_median["floor (step loop)"],
        cpu_median["library json"] / cpu_median["floor (step loop)"]))
    print("watched csv (hook and time limit) vs plain csv: {:.3f} by cpu time, {:.3f} by wall clock".format(
        cpu_median["library csv, watched"] / cpu_median["library csv"],
        median["library csv, watched"] / median["library csv"]))
    print("streamed vs one buffer: csv {:.3f}, json {:.3f} by cpu time; csv {:.3f}, json {:.3f} by wall clock".format(
        cpu_median["library csv, streamed"] / cpu_median["library csv"],
        cpu_median["library json, streamed"] / cpu_median["library json"],
        median["library csv, streamed"] / median["library csv"],
        median["library json, streamed"] / median["library json"]))
    print("export csv_vs_sqlite3={:.2f} json_vs_sqlite3={:.2f} csv_vs_floor={:.2f} json_vs_floor={:.2f}".format(
        median["sqlite3 -csv -header"] / median["library csv"],
        median["sqlite3 -json"] / median["library json"],
        median["library csv"] / median["floor (step loop)"],
        median["library json"] / median["floor (step loop)"]))


if __name__ == "__main__":
    main()
