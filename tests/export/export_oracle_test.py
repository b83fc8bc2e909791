#!/usr/bin/env python3
"""Reads the export library's CSV and JSON output back with Python's own csv and json parsers and
checks that they reproduce exactly the values SQLite holds (doubles bit for bit).

Usage: export_oracle_test.py LIBRARY            the oracle comparison
       export_oracle_test.py LIBRARY --symbols  the library exports its C interface only
"""
import csv
import ctypes
import io
import json
import math
import os
import random
import sqlite3
import struct
import subprocess
import sys
import tempfile

ROWS = 3000
EXPORTED = {"qv_sqlite_csv_all", "qv_sqlite_json_all", "qv_sqlite_csv_all_ex", "qv_sqlite_json_all_ex",
            "qv_sqlite_csv_stream", "qv_sqlite_json_stream", "qv_sqlite_csv_free"}


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.csv_all = lib.qv_sqlite_csv_all
        self.csv_all.restype = ctypes.c_int
        self.csv_all.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                 ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p),
                                 ctypes.POINTER(ctypes.c_size_t)]
        self.json_all = lib.qv_sqlite_json_all
        self.json_all.restype = ctypes.c_int
        self.json_all.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t,
                                  ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                                  ctypes.POINTER(ctypes.c_void_p)]
        self.free = lib.qv_sqlite_csv_free
        self.free.argtypes = [ctypes.c_void_p]

    def _take(self, rc, out, size, what):
        if rc != 0:
            raise AssertionError(f"{what} returned {rc}")
        data = ctypes.string_at(out.value, size.value) if size.value else b""
        self.free(out)
        return data

    def csv(self, db, sql):
        out, size = ctypes.c_void_p(), ctypes.c_size_t()
        rc = self.csv_all(db.encode(), sql.encode(), 1, None, 0, ctypes.byref(out), ctypes.byref(size))
        return self._take(rc, out, size, "qv_sqlite_csv_all")

    def json(self, db, sql):
        out, size, err = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_void_p()
        rc = self.json_all(db.encode(), sql.encode(), None, 0, ctypes.byref(out), ctypes.byref(size),
                           ctypes.byref(err))
        return self._take(rc, out, size, "qv_sqlite_json_all")


def random_double(rng):
    choice = rng.randrange(8)
    if choice == 0:  # any finite bit pattern: huge and tiny exponents alike
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(value):
                return value
    if choice == 1:  # subnormals
        return struct.unpack("<d", rng.getrandbits(52).to_bytes(8, "little"))[0] * rng.choice([1, -1])
    if choice == 2:
        return rng.choice([0.0, -0.0, 1.0, -1.0, 1e16, 1e15, 1e-7, 1.5e-7, 0.1 + 0.2, 5e-324,
                           1.7976931348623157e308, float("inf"), float("-inf")])
    if choice == 3:  # prices
        return round(rng.uniform(0, 5000), rng.randrange(5))
    if choice == 4:  # whole numbers, as volumes often are
        return float(rng.randrange(-10**16, 10**16))
    return rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)


SPECIALS = [chr(c) for c in range(32)] + ['"', ",", "\\", "/", "\x7f", "é", "€", "😀", " ", "'"]


def random_text(rng):
    """A text value as stored bytes; some are not valid UTF-8."""
    parts = []
    for _ in range(rng.randrange(0, 12)):
        kind = rng.randrange(4)
        if kind == 0:
            parts.append(rng.choice(SPECIALS).encode())
        elif kind == 1:
            parts.append("".join(rng.choice("abcXYZ019 ") for _ in range(rng.randrange(1, 6))).encode())
        elif kind == 2:
            parts.append(rng.choice(["\r\n", "\"\"", ",\"", "\n"]).encode())
        else:
            parts.append(rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x80abc"])
                         if rng.random() < 0.3 else rng.choice(SPECIALS).encode())
    return b"".join(parts)


def random_value(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return ("integer", rng.choice([rng.getrandbits(64) - 2**63, rng.randrange(-1000, 1000), -2**63, 2**63 - 1]))
    if kind == 1:
        return ("real", random_double(rng))
    if kind == 2:
        return ("text", random_text(rng))
    if kind == 3:
        return ("blob", bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 10))))
    return ("null", None)


