#!/usr/bin/env python3
"""Verified `vq9 compress auto` beside `xz -9` on the corpus: wall and CPU time.

  bench/auto_bench.py VQ9 [FILE ...] [--ref VQ9_REF] [--runs 3] [--json OUT]
                      [--wall-limit 1.5] [--cpu-limit 2.0] [--dicom]

Without FILEs every file of the corpus folders logs, csv, jsonl, osm and vcf
is measured (--dicom adds dicom). Per file, `VQ9 compress auto FILE OUT` and
`xz -9 -k -c FILE` run --runs times each, alternating; the table shows the
median wall seconds and median CPU seconds (user + system of the child, from
wait4), their ratios to xz, and the container size against xz's. A row whose
wall ratio is above --wall-limit or whose CPU ratio is above --cpu-limit is
flagged with "!!". With --ref, the reference build compresses the file once
too and the two containers must be byte-identical (a mismatch is flagged
"DIFF" and makes the exit status 1), and so must the selected codec line.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CORPUS = "/work/shared/corpus"
FOLDERS = ["logs", "csv", "jsonl", "osm", "vcf"]


def timed(cmd, out_path=None):
    """(wall seconds, CPU seconds, stdout bytes) of one run of `cmd`."""
    out = open(out_path, "wb") if out_path else subprocess.PIPE
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE)
        text = b""
        if not out_path:
            text = p.stdout.read()
            p.stdout.close()
        err = p.stderr.read()
        p.stderr.close()
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    finally:
        if out_path:
            out.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err[-2000:].decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, text


def selected_line(stdout):
    for line in stdout.decode(errors="replace").splitlines():
        if line.startswith("[auto] selected codec"):
            return line
    return ""


def corpus_files(with_dicom):
    folders = FOLDERS + (["dicom"] if with_dicom else [])
    out = []
    for f in folders:
        d = os.path.join(CORPUS, f)
        out += sorted(os.path.join(d, n) for n in os.listdir(d))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vq9")
    ap.add_argument("files", nargs="*")
    ap.add_argument("--ref")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--wall-limit", type=float, default=1.5)
    ap.add_argument("--cpu-limit", type=float, default=2.0)
    ap.add_argument("--dicom", action="store_true")
    a = ap.parse_args()
    files = a.files or corpus_files(a.dicom)

    print(f"{'file':<40} {'bytes':>9} {'codec':<11} {'vq9 wall':>8} {'xz wall':>7} {'wall x':>6} "
          f"{'vq9 cpu':>7} {'xz cpu':>6} {'cpu x':>5} {'vq9 B':>8} {'xz B':>8} {'size x':>6}  flags")
    rows = []
    bad_bytes = False
    with tempfile.TemporaryDirectory() as tmp:
        cont = os.path.join(tmp, "c.vq9")
        xz_out = os.path.join(tmp, "x.xz")
        for path in files:
            vq = []
            xz = []
            line = ""
            for _ in range(a.runs):
                w, c, text = timed([a.vq9, "compress", "auto", path, cont])
                vq.append((w, c))
                line = selected_line(text)
                w, c, _ = timed(["xz", "-9", "-k", "-c", path], xz_out)
                xz.append((w, c))
            vq_wall = statistics.median(r[0] for r in vq)
            vq_cpu = statistics.median(r[1] for r in vq)
            xz_wall = statistics.median(r[0] for r in xz)
            xz_cpu = statistics.median(r[1] for r in xz)
            vq_size = os.path.getsize(cont)
            xz_size = os.path.getsize(xz_out)
            codec = line.split("selected codec:", 1)[1].split()[0] if "selected codec:" in line else "?"
            flags = []
            wall_x = vq_wall / xz_wall
            cpu_x = vq_cpu / max(xz_cpu, 1e-3)
            if wall_x > a.wall_limit:
                flags.append("!!wall")
            if cpu_x > a.cpu_limit:
                flags.append("!!cpu")
            if a.ref:
                ref_cont = os.path.join(tmp, "r.vq9")
                _, _, ref_text = timed([a.ref, "compress", "auto", path, ref_cont])
                with open(cont, "rb") as f1, open(ref_cont, "rb") as f2:
                    same = f1.read() == f2.read()
                if not same or selected_line(ref_text) != line:
                    flags.append("DIFF")
                    bad_bytes = True
                else:
                    flags.append("same")
            name = os.path.relpath(path, CORPUS) if path.startswith(CORPUS) else path
            print(f"{name[:40]:<40} {os.path.getsize(path):>9} {codec[:11]:<11} {vq_wall:>8.3f} {xz_wall:>7.3f} "
                  f"{wall_x:>6.2f} {vq_cpu:>7.3f} {xz_cpu:>6.3f} {cpu_x:>5.2f} {vq_size:>8} {xz_size:>8} "
                  f"{vq_size / xz_size:>6.3f}  {' '.join(flags)}", flush=True)
            rows.append({"file": name, "bytes": os.path.getsize(path), "codec": codec, "vq9_wall": vq_wall,
                         "xz_wall": xz_wall, "vq9_cpu": vq_cpu, "xz_cpu": xz_cpu, "vq9_size": vq_size,
                         "xz_size": xz_size, "flags": flags})
    over = sum(1 for r in rows if any(f.startswith("!!") for f in r["flags"]))
    print(f"{len(rows)} files, {over} outside the targets (wall <= {a.wall_limit}x, cpu <= {a.cpu_limit}x of xz -9)")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 1 if bad_bytes else 0


if __name__ == "__main__":
    sys.exit(main())
