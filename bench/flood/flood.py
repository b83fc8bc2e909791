#!/usr/bin/env python3
"""Floods a running service and measures whether it stays usable.

  flood.py BASE_URL SERVICE_PID SECONDS [IDLE_CONNECTIONS]

For SECONDS: 64 clients send endless queries to /query one after another (a refusal is retried
after 50 ms), 64 clients send queries with large answers and never read them, IDLE_CONNECTIONS
(10,000) connections are opened and left idle, a probe asks /standard for one row every 50 ms on
a new connection, a WebSocket client on /ws notes when each runtime status arrives, and the
service's resident memory is sampled. Prints the figures, then the line
  flood probe_p99_ms=<x> ws_status_gap_max_s=<x> rss_peak_mb=<n> crashes=<n>
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from live_channel import LiveChannel  # noqa: E402

ENDLESS = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
           "SELECT count(*) FROM n")
LARGE = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
         "SELECT x, hex(zeroblob(1000)) AS pad FROM n")


def request(host, port, method, path, body=b""):
    head = (f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    return head + body


def query_body(sql):
    return ('{"format":"csv","sql":"' + sql + '"}').encode()


def exchange(host, port, data, timeout):
    """Sends `data` on a new connection and reads the answer to its end; its status line."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        first = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            if len(first) < 64:
                first += chunk[:64]
        return first.split(b"\r\n", 1)[0].decode(errors="replace")


class Flood:
    def __init__(self, host, port, pid, seconds, idle_count):
        self.host, self.port, self.pid = host, port, pid
        self.deadline = time.monotonic() + seconds
        self.idle_count = idle_count
        self.lock = threading.Lock()
        self.probe_ms = []
        self.probe_failures = 0
        self.status_times = []
        self.rss_kb = []
        self.answers = {}

    def running(self):
        return time.monotonic() < self.deadline

    def count(self, status):
        with self.lock:
            self.answers[status] = self.answers.get(status, 0) + 1

    def endless_queries(self):
        data = request(self.host, self.port, "POST", "/query", query_body(ENDLESS))
        while self.running():
            try:
                status = exchange(self.host, self.port, data, timeout=600)
            except OSError:
                status = "connection failed"
            self.count(status)
            if " 200 " not in status:
                time.sleep(0.05)

    def non_readers(self, count):
        data = request(self.host, self.port, "POST", "/query", query_body(LARGE))
        sockets = []
        while self.running():
            sockets = [s for s in sockets if s.fileno() != -1]
            while len(sockets) < count:
                try:
                    s = socket.create_connection((self.host, self.port), timeout=5)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.sendall(data)
                    sockets.append(s)
                except OSError:
                    break
            time.sleep(1)
        for s in sockets:
            s.close()

    def idle_connections(self):
        held = []
        for _ in range(self.idle_count):
            if not self.running():
                break
            try:
                held.append(socket.create_connection((self.host, self.port), timeout=5))
            except OSError:
                time.sleep(0.01)
        while self.running():
            time.sleep(0.5)
        for s in held:
            s.close()

    def probe(self):
        data = request(self.host, self.port, "GET", "/standard/tickerslistpolygon?max_items=1")
        while self.running():
            start = time.monotonic()
            try:
                status = exchange(self.host, self.port, data, timeout=30)
                ok = " 200 " in status
            except OSError:
                ok = False
            elapsed = (time.monotonic() - start) * 1000
            with self.lock:
                if ok:
                    self.probe_ms.append(elapsed)
                else:
                    self.probe_failures += 1
            time.sleep(0.05)

    def websocket(self):
        try:
            channel = LiveChannel(self.host, self.port)
        except (ConnectionError, OSError) as refused:
            print("websocket refused:", refused, file=sys.stderr)
            return
        while self.running():
            try:
                message = channel.receive(timeout=1)
            except TimeoutError:
                continue
            if message is None:
                return
            if "runtimeStatus:full" in message:
                with self.lock:
                    self.status_times.append(time.monotonic())

    def sample_memory(self):
        while self.running():
            try:
                with open(f"/proc/{self.pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            with self.lock:
                                self.rss_kb.append(int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.25)


def peak_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    base, pid, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    idle = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    host, port = base.split("//", 1)[1].rsplit(":", 1)
    flood = Flood(host, int(port), pid, seconds, idle)
    threads = [threading.Thread(target=flood.endless_queries) for _ in range(64)]
    threads += [threading.Thread(target=flood.non_readers, args=(64,)),
                threading.Thread(target=flood.idle_connections),
                threading.Thread(target=flood.probe),
                threading.Thread(target=flood.websocket),
                threading.Thread(target=flood.sample_memory)]
    for thread in threads:
        thread.daemon = True
        thread.start()
    while flood.running():
        time.sleep(0.5)
    peak = max(peak_rss_kb(pid), max(flood.rss_kb, default=0))
    alive = os.path.exists(f"/proc/{pid}")
    with flood.lock:
        probes = sorted(flood.probe_ms)
        times = list(flood.status_times)
        answers = dict(flood.answers)
        failures = flood.probe_failures
    p99 = probes[min(len(probes) - 1, int(len(probes) * 0.99))] if probes else -1
    gaps = [b - a for a, b in zip(times, times[1:])]
    gap_max = max(gaps) if gaps else (seconds if times else -1)
    print(f"probes answered: {len(probes)}, failed: {failures}, median "
          f"{probes[len(probes) // 2] if probes else -1:.1f} ms")
    print(f"runtime statuses received: {len(times)}")
    print("endless query answers: " + ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())))
    print(f"flood probe_p99_ms={p99:.1f} ws_status_gap_max_s={gap_max:.2f} "
          f"rss_peak_mb={peak // 1024} crashes={0 if alive else 1}")


if __name__ == "__main__":
    main()
