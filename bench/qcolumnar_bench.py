#!/usr/bin/env python3
"""qcolumnar containers beside xz -9 and Parquet (Zstandard level 22), and
selective queries beside DuckDB on that Parquet file.

  bench/qcolumnar_bench.py [--tool build/tests/tools/colgrid_tool] [--corpus DIR]
                           [--rows 5000000] [--work DIR] [--runs 5] [--skip-corpus]

For every table under the corpus (default ../shared/corpus/csv) and a generated
event table (bench/qcolumnar_gen.py, cached in --work) it prints:
  - the container size with the default block back-end ("auto") and with
    "zstd" (streams packed as the pipeline packs them: small streams xz -9,
    "blocks" stored and last, integrity trailer), encode wall time;
  - `xz -9` of the CSV (multi-threaded for files over 64 MiB) and the Parquet
    file pyarrow writes with compression zstd, level 22 (its defaults
    otherwise: dictionary encoding, statistics, 1 Mi-row row groups);
  - single-core encode speed with the zstd back-end (VQ9_ENCODE_WORKERS=1).
On the generated table it runs a range query selecting ~1% of the rows on the
sorted column event_id and an equality query on category, through the codec
reading the container by byte ranges (colgrid_tool query), and the same SQL
in DuckDB on the Parquet file (result fetched as an Arrow table): median wall
time over --runs runs in one process (opening included for the container),
and bytes read (for DuckDB, the process's rchar delta from /proc/self/io).
"""
import argparse
import csv
import io
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

RANGE_LO, RANGE_HI = 1_005_000_000, 1_005_100_000
CATEGORY = "games"


def tool_json(tool, *args, env=None):
    proc = subprocess.run([str(tool), *map(str, args)], capture_output=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"colgrid_tool {args} failed: {proc.stderr.decode(errors='replace')[-400:]}")
    return json.loads(proc.stdout.decode().splitlines()[0])


def xz_size(path, cache):
    if cache.exists() and cache.stat().st_mtime >= path.stat().st_mtime:
        return cache.stat().st_size
    threads = "-T0" if path.stat().st_size > 64 << 20 else "-T1"
    with open(cache, "wb") as out:
        subprocess.run(["xz", "-9", threads, "-c", str(path)], stdout=out, check=True)
    return cache.stat().st_size


def parquet_size(path, delim, cache):
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    if not (cache.exists() and cache.stat().st_mtime >= path.stat().st_mtime):
        try:
            table = pcsv.read_csv(
                str(path),
                parse_options=pcsv.ParseOptions(delimiter=delim, newlines_in_values=True),
                read_options=pcsv.ReadOptions(block_size=64 << 20),
            )
        except Exception as e:  # pyarrow cannot read every real file
            return None, f"pyarrow: {str(e)[:60]}"
        pq.write_table(table, str(cache), compression="zstd", compression_level=22)
    return cache.stat().st_size, None


def fmt(n):
    return "n/a" if n is None else f"{n:,}"


def ratio(a, b):
    return "n/a" if not a or not b else f"{a / b:.3f}"


def size_rows(tool, files, work):
    rows = []
    for path, delim in files:
        name = path.name
        d = "\\t" if delim == "\t" else delim
        res = {}
        for backend in ("auto", "zstd"):
            out = work / f"{name}.{backend}.vq9"
            j = tool_json(tool, "pack", path, out, "--delim", d, "--backend", backend)
            res[backend] = j
        x = xz_size(path, work / f"{name}.xz")
        pq_size, note = parquet_size(path, delim, work / f"{name}.parquet")
        rows.append(dict(
            name=name, size=path.stat().st_size, auto=res["auto"]["container"], zstd=res["zstd"]["container"],
            auto_s=res["auto"]["encode_s"], zstd_s=res["zstd"]["encode_s"], xz=x, parquet=pq_size, note=note,
        ))
    return rows


def print_sizes(rows):
    print("| table | CSV bytes | qcolumnar auto | qcolumnar zstd | xz -9 | Parquet zstd-22 | auto/xz | auto/Parquet |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['name']} | {fmt(r['size'])} | {fmt(r['auto'])} | {fmt(r['zstd'])} | {fmt(r['xz'])} | "
              f"{fmt(r['parquet'])}{' (' + r['note'] + ')' if r['note'] else ''} | {ratio(r['auto'], r['xz'])} | "
              f"{ratio(r['auto'], r['parquet'])} |")
    print()


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar"):
                return int(line.split()[1])
    return 0


