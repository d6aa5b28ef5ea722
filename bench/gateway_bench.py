#!/usr/bin/env python3
"""Ranged GETs against the gateways beside nginx serving the same bytes.

Builds a few Parquet files, tiers them with `floe tier`, serves the folder
with `portico serve` (anonymous, loopback) and `floe serve`, fetches every
object whole once, and serves those exact bytes as static files from nginx.
Then a bounded asyncio load (a fixed number of clients for a fixed time, on
127.0.0.1 only) of random byte ranges runs against each server; every body is
compared with its range of the reference bytes. Also timed: the first read
of each object (decode and Parquet write), the same after a restart with the
disk cache kept (disk hit). Prints requests per second, p50/p99 latency and
the gateways' peak resident memory (VmHWM).

usage: bench/gateway_bench.py [--build build] [--clients 16] [--seconds 5]
                              [--rows 200000] [--files 4] [--cache-mb 64]
"""
import argparse
import asyncio
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pyarrow as pa
import pyarrow.parquet as pq


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_files(root, files, rows):
    rng = random.Random(7)
    for f in range(files):
        n = rows
        t = pa.table({
            "ts": pa.array([1_700_000_000_000 + i * 37 for i in range(n)], pa.int64()),
            "sym": pa.array([rng.choice(["AAPL", "MSFT", "GOOG", "AMZN", "TSLA"]) for _ in range(n)]),
            "price": pa.array([round(100 + rng.random() * 50, 2) for _ in range(n)]),
            "qty": pa.array([rng.randint(1, 1000) for _ in range(n)], pa.int32()),
        })
        pq.write_table(t, root / f"part{f}.parquet")


