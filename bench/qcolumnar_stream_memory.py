#!/usr/bin/env python3
"""Peak memory and time of the bounded-memory table encoder at several sizes.

  bench/qcolumnar_stream_memory.py VQ9 [--ref VQ9_REF] [--sizes 100,500,1000] [--dir DIR]

Makes generated tables of about the given sizes in MB (bench/qcolumnar_gen.py,
kept in DIR between runs), runs `VQ9 compress qcolumnar --stream
--keep-queryable` on each under /usr/bin/time -v and prints wall time and
peak RSS; with --ref, runs that build too and checks the containers are
byte-identical. Peers: `xz -9` and `zstd -19` on the same table.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BYTES_PER_ROW = 113  # generated rows average about this many bytes


def timed(cmd, stdout=subprocess.DEVNULL):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=stdout, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{r.stderr[-2000:]}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", r.stderr).group(1)
    secs = sum(float(x) * 60 ** i for i, x in enumerate(reversed(wall.split(":"))))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return secs, peak / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vq9")
    ap.add_argument("--ref")
    ap.add_argument("--sizes", default="100,500,1000")
    ap.add_argument("--dir", default="/tmp/vq9-qcol-mem")
    ap.add_argument("--peers", action="store_true", help="also time xz -9 and zstd -19")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    print(f"{'MB':>6} {'program':>10} {'wall s':>8} {'peak MiB':>9} {'out bytes':>12}")
    for mb in [int(x) for x in a.sizes.split(",")]:
        table = os.path.join(a.dir, f"t{mb}m.csv")
        if not os.path.exists(table):
            rows = mb * 1_000_000 // BYTES_PER_ROW
            subprocess.run([sys.executable, os.path.join(HERE, "qcolumnar_gen.py"), table, "--rows", str(rows)],
                           check=True)
        outs = {}
        for name, prog in [("vq9", a.vq9), ("ref", a.ref)]:
            if not prog:
                continue
            out = os.path.join(a.dir, f"t{mb}m.{name}.vq9")
            secs, peak = timed([prog, "compress", "qcolumnar", "--stream", "--keep-queryable", table, out])
            outs[name] = out
            print(f"{mb:>6} {name:>10} {secs:>8.1f} {peak:>9.0f} {os.path.getsize(out):>12,}")
        if len(outs) == 2:
            with open(outs["vq9"], "rb") as f1, open(outs["ref"], "rb") as f2:
                same = f1.read() == f2.read()
            print(f"{'':>6} {'identical':>10} {same}")
            if not same:
                sys.exit("containers differ")
        if a.peers:
            for name, cmd in [("xz -9", ["xz", "-9", "-T1", "-k", "-c", table]),
                              ("zstd -19", ["zstd", "-19", "-c", table])]:
                secs, peak = timed(cmd)
                print(f"{mb:>6} {name:>10} {secs:>8.1f} {peak:>9.0f}")
        for out in outs.values():
            os.remove(out)


if __name__ == "__main__":
    main()
