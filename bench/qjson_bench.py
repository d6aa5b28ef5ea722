"""Queryable JSON-lines containers beside xz -9, zstd -19 and DuckDB.

For every JSON-lines file of the shared corpus and a generated event log
(bench/events_gen.py): the size of `vq9 compress qjson` and `qjson2`
containers (kept queryable) beside `xz -9` and `zstd -19` of the file, and,
for the qjson container, a selective query's time and block bytes read
beside DuckDB's read_json over the plain file.

    python bench/qjson_bench.py [--build build] [--events-lines 2000000] [--work DIR]
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parent.parent / "shared" / "corpus" / "jsonl"
STATS_RE = re.compile(rb"# matched ([\d,]+) rows \| scanned (\d+)/(\d+) row-groups .*? read ([\d,]+)/([\d,]+) block bytes")


def peer_size(cmd, path):
    with open(path, "rb") as f:
        out = subprocess.run(cmd, stdin=f, capture_output=True, check=True).stdout
    return len(out)


def vq9_compress(vq9, domain, path, out):
    t = time.perf_counter()
    r = subprocess.run([vq9, "compress", domain, path, out, "--keep-queryable"], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(r.stdout.decode() + r.stderr.decode())
    stats = re.search(rb"stats    : (.*)", r.stdout).group(1).decode()
    return os.path.getsize(out), time.perf_counter() - t, stats


def fields_of(vq9, container):
    r = subprocess.run([vq9, "info", container], capture_output=True)
    return r.stdout.decode()


def vq9_query(vq9, container, args):
    t = time.perf_counter()
    r = subprocess.run([vq9, "query", container, *args, "--limit", "0"], capture_output=True)
    elapsed = time.perf_counter() - t
    m = STATS_RE.search(r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(r.stderr.decode())
    num = lambda b: int(b.replace(b",", b""))
    return {"matched": num(m.group(1)), "groups": f"{m.group(2).decode()}/{m.group(3).decode()}",
            "block_bytes_read": num(m.group(4)), "total_block_bytes": num(m.group(5)), "seconds": elapsed}


def duckdb_query(path, where, select):
    import duckdb

    con = duckdb.connect()
    t = time.perf_counter()
    n = con.execute(f"SELECT count(*) FROM (SELECT {select} FROM read_json('{path}', format='newline_delimited', "
                    f"ignore_errors=true) WHERE {where})").fetchone()[0]
    return {"matched": n, "seconds": time.perf_counter() - t, "bytes_read": os.path.getsize(path)}


# A selective query per file: (vq9 query arguments, DuckDB WHERE, DuckDB SELECT).
QUERIES = {
    "zeek_ssl": (["--where", "id.resp_p:8000:9000", "--select", "uid"],
                 '"id.resp_p" BETWEEN 8000 AND 9000', "uid"),
    "zeek_rdp": (["--where", "id.resp_p:3389:3389", "--select", "uid"], '"id.resp_p" = 3389', "uid"),
    "events": (["--where", "status:500:599", "--select", "request_id"], "http.status BETWEEN 500 AND 599",
               "http.request_id"),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--events-lines", type=int, default=2_000_000)
    ap.add_argument("--work", default=None, help="folder for generated files (default: a temporary one)")
    ap.add_argument("--skip-corpus", action="store_true")
    a = ap.parse_args()
    vq9 = str(pathlib.Path(a.build) / "vq9")
    work = pathlib.Path(a.work or tempfile.mkdtemp(prefix="qjson_bench."))
    work.mkdir(parents=True, exist_ok=True)

    files = [] if a.skip_corpus else sorted(CORPUS.glob("*.jsonl"))
    events = work / f"events_{a.events_lines}.jsonl"
    if not events.exists():
        subprocess.run([sys.executable, str(HERE / "events_gen.py"), "--lines", str(a.events_lines), "-o", events],
                       check=True)
    files.append(events)

    for path in files:
        key = "events" if path == events else path.stem
        row = {"file": path.name, "bytes": os.path.getsize(path)}
        row["xz -9"] = peer_size(["xz", "-9", "-c", "-T1"], path)
        row["zstd -19"] = peer_size(["zstd", "-19", "-c", "-q"], path)
        for domain in ("qjson", "qjson2"):
            out = work / f"{path.stem}.{domain}.vq9"
            size, secs, stats = vq9_compress(vq9, domain, path, out)
            row[domain] = size
            row[f"{domain} s"] = round(secs, 1)
            row[f"{domain} stats"] = stats
        row["qjson / xz"] = round(row["qjson"] / row["xz -9"], 3)
        if key in QUERIES:
            args, where, select = QUERIES[key]
            container = work / f"{path.stem}.qjson.vq9"
            q = vq9_query(vq9, container, args)
            q["container_bytes"] = row["qjson"]
            q["fraction_of_container"] = round(q["block_bytes_read"] / row["qjson"], 4)
            row["query vq9"] = q
            row["query duckdb"] = duckdb_query(path, where, select)
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
