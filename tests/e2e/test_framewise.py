"""The video engine against ffmpeg's test sources and numpy.

ffmpeg renders a few of its test sources as Y4M in several pixel formats
and, separately, as raw frames; numpy takes the luma plane of every raw
frame. `framewise compress`, `verify` and `decompress` must return exactly
those arrays. The container is also decoded by an independent reader
written here (Python's lzma, bz2 and zlib, the zstd and brotli programs,
numpy for the predictors), so the file layout is checked against its
description and not only against our own decoder.
"""
import hashlib
import shutil
import struct
import subprocess

import numpy as np
import pytest

from conftest import program

# (source, size, pixel format, luma bytes per sample)
SEQUENCES = [
    ("testsrc", "64x48", "gray", 1),
    ("testsrc2", "70x50", "yuv420p", 1),
    ("mandelbrot", "48x32", "yuv444p", 1),
    ("testsrc", "63x47", "yuv422p", 1),  # odd sizes: chroma halves rounded up
    ("testsrc", "40x36", "gray16le", 2),
    ("testsrc", "36x34", "yuv420p10le", 2),
]
FRAMES = 6


def run(*args, check=True):
    proc = subprocess.run([program("framewise"), *map(str, args)], capture_output=True)
    if check:
        assert proc.returncode == 0, (args, proc.stdout, proc.stderr)
    return proc


def ffmpeg(*args):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg not installed")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True)


def make_sequence(tmp_path, source, size, pix_fmt, bps):
    """The Y4M file and the numpy array (F, H, W) of its luma planes."""
    w, h = map(int, size.split("x"))
    src = ["-f", "lavfi", "-i", f"{source}=size={size}:rate=10", "-frames:v", str(FRAMES), "-pix_fmt", pix_fmt]
    y4m = tmp_path / f"{source}_{pix_fmt}.y4m"
    raw = tmp_path / f"{source}_{pix_fmt}.raw"
    ffmpeg(*src, "-strict", "-1", str(y4m))
    ffmpeg(*src, "-f", "rawvideo", str(raw))
    data = raw.read_bytes()
    frame_bytes = len(data) // FRAMES
    assert frame_bytes * FRAMES == len(data)
    dtype = np.uint8 if bps == 1 else np.dtype("<u2")
    frames = np.frombuffer(data, dtype=np.uint8).reshape(FRAMES, frame_bytes)[:, : w * h * bps]
    return y4m, np.ascontiguousarray(frames).view(dtype).reshape(FRAMES, h, w)


def varints(buf, n, pos=0):
    out = np.empty(n, dtype=np.int64)
    for i in range(n):
        value = shift = 0
        while True:
            b = buf[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        out[i] = np.int64((value >> 1) ^ -(value & 1))
    return out, pos


def peer_decompress(codec, blob, tmp_path):
    import bz2
    import lzma
    import zlib

    if not blob:
        return b""
    if codec == 0:
        return lzma.decompress(blob, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 9}])
    if codec == 2:
        return bz2.decompress(blob)
    if codec == 3:
        return zlib.decompress(blob)
    tool = {1: "zstd", 4: "brotli"}[codec]
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} not installed")
    return subprocess.run([tool, "-d", "-c"], input=blob, capture_output=True, check=True).stdout


def independent_decode(container, tmp_path):
    """Frames of a container decoded from its documented layout alone."""
    assert container[:4] == b"VQ9V"
    version, n, h, w, rcodec, mcodec = struct.unpack_from("<BIIIBB", container, 4)
    pos = 19
    modes = container[pos : pos + n]
    pos += n
    (mlen,) = struct.unpack_from("<I", container, pos)
    mv_blob = container[pos + 4 : pos + 4 + mlen]
    pos += 4 + mlen
    (rlen,) = struct.unpack_from("<I", container, pos)
    res_blob = container[pos + 4 : pos + 4 + rlen]
    digest = container[pos + 4 + rlen : pos + 4 + rlen + 32]
    res, _ = varints(peer_decompress(rcodec, res_blob, tmp_path), n * h * w)
    mv_stream = peer_decompress(mcodec, mv_blob, tmp_path)
    nby, nbx = h // 16, w // 16
    frames, mv_pos = [], 0
    for i in range(n):
        r = res[i * h * w : (i + 1) * h * w].reshape(h, w)
        if modes[i] == 0:
            f = r.copy()
        elif modes[i] == 1:
            f = np.cumsum(np.cumsum(r, axis=1), axis=0)
        else:
            mvs, mv_pos = varints(mv_stream, 2 * nby * nbx, mv_pos)
            prev = frames[-1]
            pred = prev.copy()
            for b in range(nby * nbx):
                by, bx = divmod(b, nbx)
                dy, dx = int(mvs[2 * b]), int(mvs[2 * b + 1])
                y, x = by * 16 + dy, bx * 16 + dx
                pred[by * 16 : by * 16 + 16, bx * 16 : bx * 16 + 16] = prev[y : y + 16, x : x + 16]
            f = pred + r
        frames.append(f)
    stack = np.stack(frames).astype(np.int64)
    wide = "<i8" if version == 2 else "<i4"
    assert hashlib.sha256(stack.astype(wide).tobytes()).digest() == digest
    return stack, modes