def build_database(path, rng):
    db = sqlite3.connect(path)
    # Untyped columns keep every storage class as inserted.
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, i, d, s, b, m)")
    for row in range(ROWS):
        values = [("integer", rng.getrandbits(64) - 2**63), ("real", random_double(rng)),
                  ("text", random_text(rng)), ("blob", bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 8)))),
                  random_value(rng)]
        params, placeholders = [row], ["?"]
        for kind, value in values:
            if kind == "text":
                placeholders.append("CAST(? AS TEXT)")  # keeps invalid bytes as they are
                params.append(value)
            else:
                placeholders.append("?")
                params.append(value)
        db.execute(f"INSERT INTO t VALUES ({', '.join(placeholders)})", params)
    db.commit()
    db.close()


def stored_rows(path):
    """What SQLite holds: (storage class, value) per column, texts as raw bytes."""
    db = sqlite3.connect(path)
    db.text_factory = bytes
    columns = ["id", "i", "d", "s", "b", "m"]
    select = ", ".join(f"typeof({c}), {c}" for c in columns)
    rows = []
    for raw in db.execute(f"SELECT {select} FROM t ORDER BY id"):
        rows.append([(raw[k].decode(), raw[k + 1]) for k in range(0, len(raw), 2)])
    db.close()
    return columns, rows


def bits(value):
    return struct.pack("<d", value)


def check_csv_field(field, kind, value, where):
    data = field.encode("utf-8", "surrogateescape")
    if kind == "null":
        assert data == b"", where
    elif kind == "integer":
        assert data == str(value).encode(), where
    elif kind == "real":
        assert b"." in data or b"e" in data, (where, data)
        assert bits(float(field)) == bits(value), (where, data, value)
    elif kind == "text":
        assert data == value, (where, data, value)
    else:
        assert data == b"0x" + value.hex().encode(), where


def check_json_value(parsed, kind, value, where):
    if kind == "null":
        assert parsed is None, where
    elif kind == "integer":
        assert type(parsed) is int and parsed == value, (where, parsed)
    elif kind == "real":
        assert type(parsed) is float and bits(parsed) == bits(value), (where, parsed, value)
    elif kind == "text":
        try:
            expected = value.decode("utf-8")
        except UnicodeDecodeError:
            expected = "0x" + value.hex()
        assert parsed == expected, (where, parsed, value)
    else:
        assert parsed == "0x" + value.hex(), where


def run_oracle(library_path):
    library = Library(library_path)
    seed = int(os.environ.get("QV_ORACLE_SEED", "1215"))
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "oracle.db")
        build_database(path, rng)
        columns, rows = stored_rows(path)
        sql = f"SELECT {', '.join(columns)} FROM t ORDER BY id"

        text = library.csv(path, sql).decode("utf-8", "surrogateescape")
        records = list(csv.reader(io.StringIO(text, newline=""), strict=True))
        assert records[0] == columns, records[0]
        assert len(records) == len(rows) + 1, (len(records), len(rows))
        for r, (record, row) in enumerate(zip(records[1:], rows)):
            assert len(record) == len(columns), (r, record)
            for c, (field, (kind, value)) in enumerate(zip(record, row)):
                check_csv_field(field, kind, value, f"csv row {r} column {columns[c]}")

        raw = library.json(path, sql)
        document = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda pairs: pairs,
                              parse_constant=lambda name: (_ for _ in ()).throw(ValueError(name)))
        assert len(document) == len(rows)
        for r, (pairs, row) in enumerate(zip(document, rows)):
            assert [key for key, _ in pairs] == columns, pairs
            for c, ((_, parsed), (kind, value)) in enumerate(zip(pairs, row)):
                check_json_value(parsed, kind, value, f"json row {r} column {columns[c]}")
    print(f"oracle: {len(rows)} rows x {len(columns)} columns read back exactly (seed {seed})")


def check_symbols(library_path):
    listing = subprocess.run(["nm", "-D", "--defined-only", library_path], check=True,
                             capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert names == EXPORTED, sorted(names)
    print("exported symbols:", ", ".join(sorted(names)))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[2] == "--symbols":
        check_symbols(sys.argv[1])
    else:
        run_oracle(sys.argv[1])
