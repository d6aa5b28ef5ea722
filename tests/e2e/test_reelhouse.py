"""The media-container engine against ffmpeg, PIL and numpy.

Frames are made by ffmpeg (test patterns, as Y4M and as decoded video) or by
numpy and written as Y4M here. Payloads pulled out with `get` and animated
GIFs from `export` are read back by PIL and compared pixel for pixel with the
source planes; the index is parsed with struct and its features and query
answers are recomputed with numpy; damage is reported by frame number.
"""
import hashlib
import struct
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import program

REC = 181


def media(*args, cwd=None):
    return subprocess.run([program("reelhouse"), *map(str, args)], capture_output=True, cwd=cwd)


def ok(*args, cwd=None):
    proc = media(*args, cwd=cwd)
    assert proc.returncode == 0, (args, proc.stdout, proc.stderr)
    return proc.stdout.decode("utf-8").rstrip("\n")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *map(str, args)], check=True)


def write_y4m(path, frames):
    h, w = frames[0].shape
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F30:1 Ip A1:1 Cmono\n".encode())
        for fr in frames:
            f.write(b"FRAME\n" + fr.astype(np.uint8).tobytes())


def y4m_luma(path):
    """Luma planes of an ffmpeg-written 4:2:0 / 4:4:4 / mono stream."""
    data = open(path, "rb").read()
    header, rest = data.split(b"\n", 1)
    fields = {t[:1]: t[1:] for t in header.split()[1:]}
    w, h = int(fields[b"W"]), int(fields[b"H"])
    tag = fields.get(b"C", b"420")
    chroma = {b"444": 2 * w * h, b"mono": 0}.get(tag, 2 * ((w + 1) // 2) * ((h + 1) // 2))
    frames, pos = [], 0
    while pos < len(rest):
        pos = rest.index(b"\n", pos) + 1
        frames.append(np.frombuffer(rest[pos:pos + w * h], np.uint8).reshape(h, w))
        pos += w * h + chroma
    return frames


def parse(path):
    data = open(path, "rb").read()
    assert data[:8] == b"VQ9VID02"
    n, fd, fps = struct.unpack_from("<IBf", data, 8)
    recs = []
    for i in range(n):
        base = 17 + i * (53 + 2 * fd)
        off, ln, t, h, w, c = struct.unpack_from("<QIfHHB", data, base)
        sha = data[base + 21:base + 53]
        feat = np.frombuffer(data, "<f2", fd, base + 53)
        recs.append(dict(off=off, ln=ln, t=t, H=h, W=w, C=c, sha=sha, feat=feat))
    start = 17 + n * (53 + 2 * fd) + 64
    # The seal: SHA-256 of header, records and payload digest.
    assert data[start - 32:start] == hashlib.sha256(data[:start - 32]).digest()
    return dict(fps=fps, recs=recs, glob=data[start - 64:start - 32], start=start, data=data)


def overlaps(n):
    """8 x n matrix: area each source row/column shares with each of 8 cells, in 1/8 units."""
    m = np.zeros((8, n), np.int64)
    for k in range(8):
        for i in range(n):
            m[k, i] = max(0, min(8 * i + 8, (k + 1) * n) - max(8 * i, k * n))
    return m


def feature(frame):
    g = frame if frame.ndim == 2 else (frame.astype(np.int64).sum(axis=2) // frame.shape[2])
    h, w = g.shape
    num = overlaps(h) @ g.astype(np.int64) @ overlaps(w).T
    q, r = np.divmod(num, h * w)
    s = q + ((2 * r > h * w) | ((2 * r == h * w) & (q % 2 == 1)))
    s = s.reshape(64).astype(np.float32)
    return (s - s.sum() / np.float32(64)).astype(np.float16)


def distances(feats):
    f = np.array(feats, np.float32)
    return [np.sqrt(np.sum((f[i] - f[i - 1]) ** 2, dtype=np.float32)) for i in range(1, len(f))]


def z_scores(feats):
    d = np.array(distances(feats), np.float64)
    return (d - d.mean()) / (d.std() + 1e-9)


def scenes(n=24, h=40, w=56, cut=13):
    """Two scenes of a drifting gradient with a hard cut, plus noise."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:h, 0:w]
    frames = []
    for i in range(n):
        base = (x * 4 + i * 3) if i < cut else (255 - y * 5 - i)
        frames.append(np.clip(base + rng.integers(0, 6, (h, w)), 0, 255).astype(np.uint8))
    return frames


@pytest.fixture
def built(tmp_path):
    frames = scenes()
    write_y4m(tmp_path / "s.y4m", frames)
    assert ok("build", "s.y4m", "s.vq9", cwd=tmp_path).startswith("built 24 frames -> s.vq9 (")
    return tmp_path, frames


def test_index_matches_numpy_features_and_layout(built):
    tmp, frames = built
    c = parse(tmp / "s.vq9")
    assert c["fps"] == 30.0 and len(c["recs"]) == 24 and c["start"] == 81 + REC * 24
    assert hashlib.sha256(c["data"][c["start"]:]).digest() == c["glob"]
    off = 0
    for i, (r, fr) in enumerate(zip(c["recs"], frames)):
        assert (r["off"], r["H"], r["W"], r["C"]) == (off, 40, 56, 1)
        assert r["t"] == np.float32(i / 30.0)
        payload = c["data"][c["start"] + off:c["start"] + off + r["ln"]]
        assert hashlib.sha256(payload).digest() == r["sha"]
        np.testing.assert_array_equal(r["feat"], feature(fr), err_msg=f"frame {i}")
        off += r["ln"]


def test_queries_match_numpy(built):
    tmp, _ = built
    feats = [r["feat"] for r in parse(tmp / "s.vq9")["recs"]]
    z = z_scores(feats)
    for args, thr in [(["cuts"], 2.5), (["motion"], 1.0), (["motion", "0.25"], 0.25), (["motion", "-1e9"], -1e9)]:
        want = [i + 1 for i, s in enumerate(z) if s > thr]
        assert ok("query", "s.vq9", *args, cwd=tmp) == str(want)
    assert ok("query", "s.vq9", "cuts", cwd=tmp) == "[13]"
    f = np.array(feats, np.float32)
    for ref in (0, 13, 23):
        d = np.sqrt(((f - f[ref]) ** 2).sum(axis=1, dtype=np.float32))
        order = [int(i) for i in np.argsort(d, kind="stable") if i != ref][:5]
        assert ok("query", "s.vq9", "similar", ref, cwd=tmp) == str(order)
    assert ok("query", "s.vq9", "time", "0", "0.1", cwd=tmp) == "[0, 1, 2]"
    assert ok("query", "s.vq9", "time", "0", "0.1000001", cwd=tmp) == "[0, 1, 2, 3]"
    assert ok("query", "s.vq9", "time", " 0.1 ", "inf", cwd=tmp) == str(list(range(3, 24)))
    assert ok("query", "s.vq9", "time", "1", "0", cwd=tmp) == "[]"


@pytest.mark.parametrize("size,pix_fmt", [("64x48", "yuv420p"), ("63x47", "yuv420p"), ("33x21", "yuv444p"),
                                          ("31x17", "gray")])
def test_ffmpeg_y4m_frames_come_back_pixel_for_pixel(tmp_path, size, pix_fmt):
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate=30", "-frames:v", 6, "-pix_fmt", pix_fmt,
           tmp_path / "t.y4m")
    luma = y4m_luma(tmp_path / "t.y4m")
    w, h = map(int, size.split("x"))
    assert ok("build", "t.y4m", "t.vq9", cwd=tmp_path).startswith("built 6 frames -> t.vq9")
    assert ok("info", "t.vq9", cwd=tmp_path) == (
        f"{{'frames': 6, 'fps': 30.0, 'duration_s': 0.17, 'resolution': '{w}x{h}', "
        f"'bytes': {(tmp_path / 't.vq9').stat().st_size}}}")
    for i in range(6):
        line = ok("get", "t.vq9", i, f"f{i}.png", cwd=tmp_path)
        png = (tmp_path / f"f{i}.png").read_bytes()
        assert line == f"frame {i} -> f{i}.png  sha256={hashlib.sha256(png).hexdigest()[:16]}\u2026"
        im = Image.open(tmp_path / f"f{i}.png")
        assert im.mode == "L"
        np.testing.assert_array_equal(np.asarray(im), luma[i])
    # GIF: frames in the given order, 100 ms each, looping.
    assert ok("export", "t.vq9", "a.gif", "3,3,0,-1", cwd=tmp_path) == "exported -> a.gif"
    gif = Image.open(tmp_path / "a.gif")
    assert gif.n_frames == 4 and gif.info["loop"] == 0
    for k, src in enumerate([3, 3, 0, 5]):
        gif.seek(k)
        assert gif.info["duration"] == 100
        np.testing.assert_array_equal(np.asarray(gif.convert("L")), luma[src])


def test_decoded_video_frames_colour_and_step(tmp_path):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=40x30:rate=10", "-frames:v", 9, "-c:v", "ffv1", "-pix_fmt", "bgr0",
           tmp_path / "c.mkv")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", tmp_path / "c.mkv", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "pipe:1"], capture_output=True, check=True).stdout
    ref = np.frombuffer(raw, np.uint8).reshape(9, 30, 40, 3)
    assert ok("build", "c.mkv", "c.vq9", "2", cwd=tmp_path).startswith("built 5 frames -> c.vq9")
    # A negative step keeps the same frames as its magnitude; a zero step is refused.
    assert ok("build", "c.mkv", "n.vq9", "-2", cwd=tmp_path).startswith("built 5 frames -> n.vq9")
    assert (tmp_path / "n.vq9").read_bytes() == (tmp_path / "c.vq9").read_bytes()
    proc = media("build", "c.mkv", "z.vq9", "0", cwd=tmp_path)
    assert proc.returncode == 1 and b"every must not be 0" in proc.stderr and not (tmp_path / "z.vq9").exists()
    c = parse(tmp_path / "c.vq9")
    for k, r in enumerate(c["recs"]):
        assert (r["H"], r["W"], r["C"]) == (30, 40, 3)
        np.testing.assert_array_equal(r["feat"], feature(ref[2 * k]))
        ok("get", "c.vq9", k, "f.png", cwd=tmp_path)
        np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "f.png")), ref[2 * k])
    # Test patterns have few colours: the GIF keeps them exactly.
    ok("export", "c.vq9", "c.gif", "1,4", cwd=tmp_path)
    gif = Image.open(tmp_path / "c.gif")
    for k, src in enumerate([1, 4]):
        gif.seek(k)
        np.testing.assert_array_equal(np.asarray(gif.convert("RGB")), ref[2 * src])
    # A playlist or concat list is not opened as video.
    (tmp_path / "l.txt").write_text("ffconcat version 1.0\nfile c.mkv\n")
    proc = media("build", "l.txt", "l.vq9", cwd=tmp_path)
    assert proc.returncode == 1 and not (tmp_path / "l.vq9").exists()


def test_tampered_frame_is_named_and_never_served(built):
    tmp, _ = built
    c = parse(tmp / "s.vq9")
    data = bytearray(c["data"])
    for k in (17, 20):
        data[c["start"] + c["recs"][k]["off"] + c["recs"][k]["ln"] // 2] ^= 0x10
    (tmp / "s.vq9").write_bytes(bytes(data))
    proc = media("verify", "s.vq9", cwd=tmp)
    assert (proc.returncode, proc.stdout) == (2, b"verify: ok=False, tampered_frame=17\n")
    for args in (["get", "s.vq9", "17", "x.png"], ["get", "s.vq9", "-7"], ["clip", "s.vq9", "x.vq9", "0,17"],
                 ["redact", "s.vq9", "x.vq9", "0"], ["export", "s.vq9", "x.gif", "17"]):
        proc = media(*args, cwd=tmp)
        named = "-7" if "-7" in args else "17"
        # A damaged frame: status 2, as a damaged container gets from every command.
        assert proc.returncode == 2 and f"frame {named} integrity check failed".encode() in proc.stderr, args
        assert proc.stdout == b""
    assert not any((tmp / n).exists() for n in ("x.png", "x.vq9", "x.gif"))
    # Only the global digest damaged: no frame to name.
    data = bytearray(c["data"])
    data[c["start"] - 33] ^= 1
    (tmp / "g.vq9").write_bytes(bytes(data))
    proc = media("verify", "g.vq9", cwd=tmp)
    assert (proc.returncode, proc.stdout) == (2, b"verify: ok=False\n")


def test_clip_and_redact(built):
    tmp, frames = built
    src = parse(tmp / "s.vq9")
    assert ok("clip", "s.vq9", "all.vq9", ",".join(map(str, range(24))), cwd=tmp).startswith("clip 24 frames")
    assert (tmp / "all.vq9").read_bytes() == src["data"]
    line = ok("clip", "s.vq9", "c.vq9", "3,1,3", cwd=tmp)
    assert line == f"clip 3 frames -> c.vq9 ({round((tmp / 'c.vq9').stat().st_size / 1000)} KB, verified)"
    c = parse(tmp / "c.vq9")
    assert [r["t"] for r in c["recs"]] == [np.float32(k / 30) for k in range(3)]
    assert [r["sha"] for r in c["recs"]] == [src["recs"][i]["sha"] for i in (3, 1, 3)]
    assert ok("verify", "c.vq9", cwd=tmp) == "verify: ok=True"

    assert ok("redact", "s.vq9", "r.vq9", "5,5,99,-1", cwd=tmp) == "redacted 1 frames -> r.vq9"
    assert ok("verify", "r.vq9", cwd=tmp) == "verify: ok=True"
    ok("get", "r.vq9", 5, "b.png", cwd=tmp)
    black = Image.open(tmp / "b.png")
    assert black.mode == "L" and not np.asarray(black).any() and black.size == (56, 40)
    r = parse(tmp / "r.vq9")
    assert not r["recs"][5]["feat"].any() and r["recs"][5]["t"] == src["recs"][5]["t"]
    ok("get", "r.vq9", 6, "f.png", cwd=tmp)
    np.testing.assert_array_equal(np.asarray(Image.open(tmp / "f.png")), frames[6])
    # A derived container never replaces its own source.
    before = (tmp / "r.vq9").read_bytes()
    for op, args in (("redact", ["7"]), ("clip", ["1,2"])):
        proc = media(op, "r.vq9", "./r.vq9", *args, cwd=tmp)
        assert proc.returncode != 0 and b"is the same file as the input" in proc.stderr, proc.stderr
    assert (tmp / "r.vq9").read_bytes() == before


@pytest.mark.parametrize("args,status,stream,text", [
    ([], 2, "err", "usage: vq9 media build|info|query|get|clip|export|redact|verify ..."),
    (["Build"], 2, "err", "unknown media op: Build"),
    (["help"], 2, "err", "unknown media op: help"),
    (["query", "missing.vq9", "shape"], 2, "err", "query kinds: time t0 t1 | motion [z] | cuts | similar i"),
    (["query", "s.vq9"], 1, "err", "error: missing argument: kind"),
    (["clip", "s.vq9", "x.vq9", "1,,2"], 1, "err", "error: invalid literal for int() with base 10: ''"),
    (["clip", "s.vq9", "x.vq9", "1,"], 1, "err", "error: invalid literal for int() with base 10: ''"),
    (["clip", "s.vq9", "x.vq9", "24"], 1, "err", "error: frame index 24 out of range (24 frames)"),
    (["get", "s.vq9", "x"], 1, "err", "error: invalid literal for int() with base 10: 'x'"),
    (["query", "s.vq9", "time", "0", "soon"], 1, "err", "error: could not convert string to float: 'soon'"),
    (["info", "s.y4m"], 2, "err", "error: not an VQ-9 media container"),
    (["get", "s.vq9", "1", "./s.vq9"], 2, "err", "error: refusing to write './s.vq9': it is the same file as the input"),
    (["build", "s.y4m", "s.y4m"], 2, "err", "error: refusing to write 's.y4m': it is the same file as the input"),
    (["get", "s.vq9", "007"], 0, "out", "frame 007 -> (in-memory)  sha256="),
    (["query", "s.vq9", "similar", "-1"], 0, "out", "["),
])
def test_command_line_table(built, args, status, stream, text):
    tmp, _ = built
    proc = media(*args, cwd=tmp)
    got = (proc.stdout if stream == "out" else proc.stderr).decode("utf-8")
    assert proc.returncode == status and got.startswith(text), (proc.stdout, proc.stderr)
    assert not (tmp / "x.vq9").exists()
    assert ok("verify", "s.vq9", cwd=tmp) == "verify: ok=True"


def test_empty_container(tmp_path):
    (tmp_path / "e.y4m").write_bytes(b"YUV4MPEG2 W8 H8 F30:1 C420jpeg\n")
    assert ok("build", "e.y4m", "e.vq9", cwd=tmp_path) == "built 0 frames -> e.vq9 (0 KB)"
    data = (tmp_path / "e.vq9").read_bytes()
    assert len(data) == 81 and data[17:49] == hashlib.sha256(b"").digest()
    assert data[49:] == hashlib.sha256(data[:49]).digest()
    assert ok("info", "e.vq9", cwd=tmp_path) == (
        "{'frames': 0, 'fps': 30.0, 'duration_s': 0, 'resolution': '-', 'bytes': 81}")
    assert ok("verify", "e.vq9", cwd=tmp_path) == "verify: ok=True"
    assert ok("query", "e.vq9", "cuts", cwd=tmp_path) == "[]"


def test_damaged_index_is_an_error_never_an_answer(built):
    # Features, times, sizes and the frame rate steer query and clip answers:
    # damage to any of them is refused by every reader and by verify.
    tmp, _ = built
    good = (tmp / "s.vq9").read_bytes()
    fields = {"fps": 13, "time": 17 + REC * 3 + 12, "height": 17 + REC * 3 + 16, "width": 17 + REC * 3 + 18,
              "feature": 17 + REC * 3 + 60, "offset": 17 + REC * 5}
    for name, at in fields.items():
        data = bytearray(good)
        data[at] ^= 0x04
        (tmp / "d.vq9").write_bytes(bytes(data))
        proc = media("verify", "d.vq9", cwd=tmp)
        assert (proc.returncode, proc.stdout) == (2, b"verify: ok=False\n"), name
        for args in (["query", "d.vq9", "cuts"], ["query", "d.vq9", "motion"], ["query", "d.vq9", "time", "0", "1"],
                     ["query", "d.vq9", "similar", "1"], ["info", "d.vq9"], ["clip", "d.vq9", "x.vq9", "1,2"],
                     ["get", "d.vq9", "2"]):
            proc = media(*args, cwd=tmp)
            assert proc.returncode == 2 and proc.stdout == b"", (name, args, proc.stdout)
            assert b"media index integrity check failed" in proc.stderr, (name, args, proc.stderr)
        assert not (tmp / "x.vq9").exists()
