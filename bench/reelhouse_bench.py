#!/usr/bin/env python3
"""Media containers of 10,000 small frames: build and query time, bytes read.

Generates N grey frames (default 10,000 of 32x24: drifting gradients with
noise and a scene change every 250 frames), writes them as one Y4M stream and
  - builds a media container in-process (reelhouse_bulk: Y4M read, PNG
    encoding, features, write) beside ffmpeg packing the same frames as PNG
    in Matroska and as FFV1 (lossless peers without an index of features);
  - times each index query in-process (mean of repeats) and reports the bytes
    it read from the file, beside the whole file's size;
  - times one query through the `reelhouse` program (process start included);
  - times the peer way of answering the scene-cut question without an index:
    ffmpeg decodes every frame of the PNG Matroska file and numpy computes
    the change series.

  bench/reelhouse_bench.py [--build-dir build] [--frames 10000] [--size 32x24]
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def make_frames(n, w, h):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:h, 0:w]
    for i in range(n):
        scene = i // 250
        angle = (scene * 0.7) % 3.1
        base = (np.cos(angle) * x * 6 + np.sin(angle) * y * 6 + i * 2 + scene * 40) % 256
        yield np.clip(base + rng.integers(0, 8, (h, w)), 0, 255).astype(np.uint8)


def write_y4m(path, frames, w, h):
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F30:1 Ip A1:1 Cmono\n".encode())
        for fr in frames:
            f.write(b"FRAME\n" + fr.tobytes())


def timed(cmd):
    t = time.perf_counter()
    p = subprocess.run(list(map(str, cmd)), capture_output=True)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {p.stderr.decode(errors='replace')[-400:]}")
    return time.perf_counter() - t, p.stdout


def bulk(build, *args):
    return json.loads(timed([str(build / "reelhouse_bulk"), *map(str, args)])[1])


def cuts_without_index(mkv, w, h):
    """Decode every frame, recompute 8x8 area-average features and the z-scores."""
    t = time.perf_counter()
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(mkv), "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
                         capture_output=True, check=True).stdout
    frames = np.frombuffer(raw, np.uint8).reshape(-1, h, w).astype(np.float32)
    feats = frames.reshape(-1, 8, h // 8, 8, w // 8).mean(axis=(2, 4)).reshape(len(frames), 64)
    feats -= feats.mean(axis=1, keepdims=True)
    d = np.sqrt(((feats[1:] - feats[:-1]) ** 2).sum(axis=1)).astype(np.float64)
    z = (d - d.mean()) / (d.std() + 1e-9)
    cuts = int((z > 2.5).sum())
    return time.perf_counter() - t, cuts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build"))
    ap.add_argument("--frames", type=int, default=10000)
    ap.add_argument("--size", default="32x24")
    ap.add_argument("--repeat", type=int, default=20)
    a = ap.parse_args()
    build = pathlib.Path(a.build_dir)
    w, h = map(int, a.size.split("x"))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        y4m, out = tmp / "in.y4m", tmp / "out.vq9"
        write_y4m(y4m, make_frames(a.frames, w, h), w, h)
        print(f"{a.frames} frames of {w}x{h} grey, Y4M {y4m.stat().st_size:,} bytes")

        wall, text = timed([str(build / "reelhouse_bulk"), "build", y4m, out, a.frames])
        b = json.loads(text)
        print("\nbuild                          seconds      bytes")
        print(f"  reelhouse (in-process)       {b['build_s']:8.3f} {b['bytes']:10,}   (+ Y4M read {b['read_s']:.3f} s;"
              f" index {b['payload_start']:,} bytes)")
        print(f"  reelhouse_bulk process       {wall:8.3f}")
        peers = {}
        for name, codec in (("ffmpeg PNG in Matroska", ["-c:v", "png"]), ("ffmpeg FFV1 in Matroska", ["-c:v", "ffv1"])):
            mkv = tmp / f"{codec[1]}.mkv"
            secs, _ = timed(["ffmpeg", "-v", "error", "-y", "-i", str(y4m), *codec, str(mkv)])
            peers[codec[1]] = mkv
            print(f"  {name:<28} {secs:8.3f} {mkv.stat().st_size:10,}")

        print("\nquery (in-process, mean)       seconds   bytes read   file bytes  results")
        mid = a.frames // 2
        for label, args in (("time 10 20", ["time", 10, 20]), ("cuts", ["cuts"]), ("motion", ["motion"]),
                            (f"similar {mid}", ["similar", mid]), (f"get {mid}", ["get", mid]),
                            ("verify", ["verify"])):
            q = bulk(build, "query", out, a.repeat if label != "verify" else 3, *args)
            print(f"  {label:<28} {q['seconds']:9.5f} {q['bytes_read']:12,} {q['file_bytes']:12,}  {q['results']}")

        secs, text = timed([str(build / "reelhouse"), "query", str(out), "cuts"])
        print(f"\n`reelhouse query out cuts` process: {secs:.3f} s -> {len(json.loads(text))} cuts")
        secs, cuts = cuts_without_index(peers["png"], w, h)
        print(f"peer without index (ffmpeg decodes PNG mkv + numpy features): {secs:.3f} s -> {cuts} cuts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
