#!/usr/bin/env python3
"""The video engine beside FFV1 and xz -9 on ffmpeg's test sources.

Each sequence is rendered by ffmpeg as 8-bit grey frames (the engine codes
the luma plane, so every peer gets exactly the same samples): a Y4M file for
framewise and FFV1, and the raw frames for xz. For each coder: the output
size, and encode and decode speed in frames per second (wall time of the
whole program, start-up and file writes included). Every decode is checked
against the raw frames.

  bench/framewise_bench.py [--framewise build/framewise] [--size 352x288]
                           [--frames 30] [--only testsrc2,...]
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

# name -> lavfi graph (size and rate filled in)
SOURCES = {
    "testsrc": "testsrc=size={size}:rate={rate}",
    "testsrc2": "testsrc2=size={size}:rate={rate}",
    "mandelbrot": "mandelbrot=size={size}:rate={rate}",
    # testsrc2 with sensor-like noise added here (see NOISE_SIGMA).
    "noisy": "testsrc2=size={size}:rate={rate}",
}
# Independent Gaussian noise on every sample of every frame. ffmpeg's own
# noise filters repeat their patterns (from frame to frame or along rows),
# which a dictionary coder finds and a camera never produces.
NOISE_SIGMA = 3.0


def timed(cmd, stdout=None, stdin=None):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=stdout or subprocess.DEVNULL, stdin=stdin, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')[-400:]}")
    return elapsed


def make_frames(tmp, name, graph, frames, w, h):
    y4m = tmp / f"{name}.y4m"
    raw = tmp / f"{name}.raw"
    base = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", graph, "-frames:v", str(frames)]
    subprocess.run([*base, "-pix_fmt", "gray", "-strict", "-1", str(y4m)], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", str(y4m), "-f", "rawvideo", str(raw)], check=True)
    if name == "noisy":
        clean = np.frombuffer(raw.read_bytes(), dtype=np.uint8).reshape(-1, h, w).astype(np.float64)
        rng = np.random.default_rng(2024)
        noisy = np.clip(np.rint(clean + rng.normal(0.0, NOISE_SIGMA, clean.shape)), 0, 255).astype(np.uint8)
        raw.write_bytes(noisy.tobytes())
        with open(y4m, "wb") as f:
            f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 Cmono\n".encode())
            for frame in noisy:
                f.write(b"FRAME\n" + frame.tobytes())
    return y4m, raw


def bench_framewise(exe, tmp, name, y4m, raw_bytes, shape):
    box = tmp / f"{name}.vq9v"
    out = tmp / f"{name}.npy"
    enc = timed([exe, "compress", str(y4m), str(box)])
    dec = timed([exe, "decompress", str(box), str(out)])
    back = np.load(out)
    assert back.shape == shape and back.astype(np.uint8).tobytes() == raw_bytes, f"framewise {name}: mismatch"
    modes = box.read_bytes()[19 : 19 + shape[0]]
    counts = "/".join(str(modes.count(m)) for m in (0, 1, 2))
    return box.stat().st_size, enc, dec, counts


def bench_ffv1(tmp, name, y4m, raw_bytes):
    mkv = tmp / f"{name}.mkv"
    enc = timed(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", str(y4m), "-c:v", "ffv1", "-level", "3",
                 "-threads", "1", str(mkv)])
    back = tmp / f"{name}.ffv1.raw"
    dec = timed(["ffmpeg", "-v", "error", "-nostdin", "-y", "-threads", "1", "-i", str(mkv), "-f", "rawvideo",
                 "-pix_fmt", "gray", str(back)])
    assert back.read_bytes() == raw_bytes, f"ffv1 {name}: mismatch"
    return mkv.stat().st_size, enc, dec


def bench_xz(tmp, name, raw):
    packed = tmp / f"{name}.raw.xz"
    with open(packed, "wb") as f:
        enc = timed(["xz", "-9", "-T1", "-c", str(raw)], stdout=f)
    with open(packed, "rb") as f, open(tmp / f"{name}.xz.raw", "wb") as g:
        dec = timed(["xz", "-d", "-c"], stdin=f, stdout=g)
    assert (tmp / f"{name}.xz.raw").read_bytes() == raw.read_bytes(), f"xz {name}: mismatch"
    return packed.stat().st_size, enc, dec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--framewise", default=str(ROOT / "build" / "framewise"))
    ap.add_argument("--size", default="352x288")
    ap.add_argument("--rate", default="25")
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    w, h = map(int, args.size.split("x"))
    names = args.only.split(",") if args.only else list(SOURCES)
    print(f"{args.frames} grey frames of {w}x{h} per sequence; size in bytes (and % of the raw frames), "
          "encode / decode frames per second")
    print(f"{'sequence':<11} {'coder':<10} {'bytes':>9} {'%raw':>6} {'enc fps':>8} {'dec fps':>8}  note")
    wins = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name in names:
            graph = SOURCES[name].format(size=args.size, rate=args.rate)
            y4m, raw = make_frames(tmp, name, graph, args.frames, w, h)
            raw_bytes = raw.read_bytes()
            n = len(raw_bytes) // (w * h)
            rows = [
                ("framewise", *bench_framewise(args.framewise, tmp, name, y4m, raw_bytes, (n, h, w))),
                ("ffv1", *bench_ffv1(tmp, name, y4m, raw_bytes), ""),
                ("xz -9", *bench_xz(tmp, name, raw), ""),
            ]
            for coder, size, enc, dec, note in rows:
                if coder == "framewise":
                    note = f"modes raw/intra/inter {note}"
                print(f"{name:<11} {coder:<10} {size:>9} {100 * size / len(raw_bytes):>5.1f}% "
                      f"{n / enc:>8.1f} {n / dec:>8.1f}  {note}")
            sizes = {r[0]: r[1] for r in rows}
            wins.append((name, sizes["framewise"] < sizes["xz -9"], sizes["ffv1"] < sizes["framewise"]))
            sys.stdout.flush()
    for name, beats_xz, ffv1_smaller in wins:
        print(f"{name}: framewise {'smaller' if beats_xz else 'NOT smaller'} than xz -9"
              f"{'; FFV1 smaller than framewise' if ffv1_smaller else ''}")


if __name__ == "__main__":
    main()
