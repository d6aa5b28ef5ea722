#!/usr/bin/env python3
"""Start-up cost of `vq9`: `--version` and the decompression of small log
containers, beside xz on the same files, measured with `perf stat`.

  bench/startup_bench.py VQ9 [--ref VQ9_REF] [--corpus DIR] [--repeat 50] [--rounds 5]

The containers are written once by the reference build (`VQ9_REF compress
ssh|log`; VQ9 itself when --ref is not given) from OpenSSH_2k.log and
Linux_2k.log of the corpus, the xz files by `xz -9`. Every command is then
run under `perf stat -r REPEAT` in --rounds interleaved rounds (so that load
from other processes falls on all alike); the table gives the median over
the rounds of the mean elapsed time, of the task clock and of the page
faults. Decompressed outputs are checked against the original files.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "corpus"))
LOGS = (("ssh", "OpenSSH_2k.log"), ("log", "Linux_2k.log"))


def perf_stat(cmd, repeat):
    """Mean elapsed ms, task-clock ms and page faults of `repeat` runs."""
    r = subprocess.run(["perf", "stat", "-r", str(repeat), "-e", "task-clock,page-faults", "--"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{r.stderr[-2000:]}")
    task = re.search(r"([0-9.,]+) msec task-clock", r.stderr)
    faults = re.search(r"([0-9.,]+)\s+page-faults", r.stderr)
    elapsed = re.search(r"([0-9.]+) (?:\+- [0-9.]+ )?seconds time elapsed", r.stderr)
    if not (task and faults and elapsed):
        sys.exit(f"cannot read perf stat output for {' '.join(cmd)}:\n{r.stderr[-2000:]}")
    number = lambda m: float(m.group(1).replace(",", ""))
    return number(elapsed) * 1000, number(task), number(faults)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vq9")
    ap.add_argument("--ref", help="the build that writes the containers (and is measured beside VQ9)")
    ap.add_argument("--corpus", default=DEFAULT_CORPUS)
    ap.add_argument("--repeat", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    writer = a.ref or a.vq9
    programs = [("vq9", a.vq9)] + ([("vq9 ref", a.ref)] if a.ref else [])
    with tempfile.TemporaryDirectory() as tmp:
        rows = []  # (label, command)
        for label, exe in programs:
            rows.append((f"{label} --version", [exe, "--version"]))
        rows.append(("xz --version", ["xz", "--version"]))
        checks = []
        for domain, name in LOGS:
            src = os.path.join(a.corpus, "logs", name)
            cont = os.path.join(tmp, f"{domain}.vq9")
            subprocess.run([writer, "compress", domain, src, cont], check=True, stdout=subprocess.DEVNULL)
            xzf = os.path.join(tmp, f"{domain}.xz")
            with open(xzf, "wb") as out:
                subprocess.run(["xz", "-9", "-c", src], check=True, stdout=out)
            for label, exe in programs:
                out = os.path.join(tmp, f"{domain}.{len(checks)}.out")
                rows.append((f"{label} decompress {domain} ({name})", [exe, "decompress", cont, out]))
                checks.append((out, src))
            rows.append((f"xz -d -c ({name}.xz)", ["xz", "-d", "-c", xzf]))
        results = {label: [] for label, _ in rows}
        for _ in range(a.rounds):
            for label, cmd in rows:
                results[label].append(perf_stat(cmd, a.repeat))
        for out, src in checks:
            with open(out, "rb") as f1, open(src, "rb") as f2:
                if f1.read() != f2.read():
                    sys.exit(f"decompressed output differs from {src}")
    print(f"perf stat -r {a.repeat}, median of {a.rounds} rounds")
    print(f"{'command':<52} {'elapsed ms':>10} {'task ms':>8} {'faults':>7}")
    for label, _ in rows:
        runs = results[label]
        med = [statistics.median(r[i] for r in runs) for i in range(3)]
        print(f"{label:<52} {med[0]:>10.2f} {med[1]:>8.2f} {med[2]:>7.0f}")


if __name__ == "__main__":
    main()
