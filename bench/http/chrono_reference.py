#!/usr/bin/env python3
"""A straightforward Python server for one series of stock bars, the reference of bench/http.sh.

    chrono_reference.py DATABASE

Serves GET /chronological/stockbarspolygon/<ticker>?format=json&from_when=MS&to_when=MS on a free
loopback port (printed as the first line of standard output) with the standard library alone: a
thread per connection, a connection per request (HTTP/1.0), a fresh read-only SQLite connection
per request, and the same JSON bytes as the service (one array of row objects without blanks,
floats in their shortest round-trip form with at least one decimal).
"""
import math
import sqlite3
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COLUMNS = "ticker,timestamp_ms,open,high,low,close,volume,vwap,transactions"
SQL = (f"SELECT {COLUMNS} FROM polygon_stock_bars WHERE ticker = ? "
       "AND timestamp_ms BETWEEN ? AND ? ORDER BY timestamp_ms ASC")


def float_text(value):
    """The shortest text that reads back as `value`, written as the service writes it."""
    if value == 0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    text = repr(value)
    if "e" not in text:
        return text  # Python's plain form (1e-4 <= |value| < 1e16) is the service's as well
    sign = "-" if value < 0 else ""
    mantissa, _, exponent = repr(abs(value)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + int(exponent or 0)  # decimal point after this many digits
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0") or "0"
    n, k = len(digits), point
    e = k - n
    if e >= 0 and k <= 16:
        return sign + digits + "0" * e + ".0"
    if 0 < k <= 16:
        return sign + digits[:k] + "." + digits[k:]
    if -5 < k <= 0:
        return sign + "0." + "0" * -k + digits
    tail = "." + digits[1:] if n > 1 else ""
    return sign + digits[0] + tail + "e" + str(k - 1)


def json_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif code < 0x20:
            out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(
                code, "\\u%04x" % code))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def json_value(value):
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return float_text(value)
    if isinstance(value, bytes):
        return '"0x' + value.hex() + '"'
    return json_string(value)


def render(cursor):
    names = [json_string(d[0]) + ":" for d in cursor.description]
    rows = ("{" + ",".join(n + json_value(v) for n, v in zip(names, row)) + "}"
            for row in cursor)
    return "[" + ",".join(rows) + "]"


class Handler(BaseHTTPRequestHandler):
    database = ""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if len(parts) != 4 or parts[1] != "chronological" or parts[2] != "stockbarspolygon":
            return self.answer(404, "text/plain; charset=utf-8", b"404 page not found\n")
        query = urllib.parse.parse_qs(url.query)
        try:
            start = int(query.get("from_when", ["0"])[0])
            end = int(query.get("to_when", ["9223372036854775807"])[0])
        except ValueError:
            return self.answer(400, "text/plain; charset=utf-8", b"bad time range\n")
        db = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True)
        try:
            body = render(db.execute(SQL, (urllib.parse.unquote(parts[3]), start, end)))
        finally:
            db.close()
        self.answer(200, "application/json", body.encode())

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass  # one line per request would measure the terminal, not the server


class Server(ThreadingHTTPServer):
    # The default backlog of 5 drops connections under 64 concurrent clients.
    request_queue_size = 128


def main():
    Handler.database = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
