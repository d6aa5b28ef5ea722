#!/usr/bin/env python3
"""Bulk migration throughput and savings: a tree of corpus files copied
several times (1 GB or more by default) is migrated by `ferryman` with 1, 2,
4 and all cores; prints MB/s per worker count and the bytes saved beside
`xz -9` and `zstd -19` of each file on the same tree.

usage: bench/migrate_bench.py [--target-mb 1024] [--bin build] [--corpus ../shared/corpus]
                              [--workers 1,2,4,N] [--keep DIR]
"""
import argparse
import concurrent.futures
import hashlib
import os
import pathlib
import re
import resource
import shutil
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXTS = (".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf")


def build_tree(corpus, dest, target_bytes):
    files = sorted(p for p in corpus.rglob("*") if p.is_file() and p.suffix.lower() in EXTS)
    if not files:
        raise SystemExit(f"no corpus files with {EXTS} under {corpus}")
    total, copy = 0, 0
    while total < target_bytes:
        for f in files:
            out = dest / f"copy{copy:03d}" / f.relative_to(corpus)
            out.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(f, out)
            total += out.stat().st_size
            if total >= target_bytes:
                break
        copy += 1
    return total


def peer_size(cmd, path):
    return len(subprocess.run([*cmd, "-c", str(path)], capture_output=True, check=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target-mb", type=int, default=1024)
    ap.add_argument("--bin", default=str(ROOT / "build"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    ncpu = os.cpu_count() or 2
    ap.add_argument("--workers", default=",".join(str(w) for w in sorted({1, 2, 4, ncpu})))
    ap.add_argument("--keep", help="build the tree here and keep it")
    a = ap.parse_args()
    ferryman = pathlib.Path(a.bin) / "ferryman"
    work = pathlib.Path(a.keep) if a.keep else pathlib.Path(tempfile.mkdtemp(prefix="migrate-bench-"))
    src = work / "src"
    try:
        if not src.exists():
            src.mkdir(parents=True)
            total = build_tree(pathlib.Path(a.corpus), src, a.target_mb * 1_000_000)
        else:
            total = sum(p.stat().st_size for p in src.rglob("*") if p.is_file())
        print(f"tree: {total / 1e6:.1f} MB in {sum(1 for p in src.rglob('*') if p.is_file())} files")
        rates = {}
        vq9_bytes = None
        for w in [int(x) for x in a.workers.split(",")]:
            dst = work / f"dst{w}"
            shutil.rmtree(dst, ignore_errors=True)
            load_before = os.getloadavg()[0]
            cpu0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.time()
            r = subprocess.run([ferryman, src, dst, "--workers", str(w)], capture_output=True, text=True)
            wall = time.time() - t0
            cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            # Cores kept busy on average: what the workers got of the machine.
            busy = (cpu1.ru_utime - cpu0.ru_utime + cpu1.ru_stime - cpu0.ru_stime) / wall if wall else 0.0
            # The machine may be shared: the 1-minute load beside each figure.
            load = f"load {load_before:.1f} -> {os.getloadavg()[0]:.1f}"
            # Status 3: some files failed (a codec this build lacks); the
            # comparison below covers the files that migrated.
            if r.returncode not in (0, 3):
                print(r.stdout[-2000:], r.stderr[-2000:])
                raise SystemExit(f"ferryman --workers {w} ended with {r.returncode}")
            agg = float(re.search(r"aggregate encode   : ([0-9.]+) MB/s", r.stdout).group(1))
            rates[w] = agg
            vq9_bytes = sum(p.stat().st_size for p in dst.rglob("*.vq9"))
            failed = r.stdout.count("  !! FAILED ")
            print(f"workers {w:3d}: {agg:8.1f} MB/s (ferryman's figure), wall {wall:.1f}s, {failed} file(s) failed, "
                  f"{busy:.2f} cores busy, {load}", flush=True)
            if w != max(int(x) for x in a.workers.split(",")):
                shutil.rmtree(dst, ignore_errors=True)
        one = rates.get(1)
        if one:
            for w, rate in rates.items():
                print(f"  speed-up with {w} workers: {rate / one:.2f}x")
        done = work / f"dst{max(rates)}"
        files = [p for p in src.rglob("*") if p.is_file() and (done / (str(p.relative_to(src)) + ".vq9")).exists()]
        total = sum(p.stat().st_size for p in files)
        # The tree holds copies: each distinct content is compressed once.
        by_content = {}
        for p in files:
            by_content.setdefault(hashlib.sha256(p.read_bytes()).hexdigest(), []).append(p)
        distinct = [paths[0] for paths in by_content.values()]
        copies = [len(paths) for paths in by_content.values()]
        with concurrent.futures.ThreadPoolExecutor(ncpu) as pool:
            xz = sum(n * c for n, c in zip(pool.map(lambda p: peer_size(["xz", "-9", "-T1"], p), distinct), copies))
            zs = sum(n * c for n, c in zip(pool.map(lambda p: peer_size(["zstd", "-19", "-q"], p), distinct), copies))
        print(f"bytes after: vq9 {vq9_bytes:,}  xz -9 {xz:,}  zstd -19 {zs:,}  (original {total:,})")
        print(f"bytes saved: vq9 {total - vq9_bytes:,}  xz -9 {total - xz:,}  zstd -19 {total - zs:,}")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
