#!/usr/bin/env python3
"""Decompress speed and peak memory of containers beside xz -d and zstd -d.

  bench/decode_bench.py VQ9 DOMAIN:FILE [DOMAIN:FILE ...] [--ref VQ9_REF] [--runs 3]

Each FILE is compressed once with `VQ9 compress DOMAIN` (add --stream
--keep-queryable yourself by naming the domain qcolumnar-stream), with
`xz -9` and with `zstd -19`; then each is decompressed --runs times and the
median wall time, MB/s of original bytes and peak RSS are printed. With
--ref, the reference build decompresses the same container too, and both
outputs are checked against the file. The "net s" column is the wall time
less the program's start-up (the median of `VQ9 --version`, measured once per
build); "/xz" is the vq9 wall time over that of `xz -d`. The previous
run's output is emptied (xz, zstd) or removed (vq9) before each run is
timed, so no program pays for discarding it.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, out_path=None, clear=None):
    """Wall seconds (perf_counter) and peak RSS in MiB of one run (wait4).

    `clear`: a file the program writes itself, removed before the clock
    starts, as `out_path` is emptied before it starts (so no program pays
    for throwing away the previous run's output)."""
    if clear and os.path.lexists(clear):
        os.remove(clear)
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    try:
        t0 = time.perf_counter()
        # close_fds=False lets the child be started by vfork, so its peak RSS
        # is its own and not that of a copy of this process.
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE, close_fds=False)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.perf_counter() - t0
        err = p.stderr.read()
        p.stderr.close()
    finally:
        if out_path:
            out.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err[-2000:]}")
    return secs, usage.ru_maxrss / 1024


def median_run(cmd, runs, out_path=None, clear=None):
    results = [timed(cmd, out_path, clear) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vq9")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--ref")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--interleave", action="store_true",
                    help="run the programs in turn, round after round, and report the fastest run of each "
                         "(steadier on a busy machine than medians of back-to-back runs)")
    a = ap.parse_args()
    pick = min if a.interleave else statistics.median
    startup = {a.vq9: pick(timed([a.vq9, "--version"])[0] for _ in range(max(a.runs, 21)))}
    if a.ref:
        startup[a.ref] = pick(timed([a.ref, "--version"])[0] for _ in range(max(a.runs, 21)))
    for prog, secs in startup.items():
        print(f"start-up of {prog}: {secs * 1000:.1f} ms")
    print(f"{'file':<34} {'program':<10} {'wall s':>7} {'net s':>7} {'MB/s':>8} {'peak MiB':>9} {'/xz':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for spec in a.inputs:
            domain, path = spec.split(":", 1)
            size = os.path.getsize(path)
            name = f"{domain}:{os.path.basename(path)}"[:34]
            cont = os.path.join(tmp, "c.vq9")
            flags = ["qcolumnar", "--stream", "--keep-queryable"] if domain == "qcolumnar-stream" else [domain]
            subprocess.run([a.vq9, "compress"] + flags[:1] + [path, cont] + flags[1:], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(f"xz -9 -T1 -k -c '{path}' > {tmp}/c.xz", shell=True, check=True)
            subprocess.run(f"zstd -19 -q -c '{path}' > {tmp}/c.zst", shell=True, check=True)
            rows = [("vq9", [a.vq9, "decompress", cont, f"{tmp}/out"], None)]
            if a.ref:
                rows.append(("ref", [a.ref, "decompress", cont, f"{tmp}/out"], None))
            rows += [("xz -d", ["xz", "-d", "-c", f"{tmp}/c.xz"], f"{tmp}/out.xz"),
                     ("zstd -d", ["zstd", "-d", "-q", "-c", f"{tmp}/c.zst"], f"{tmp}/out.zst")]
            measured = []
            if a.interleave:
                runs = [[timed(cmd, out_path, None if out_path else cmd[-1]) for label, cmd, out_path in rows]
                        for _ in range(a.runs)]
                for i, (label, cmd, out_path) in enumerate(rows):
                    measured.append((label, cmd, min(r[i][0] for r in runs), max(r[i][1] for r in runs)))
            else:
                for label, cmd, out_path in rows:
                    secs, peak = median_run(cmd, a.runs, out_path, None if out_path else cmd[-1])
                    measured.append((label, cmd, secs, peak))
                check = out_path or f"{tmp}/out"
                if not filecmp.cmp(check, path, shallow=False):
                    sys.exit(f"{label} did not restore {path}")
            xz_secs = next(s for label, _, s, _ in measured if label == "xz -d")
            for label, cmd, secs, peak in measured:
                net = secs - startup.get(cmd[0], 0.0)
                vs = f"{secs / xz_secs:>6.2f}" if label in ("vq9", "ref") else ""
                print(f"{name:<34} {label:<10} {secs:>7.3f} {net:>7.3f} {size / 1e6 / max(secs, 1e-6):>8.1f} "
                      f"{peak:>9.0f} {vs}", flush=True)


if __name__ == "__main__":
    main()
