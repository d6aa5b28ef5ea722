#!/usr/bin/env python3
"""The stand-alone benchmarks of the two log codecs beside the peers.

For every log under the corpus (default ../shared/corpus/logs) runs `linetide`
and, for sshd logs, `authtrail` (with OpenSSH_2k.log_templates.csv) at xz
preset 9 and prints each benchmark blob beside `xz -9` and `zstd -19` of the
whole file, with the programs' wall time and peak memory.

  bench/log_codec_bench.py [--bin build] [--corpus DIR]
"""
import argparse
import pathlib
import re
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def measured(cmd):
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name, *map(str, cmd)], capture_output=True)
        wall, kib = t.read().split()[-2:]
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')[-400:]}")
    return p.stdout.decode(), float(wall), int(kib) / 1024.0


def peer(cmd, path):
    return len(subprocess.run([*cmd, str(path)], capture_output=True, check=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "logs"))
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    templates = corpus / "OpenSSH_2k.log_templates.csv"
    print(f"{'file':<46} {'bytes':>11} {'program':<10} {'blob':>9} {'xz -9':>9} {'zstd -19':>9} {'s':>6} {'MiB':>6}")
    for path in sorted(corpus.glob("*.log")):
        xz, zstd = peer(["xz", "-9", "-c"], path), peer(["zstd", "-19", "-c", "-q"], path)
        head = path.read_bytes()[:65536]
        runs = [("linetide", [path, 9])]
        if head.count(b" sshd[") * 4 > head.count(b"\n"):
            runs.append(("authtrail", [path, templates, 9]))
        for name, argv in runs:
            out, wall, mib = measured([pathlib.Path(args.bin) / name, *argv])
            blob = re.search(r"^(?:VQ-9 generic-log:|VQ-9 lossless:) +([\d,]+)", out, re.M)[1].replace(",", "")
            ok = "" if ("LOSSLESS: True" in out or "(byte-for-byte): True" in out) else "  NOT LOSSLESS"
            print(f"{path.name:<46} {path.stat().st_size:>11,} {name:<10} {int(blob):>9,} {xz:>9,} {zstd:>9,} "
                  f"{wall:>6.2f} {mib:>6.1f}{ok}")


if __name__ == "__main__":
    main()
