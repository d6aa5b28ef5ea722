#!/usr/bin/env python3
"""The vault (`vq9 vault serve`) under a bounded concurrent load, beside
`vq9 sql` run once per query.

Generates an event table (bench/qcolumnar_gen.py), compresses it into a
queryable container, starts a grant authority (a separate process on
127.0.0.1) and the vault on 127.0.0.1, and sends a fixed number of queries
from a fixed number of client threads: a mix of selective and broad queries
in aggregates and rows mode, and one request in ten with a token the
authority refuses. Every answer is checked: matched counts and rows equal
what `vq9 sql` finds on the same container, refused tokens stay refused
(403). The vault's peak resident memory (VmHWM) is sampled. Then the same
number of queries runs as one `vq9 sql` process each, with the same
concurrency. Prints queries per second and p50/p99 latency of both.

usage: bench/vault_bench.py [--build build] [--rows 300000] [--clients 8]
                            [--requests 2000] [--row-group 20000]
Exit status 1 when any answer differs or a refused token got through.
"""
import argparse
import concurrent.futures
import http.server
import json
import multiprocessing
import os
import pathlib
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent

DECISIONS = {
    "agg": {"allowed": True},
    "rows": {"allowed": True, "policy": {"mode": "rows", "max_rows": 50}},
}


def authority_main(port_queue):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            req = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            data = json.dumps(DECISIONS.get(req.get("token"), {"allowed": False, "error": "unknown grant"})).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_queue.put(server.server_address[1])
    server.serve_forever()


def post(port, body):
    data = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"POST /query HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(data), data))
        chunks = []
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            chunks.append(b)
    reply = b"".join(chunks)
    head, _, payload = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(payload)


