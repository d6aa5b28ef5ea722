"""The numeric optimize engine against numpy and the back-ends' own tools.

`tunewell_probe METHOD IN OUT` codes a column with one named method, so every
method's stored parameters and residuals can be recomputed here with numpy
doing the same arithmetic (wrapping int64 differences, the least-squares
weights and their binary64 prediction rule, the real FFT and its inverse);
payloads are opened with Python's lzma, bz2 and zlib and the zstd and brotli
commands. Bounded containers are re-checked by tunewell_certcheck.py from the
restored values alone; damaged containers must be refused without output.
"""
import bz2
import hashlib
import json
import lzma
import pathlib
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from conftest import program

HERE = pathlib.Path(__file__).resolve().parent
METHODS = ["identity", "delta", "double_delta", "ar_lpc", "fft_sparse"]
CODECS = ["xz", "zstd", "bz2", "zlib", "brotli"]
I64 = np.int64


def run(name, *args):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, text=True)


def tunewell(*args, ok=True):
    proc = run("tunewell", *args)
    if ok:
        assert proc.returncode == 0, (proc.stdout, proc.stderr)
    return proc


# ---- the container, read with struct and the back-ends' own decoders -------

def peer_decompress(codec, payload):
    if codec == 0:
        return lzma.decompress(payload, format=lzma.FORMAT_RAW,
                               filters=[{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME}])
    if codec == 2:
        return bz2.decompress(payload)
    if codec == 3:
        return zlib.decompress(payload)
    tool = {1: ["zstd", "-d", "-q", "-c"], 4: ["brotli", "-d", "-c"]}[codec]
    return subprocess.run(tool, input=payload, capture_output=True, check=True).stdout


def varints(values):
    out = bytearray()
    for x in values.tolist():
        u = ((x << 1) ^ (x >> 63)) & 0xFFFFFFFFFFFFFFFF
        while u >= 0x80:
            out.append((u & 0x7F) | 0x80)
            u >>= 7
        out.append(u)
    return bytes(out)


def read_varints(buf, n, pos=0):
    vals = []
    for _ in range(n):
        u = shift = 0
        while True:
            b = buf[pos]
            pos += 1
            u |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        vals.append((u >> 1) ^ -(u & 1))
    return np.array(vals, dtype=I64), pos


def open_container(path):
    blob = pathlib.Path(path).read_bytes()
    assert blob[:4] == b"VQ9O"
    version, mode, method, codec, n, step, plen = struct.unpack_from("<BBBBQqI", blob, 4)
    params = blob[28:28 + plen]
    (clen,) = struct.unpack_from("<I", blob, 28 + plen)
    payload = blob[32 + plen:32 + plen + clen]
    raw = peer_decompress(codec, payload)
    residuals, used = read_varints(raw, n)
    assert used == len(raw) and varints(residuals) == raw
    assert len(blob) == 64 + plen + clen
    return {"version": version, "mode": mode, "method": METHODS[method], "codec": CODECS[codec], "n": n,
            "step": step, "params": params, "residuals": residuals, "trailer": blob[-32:], "size": len(blob)}


# ---- the methods in numpy ----------------------------------------------------

def ref_delta(x):
    y = x.copy()
    y[1:] = x[1:] - x[:-1]  # int64 arrays wrap
    return y


def ref_arlpc(x, params, p=4):
    """Checks the stored weights against numpy's minimum-norm least squares
    and returns the residuals of the prediction rule with those weights."""
    n = len(x)
    assert params[0] == p
    q, _ = read_varints(params, p, 1)
    xf = x.astype(np.float64)
    X = np.stack([xf[p - 1 - j:n - 1 - j] for j in range(p)], axis=1)
    coef = np.linalg.lstsq(X, xf[p:], rcond=None)[0]
    np.testing.assert_array_equal(q, np.rint(coef * 4096).astype(I64))
    w = q.astype(np.float64) / 4096.0
    s = np.zeros(n - p)
    for j in range(p):
        s = s + w[j] * xf[p - 1 - j:n - 1 - j]
    r = x.copy()
    r[p:] = x[p:] - np.rint(s).astype(I64)
    return r


