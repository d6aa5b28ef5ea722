#!/usr/bin/env python3
"""Numeric optimize engine on the real numeric corpus, beside general compressors.

Every numeric column of every file in the corpus's numeric/ folder becomes one
integer column: decimals are scaled by 10^d (d = the most decimal places in the
column, so the scaling is exact), dates and date-times become epoch seconds,
and missing cells ("NA", empty) are left out. For each column:

  text      bytes of the column's own cells, one per line, as the file wrote them
  xz -9     `xz -9 -c` of that text
  zstd -19  `zstd -19 -c` of that text
  varints   the plain zigzag varints of the integer column (no compression)
  floor     those varints under the best of the engine's back-ends, plus the
            container's 64 bytes: what the engine guarantees never to exceed
  tunewell  the lossless container (`tunewell compress col.txt out.vq9o`),
            its method and codec
and in the bounded mode, for each bound fraction: the container's size, the
certified max_abs_error, and the largest error actually made on any value
(decompressed, compared with the integer column in Python integers).

Run:  bench/tunewell_bench.py [--build build] [--jobs 3] [--corpus DIR] [--bounds 0.0001,0.001,0.01]
      [--max-rows N]  (N > 0 keeps the first N rows of every file, for a quick look)
Writes a Markdown report on standard output; not a test.
"""
import argparse
import concurrent.futures as cf
import csv
import datetime as dt
import decimal
import io
import lzma
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
NUM_RE = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")
MISSING = {"", "NA", "NaN", "nan", "null"}
I64_MAX = 2**63 - 1


def read_table(path, max_rows):
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.name.startswith("cmapss"):
        rows = [line.split() for line in text.splitlines() if line.strip()]
        header = [f"c{i + 1}" for i in range(max(len(r) for r in rows))]
    else:
        rows = list(csv.reader(io.StringIO(text)))
        header, rows = rows[0], [r for r in rows[1:] if r]
    if max_rows:
        rows = rows[:max_rows]
    return header, rows


def as_epoch(cell):
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"):
        try:
            return int(dt.datetime.strptime(cell, fmt).replace(tzinfo=dt.timezone.utc).timestamp())
        except ValueError:
            pass
    return None


def integer_column(cells):
    """(integers, how) for a numeric or date column, else (None, why)."""
    present = [c.strip() for c in cells if c.strip() not in MISSING]
    if not present:
        return None, "empty"
    if all(NUM_RE.match(c) for c in present):
        decs = [decimal.Decimal(c) for c in present]
        places = max(max(0, -d.as_tuple().exponent) for d in decs)
        scale = decimal.Decimal(10) ** places
        ints = [int(d * scale) for d in decs]
        if any(abs(v) > I64_MAX for v in ints):
            return None, f"x10^{places} leaves the 64-bit range"
        return ints, f"x10^{places}" if places else "int"
    epochs = [as_epoch(c) for c in present]
    if all(e is not None for e in epochs):
        return epochs, "epoch s"
    return None, "text"


def varints(values):
    out = bytearray()
    for x in values:
        u = ((x << 1) ^ (x >> 63)) & 0xFFFFFFFFFFFFFFFF
        while u >= 0x80:
            out.append((u & 0x7F) | 0x80)
            u >>= 7
        out.append(u)
    return bytes(out)


def peer_size(cmd, data):
    return len(subprocess.run(cmd, input=data, capture_output=True, check=True).stdout)


def floor_size(raw):
    """The engine's never-worse floor: the plain varints under its best back-end."""
    import bz2
    import zlib
    sizes = [
        len(lzma.compress(raw, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME}])),
        len(bz2.compress(raw, 9)),
        len(zlib.compress(raw, 9)),
        peer_size(["zstd", "-19", "-q", "-c"], raw) - 0,  # a frame with its content size, as the engine writes
        peer_size(["brotli", "-q", "11", "-w", "22", "-c"], raw),
    ]
    return 64 + min(sizes)


