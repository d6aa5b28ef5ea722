#!/usr/bin/env python3
"""nimbus beside a plain S3 server under the same bounded load.

Starts `nimbus serve` (compresses and verifies every upload) and moto's S3
server (keeps the raw bytes) on 127.0.0.1, then with boto3 and a fixed number
of client threads uploads every corpus file plus a generated CSV and log of
--big-mb MiB each, downloads every object --rounds times and compares each
body with the source bytes. Prints per server and phase: MB/s and p50/p99
request latency; for nimbus also the bytes on disk beside the raw bytes
(corpus alone and all files), the disk its cache of restored objects holds
at the end, and its peak resident memory (VmHWM) after the uploads, after the
downloads, and after a second download pass with four times the clients, so
memory that grows with the number of clients shows (run it again with
another --clients to see the same for uploads); moto's peak beside it.

usage: bench/store_bench.py [--build build] [--clients 8] [--rounds 2]
                            [--big-mb 100] [--corpus ../shared/corpus, or $VQ9_CORPUS]
"""
import argparse
import concurrent.futures as cf
import hashlib
import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.config import Config

HERE = pathlib.Path(__file__).resolve().parent
ACCESS, SECRET = "AKSTOREBENCH", "store-bench-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=30):
    deadline = time.time() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                raise SystemExit(f"server on port {port} did not start")
            time.sleep(0.1)


def make_big(folder, mib):
    """A CSV and a log of about `mib` MiB each, with the repetition real ones have."""
    rng = random.Random(11)
    csv = folder / "big.csv"
    with open(csv, "w") as f:
        f.write("id,ts,host,status,bytes,latency_ms,path\n")
        i = 0
        while f.tell() < mib << 20:
            rows = []
            for _ in range(5000):
                i += 1
                rows.append(f"{i},2024-03-{1 + i // 2_000_000:02d}T{(i // 3600) % 24:02d}:{(i // 60) % 60:02d}:"
                            f"{i % 60:02d},web{rng.randint(1, 40):02d},{rng.choice((200, 200, 200, 304, 404, 500))},"
                            f"{rng.randint(100, 90000)},{rng.random() * 250:.3f},/api/v1/items/{rng.randint(1, 5000)}\n")
            f.write("".join(rows))
    log = folder / "big.log"
    with open(log, "w") as f:
        i = 0
        while f.tell() < mib << 20:
            lines = []
            for _ in range(5000):
                i += 1
                lines.append(f"2024-03-01 {(i // 3600) % 24:02d}:{(i // 60) % 60:02d}:{i % 60:02d} "
                             f"host{rng.randint(1, 9)} sshd[{rng.randint(1000, 65000)}]: "
                             f"{rng.choice(('Accepted publickey', 'Failed password', 'session opened'))} for user "
                             f"u{rng.randint(1, 300)} from 10.{rng.randint(0, 255)}.{rng.randint(0, 255)}."
                             f"{rng.randint(1, 254)} port {rng.randint(1024, 65535)}\n")
            f.write("".join(lines))
    return [csv, log]


def s3_client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id=ACCESS,
                        aws_secret_access_key=SECRET,
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}, max_pool_connections=64,
                                      read_timeout=900, connect_timeout=30))


def run_load(url, jobs, clients, work):
    """Runs work(client, job) for every job on `clients` threads; returns
    (seconds, [latency per job], bytes moved)."""
    local = __import__("threading").local()

    def one(job):
        if not hasattr(local, "c"):
            local.c = s3_client(url)
        t = time.perf_counter()
        moved = work(local.c, job)
        return time.perf_counter() - t, moved

    t0 = time.perf_counter()
    with cf.ThreadPoolExecutor(clients) as pool:
        results = list(pool.map(one, jobs))
    return time.perf_counter() - t0, [r[0] for r in results], sum(r[1] for r in results)


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def vmhwm_mib(pid):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", text).group(1)) / 1024


