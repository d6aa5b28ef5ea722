#!/usr/bin/env python3
"""In-process queries of a qcolumnar container beside DuckDB in-process on
Parquet of the same rows.

  bench/query_inprocess_bench.py [--build build] [--rows 2000000] [--work DIR] [--runs 7]
                                 [--parquet-compression snappy] [--backend auto] [--csv FILE]...
                                 [--jsonl]

Makes the event table with bench/qcolumnar_gen.py (cached in --work), packs it
with `colgrid_tool pack` (default block back-end) and writes the same rows as
Parquet with pyarrow (its CSV reader's types, default row groups, compression
--parquet-compression). For each query shape it runs `querytimer` (the query
library's byte-range reader on the local file: opened once, then the same scan
--runs times; median scan time) and DuckDB in the same Python process
(`SELECT ... FROM read_parquet(...) WHERE ...`, result fetched as an Arrow
table, one warm-up run, then the median of --runs runs) with all threads and
with one thread. Row counts must agree.

With --jsonl the generated rows are written as JSON lines (one object per
row, numbers bare, texts as JSON strings) and stored as a qjson container
(`vq9 compress qjson --stream`, the bounded-memory encoder); the shapes and the Parquet file are
those of the table.

With --csv (repeatable) the tables are those files instead (a .tsv is
tab-separated), with generic shapes: every column and two columns without a
filter, equality with the most frequent value of the text column with the
fewest distinct values, and a range over the middle tenth of the first
integer column.
"""
import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
COLS = ["ts", "event_id", "user_id", "price", "qty", "category", "country", "status", "message"]


def shapes(rows):
    # event_id starts at 1,000,000,000 and grows by 1 to 3 per row (2 on average).
    lo = 1_000_000_000 + rows  # about the middle of the table
    hi = lo + rows // 50  # ~1% of the rows
    star = ", ".join(COLS)
    return [
        ("sorted range ~1%, all columns", ["--where", f"event_id:{lo}:{hi}"],
         f"SELECT {star} FROM t WHERE event_id BETWEEN {lo} AND {hi}"),
        ("sorted range ~1%, 2 columns", ["--where", f"event_id:{lo}:{hi}", "--select", "ts,price"],
         f"SELECT ts, price FROM t WHERE event_id BETWEEN {lo} AND {hi}"),
        ("unsorted range (full scan), all columns", ["--where", "price:100:120"],
         f"SELECT {star} FROM t WHERE price BETWEEN 100 AND 120"),
        ("text equality (full scan), all columns", ["--eq", "category:games"],
         f"SELECT {star} FROM t WHERE category = 'games'"),
        ("text equality (full scan), 2 columns", ["--eq", "status:timeout", "--select", "event_id,price"],
         "SELECT event_id, price FROM t WHERE status = 'timeout'"),
        ("2-column projection, no filter", ["--select", "event_id,category"],
         "SELECT event_id, category FROM t"),
    ]


def csv_shapes(table):
    import pyarrow as pa
    import pyarrow.compute as pc

    names = table.column_names
    quote = lambda n: '"' + n.replace('"', '""') + '"'
    star = ", ".join(quote(n) for n in names)
    out = [("every column, no filter", [], f"SELECT {star} FROM t")]
    if len(names) >= 2:
        out.append(("2 columns, no filter", ["--select", "0,1"], f"SELECT {quote(names[0])}, {quote(names[1])} FROM t"))
    best = None
    for i, n in enumerate(names):
        col = table.column(n)
        if not pa.types.is_string(col.type):
            continue
        counts = pc.value_counts(col.drop_null())
        if len(counts) < 2:
            continue
        top = max(counts.to_pylist(), key=lambda d: d["counts"])["values"]
        if not top or any(ch in top for ch in ',"\n\r\t'):
            continue
        if best is None or len(counts) < best[0]:
            best = (len(counts), i, n, top)
    if best:
        _, i, n, top = best
        lit = top.replace("'", "''")
        out.append((f"text equality ({n}), every column", ["--eq", f"{i}:{top}"],
                    f"SELECT {star} FROM t WHERE {quote(n)} = '{lit}'"))
    for i, n in enumerate(names):
        col = table.column(n)
        if pa.types.is_integer(col.type) and col.null_count == 0:
            lo, hi = (int(v) for v in pc.quantile(col, q=[0.45, 0.55], interpolation="nearest").to_pylist())
            out.append((f"range on {n} (middle tenth), every column", ["--where", f"{i}:{lo}:{hi}"],
                        f"SELECT {star} FROM t WHERE {quote(n)} BETWEEN {lo} AND {hi}"))
            break
    return out


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar"):
                return int(line.split()[1])
    return 0


def run_duck(con, sql, runs):
    con.sql(sql).to_arrow_table()  # warm-up: file metadata and page cache
    times, reads, n = [], [], 0
    for _ in range(runs):
        r0 = rchar()
        t0 = time.perf_counter()
        n = con.sql(sql).to_arrow_table().num_rows
        times.append(time.perf_counter() - t0)
        reads.append(rchar() - r0)
    return statistics.median(times), n, statistics.median(reads)


