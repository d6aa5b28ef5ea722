#!/usr/bin/env python3
"""The jsondoc and embed codecs beside general compressors, on the corpus.

  bench/jsondoc_embed_bench.py VQ9 [FILE ...] [--runs 3] [--json OUT]

Without FILEs every file of the corpus folders jsondoc and embed is
measured. Per file the table shows the size of the verified container of
`VQ9 compress jsondoc|embed FILE OUT` (.npy files go to embed, the rest to
jsondoc) beside `xz -9e`, `zstd -19 --long=27`, `brotli -q 11` and, for
.npy files, blosc2 with byte shuffle and bit shuffle over zstd level 9
(typesize from the array's element size; the .npy header is counted raw).
Then the median wall seconds of `VQ9 compress` beside `xz -9 -k -c` and of
`VQ9 decompress` beside `xz -d -c`, with their ratios.

Flags ("!!"): a jsondoc file whose container is above the raw fallback
(xz of the whole file inside the container), a float32 .npy file whose
container is not smaller than the best of blosc2 and `xz -9e`, a compress
slower than 1.5x `xz -9` or a decompress slower than `xz -d`. The totals
line gives the jsondoc corpus total against `xz -9e` (aim: at most 0.8x).

blosc2 and numpy come from the Python package index; the bench needs them,
no test does:  python3 -m pip install blosc2 numpy
Without them the blosc2 columns show "-".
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


def run(cmd, out_path=None, stdin_path=None):
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    inp = open(stdin_path, "rb") if stdin_path else None
    try:
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=out, stdin=inp, stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
    finally:
        if out_path:
            out.close()
        if inp:
            inp.close()
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{p.stderr[-2000:].decode(errors='replace')}")
    return wall


def piped_size(cmd, path):
    with open(path, "rb") as f:
        p = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return len(p.stdout)


def blosc2_sizes(path):
    try:
        import blosc2
        import numpy as np
    except ImportError:
        return None, None, None
    arr = np.load(path, allow_pickle=False)
    with open(path, "rb") as f:
        raw = f.read()
    header = len(raw) - arr.nbytes
    data = np.ascontiguousarray(arr).tobytes() if not arr.flags.f_contiguous else np.asfortranarray(arr).tobytes("F")
    sizes = []
    for flt in (blosc2.Filter.SHUFFLE, blosc2.Filter.BITSHUFFLE):
        c = blosc2.compress2(data, typesize=arr.itemsize, clevel=9, codec=blosc2.Codec.ZSTD, filters=[flt])
        sizes.append(header + len(c))
    return sizes[0], sizes[1], arr.dtype.str


def raw_fallback_size(path):
    # The raw-fallback container: 6 bytes of header around xz -9 of the
    # whole file, plus the integrity trailer the structured one also has.
    return 6 + piped_size(["xz", "-9", "-c", "-F", "xz"], path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vq9")
    ap.add_argument("files", nargs="*")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--json")
    a = ap.parse_args()
    files = a.files or [os.path.join(CORPUS, d, f) for d in ("jsondoc", "embed")
                        for f in sorted(os.listdir(os.path.join(CORPUS, d)))]
    rows, flags = [], 0
    totals = {"jsondoc": [0, 0], "embed": [0, 0]}
    hdr = (f"{'file':42s} {'size':>11s} {'vq9':>10s} {'xz-9e':>10s} {'zstd19':>10s} {'brotli':>10s} "
           f"{'b2shuf':>10s} {'b2bit':>10s} {'vq9/xz':>7s} {'c_s':>6s} {'xz9_s':>6s} {'c/xz':>5s} "
           f"{'d_s':>6s} {'xzd_s':>6s} {'d/xz':>5s}")
    print(hdr)
    with tempfile.TemporaryDirectory() as tmp:
        for path in files:
            domain = "embed" if path.endswith(".npy") else "jsondoc"
            size = os.path.getsize(path)
            packed, back, xzf = (os.path.join(tmp, n) for n in ("c.vq9", "c.out", "c.xz"))
            cw, xw, dw, xdw = [], [], [], []
            for _ in range(a.runs):
                cw.append(run([a.vq9, "compress", domain, path, packed]))
                xw.append(run(["xz", "-9", "-k", "-c", path], out_path=xzf))
                dw.append(run([a.vq9, "decompress", packed, back]))
                xdw.append(run(["xz", "-d", "-c"], out_path=os.devnull, stdin_path=xzf))
            with open(back, "rb") as f1, open(path, "rb") as f2:
                if f1.read() != f2.read():
                    sys.exit(f"round trip differs: {path}")
            ours = os.path.getsize(packed)
            xz9e = piped_size(["xz", "-9e", "-c"], path)
            zstd = piped_size(["zstd", "-19", "--long=27", "-c", "-q"], path)
            brotli = piped_size(["brotli", "-q", "11", "-c"], path)
            b_shuf = b_bit = dtype = None
            if domain == "embed":
                b_shuf, b_bit, dtype = blosc2_sizes(path)
            c, x, d, xd = (statistics.median(v) for v in (cw, xw, dw, xdw))
            mark = []
            if domain == "jsondoc" and ours > raw_fallback_size(path) + 64:
                mark.append("above raw fallback")
            if dtype and dtype.endswith("f4") and ours >= min(b_shuf, b_bit, xz9e):
                mark.append("not below blosc2/xz")
            if c > 1.5 * x:
                mark.append("compress slow")
            if d > xd:
                mark.append("decompress slow")
            flags += bool(mark)
            totals[domain][0] += ours
            totals[domain][1] += xz9e
            fmt = lambda v: f"{v:>10,d}" if v is not None else f"{'-':>10s}"
            print(f"{os.path.basename(path)[:42]:42s} {size:>11,d} {ours:>10,d} {xz9e:>10,d} {zstd:>10,d} "
                  f"{brotli:>10,d} {fmt(b_shuf)} {fmt(b_bit)} {ours / xz9e:>7.3f} {c:>6.2f} {x:>6.2f} "
                  f"{c / x:>5.2f} {d:>6.2f} {xd:>6.2f} {d / xd:>5.2f}" + ("  !! " + ", ".join(mark) if mark else ""),
                  flush=True)
            rows.append({"file": path, "domain": domain, "size": size, "vq9": ours, "xz9e": xz9e, "zstd19": zstd,
                         "brotli11": brotli, "blosc2_shuffle": b_shuf, "blosc2_bitshuffle": b_bit,
                         "compress_s": c, "xz9_s": x, "decompress_s": d, "xzd_s": xd})
    for domain, (ours, xz) in totals.items():
        if xz:
            print(f"TOTAL {domain}: vq9 {ours:,d}  xz -9e {xz:,d}  ratio {ours / xz:.3f}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 1 if flags else 0


if __name__ == "__main__":
    sys.exit(main())