def disk_bytes(root):
    return sum(p.stat().st_size for p in pathlib.Path(root).rglob("*") if p.is_file())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--corpus", default=os.environ.get("VQ9_CORPUS", str(HERE.parent.parent / "shared" / "corpus")))
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--big-mb", type=int, default=100)
    a = ap.parse_args()
    nimbus = pathlib.Path(a.build) / "nimbus"
    moto = pathlib.Path(sys.prefix) / "bin" / "moto_server"
    for p in (nimbus, moto):
        if not p.exists():
            raise SystemExit(f"missing {p} (build the tree; scripts/setup installs moto[server])")
    corpus = sorted(p for p in pathlib.Path(a.corpus).rglob("*")
                    if p.is_file() and p.name not in ("SHA256SUMS", "SOURCES.md"))
    with tempfile.TemporaryDirectory(prefix="store_bench.") as tmp:
        tmp = pathlib.Path(tmp)
        print(f"generating a {a.big_mb} MiB CSV and log ...", flush=True)
        big = make_big(tmp, a.big_mb)
        files = [(f"corpus/{p.relative_to(a.corpus)}", p) for p in corpus] + [(f"big/{p.name}", p) for p in big]
        digest = {key: hashlib.sha256(p.read_bytes()).hexdigest() for key, p in files}
        raw_corpus = sum(p.stat().st_size for p in corpus)
        raw_all = raw_corpus + sum(p.stat().st_size for p in big)
        print(f"{len(files)} files, {raw_all / 1e6:.1f} MB ({raw_corpus / 1e6:.1f} MB of corpus); "
              f"{a.clients} clients, {a.rounds} download rounds", flush=True)

        store = tmp / "store"
        nimbus_tmp = tmp / "nimbus-tmp"  # its working folders and cache, measured apart
        nimbus_tmp.mkdir()
        env = dict(os.environ, NIMBUS_ACCESS_KEY=ACCESS, NIMBUS_SECRET_KEY=SECRET, NIMBUS_TOKEN="bench-token",
                   TMPDIR=str(nimbus_tmp))
        nim = subprocess.Popen([str(nimbus), "serve", str(store), "--port", "0"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        m = re.search(r"http://127\.0\.0\.1:(\d+)", nim.stdout.readline())
        if not m:
            nim.kill()
            raise SystemExit("nimbus did not start")
        port = free_port()
        # Through this interpreter: the installed script's first line may name
        # another environment's.
        mot = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, mot)
        servers = {"nimbus": f"http://127.0.0.1:{m.group(1)}", "moto (raw)": f"http://127.0.0.1:{port}"}
        s3_client(servers["moto (raw)"]).create_bucket(Bucket="vq9")

        def put(c, job):
            key, path = job
            c.put_object(Bucket="vq9", Key=key, Body=path.read_bytes())
            return path.stat().st_size

        def get(c, job):
            key, _ = job
            body = c.get_object(Bucket="vq9", Key=key)["Body"].read()
            if hashlib.sha256(body).hexdigest() != digest[key]:
                raise SystemExit(f"body of {key} differs from the source")
            return len(body)

        rows = []
        memory = {}
        try:
            for name, url in servers.items():
                secs, lat, moved = run_load(url, files, a.clients, put)
                rows.append((name, "upload", moved / 1e6 / secs, pct(lat, 0.5), pct(lat, 0.99), secs))
                if name == "nimbus":
                    memory["after uploads"] = vmhwm_mib(nim.pid)
                else:
                    memory["moto, after uploads"] = vmhwm_mib(mot.pid)
                jobs = files * a.rounds
                random.Random(3).shuffle(jobs)
                secs, lat, moved = run_load(url, jobs, a.clients, get)
                rows.append((name, "download", moved / 1e6 / secs, pct(lat, 0.5), pct(lat, 0.99), secs))
                if name == "nimbus":
                    memory["after downloads"] = vmhwm_mib(nim.pid)
                    secs, lat, moved = run_load(url, jobs, a.clients * 4, get)
                    rows.append((name, f"download x{a.clients * 4}", moved / 1e6 / secs, pct(lat, 0.5),
                                 pct(lat, 0.99), secs))
                    memory[f"after downloads with {a.clients * 4} clients"] = vmhwm_mib(nim.pid)
                else:
                    memory["moto, after downloads"] = vmhwm_mib(mot.pid)
            on_disk = disk_bytes(store)
            cache_disk = disk_bytes(nimbus_tmp)
            corpus_disk = disk_bytes(store / "corpus") if (store / "corpus").exists() else 0
        finally:
            nim.send_signal(signal.SIGINT)
            mot.send_signal(signal.SIGINT)
            for p in (nim, mot):
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()

        print(f"\n{'server':<12} {'phase':<14} {'MB/s':>9} {'p50 s':>8} {'p99 s':>8} {'wall s':>8}")
        for name, phase, mbps, p50, p99, secs in rows:
            print(f"{name:<12} {phase:<14} {mbps:9.1f} {p50:8.3f} {p99:8.3f} {secs:8.1f}")
        nim_dl = next(r[2] for r in rows if r[0] == "nimbus" and r[1] == "download")
        raw_dl = next(r[2] for r in rows if r[0] != "nimbus" and r[1] == "download")
        print(f"\ndownload throughput nimbus / raw server: {nim_dl / raw_dl:.2f}x")
        if corpus_disk:
            print(f"bytes on disk, corpus: {corpus_disk / 1e6:.1f} MB of {raw_corpus / 1e6:.1f} MB raw "
                  f"({corpus_disk / raw_corpus:.3f}x)")
        print(f"bytes on disk, all files (containers and metadata): {on_disk / 1e6:.1f} MB of {raw_all / 1e6:.1f} MB "
              f"raw ({on_disk / raw_all:.3f}x)")
        print(f"nimbus cache of restored objects and working files: {cache_disk / 1e6:.1f} MB "
              f"(limit NIMBUS_CACHE_MB, default 1024 MiB)")
        for when, mib in memory.items():
            who, _, when = when.rpartition(", ") if when.startswith("moto") else ("nimbus", "", when)
            print(f"{who} peak resident memory {when}: {mib:.0f} MiB")


if __name__ == "__main__":
    main()