@pytest.mark.parametrize("source,size,pix_fmt,bps", SEQUENCES, ids=[f"{s[0]}-{s[2]}-{s[1]}" for s in SEQUENCES])
def test_every_frame_restored(tmp_path, source, size, pix_fmt, bps):
    y4m, expected = make_sequence(tmp_path, source, size, pix_fmt, bps)
    box = tmp_path / "out.vq9v"
    proc = run("compress", y4m, box)
    container = box.read_bytes()
    h, w = expected.shape[1:]
    modes_inter = sum(1 for m in container[19 : 19 + FRAMES] if m == 2)
    ratio = f"{len(container) / (FRAMES * h * w):.3f}"
    assert proc.stdout.decode() == (
        f"wrote {box}  {len(container)} bytes  {FRAMES} frames ({modes_inter} motion-compensated)  {ratio} bytes/px\n"
    )
    assert proc.stderr == b""  # colour input keeps its luma planes without a word on standard error
    assert run("verify", box).stdout.decode() == f"OK  integrity verified  {FRAMES} frames ({h}, {w})\n"

    out = tmp_path / "frames.npy"
    assert run("decompress", box, out).stdout.decode() == f"wrote {out}  {FRAMES} frames ({h}, {w})\n"
    restored = np.load(out)
    assert restored.dtype == (np.uint8 if expected.max() <= 255 else np.uint16)
    np.testing.assert_array_equal(restored, expected)

    decoded, _ = independent_decode(container, tmp_path)
    np.testing.assert_array_equal(decoded, expected.astype(np.int64))


def test_motion_is_used_on_moving_video(tmp_path):
    y4m, expected = make_sequence(tmp_path, "testsrc2", "70x50", "gray", 1)
    box = tmp_path / "m.vq9v"
    run("compress", y4m, box)
    _, modes = independent_decode(box.read_bytes(), tmp_path)
    assert modes[0] in (0, 1) and 2 in modes[1:]
    # Smaller than the luma planes themselves.
    assert box.stat().st_size < expected.nbytes


def test_npy_round_trip_keeps_every_value(tmp_path):
    rng = np.random.default_rng(7)
    cases = {
        "i16": rng.integers(-3000, 3000, size=(4, 20, 18), dtype=np.int16),
        "u8-fortran": np.asfortranarray(rng.integers(0, 256, size=(3, 17, 16), dtype=np.uint8)),
        "i64-big-endian": rng.integers(-(2**62), 2**62, size=(2, 5, 7)).astype(">i8"),
        "whole-floats": rng.integers(-50, 50, size=(2, 16, 16)).astype(np.float32),
    }
    for name, arr in cases.items():
        src = tmp_path / f"{name}.npy"
        np.save(src, arr)
        box = tmp_path / f"{name}.vq9v"
        run("compress", src, box)
        out = tmp_path / f"{name}_out"
        run("decompress", box, out)
        restored = np.load(tmp_path / f"{name}_out.npy")
        assert restored.shape == arr.shape, name
        np.testing.assert_array_equal(restored.astype(np.int64), arr.astype(np.int64), err_msg=name)
        decoded, _ = independent_decode(box.read_bytes(), tmp_path)
        np.testing.assert_array_equal(decoded, arr.astype(np.int64), err_msg=name)


def test_refusals(tmp_path):
    y4m, _ = make_sequence(tmp_path, "testsrc", "32x32", "gray", 1)
    box = tmp_path / "ok.vq9v"
    run("compress", y4m, box)
    good = box.read_bytes()

    usage = run().stdout.decode()
    assert usage.startswith("framewise \u2014 lossless video") and usage.endswith("in.vq9v\n\n")
    unknown = run("Compress", check=False)
    assert unknown.returncode == 1 and unknown.stdout.decode() == usage

    damaged = {
        "cut.vq9v": good[: len(good) // 2],
        "digest.vq9v": good[:-1] + bytes([good[-1] ^ 1]),
        "foreign.vq9v": b"VQ9VID01" + bytes(100),
        "empty.vq9v": b"",
    }
    for name, data in damaged.items():
        path = tmp_path / name
        path.write_bytes(data)
        for args in (("verify", path), ("decompress", path, tmp_path / "x.npy")):
            proc = run(*args, check=False)
            # A damaged container: status 2, as for every command.
            assert proc.returncode == 2, (name, proc.stdout)
            assert proc.stderr.startswith(b"error: "), (name, proc.stderr)
            assert proc.stdout == b""
        assert not (tmp_path / "x.npy").exists()
    assert b"integrity check failed (VQ9V trailer mismatch)" in run("verify", tmp_path / "digest.vq9v", check=False).stderr
    assert b"not an VQ9V container" in run("verify", tmp_path / "foreign.vq9v", check=False).stderr

    bad_inputs = {
        "frac.npy": np.array([[[2.7]]]),
        "flat.npy": np.zeros((4, 6), dtype=np.uint8),
    }
    for name, arr in bad_inputs.items():
        np.save(tmp_path / name, arr)
        proc = run("compress", tmp_path / name, tmp_path / "never.vq9v", check=False)
        assert proc.returncode == 1 and proc.stderr.startswith(b"error: "), name
    assert b"expect .y4m or a 3-D .npy (frames x H x W)" in proc.stderr
    # A Y4M file cut inside a frame's luma plane.
    data = y4m.read_bytes()
    (tmp_path / "cut.y4m").write_bytes(data[: len(data) - 100])
    proc = run("compress", tmp_path / "cut.y4m", tmp_path / "never.vq9v", check=False)
    assert proc.returncode == 1 and b"truncated Y4M frame" in proc.stderr
    assert not (tmp_path / "never.vq9v").exists()
