#!/usr/bin/env python3
"""VCF and DICOM containers beside general-purpose and domain peers.

VCF: for every corpus VCF, the vq9 container (domain vcf) beside `xz -9` of
the file and beside BCF written by `bcftools view -Ob`.
DICOM: for every corpus DICOM file, the vq9 container (domain dicom) with the
image codecs off and on (VQ9_DICOM_IMAGE_CODECS) beside `xz -9` of the file
and beside a lossless JPEG-LS re-encode made with DCMTK's `dcmcjpls`
(compressed inputs are first decoded with dcmdjpeg/dcmdjpls/dcmdrle; inputs
DCMTK cannot decode have no re-encode).

Sizes are whole files. A vq9 container ends with a 36-byte integrity trailer
that the peers do not carry; the "-trl" columns show the container without it
(the container-equivalent size). Every container is decompressed and compared
with its input before it is counted.

  bench/vcf_dicom_bench.py [--tool build/tests/tools/vcfdicom_tool] [--corpus DIR] [--only vcf|dicom]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TRAILER = 36


def xz9(path):
    return len(subprocess.run(["xz", "-9", "-c", str(path)], capture_output=True, check=True).stdout)


def vq9_size(tool, domain, src, tmp, env=None):
    """Container size after a checked round trip, the seconds it took, and the stats line."""
    out, back = tmp / "c.vq9", tmp / "back"
    start = time.perf_counter()
    r = subprocess.run([tool, "compress", domain, str(src), str(out)], capture_output=True, env=env)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"compress {src.name}: {r.stderr.decode(errors='replace')}")
    subprocess.run([tool, "decompress", str(out), str(back)], capture_output=True, check=True)
    if back.read_bytes() != src.read_bytes():
        raise RuntimeError(f"{src.name}: round trip differs")
    text = r.stdout.decode(errors="replace")
    label = text.split("]")[-2].split("[")[-1] if "]" in text else ""
    stats = next((l.split(":", 1)[1].strip() for l in text.splitlines() if l.strip().startswith("stats")), "")
    return out.stat().st_size, seconds, label, stats


def bcf_size(src, tmp):
    out = tmp / "x.bcf"
    r = subprocess.run(["bcftools", "view", "-Ob", "-o", str(out), str(src)], capture_output=True)
    return out.stat().st_size if r.returncode == 0 else None


def jpegls_size(src, tmp):
    """Size of a lossless JPEG-LS re-encode by dcmcjpls, or None."""
    plain = src
    for decoder in ("dcmdjpeg", "dcmdjpls", "dcmdrle"):
        if not shutil.which(decoder):
            continue
        out = tmp / f"plain-{decoder}.dcm"
        if subprocess.run([decoder, str(src), str(out)], capture_output=True).returncode == 0:
            plain = out
            break
    out = tmp / "jls.dcm"
    r = subprocess.run(["dcmcjpls", "+el", str(plain), str(out)], capture_output=True)
    if r.returncode != 0 or not out.exists():
        return None
    # dcmcjpls copies an already compressed input unchanged: not a re-encode.
    ts = subprocess.run(["dcmdump", "-M", "+P", "0002,0010", str(out)], capture_output=True).stdout
    if b"JPEGLSLossless" not in ts:
        return None
    return out.stat().st_size


def num(v, width=9):
    return f"{v:>{width},}" if v else f"{'n/a':>{width}}"


def pct(a, b):
    return f"{(a / b - 1) * 100:+6.1f}%" if a and b else "   n/a"


def bench_vcf(tool, corpus, tmp):
    print("VCF: vq9 container beside xz -9 and BCF (bcftools view -Ob)")
    print(f"{'file':42} {'bytes':>10} {'xz -9':>9} {'BCF':>9} {'vq9':>9} {'-trl':>9} {'vs xz':>7} {'vs BCF':>7}  form")
    tot = {"bytes": 0, "xz": 0, "vq9": 0, "bcf": 0, "vq9_bcf": 0, "files": 0}
    for src in sorted((corpus / "vcf").glob("*.vcf")):
        size = src.stat().st_size
        x = xz9(src)
        b = bcf_size(src, tmp)
        v, secs, label, stats = vq9_size(tool, "vcf", src, tmp)
        tot["bytes"] += size
        tot["files"] += 1
        tot["xz"] += x
        tot["vq9"] += v
        if b:
            tot["bcf"] += b
            tot["vq9_bcf"] += v
        print(f"{src.name:42} {size:>10,} {x:>9,} {num(b)} {v:>9,} {v - TRAILER:>9,} {pct(v, x):>7} {pct(v, b):>7}"
              f"  {label}")
    print(f"{'total':42} {tot['bytes']:>10,} {tot['xz']:>9,} {tot['bcf']:>9,} {tot['vq9']:>9,} "
          f"{tot['vq9'] - TRAILER * tot['files']:>9,} {pct(tot['vq9'], tot['xz']):>7} {pct(tot['vq9_bcf'], tot['bcf']):>7}")
    print("(BCF total and vs BCF: over the files bcftools could read)")
    print()


def bench_dicom(tool, corpus, tmp):
    print("DICOM: vq9 container (image codecs off / on) beside xz -9 and a JPEG-LS lossless re-encode (dcmcjpls)")
    print(f"{'file':44} {'bytes':>9} {'xz -9':>9} {'JPEG-LS':>9} {'vq9 off':>9} {'vq9 on':>9} {'on-trl':>9} "
          f"{'off/xz':>7} {'on/xz':>7} {'on/JLS':>7}  form (on)")
    off_env = {k: v for k, v in os.environ.items() if k != "VQ9_DICOM_IMAGE_CODECS"}
    on_env = dict(off_env, VQ9_DICOM_IMAGE_CODECS="1")
    beaten, images = [], 0
    for src in sorted((corpus / "dicom").glob("*.dcm")):
        size = src.stat().st_size
        x = xz9(src)
        j = jpegls_size(src, tmp)
        off, _, _, _ = vq9_size(tool, "dicom", src, tmp, off_env)
        on, secs, label, stats = vq9_size(tool, "dicom", src, tmp, on_env)
        print(f"{src.name:44} {size:>9,} {x:>9,} {num(j)} {off:>9,} {on:>9,} {on - TRAILER:>9,} "
              f"{pct(off, x):>7} {pct(on, x):>7} {pct(on, j):>7}  {label} {stats}")
        if j and j < x:
            beaten.append((src.name, j, on))
    print()
    print("Where the JPEG-LS re-encode beats xz -9 (target: vq9 with image codecs within 5%):")
    for name, j, on in beaten:
        print(f"  {name:44} JPEG-LS {j:>9,}  vq9 on {on:>9,}  {pct(on, j)}  {'ok' if on <= 1.05 * j else 'MISSED'}")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=str(ROOT / "build" / "tests" / "tools" / "vcfdicom_tool"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--only", choices=["vcf", "dicom"])
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        if args.only in (None, "vcf"):
            bench_vcf(args.tool, corpus, tmp)
        if args.only in (None, "dicom"):
            bench_dicom(args.tool, corpus, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
