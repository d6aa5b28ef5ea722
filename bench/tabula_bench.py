#!/usr/bin/env python3
"""Delimited-table (columnar) containers beside xz -9, zstd -19 --long=27 and
the qcolumnar container, with compress/decompress wall time and peak memory.

  bench/tabula_bench.py [--bin build] [--corpus DIR] [--rows 1000000] [--work DIR]
                        [--skip-corpus] [--skip-generated]

For every table under the corpus (default ../shared/corpus/csv; .tsv files
are tab-delimited) and the generated event table of bench/qcolumnar_gen.py
(cached in --work) it runs, each under /usr/bin/time for wall time and peak
resident memory:
  - `tabula --compress` (the pipeline's whole-file compress with this codec
    as domain "columnar": streams packed with xz -9, verify-before-write, raw
    fallback, integrity trailer) in the plain and in the quote-aware row
    syntax, and `tabula --decompress` of the plain container. "structured"
    is the codec's container before the raw fallback is considered;
    "container" is what the pipeline writes (the smaller of the two);
  - `xz -9 -T1` and `zstd -19 --long=27` of the CSV, and their decompression;
  - `vq9 compress qcolumnar IN OUT --keep-queryable` and `vq9 decompress`.
Every decompressed output is compared with the input.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def timed(cmd, stdout=None):
    """Runs cmd under /usr/bin/time; returns (seconds, peak MiB, stdout text)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        out = stdout if stdout is not None else subprocess.PIPE
        proc = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", tf.name, *map(str, cmd)], stdout=out,
                              stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise RuntimeError(f"{cmd} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[-500:]}")
        secs, kib = tf.read().split()[-2:]
        text = proc.stdout.decode(errors="replace") if stdout is None else ""
        return float(secs), int(kib) / 1024, text


def same(a, b):
    if a.stat().st_size != b.stat().st_size:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def measure(bins, path, delim, work):
    name = path.name
    d = "\\t" if delim == "\t" else delim
    res = {"name": name, "size": path.stat().st_size}
    back = work / f"{name}.back"

    for mode, extra in (("plain", []), ("qa", ["--quote-aware"])):
        out = work / f"{name}.{mode}.vq9"
        secs, mib, text = timed([bins["tabula"], "--compress", path, out, "--delim", d, *extra])
        m = re.search(r"vs structured ([\d,]+) / raw-lzma ([\d,]+)", text)
        res[f"{mode}_structured"] = int(m[1].replace(",", ""))
        res[f"{mode}_container"] = out.stat().st_size
        res[f"{mode}_c"] = (secs, mib)
        if mode == "plain":
            res["raw"] = int(m[2].replace(",", "")) + 36
            res["plain_d"] = timed([bins["tabula"], "--decompress", out, back])[:2]
            assert same(path, back), f"{name}: columnar round trip differs"

    xz = work / f"{name}.xz"
    with open(xz, "wb") as f:
        res["xz_c"] = timed(["xz", "-9", "-T1", "-c", path], stdout=f)[:2]
    res["xz"] = xz.stat().st_size
    with open(back, "wb") as f:
        res["xz_d"] = timed(["xz", "-d", "-c", xz], stdout=f)[:2]
    assert same(path, back)

    zst = work / f"{name}.zst"
    res["zstd_c"] = timed(["zstd", "-q", "-f", "-19", "--long=27", path, "-o", zst])[:2]
    res["zstd"] = zst.stat().st_size
    res["zstd_d"] = timed(["zstd", "-q", "-f", "-d", "--long=27", zst, "-o", back])[:2]
    assert same(path, back)

    qc = work / f"{name}.qc.vq9"
    res["qc_c"] = timed([bins["vq9"], "compress", "qcolumnar", path, qc, "--keep-queryable", "--delim", d])[:2]
    res["qc"] = qc.stat().st_size
    res["qc_d"] = timed([bins["vq9"], "decompress", qc, back])[:2]
    assert same(path, back)
    back.unlink()
    return res


def fmt(n):
    return f"{n:,}"


def print_sizes(rows):
    print("| table | CSV bytes | columnar container | structured plain | structured quote-aware | xz -9 | "
          "zstd -19 --long=27 | qcolumnar | best structured / xz |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        best = min(r["plain_structured"], r["qa_structured"])
        print(f"| {r['name']} | {fmt(r['size'])} | {fmt(r['plain_container'])} | {fmt(r['plain_structured'])} | "
              f"{fmt(r['qa_structured'])} | {fmt(r['xz'])} | {fmt(r['zstd'])} | {fmt(r['qc'])} | "
              f"{best / r['xz']:.3f} |")
    print()


def print_times(rows):
    print("| table | columnar c s / MiB | columnar qa c s / MiB | columnar d s / MiB | xz -9 c | xz d | "
          "zstd c | zstd d | qcolumnar c | qcolumnar d |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    t = lambda p: f"{p[0]:.2f} / {p[1]:.0f}"
    for r in rows:
        print(f"| {r['name']} | {t(r['plain_c'])} | {t(r['qa_c'])} | {t(r['plain_d'])} | {t(r['xz_c'])} | "
              f"{t(r['xz_d'])} | {t(r['zstd_c'])} | {t(r['zstd_d'])} | {t(r['qc_c'])} | {t(r['qc_d'])} |")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "csv"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--work", default="/tmp/tabula_bench")
    ap.add_argument("--skip-corpus", action="store_true")
    ap.add_argument("--skip-generated", action="store_true")
    args = ap.parse_args()
    b = pathlib.Path(args.bin)
    bins = {"tabula": b / "tabula", "vq9": b / "vq9"}
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    # One xz or zstd process per measurement; the codec's own worker count
    # follows VQ9_ENCODE_WORKERS when set.
    print(f"machine: {os.cpu_count()} hardware threads; VQ9_ENCODE_WORKERS={os.environ.get('VQ9_ENCODE_WORKERS', '-')}\n")

    if not args.skip_corpus:
        files = [(p, "\t" if p.suffix == ".tsv" else ",") for p in sorted(pathlib.Path(args.corpus).iterdir())
                 if p.suffix in (".csv", ".tsv")]
        rows = []
        for p, d in files:
            print(f"measuring {p.name} ...", file=sys.stderr)
            rows.append(measure(bins, p, d, work))
        print("## Real tables\n")
        print_sizes(rows)
        print_times(rows)

    if not args.skip_generated:
        big = work / f"events_{args.rows}.csv"
        if not big.exists():
            print(f"generating {big} ...", file=sys.stderr)
            subprocess.run([sys.executable, str(ROOT / "bench" / "qcolumnar_gen.py"), str(big), "--rows",
                            str(args.rows)], check=True)
        print(f"measuring {big.name} ...", file=sys.stderr)
        r = measure(bins, big, ",", work)
        print(f"## Generated event table ({args.rows:,} rows)\n")
        print_sizes([r])
        print_times([r])
        best = min(r["plain_structured"], r["qa_structured"])
        print(f"columnar (best syntax) vs xz -9: {1 - best / r['xz']:.1%} smaller; "
              f"compress wall {r['plain_c'][0] / r['xz_c'][0]:.2f}x that of xz -9")


if __name__ == "__main__":
    main()