class Server:
    def __init__(self, args, pattern=r"http://127\.0\.0\.1:(\d+)"):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(pattern, line)
        if not m:
            self.proc.kill()
            raise SystemExit("server did not start: " + line)
        self.port = int(m.group(1))

    def peak_rss_mb(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    body = await reader.readexactly(int(m.group(1))) if m else b""
    close = re.search(rb"\r\nconnection: *close", head, re.I) is not None or head.startswith(b"HTTP/1.0")
    return status, body, close


async def client(port, prefix, objects, refs, deadline, lat, errors, keep_alive, span, seed):
    rng = random.Random(seed)
    reader = writer = None
    while time.perf_counter() < deadline:
        name = rng.choice(objects)
        ref = refs[name]
        start = rng.randrange(0, max(1, len(ref) - span))
        end = min(len(ref), start + span) - 1
        req = (f"GET {prefix}{name} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes={start}-{end}\r\n"
               + ("" if keep_alive else "Connection: close\r\n") + "\r\n").encode()
        t0 = time.perf_counter()
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(req)
            status, body, close = await read_response(reader)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            errors["io"] += 1
            writer = None
            continue
        lat.append(time.perf_counter() - t0)
        if status != 206 or body != ref[start:end + 1]:
            errors["wrong"] += 1
        if close or not keep_alive:
            writer.close()
            writer = None
    if writer is not None:
        writer.close()


def run_load(port, prefix, objects, refs, clients, seconds, keep_alive, span):
    lat, errors = [], {"io": 0, "wrong": 0}

    async def main():
        deadline = time.perf_counter() + seconds
        await asyncio.gather(*(client(port, prefix, objects, refs, deadline, lat, errors, keep_alive, span, i)
                               for i in range(clients)))

    t0 = time.perf_counter()
    asyncio.run(main())
    wall = time.perf_counter() - t0
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")  # noqa: E731
    return {"rps": len(lat) / wall, "p50": pct(0.50), "p99": pct(0.99), "n": len(lat), **errors}


def timed_get(url):
    t0 = time.perf_counter()
    with urllib.request.urlopen(url) as r:
        data = r.read()
    return data, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--files", type=int, default=4)
    ap.add_argument("--span", type=int, default=64 * 1024, help="bytes per ranged GET")
    ap.add_argument("--cache-mb", type=int, default=64)
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"

    with tempfile.TemporaryDirectory(prefix="gwbench-") as tmp:
        tmp = pathlib.Path(tmp)
        root, static, cache = tmp / "root", tmp / "static", tmp / "cache"
        root.mkdir()
        static.mkdir()
        make_files(root, a.files, a.rows)
        parquet_bytes = sum(p.stat().st_size for p in root.glob("*.parquet"))
        subprocess.run([str(build / "floe"), "tier", str(root)], check=True, capture_output=True)
        vq9_bytes = sum(p.stat().st_size for p in root.glob("*.vq9"))
        objects = sorted(p.name[:-4] for p in root.glob("*.parquet.vq9"))
        print(f"{a.files} files, {a.rows} rows each: Parquet {parquet_bytes:,} B -> containers {vq9_bytes:,} B")

        gw_args = ["--cache", str(cache), "--max-cache-mb", str(a.cache_mb), "--port", "0"]
        portico = Server([str(build / "portico"), "serve", str(root), *gw_args])
        refs, cold = {}, []
        for name in objects:
            data, dt = timed_get(f"http://127.0.0.1:{portico.port}/vq9/{name}")
            refs[name] = data
            cold.append(dt)
            (static / name).write_bytes(data)
        portico.stop()
        portico = Server([str(build / "portico"), "serve", str(root), *gw_args])
        disk = [timed_get(f"http://127.0.0.1:{portico.port}/vq9/{n}")[1] for n in objects]
        print(f"first read (decode + Parquet write): {sum(cold) / len(cold) * 1000:.0f} ms per object; "
              f"after a restart (disk cache): {sum(disk) / len(disk) * 1000:.1f} ms")

        nport = free_port()
        (tmp / "logs").mkdir()
        conf = tmp / "nginx.conf"
        conf.write_text(f"""worker_processes 2;
pid {tmp}/nginx.pid;
error_log {tmp}/logs/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {tmp}/logs; proxy_temp_path {tmp}/logs; fastcgi_temp_path {tmp}/logs;
  uwsgi_temp_path {tmp}/logs; scgi_temp_path {tmp}/logs;
  server {{ listen 127.0.0.1:{nport}; root {static}; }}
}}
""")
        os.chmod(tmp, 0o755)
        for p in [static, *static.iterdir()]:
            os.chmod(p, 0o755 if p.is_dir() else 0o644)
        ng = subprocess.Popen([nginx, "-c", str(conf), "-p", str(tmp)], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", nport), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        floe = Server([str(build / "floe"), "serve", str(root), *gw_args])
        try:
            rows = [
                ("nginx (static, keep-alive)", run_load(nport, "/", objects, refs, a.clients, a.seconds, True, a.span)),
                ("portico (cached, keep-alive)",
                 run_load(portico.port, "/vq9/", objects, refs, a.clients, a.seconds, True, a.span)),
                ("floe (cached, HTTP/1.0)", run_load(floe.port, "/", objects, refs, a.clients, a.seconds, False, a.span)),
                ("nginx (new connection each)",
                 run_load(nport, "/", objects, refs, a.clients, a.seconds, False, a.span)),
            ]
        finally:
            ng.send_signal(signal.SIGQUIT)
            ng.wait(timeout=20)
        print(f"\n{a.clients} clients x {a.seconds:g} s, ranges of {a.span:,} B")
        print(f"{'server':32} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'wrong':>6} {'io err':>6}")
        for name, r in rows:
            print(f"{name:32} {r['rps']:9.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['wrong']:6} {r['io']:6}")
        print(f"\npeak memory: portico {portico.peak_rss_mb():.0f} MB, floe {floe.peak_rss_mb():.0f} MB "
              f"(cache bound {a.cache_mb} MB each for memory and disk; objects {sum(map(len, refs.values())):,} B)")
        portico.stop()
        floe.stop()
        bad = sum(r["wrong"] for _, r in rows)
        if bad:
            print(f"{bad} answers with wrong bytes", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
