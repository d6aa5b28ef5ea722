"""Selective queries on qcolumnar containers: through `vq9 sql` on the local
file and through farsight over HTTP range requests from a range-capable server
on 127.0.0.1; bytes read and requests per query, for tables of several sizes.

    python bench/remote_query_bench.py BUILD_DIR [ROWS ...] [--row-group N]

The containers are made at default settings (`vq9 compress qcolumnar
--keep-queryable`) unless --row-group is given. Default sizes: 20,000,
100,000, 300,000 and 1,000,000 rows. The "% file" column is the share of the
container that the HTTP query fetched (opening included).
"""
import csv
import http.server
import json
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        data = self.server.data
        a, b = map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers["Range"]).groups())
        b = min(b, len(data) - 1)
        body = data[a:b + 1]
        self.server.requests += 1
        self.server.sent += len(body)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def queries(n):  # (farsight predicates, the same in the SQL-ish language)
    mid, pct = n // 2, max(1, n // 100)
    return [
        ({"0": [mid, mid + pct - 1]}, f"SELECT * WHERE id BETWEEN {mid} AND {mid + pct - 1}"),
        ({"0": [mid, mid + 100]}, f"SELECT * WHERE id BETWEEN {mid} AND {mid + 100}"),
        ({"0": [10, 20]}, "SELECT * WHERE id BETWEEN 10 AND 20"),
        ({"0": [n - pct, None]}, f"SELECT * WHERE id >= {n - pct}"),
        ({"0": [-5, -1]}, "SELECT * WHERE id < 0"),
    ]


def run(build, n, row_group):
    tmp = Path(tempfile.mkdtemp())
    rnd = random.Random(1)
    with open(tmp / "t.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["id", "qty", "price", "cat", "note"])
        for i in range(n):
            w.writerow([i, rnd.randint(-999, 999), f"{rnd.uniform(0, 5000):.2f}", rnd.choice("abcdef"),
                        "n%08x" % rnd.getrandbits(32)])
    vq = tmp / "t.vq9"
    extra = ["--row-group", str(row_group)] if row_group else []
    subprocess.run([build / "vq9", "compress", "qcolumnar", tmp / "t.csv", vq, "--keep-queryable", *extra],
                   check=True, capture_output=True)
    size = vq.stat().st_size
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.data, srv.requests, srv.sent = vq.read_bytes(), 0, 0
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"container: {size:,} B, {n:,} rows, CSV {(tmp / 't.csv').stat().st_size:,} B"
          f"{', row group ' + str(row_group) if row_group else ' (default settings)'}")
    print(f"{'query':46} {'local read B':>13} {'http B (all)':>13} {'GETs':>5} {'blocks':>6} {'% file':>7} {'s':>6}")
    for preds, sql in queries(n):
        local = subprocess.run([build / "vq9", "sql", vq, sql], capture_output=True, check=True)
        m = re.search(rb"read ([\d,]+)/", local.stderr)
        local_b = int(m.group(1).replace(b",", b"")) if m else -1
        srv.requests, srv.sent = 0, 0
        t = time.perf_counter()
        r = subprocess.run([build / "farsight", f"http://127.0.0.1:{srv.server_port}/t.vq9", json.dumps(preds)],
                           capture_output=True, check=True)
        dt = time.perf_counter() - t
        blocks = int(re.search(rb"over (\d+) range-GETs", r.stdout).group(1))
        print(f"{sql:46} {local_b:>13,} {srv.sent:>13,} {srv.requests:>5} {blocks:>6} "
              f"{100 * srv.sent / size:>6.2f}% {dt:>6.2f}")
    srv.shutdown()
    srv.server_close()
    print()


def main():
    args = sys.argv[1:]
    row_group = None
    if "--row-group" in args:
        i = args.index("--row-group")
        row_group = int(args[i + 1])
        del args[i:i + 2]
    build = Path(args[0]).resolve()
    sizes = [int(a) for a in args[1:]] or [20_000, 100_000, 300_000, 1_000_000]
    for n in sizes:
        run(build, n, row_group)


if __name__ == "__main__":
    main()