def vq9_sql(vq9, container, sql):
    r = subprocess.run([vq9, "sql", container, sql], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    matched = int(re.search(rb"# matched ([\d,]+)", r.stderr).group(1).replace(b",", b""))
    rows = [ln for ln in r.stdout.decode("utf-8", "surrogateescape").splitlines() if not ln.startswith("... (")]
    return matched, rows


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def summary(latencies, wall):
    lat = sorted(latencies)
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000  # noqa: E731
    return len(lat) / wall, p(0.50), p(0.99)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--rows", type=int, default=300000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--row-group", type=int, default=20000)
    args = ap.parse_args()
    vq9 = str(pathlib.Path(args.build, "vq9").resolve())

    tmp = tempfile.mkdtemp(prefix="vault-bench-")
    csv = os.path.join(tmp, "events.csv")
    container = os.path.join(tmp, "events.vq9")
    subprocess.run([sys.executable, str(HERE / "qcolumnar_gen.py"), csv, "--rows", str(args.rows)], check=True)
    subprocess.run([vq9, "compress", "qcolumnar", csv, container, "--row-group", str(args.row_group),
                    "--keep-queryable", "--backend", "zstd"], check=True, stdout=subprocess.DEVNULL)
    print(f"container: {os.path.getsize(container):,} bytes, {args.rows:,} rows, row groups of {args.row_group:,}")

    # Queries: narrow and wide ranges on the sorted id, a filter on a
    # skewed column, a projection.
    n = args.rows
    rng = random.Random(11)
    queries, kind = [], {}
    for i in range(12):
        lo = 1_000_000_000 + rng.randrange(0, n * 2)  # the generator's ids start there, 1 to 3 apart
        width = [50, 2000, 40000][i % 3]
        sql = f"SELECT event_id, price WHERE event_id BETWEEN {lo} AND {lo + width}"
        queries.append(sql)
        kind[sql] = "narrow id range" if width <= 2000 else "wide id range"
    for sql in ["SELECT * WHERE qty >= 9 AND price < 3", "SELECT category, country WHERE status = 'timeout'",
                "SELECT user_id WHERE user_id <= 3"]:
        queries.append(sql)
        kind[sql] = "full scan"

    print("reference answers (vq9 sql, once per query) ...")
    reference = {q: vq9_sql(vq9, container, q) for q in queries}

    q = multiprocessing.Queue()
    auth = multiprocessing.Process(target=authority_main, args=(q,), daemon=True)
    auth.start()
    auth_port = q.get(timeout=30)
    vault = subprocess.Popen([vq9, "vault", "serve", container, "--vault-url", f"http://127.0.0.1:{auth_port}/",
                              "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = vault.stdout.readline().decode()
    for _ in range(2):
        vault.stdout.readline()
    port = int(re.search(r"on :(\d+)", first).group(1))
    hwm_start = vm_hwm_kib(vault.pid)

    plan = []
    for i in range(args.requests):
        token = "bad" if i % 10 == 9 else ("rows" if i % 2 else "agg")
        plan.append((token, queries[i % len(queries)]))
    rng.shuffle(plan)

    faults = []
    hwm_peak = [hwm_start]
    stop_sampling = threading.Event()

    def sample():
        while not stop_sampling.wait(0.05):
            hwm_peak[0] = max(hwm_peak[0], vm_hwm_kib(vault.pid))

    def one(item):
        token, sql = item
        t0 = time.perf_counter()
        status, body = post(port, {"token": token, "sql": sql})
        dt = time.perf_counter() - t0
        matched, rows = reference[sql]
        if token == "bad":
            if status != 403 or body != {"error": "unknown grant"}:
                faults.append(("refused token answered", status, body))
        elif status != 200 or body.get("matched") != matched:
            faults.append(("matched differs", sql, status, body.get("matched"), matched))
        elif token == "rows" and [",".join(r) for r in body["rows"]] != rows[:50]:
            faults.append(("rows differ", sql))
        return sql, dt

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
        vault_lat = list(pool.map(one, plan))
    vault_wall = time.perf_counter() - t0
    stop_sampling.set()
    sampler.join()
    hwm_end = vm_hwm_kib(vault.pid)

    vault.send_signal(signal.SIGINT)
    vault.communicate(timeout=30)
    auth.terminate()

    # The peer: one vq9 sql process per (allowed) query, same concurrency.
    peer_plan = [sql for token, sql in plan if token != "bad"]

    def one_sql(sql):
        t = time.perf_counter()
        matched, _ = vq9_sql(vq9, container, sql)
        if matched != reference[sql][0]:
            faults.append(("vq9 sql differs from itself", sql))
        return sql, time.perf_counter() - t

    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
        sql_lat = list(pool.map(one_sql, peer_plan))
    sql_wall = time.perf_counter() - t0

    v = summary([d for _, d in vault_lat], vault_wall)
    s = summary([d for _, d in sql_lat], sql_wall)
    print(f"\n{args.requests:,} requests ({len(peer_plan):,} allowed, {args.requests - len(peer_plan):,} refused), "
          f"{args.clients} clients, {len(queries)} distinct queries")
    print(f"{'':24}{'queries/s':>12}{'p50 ms':>10}{'p99 ms':>10}")
    print(f"{'vault (HTTP, grants)':24}{v[0]:12.1f}{v[1]:10.2f}{v[2]:10.2f}")
    print(f"{'vq9 sql (one process)':24}{s[0]:12.1f}{s[1]:10.2f}{s[2]:10.2f}")
    print(f"\nlatency by query kind{'':3}{'vault p50':>10}{'p99':>9}{'vq9 sql p50':>13}{'p99':>9}  (ms)")
    for k in ("narrow id range", "wide id range", "full scan"):
        a = sorted(d * 1000 for sql, d in vault_lat if kind[sql] == k)
        b = sorted(d * 1000 for sql, d in sql_lat if kind[sql] == k)
        pct = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")  # noqa: E731
        print(f"{k:24}{pct(a, .5):10.1f}{pct(a, .99):9.1f}{pct(b, .5):13.1f}{pct(b, .99):9.1f}")
    print(f"vault peak resident memory: {hwm_start / 1024:.1f} MiB at start, {hwm_end / 1024:.1f} MiB after the load")
    print(f"answers checked: {args.requests:,}; faults: {len(faults)}")
    for f in faults[:10]:
        print("  !!", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
