"""Bad input to compress/decompress: the right message and status, and no
partial, corrupted or overwritten output."""
import hashlib
import pathlib

import pytest

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "samples" / "zeus_secure_sample.log"


@pytest.fixture
def container(vq9, tmp_path):
    out = tmp_path / "good.vq9"
    r = vq9("compress", "ssh", SAMPLE, out)
    assert r.returncode == 0, r.stderr
    return out


def test_round_trip_and_trailer(vq9, tmp_path, container):
    blob = container.read_bytes()
    assert blob[:5] == b"VQ9\x02\x00"
    assert blob[-4:] == b"\xa1S6\x01"
    assert blob[-36:-4] == hashlib.sha256(SAMPLE.read_bytes()).digest()
    back = tmp_path / "back.log"
    r = vq9("decompress", container, back)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == SAMPLE.read_bytes()
    assert b"integrity: SHA-256 verified (decode == original)" in r.stdout


def test_framed_round_trip(vq9, tmp_path):
    out = tmp_path / "f.vq9"
    r = vq9("compress", "log", SAMPLE, out, "--stream")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:5] == b"VQ9\x03\x03"
    back = tmp_path / "back.log"
    assert vq9("decompress", out, back).returncode == 0
    assert back.read_bytes() == SAMPLE.read_bytes()


def mutations(good: bytes):
    yield "empty", b"", b"not an VQ-9 file (only 0 bytes)"
    yield "bad-magic", b"PK\x03\x04" + good[4:], b"bad magic b'PK\\x03\\x04'"
    yield "truncated", good[: len(good) // 2], None
    yield "wrong-trailer", good[:-36] + bytes(32) + good[-4:], b"INTEGRITY CHECK FAILED"
    yield "id-13", good[:4] + b"\x0d" + good[5:], b"unknown codec id 13"
    # Flip one bit at many places across the file, trailer included.
    step = max(1, len(good) // 40)
    for i in range(0, len(good), step):
        b = bytearray(good)
        b[i] ^= 0x10
        yield f"flip-{i}", bytes(b), None


def assert_refused_or_exact(vq9, tmp_path, good: bytes, original: bytes):
    for name, data, message in mutations(good):
        src = tmp_path / f"{name}.vq9"
        src.write_bytes(data)
        out = tmp_path / f"{name}.out"
        out.write_bytes(b"existing output")
        r = vq9("decompress", src, out)
        if r.returncode == 0:
            # A flip that changes nothing observable (e.g. a preset byte the
            # decoder ignores) must still restore the exact original.
            assert out.read_bytes() == original, name
            continue
        assert r.returncode == 2, (name, r.returncode, r.stderr)
        assert r.stderr.startswith(b"error: "), (name, r.stderr)
        if message:
            assert message in r.stderr, (name, r.stderr)
        assert out.read_bytes() == b"existing output", name
        leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith(f".{name}.out")]
        assert not leftovers, leftovers


def test_damaged_containers_are_refused(vq9, tmp_path, container):
    assert_refused_or_exact(vq9, tmp_path, container.read_bytes(), SAMPLE.read_bytes())


def dicom_sample(rows=384, cols=384) -> bytes:
    """A native little-endian DICOM file of smooth 16-bit pixels with a few
    bits of noise: its pixel stream is large enough to be decoded in pieces
    while the output is written."""
    import random
    import struct

    def element(group, elem, vr, value):
        if vr in (b"OB", b"OW"):
            return struct.pack("<HH2sHI", group, elem, vr, 0, len(value)) + value
        return struct.pack("<HH2sH", group, elem, vr, len(value)) + value

    rng = random.Random(5)
    pixels = b"".join(struct.pack("<H", (r * 7 + c * 3 + rng.getrandbits(6)) & 0xFFFF)
                      for r in range(rows) for c in range(cols))
    out = bytes(128) + b"DICM"
    out += element(2, 0x0002, b"UI", b"1.2.840.10008.5.1.4.1.1.7\0")
    out += element(2, 0x0010, b"UI", b"1.2.840.10008.1.2.1\0")
    out += element(0x0008, 0x0060, b"CS", b"OT")
    for elem, value in ((0x0002, 1), (0x0010, rows), (0x0011, cols), (0x0100, 16)):
        out += element(0x0028, elem, b"US", struct.pack("<H", value))
    return out + element(0x7FE0, 0x0010, b"OW", pixels) + b"tail"


@pytest.mark.parametrize("domain", ["dicom"])
def test_damaged_structured_containers_are_refused(vq9, tmp_path, domain):
    # Codecs whose output goes out in pieces while their streams still
    # decompress: a damaged container still leaves the target untouched.
    src = tmp_path / "original"
    src.write_bytes({"dicom": dicom_sample}[domain]())
    good = tmp_path / "good.vq9"
    r = vq9("compress", domain, src, good)
    assert r.returncode == 0, r.stderr
    assert good.read_bytes()[4] != 0xFF, "the raw fallback won: the sample no longer exercises the codec"
    back = tmp_path / "back"
    assert vq9("decompress", good, back).returncode == 0
    assert back.read_bytes() == src.read_bytes()
    assert_refused_or_exact(vq9, tmp_path, good.read_bytes(), src.read_bytes())


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["compress", "nosuch", SAMPLE, "{out}"], 2, b""),
        (["compress", "log", "{tmp}/missing.log", "{out}"], None, b"No such file or directory"),
        (["compress", "log", SAMPLE, "{tmp}/no/such/dir/x.vq9"], None, b"No such file or directory"),
        (["decompress", "{tmp}/missing.vq9", "{out}"], None, b"No such file or directory"),
    ],
)
def test_compress_refusals(vq9, tmp_path, args, status, message):
    out = tmp_path / "out.vq9"
    out.write_bytes(b"existing output")
    argv = [str(a).replace("{out}", str(out)).replace("{tmp}", str(tmp_path)) for a in args]
    r = vq9(*argv)
    assert r.returncode != 0
    if status is not None:
        assert r.returncode == status
    assert r.stderr.startswith(b"error: ") or b"usage" in r.stderr.lower() or b"invalid choice" in r.stderr
    assert message in r.stderr
    assert out.read_bytes() == b"existing output"


@pytest.mark.parametrize("keep", [6, 7, 12])
def test_cut_raw_fallback_is_refused(vq9, tmp_path, keep):
    # A raw-fallback container cut after its back-end byte (or inside the
    # payload) holds no output to give: decompress and region extraction
    # refuse it rather than write an empty file.
    import lzma
    cut = tmp_path / "cut.vq9"
    cut.write_bytes((b"VQ9\x02\xff\x00" + lzma.compress(b"##fileformat=VCFv4.2\n" * 50))[:keep])
    out = tmp_path / "out"
    for args in (["decompress", cut, out], ["query", cut, "--region", "1:1-9", "--extract", out]):
        r = vq9(*args)
        assert r.returncode == 2, (args, r.returncode, r.stdout, r.stderr)
        assert r.stderr.startswith(b"error: "), r.stderr
        assert not out.exists()


def test_malformed_osm_is_bad_input(vq9, tmp_path):
    # Text that is not UTF-8 is malformed input at compress time: status 4,
    # no output.
    src = tmp_path / "b.osm"
    src.write_bytes(b"<osm>\xff</osm>\n")
    out = tmp_path / "b.vq9"
    r = vq9("compress", "osm", src, out)
    assert r.returncode == 4, (r.returncode, r.stderr)
    assert r.stderr.startswith(b"error: ") and not out.exists()
