#!/usr/bin/env python3
"""Parquet bridge and Arrow export beside pyarrow.

For each table (the corpus CSV tables that Arrow's CSV reader accepts, and a
generated table of --rows rows):
  * the table as a zstd Parquet file (pyarrow, default settings otherwise);
  * `plankway to` Parquet -> container: wall time, peak memory, container size
    beside the Parquet file;
  * `xz -9 -T1` over the same rows' CSV text (the container's text): wall time;
  * `quiver --to ipc` container -> Arrow IPC stream: wall time and peak memory
    beside pyarrow reading the Parquet file and writing Feather (in a child
    process, all threads on both sides);
  * pyarrow's own Parquet read alone (timed inside its process, without
    start-up), for the container -> table figure.

Usage: bench/lake_bench.py [--build build] [--rows 5000000] [--only NAME]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = next((p / "csv" for p in (pathlib.Path(os.environ.get("VQ9_CORPUS", "/nonexistent")),
                                    ROOT.parent / "shared" / "corpus", ROOT.parents[1] / "shared" / "corpus")
               if p.is_dir()), pathlib.Path("/nonexistent"))


def timed(argv, stdout=subprocess.DEVNULL):
    """Runs argv; (seconds, peak resident MiB) of that program alone.

    GNU time starts it: a child forked from this (large) process would count
    this process's pages in its own peak."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], stdout=stdout,
                           stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
        return seconds, int(peak.read().split()[-1]) / 1024


# The read alone, without the interpreter's and pyarrow's start-up.
PY_READ = ("import sys, time, pyarrow.parquet as pq; t = time.perf_counter(); pq.read_table(sys.argv[1]); "
           "print(time.perf_counter() - t)")
PY_EXPORT = ("import sys, pyarrow.parquet as pq, pyarrow.feather as f; "
             "f.write_feather(pq.read_table(sys.argv[1]), sys.argv[2])")


def generated(rows):
    import numpy as np
    rng = np.random.default_rng(7)
    ids = np.arange(rows, dtype=np.int64)
    ts = (np.int64(1_700_000_000_000) + np.cumsum(rng.integers(0, 2000, rows))).astype("datetime64[ms]")
    price = np.round(rng.normal(100, 15, rows), 2)
    qty = rng.integers(1, 500, rows, dtype=np.int32)
    cats = np.array(["books", "garden", "toys", "food", "tools", "music"])
    cat = cats[rng.integers(0, len(cats), rows)]
    return pa.table({"id": ids, "ts": ts, "price": price, "qty": qty, "category": cat})


def tables(args):
    if not args.only or args.only == "generated":
        yield f"generated-{args.rows}", generated(args.rows)
    if CORPUS.is_dir():
        for path in sorted(CORPUS.glob("*.csv")):
            if args.only and args.only != path.stem:
                continue
            try:
                yield path.stem, pacsv.read_csv(path)
            except (pa.ArrowInvalid, UnicodeDecodeError) as e:
                print(f"# {path.name}: not read by Arrow's CSV reader ({str(e).splitlines()[0][:80]})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--only")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    plankway, quiver = str(build / "plankway"), str(build / "quiver")
    print("table | rows | parquet B | vq9 B | vq9/pq | to_vq9 s | xz -9 s | to/xz | to_vq9 MiB | "
          "ipc s | ipc MiB | pa read+feather s | pa MiB | pa read s")
    with tempfile.TemporaryDirectory(prefix="lake-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        for name, table in tables(args):
            pqf, vq9 = tmp / f"{name}.parquet", tmp / f"{name}.vq9"
            pq.write_table(table, pqf, compression="zstd")
            try:
                t_to, m_to = timed([plankway, "to", str(pqf), str(vq9)])
            except RuntimeError as e:
                print(f"# {name}: {str(e).strip().splitlines()[-1]}", flush=True)
                continue
            timed([plankway, "from", str(vq9), str(tmp / "t.csv")])
            with open(tmp / "t.xz", "wb") as out:
                t_xz, _ = timed(["xz", "-9", "-T1", "-k", "-c", str(tmp / "t.csv")], stdout=out)
            t_ipc, m_ipc = timed([quiver, str(vq9), "--to", "ipc", "--out", str(tmp / "t.arrow")])
            t_pa, m_pa = timed([sys.executable, "-c", PY_EXPORT, str(pqf), str(tmp / "t.feather")])
            t_read = float(subprocess.run([sys.executable, "-c", PY_READ, str(pqf)], check=True,
                                          capture_output=True).stdout)
            pq_b, vq_b = pqf.stat().st_size, vq9.stat().st_size
            print(f"{name} | {table.num_rows:,} | {pq_b:,} | {vq_b:,} | {vq_b / pq_b:.2f} | {t_to:.2f} | {t_xz:.2f} | "
                  f"{t_to / t_xz:.2f} | {m_to:.0f} | {t_ipc:.2f} | {m_ipc:.0f} | {t_pa:.2f} | {m_pa:.0f} | {t_read:.2f}",
                  flush=True)
            for f in tmp.iterdir():
                f.unlink()


if __name__ == "__main__":
    main()