def duckdb_queries(parquet, runs):
    import duckdb

    con = duckdb.connect()
    qs = {
        "range": f"SELECT ts, user_id, price, category FROM read_parquet('{parquet}') "
                 f"WHERE event_id BETWEEN {RANGE_LO} AND {RANGE_HI}",
        "equality": f"SELECT event_id, price FROM read_parquet('{parquet}') WHERE category = '{CATEGORY}'",
    }
    out = {}
    for name, q in qs.items():
        times, reads, nrows = [], [], 0
        for _ in range(runs):
            r0 = rchar()
            t0 = time.perf_counter()
            tbl = con.sql(q).to_arrow_table()
            times.append(time.perf_counter() - t0)
            reads.append(rchar() - r0)
            nrows = tbl.num_rows
        out[name] = dict(seconds=statistics.median(times), bytes=statistics.median(reads), rows=nrows)
    return out


def our_queries(tool, container, runs):
    qs = {
        "range": ["--where", f"1:{RANGE_LO}:{RANGE_HI}", "--select", "0,2,3,5"],
        "equality": ["--eq", f"5:{CATEGORY}", "--select", "1,3"],
    }
    out = {}
    for name, args in qs.items():
        j = tool_json(tool, "query", container, *args, "--repeat", runs)
        out[name] = dict(seconds=j["seconds"], bytes=j["file_bytes_read"], rows=j["matched"], file=j["file_size"],
                         groups=f"{j['groups_scanned']}/{j['total_groups']}")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=str(ROOT / "build" / "tests" / "tools" / "colgrid_tool"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "csv"))
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--work", default="/tmp/qcolumnar_bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-corpus", action="store_true")
    args = ap.parse_args()
    tool = pathlib.Path(args.tool)
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)

    if not args.skip_corpus:
        files = []
        for p in sorted(pathlib.Path(args.corpus).iterdir()):
            if p.suffix in (".csv", ".tsv"):
                files.append((p, "\t" if p.suffix == ".tsv" else ","))
        print("## Real tables\n")
        print_sizes(size_rows(tool, files, work))

    big = work / f"events_{args.rows}.csv"
    if not big.exists():
        print(f"generating {big} ...", file=sys.stderr)
        subprocess.run([sys.executable, str(ROOT / "bench" / "qcolumnar_gen.py"), str(big), "--rows", str(args.rows)],
                       check=True)
    print(f"## Generated event table ({args.rows:,} rows)\n")
    rows = size_rows(tool, [(big, ",")], work)
    print_sizes(rows)
    r = rows[0]
    mb = r["size"] / 1e6
    single = tool_json(tool, "pack", big, work / "single.vq9", "--backend", "zstd",
                       env=dict(os.environ, VQ9_ENCODE_WORKERS="1"))
    print("| encode | wall s | MB/s of CSV |")
    print("|---|---:|---:|")
    print(f"| auto, all cores | {r['auto_s']:.1f} | {mb / r['auto_s']:.1f} |")
    print(f"| zstd, all cores | {r['zstd_s']:.1f} | {mb / r['zstd_s']:.1f} |")
    print(f"| zstd, one core (VQ9_ENCODE_WORKERS=1) | {single['encode_s']:.1f} | {mb / single['encode_s']:.1f} |")
    print()

    parquet = work / f"{big.name}.parquet"
    duck = duckdb_queries(parquet, args.runs)
    ours = {b: our_queries(tool, work / f"{big.name}.{b}.vq9", args.runs) for b in ("auto", "zstd")}
    print(f"Queries: range = event_id BETWEEN {RANGE_LO} AND {RANGE_HI} selecting ts, user_id, price, category; "
          f"equality = category = '{CATEGORY}' selecting event_id, price. Median of {args.runs} runs.\n")
    print("| query | engine | rows | wall ms | bytes read | of file | row groups read |")
    print("|---|---|---:|---:|---:|---:|---|")
    for q in ("range", "equality"):
        for b in ("auto", "zstd"):
            o = ours[b][q]
            print(f"| {q} | qcolumnar {b} | {o['rows']:,} | {o['seconds'] * 1000:.1f} | {o['bytes']:,} | "
                  f"{o['bytes'] / o['file']:.2%} | {o['groups']} |")
        d = duck[q]
        print(f"| {q} | DuckDB on Parquet | {d['rows']:,} | {d['seconds'] * 1000:.1f} | {int(d['bytes']):,} | "
              f"{d['bytes'] / parquet.stat().st_size:.2%} | |")


if __name__ == "__main__":
    main()