def run_tool(exe, *args):
    proc = subprocess.run([exe, *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{args}: {proc.stderr.strip()}")
    return proc.stdout


def bench_column(job):
    exe, name, text, ints, bounds = job
    with tempfile.TemporaryDirectory(prefix="twbench-") as tmp:
        tmp = pathlib.Path(tmp)
        col = tmp / "col.txt"
        col.write_text("".join(f"{v}\n" for v in ints))
        raw_text = text.encode()
        row = {"name": name, "n": len(ints), "text": len(raw_text),
               "xz": peer_size(["xz", "-9", "-c"], raw_text),
               "zstd": peer_size(["zstd", "-19", "-q", "-c"], raw_text)}
        raw = varints(ints)
        row["varints"] = len(raw)
        row["floor"] = floor_size(raw)
        out = tmp / "c.vq9o"
        t0 = time.perf_counter()
        line = run_tool(exe, "compress", col, out)
        row["seconds"] = time.perf_counter() - t0
        m = re.search(r"  (\d+) bytes  method=(\S+) codec=(\S+)", line)
        row["tunewell"], row["method"], row["codec"] = int(m.group(1)), m.group(2), m.group(3)
        run_tool(exe, "decompress", out, tmp / "r.npy")
        assert np.load(tmp / "r.npy").tolist() == ints, f"{name}: lossless round trip differs"
        row["bounded"] = []
        for b in bounds:
            line = run_tool(exe, "compress", col, out, "--bound", b)
            size = int(re.search(r"  (\d+) bytes", line).group(1))
            claimed = int(re.search(r"max_err=(\d+)", line).group(1))
            run_tool(exe, "decompress", out, tmp / "r.npy")
            restored = np.load(tmp / "r.npy").tolist()
            achieved = max((abs(a - r) for a, r in zip(ints, restored)), default=0)
            row["bounded"].append((b, size, claimed, achieved))
        return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "numeric"))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--bounds", default="0.0001,0.001,0.01")
    ap.add_argument("--max-rows", type=int, default=0)
    args = ap.parse_args()
    exe = str(pathlib.Path(args.build) / "tunewell")
    bounds = [float(b) for b in args.bounds.split(",")]

    jobs, skipped = [], []
    for path in sorted(pathlib.Path(args.corpus).iterdir()):
        header, rows = read_table(path, args.max_rows)
        for i, title in enumerate(header):
            cells = [r[i] if i < len(r) else "" for r in rows]
            ints, how = integer_column(cells)
            label = f"{path.stem[:28]}:{title}"
            if ints is None:
                skipped.append(f"{label} ({how})")
                continue
            text = "".join(c.strip() + "\n" for c in cells if c.strip() not in MISSING)
            jobs.append((exe, f"{label} ({how})", text, ints, bounds))

    with cf.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        rows = list(pool.map(bench_column, jobs))

    print("## Lossless: bytes per column\n")
    print("| column | n | text | xz -9 | zstd -19 | varints | floor | tunewell | method/codec | vs xz | s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    wins = 0
    tot = {"text": 0, "xz": 0, "zstd": 0, "varints": 0, "floor": 0, "tunewell": 0}
    for r in rows:
        wins += r["tunewell"] < r["xz"]
        for k in tot:
            tot[k] += r[k]
        print(f"| {r['name']} | {r['n']} | {r['text']} | {r['xz']} | {r['zstd']} | {r['varints']} | {r['floor']} | "
              f"{r['tunewell']} | {r['method']}/{r['codec']} | {r['tunewell'] / r['xz']:.3f} | {r['seconds']:.1f} |")
    print(f"| **total ({len(rows)} columns)** | | {tot['text']} | {tot['xz']} | {tot['zstd']} | {tot['varints']} | "
          f"{tot['floor']} | {tot['tunewell']} | | {tot['tunewell'] / tot['xz']:.3f} | |")
    never_worse = sum(r["tunewell"] <= r["floor"] for r in rows)
    print(f"\nSmaller than xz -9 of the column's text: {wins} of {len(rows)} columns. "
          f"Never above the floor: {never_worse} of {len(rows)}.")
    if skipped:
        print(f"\nLeft out: {', '.join(skipped)}")

    print("\n## Bounded: size, certified max_abs_error, largest error achieved\n")
    print("| column | " + " | ".join(f"bound {b}: bytes / certified / achieved" for b in bounds) + " |")
    print("|---|" + "---:|" * len(bounds))
    violations = 0
    btot = [0] * len(bounds)
    for r in rows:
        cells = []
        for j, (b, size, claimed, achieved) in enumerate(r["bounded"]):
            violations += achieved > claimed
            btot[j] += size
            cells.append(f"{size} / {claimed} / {achieved}")
        print(f"| {r['name']} | " + " | ".join(cells) + " |")
    print("| **total bytes** | " + " | ".join(str(t) for t in btot) + " |")
    print(f"\nValues whose error exceeded the certified bound: {violations} columns.")
    return 0 if violations == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