def run_ours(timer, container, args, runs):
    proc = subprocess.run([str(timer), str(container), *args, "--runs", str(runs + 1)], capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError(f"querytimer {args}: {proc.stderr.decode(errors='replace')[-400:]}")
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--work", default="/tmp/query_inprocess_bench")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--parquet-compression", default="snappy")
    ap.add_argument("--backend", default="auto", help="block back-end of the container: auto (default) or zstd")
    ap.add_argument("--csv", action="append", default=[], help="a CSV/TSV table to use instead of the generated one")
    ap.add_argument("--jsonl", action="store_true", help="store the generated table as JSON lines (qjson)")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)

    if args.csv:
        import pyarrow.csv as pcsv
        import pyarrow.parquet as pq

        for src in args.csv:
            src = pathlib.Path(src)
            tab = src.suffix == ".tsv"
            container = work / f"{src.stem}.{args.backend}.vq9"
            subprocess.run([str(build / "tests" / "tools" / "colgrid_tool"), "pack", str(src), str(container),
                            "--backend", args.backend, *(["--delim", "\t"] if tab else [])],
                           check=True, capture_output=True)
            table = pcsv.read_csv(str(src), parse_options=pcsv.ParseOptions(delimiter="\t" if tab else ","))
            parquet = work / f"{src.stem}.{args.parquet_compression}.parquet"
            pq.write_table(table, str(parquet), compression=args.parquet_compression)
            run_table(args, build, f"{src.name}: {table.num_rows:,} rows", container, parquet, csv_shapes(table),
                      strict=False)
        return

    csv_path = work / f"events_{args.rows}.csv"
    if not csv_path.exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "qcolumnar_gen.py"), str(csv_path), "--rows",
                        str(args.rows)], check=True)
    if args.jsonl:
        jsonl_path = work / f"events_{args.rows}.jsonl"
        if not jsonl_path.exists() or jsonl_path.stat().st_mtime < csv_path.stat().st_mtime:
            write_jsonl(csv_path, jsonl_path)
        container = work / f"events_{args.rows}.{args.backend}.qjson.vq9"
        if not container.exists() or container.stat().st_mtime < jsonl_path.stat().st_mtime:
            subprocess.run([str(build / "vq9"), "compress", "qjson", str(jsonl_path), str(container),
                            "--stream", "--block-backend", args.backend], check=True, capture_output=True)
    else:
        container = work / f"events_{args.rows}.{args.backend}.vq9"
        if not container.exists() or container.stat().st_mtime < csv_path.stat().st_mtime:
            subprocess.run([str(build / "tests" / "tools" / "colgrid_tool"), "pack", str(csv_path), str(container),
                            "--backend", args.backend],
                           check=True, capture_output=True)
    parquet = work / f"events_{args.rows}.{args.parquet_compression}.parquet"
    if not parquet.exists() or parquet.stat().st_mtime < csv_path.stat().st_mtime:
        import pyarrow.csv as pcsv
        import pyarrow.parquet as pq

        pq.write_table(pcsv.read_csv(str(csv_path)), str(parquet), compression=args.parquet_compression)
    what = f"{args.rows:,} rows, CSV {csv_path.stat().st_size:,} B"
    if args.jsonl:
        what += f", as JSON lines {jsonl_path.stat().st_size:,} B (qjson)"
    run_table(args, build, what, container, parquet, shapes(args.rows), strict=True)


def write_jsonl(csv_path, jsonl_path):
    import csv

    ints = {"event_id", "user_id", "qty"}
    with open(csv_path, newline="") as src, open(jsonl_path, "w") as out:
        for row in csv.DictReader(src):
            obj = {k: (int(v) if k in ints else float(v) if k == "price" else v) for k, v in row.items()}
            line = json.dumps(obj, separators=(",", ":"))
            # Keep the price text as it stood in the CSV (json.dumps would turn 12.50 into 12.5).
            out.write(line.replace(f'"price":{json.dumps(obj["price"])}', f'"price":{row["price"]}') + "\n")


def run_table(args, build, what, container, parquet, table_shapes, strict):
    import duckdb

    con_all = duckdb.connect()
    con_one = duckdb.connect()
    con_one.sql("SET threads TO 1")
    for con in (con_all, con_one):
        con.sql(f"CREATE VIEW t AS SELECT * FROM read_parquet('{parquet}')")
    timer = build / "querytimer"

    print(f"table: {what}, container ({args.backend} blocks) {container.stat().st_size:,} B, "
          f"Parquet ({args.parquet_compression}) {parquet.stat().st_size:,} B; median of {args.runs} warm runs\n")
    print("| shape | rows | ours ms | ours bytes read | DuckDB ms (all threads) | DuckDB ms (1 thread) | "
          "DuckDB bytes read | DuckDB/ours (all) | DuckDB/ours (1 thread) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, qargs, sql in table_shapes:
        ours = run_ours(timer, container, qargs, args.runs)
        d_all, n_all, read_all = run_duck(con_all, sql, args.runs)
        d_one, n_one, _ = run_duck(con_one, sql, args.runs)
        if not (ours["matched"] == n_all == n_one):
            msg = f"{name}: row counts differ: ours {ours['matched']}, DuckDB {n_all}/{n_one}"
            if strict:
                raise SystemExit(msg)
            print(f"| {name} | (not compared: {msg}) |||||||")
            continue
        o = ours["median_s"]
        print(f"| {name} | {n_all:,} | {o * 1e3:.1f} | {ours['file_bytes_read']:,} | {d_all * 1e3:.1f} | "
              f"{d_one * 1e3:.1f} | {read_all:,.0f} | {d_all / o:.2f}x | {d_one / o:.2f}x |", flush=True)
    print()

if __name__ == "__main__":
    main()
