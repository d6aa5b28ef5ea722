#!/usr/bin/env python3
"""Appendable table ingest and query benchmark.

Generates ROWS metric rows (ts, host, metric, value) in batches of BATCH and
ingests them four ways: through pulse (standard input, one segment per
batch), through `rowstack append` (one run per batch), as a Parquet dataset
with pyarrow (one zstd file per batch) and into a DuckDB table. Reports rows
per second, bytes per row on disk, peak memory, and the time of one selective
query (1% of the rows by a time range) after 1, 10 and all segments and after
compaction.

    .venv/bin/python bench/table_bench.py [--rows 10000000] [--batch 100000] [--build build]
"""

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def find(build, name):
    for cand in (build / "src" / "vq9" / name, build / name, build / "tests" / "tools" / name):
        if cand.exists():
            return str(cand)
    sys.exit(f"{name} not found under {build}")


def batch_text(start, n, header):
    """Rows start .. start+n-1 of a metrics stream: a rising millisecond time
    with jitter, one of 50 hosts and 5 metrics, a value with two decimals;
    pseudo-random but the same on every run."""
    metrics = ("cpu", "mem", "io", "net_rx", "net_tx")
    out = ["ts,host,metric,value\n"] if header else []
    x = (start * 2654435761 + 12345) & 0xFFFFFFFF
    for i in range(start, start + n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(f"{1700000000000 + i * 10 + x % 7},host-{x % 50:02d},{metrics[(x >> 8) % 5]},{(x >> 12) % 100000 / 100:.2f}\n")
    return "".join(out)


def dir_bytes(path):
    return sum(p.stat().st_size for p in pathlib.Path(path).rglob("*") if p.is_file())


def child_peak_kib():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def vm_hwm_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return time.perf_counter() - t, r


def query_range(rows):
    lo = 1700000000000 + (rows // 2) * 10
    return lo, lo + (rows // 100) * 10 - 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--batch", type=int, default=100_000)
    ap.add_argument("--build", default="build")
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()
    pulse, rowstack, probe = find(build, "pulse"), find(build, "rowstack"), find(build, "tableprobe")
    nb = a.rows // a.batch
    work = pathlib.Path(tempfile.mkdtemp(prefix="table-bench-"))
    batches = [batch_text(b * a.batch, a.batch, b == 0) for b in range(nb)]
    raw = sum(len(b) for b in batches)
    print(f"{a.rows:,} rows in {nb} batches of {a.batch:,}; {raw:,} CSV bytes")
    results = []

    # pulse: one process reading standard input.
    tdir = work / "pulse"
    feed = work / "feed.csv"
    with open(feed, "w") as f:
        for b in batches:
            f.write(b)
    with open(feed, "rb") as f:
        t0 = time.perf_counter()
        p = subprocess.Popen([pulse, str(tdir), "--batch-lines", str(a.batch), "--batch-secs", "1e9"], stdin=f,
                             stdout=subprocess.DEVNULL)
        own = 0
        while p.poll() is None:
            own = max(own, vm_hwm_kib(p.pid))
            time.sleep(0.1)
        secs = time.perf_counter() - t0
        assert p.returncode == 0
    results.append(("pulse", secs, dir_bytes(tdir), child_peak_kib()))
    print(f"pulse's own peak memory: {own / 1024:.1f} MiB (batches of {a.batch:,} rows, {raw // nb:,} bytes each)")

    # rowstack append: one run per batch.
    rdir = work / "rowstack"
    files = []
    for i, b in enumerate(batches):
        p = work / f"b{i}.csv"
        p.write_text(b)
        files.append(p)
    t0 = time.perf_counter()
    for p in files:
        subprocess.run([rowstack, str(rdir), "append", str(p)], stdout=subprocess.DEVNULL, check=True)
    results.append(("rowstack append", time.perf_counter() - t0, dir_bytes(rdir), child_peak_kib()))

    # pyarrow dataset: one zstd Parquet file per batch.
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq
    pdir = work / "parquet"
    pdir.mkdir()
    names = ["ts", "host", "metric", "value"]
    t0 = time.perf_counter()
    for i, b in enumerate(batches):
        opts = pacsv.ReadOptions(column_names=None if i == 0 else names)
        tbl = pacsv.read_csv(pa.py_buffer(b.encode()), read_options=opts)
        pq.write_table(tbl, pdir / f"part-{i:05d}.parquet", compression="zstd")
    results.append(("pyarrow dataset", time.perf_counter() - t0, dir_bytes(pdir), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))

    # DuckDB: one table, one INSERT per batch.
    import duckdb
    dpath = work / "duck.db"
    con = duckdb.connect(str(dpath))
    con.execute("CREATE TABLE m (ts BIGINT, host VARCHAR, metric VARCHAR, value DOUBLE)")
    t0 = time.perf_counter()
    for p in files:
        con.execute(f"INSERT INTO m SELECT * FROM read_csv('{p}', columns={{'ts':'BIGINT','host':'VARCHAR','metric':'VARCHAR','value':'DOUBLE'}}, header={'true' if p == files[0] else 'false'})")
    con.execute("CHECKPOINT")
    results.append(("duckdb", time.perf_counter() - t0, os.path.getsize(dpath), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))

    # Peak memory: the largest process of the run (for pulse and rowstack the
    # vq9 children that build the segments count too).
    print(f"\n{'ingest':<18}{'rows/s':>14}{'bytes/row':>12}{'peak MiB':>10}")
    for name, secs, size, peak in results:
        print(f"{name:<18}{a.rows / secs:>14,.0f}{size / a.rows:>12.3f}{peak / 1024:>10.1f}")

    # Selective queries: 1% of the rows by a time range.
    lo, hi = query_range(a.rows)
    print(f"\nquery ts in [{lo}, {hi}] (1% of rows)")
    for nseg in sorted({1, min(10, nb), nb}):
        sub = work / f"q{nseg}"
        sub.mkdir()
        man = (tdir / "_manifest.json").read_text()
        import json
        m = json.loads(man)
        m["segments"] = m["segments"][:nseg]
        m["events"] = m["events"][:nseg]
        for s in m["segments"]:
            shutil.copy(tdir / s["file"], sub / s["file"])
        (sub / "_manifest.json").write_text(json.dumps(m, indent=2))
        qlo, qhi = query_range(min(a.rows, nseg * a.batch))
        secs, r = timed(lambda: subprocess.run([probe, str(sub), "scan", f"ts:{qlo}:{qhi}"], capture_output=True, text=True, check=True))
        print(f"  {nseg:>4} segment(s): {secs * 1000:8.1f} ms  {len(r.stdout.splitlines()) - 1:,} rows")
    secs, _ = timed(lambda: subprocess.run([probe, str(tdir), "compact"], stdout=subprocess.DEVNULL, check=True))
    print(f"  compaction of {nb} segments: {secs:.1f} s")
    secs, r = timed(lambda: subprocess.run([probe, str(tdir), "scan", f"ts:{lo}:{hi}"], capture_output=True, text=True, check=True))
    print(f"  compacted table: {secs * 1000:8.1f} ms  {len(r.stdout.splitlines()) - 1:,} rows")
    dset = ds.dataset(pdir, format="parquet")
    secs, t = timed(lambda: dset.to_table(filter=(ds.field("ts") >= lo) & (ds.field("ts") <= hi)))
    print(f"  pyarrow dataset ({nb} files): {secs * 1000:8.1f} ms  {t.num_rows:,} rows")
    secs, n = timed(lambda: con.execute(f"SELECT count(*) FROM (SELECT * FROM m WHERE ts BETWEEN {lo} AND {hi})").fetchone())
    print(f"  duckdb: {secs * 1000:8.1f} ms  {n[0]:,} rows")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