def ref_fft(x, params, k=12):
    n = len(x)
    F = np.fft.rfft(x.astype(np.float64))
    nf, m = struct.unpack_from("<II", params)
    assert (nf, m) == (n // 2 + 1, min(k, n // 2 + 1))
    bins, pos = read_varints(params, m, 8)
    re, pos = read_varints(params, m, pos)
    im, pos = read_varints(params, m, pos)
    assert pos == len(params) and list(bins) == sorted(bins)
    strongest = np.lexsort((np.arange(nf), -np.abs(F)))[:m]
    assert set(bins.tolist()) == set(strongest.tolist())
    np.testing.assert_array_equal(re, np.rint(F.real[bins]).astype(I64))
    np.testing.assert_array_equal(im, np.rint(F.imag[bins]).astype(I64))
    Z = np.zeros(nf, dtype=complex)
    Z[bins] = re.astype(np.float64) + 1j * im.astype(np.float64)
    return x - np.rint(np.fft.irfft(Z, n)).astype(I64)


def reference_residuals(method, x, params):
    if method == "identity":
        return x
    if method == "delta":
        return ref_delta(x)
    if method == "double_delta":
        return ref_delta(ref_delta(x))
    if method == "ar_lpc":
        return ref_arlpc(x, params)
    return ref_fft(x, params)


def write_column(path, x):
    path.write_text("".join(f"{v}\n" for v in x.tolist()))
    return path


def signal(n, seed, offset=5000):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    v = offset + 800 * np.sin(2 * np.pi * 7 * t / n) + 300 * np.cos(2 * np.pi * 31 * t / n + 1.0)
    return (np.rint(v) + rng.integers(-4, 5, n)).astype(I64)


COLUMNS = {
    "signal": lambda: signal(2000, 1),
    "signal_odd": lambda: signal(1999, 2),
    "walk": lambda: np.cumsum(np.random.default_rng(3).integers(-50, 51, 1500)).astype(I64),
    "ar": lambda: (lambda r: np.array([int(v) for v in np.round(
        np.cumsum(np.cumsum(r.normal(0, 3, 1200))))], dtype=I64))(np.random.default_rng(4)),
    "large": lambda: signal(600, 5, offset=1 << 62),
    "wrapping": lambda: np.array([2**63 - 1, -2**63] * 20 + [0, 1, -1], dtype=I64),
}


@pytest.mark.parametrize("column", sorted(COLUMNS))
def test_every_method_matches_numpy(tmp_path, column):
    x = COLUMNS[column]()
    src = write_column(tmp_path / "col.txt", x)
    sizes = {}
    for method in METHODS:
        out = tmp_path / f"{method}.vq9o"
        proc = run("tunewell_probe", method, src, out)
        if proc.returncode != 0:
            # Only the signal models may decline a column (out of range or
            # too near a rounding boundary); the bake-off then skips them.
            assert method in ("ar_lpc", "fft_sparse") and column in ("large", "wrapping"), proc.stderr
            continue
        c = open_container(out)
        assert c["method"] == method and c["n"] == len(x) and c["mode"] == 0 and c["step"] == 0
        if method in ("identity", "delta", "double_delta"):
            assert c["params"] == b""
        np.testing.assert_array_equal(c["residuals"], reference_residuals(method, x, c["params"]), err_msg=method)
        assert c["trailer"] == hashlib.sha256(x.astype("<i8").tobytes()).digest()
        restored = tmp_path / f"{method}.npy"
        tunewell("decompress", out, restored)
        np.testing.assert_array_equal(np.load(restored), x)
        sizes[method] = c["size"]
    # The bake-off keeps the smallest of them (the probe uses each method's best codec).
    best = tmp_path / "best.vq9o"
    line = tunewell("compress", src, best).stdout
    assert open_container(best)["size"] == min(sizes.values())
    assert f"  {min(sizes.values())} bytes  method=" in line


def test_payloads_and_text_output(tmp_path):
    x = COLUMNS["walk"]()
    src = write_column(tmp_path / "walk.csv", x)
    out = tmp_path / "w.vq9o"
    line = tunewell("compress", src, out).stdout
    c = open_container(out)
    assert line == f"wrote {out}  {c['size']} bytes  method={c['method']} codec={c['codec']} mode=lossless\n"
    back = tmp_path / "w.txt"
    assert tunewell("decompress", out, back).stdout == \
        f"wrote {back}  {len(x)} values  ({c['method']}/{c['codec']}, lossless)\n"
    assert back.read_text() == src.read_text()
    # The raw LZMA2 payload also opens with the xz command.
    signal_src = write_column(tmp_path / "s.txt", signal(3000, 8))
    probe = tmp_path / "p.vq9o"
    run("tunewell_probe", "delta", signal_src, probe)
    blob = probe.read_bytes()
    (plen,) = struct.unpack_from("<I", blob, 24)
    (clen,) = struct.unpack_from("<I", blob, 28 + plen)
    if blob[7] == 0:
        xz = subprocess.run(["xz", "--format=raw", "--lzma2=preset=9e", "-d", "-c"],
                            input=blob[32 + plen:32 + plen + clen], capture_output=True, check=True)
        assert xz.stdout == varints(ref_delta(signal(3000, 8)))


@pytest.mark.parametrize("array", [
    np.arange(24, dtype=np.int32).reshape(4, 6),
    np.asfortranarray(np.arange(-12, 12, dtype=">i2").reshape(3, 8)),
    np.array([0, 255, 7], dtype=np.uint8),
    np.array([True, False, True]),
    np.array([1e15, -3.0, 0.0]),
    np.array([2**63 - 1, -2**63, 0], dtype=np.int64),
    np.zeros(0, dtype=np.int64),
])
def test_npy_input_round_trips(tmp_path, array):
    src = tmp_path / "in.npy"
    np.save(src, array)
    tunewell("compress", src, tmp_path / "a.vq9o")
    tunewell("decompress", tmp_path / "a.vq9o", tmp_path / "out.npy")
    back = np.load(tmp_path / "out.npy")
    assert back.dtype == np.dtype("<i8") and back.ndim == 1
    np.testing.assert_array_equal(back, np.ravel(array, order="C").astype(np.int64))


def test_fractional_input_refused(tmp_path):
    for name, body in (("f.csv", "1\n2.5\n"), ("f.npy", None)):
        src = tmp_path / name
        if body is None:
            np.save(src, np.array([1.0, 2.9]))
        else:
            src.write_text(body)
        proc = tunewell("compress", src, tmp_path / "x.vq9o", ok=False)
        assert proc.returncode == 1 and proc.stderr.startswith("error: ValueError: ")
        assert not (tmp_path / "x.vq9o").exists()


@pytest.mark.parametrize("bound", [0.001, 0.01, 0.1])
@pytest.mark.parametrize("column", ["signal", "large", "walk"])
def test_bound_certificate_rechecked(tmp_path, column, bound):
    x = COLUMNS[column]()
    src = write_column(tmp_path / "col.txt", x)
    out = tmp_path / "b.vq9o"
    lines = tunewell("compress", src, out, "--bound", bound).stdout.splitlines()
    rng = int(x.max()) - int(x.min())
    step = max(1, int(2 * bound * max(float(rng), 1.0)))
    assert lines[0].endswith(f" mode=bounded max_err={step // 2}")
    tunewell("decompress", out, tmp_path / "r.npy")
    verify = tunewell("verify", out).stdout.splitlines()
    assert verify[1].startswith("bound certificate: {'mode': 'bounded', ")
    printed = verify[1].split("'certificate_sha256': '")[1][:64]
    assert lines[1] == f"certificate: {printed[:16]} ..."
    checker = subprocess.run([sys.executable, HERE / "tunewell_certcheck.py", src, out, tmp_path / "r.npy", printed],
                             capture_output=True, text=True)
    result = json.loads(checker.stdout)
    assert checker.returncode == 0, result
    assert result["max_abs_error"] == step // 2 and result["achieved_max_abs_error"] <= step // 2


@pytest.mark.parametrize("damage, message", [
    (lambda b: b"VQ9X" + b[4:], "not an VQ9O container"),
    (lambda b: b"", "not an VQ9O container"),
    (lambda b: b[:-1], "integrity check failed (VQ9O trailer mismatch)"),
    (lambda b: b[:-32] + bytes(32), "integrity check failed (VQ9O trailer mismatch)"),
    (lambda b: b[:8] + struct.pack("<Q", struct.unpack_from("<Q", b, 8)[0] - 1) + b[16:],
     "integrity check failed (VQ9O trailer mismatch)"),
    (lambda b: b[:5] + b"\x00" + b[6:], "VQ9O mode byte disagrees with its step"),
    (lambda b: b[:6] + b"\x09" + b[7:], "unknown VQ9O method id 9"),
    (lambda b: b[:20], "truncated VQ9O header"),
    (lambda b: b[:40], None),
])
def test_damaged_containers_refused(tmp_path, damage, message):
    src = write_column(tmp_path / "col.txt", signal(500, 6))
    good = tmp_path / "good.vq9o"
    tunewell("compress", src, good, "--bound", "0.01")
    bad = tmp_path / "bad.vq9o"
    bad.write_bytes(damage(good.read_bytes()))
    for args in (("verify", bad), ("decompress", bad, tmp_path / "out.npy")):
        proc = tunewell(*args, ok=False)
        # A damaged container: status 2, as for every command.
        assert proc.returncode == 2 and proc.stdout == ""
        assert proc.stderr.startswith("error: VQ9Error: "), proc.stderr
        if message:
            assert proc.stderr == f"error: VQ9Error: {message}\n"
    assert not (tmp_path / "out.npy").exists()


def test_command_line_statuses(tmp_path):
    assert tunewell().stdout.startswith("vq9-optimize")
    unknown = tunewell("Compress", ok=False)
    assert unknown.returncode == 1 and "CLI:" in unknown.stdout
    missing = tunewell("compress", "only-in.csv", ok=False)
    assert missing.returncode == 2 and missing.stderr.startswith("error: ")
    absent = tunewell("verify", tmp_path / "nothing.vq9o", ok=False)
    assert absent.returncode == 1 and absent.stderr.startswith("error: FileNotFoundError: ")
    # An empty text file is a column of no values; bounding it is an error.
    empty = tmp_path / "e.csv"
    empty.write_text("")
    assert "mode=lossless" in tunewell("compress", empty, tmp_path / "e.vq9o").stdout
    bounded = tunewell("compress", empty, tmp_path / "e2.vq9o", "--bound", "0.1", ok=False)
    assert bounded.returncode == 1 and "empty column" in bounded.stderr
