"""The JSON-document and embedding-array codecs through the command line:
automatic selection picks them for real documents and arrays, every file
comes back byte for byte, and hostile inputs are stored, never refused with
a crash or left half-written."""

import struct

import pytest

# Larger corpus files are covered by the codecs' own round-trip tests and the
# benchmark; the command line runs the rest.
MAX_FILE = 800_000


def npy(descr, shape, data, version=1):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, shape)
    prefix = 10 if version == 1 else 12
    header += " " * ((-(prefix + len(header) + 1)) % 64) + "\n"
    size = struct.pack("<H" if version == 1 else "<I", len(header))
    return b"\x93NUMPY" + bytes([version, 0]) + size + header.encode() + data


def round_trip(vq9, tmp_path, domain, src):
    packed, back = tmp_path / (src.name + ".vq9"), tmp_path / (src.name + ".back")
    r = vq9("compress", domain, src, packed)
    assert r.returncode == 0, r.stderr
    d = vq9("decompress", packed, back)
    assert d.returncode == 0, d.stderr
    assert back.read_bytes() == src.read_bytes()
    return r.stdout.decode(), packed.stat().st_size


@pytest.mark.parametrize("family", ["jsondoc", "embed"])
def test_corpus_files_are_picked_and_kept(vq9, corpus, tmp_path, family):
    files = [p for p in sorted((corpus / family).iterdir()) if p.stat().st_size <= MAX_FILE]
    assert files
    for src in files:
        out, size = round_trip(vq9, tmp_path, "auto", src)
        assert f"selected codec: {family}" in out, (src.name, out)
        assert size < src.stat().st_size, src.name


def test_hostile_documents_are_stored(vq9, tmp_path):
    cases = {
        "deep.json": b"[" * 100_000 + b"]" * 100_000,
        "unclosed.json": b"[" * 100_000,
        "broken.json": b'{"a": [1, 2, tru',
        "garbage_after.json": b'{"a": 1}\n\x00\xff not json',
        "nul_in_string.json": b'{"a": "x\x00y"}',
    }
    for name, data in cases.items():
        src = tmp_path / name
        src.write_bytes(data)
        round_trip(vq9, tmp_path, "jsondoc", src)


def test_hostile_arrays_are_stored(vq9, tmp_path):
    f4 = struct.pack("<8f", *range(8))
    cases = {
        "truncated.npy": npy("<f4", "(100,)", f4),
        "object.npy": npy("|O", "(2,)", b"\x80\x02]q\x00."),
        "huge_shape.npy": npy("<f4", "(4294967296, 4294967296, 8)", f4),
        "bad_header_len.npy": b"\x93NUMPY\x01\x00\xff\xff{'descr'",
        "big_endian_v3.npy": npy(">f4", "(2, 4)", struct.pack(">8f", *range(8)), version=3),
    }
    for name, data in cases.items():
        src = tmp_path / name
        src.write_bytes(data)
        round_trip(vq9, tmp_path, "embed", src)


def test_containers_written_before_images_were_split_still_decode(vq9, tmp_path):
    # Written by the build before PNG image data was stored inflated and
    # before empty streams were left out: every stream present, the image as
    # plain base64 bytes.
    import hashlib
    from pathlib import Path

    packed = Path(__file__).parent / "golden" / "jsondoc-form1.vq9"
    back = tmp_path / "form1.json"
    d = vq9("decompress", packed, back)
    assert d.returncode == 0, d.stderr
    assert hashlib.sha256(back.read_bytes()).hexdigest() == (
        "6596db1655eaaad0f66636e8f513f03a3aa79c4d44d8c61cf189f574772d0509")


def test_containers_with_planned_images_still_decode(vq9, tmp_path):
    # A notebook of three PNG images: one zlib wrote at memory level 2, one
    # with fixed codes only (both rebuilt from deflate plans) and one at the
    # usual settings, their flat areas stored as fill records.
    import hashlib
    from pathlib import Path

    packed = Path(__file__).parent / "golden" / "jsondoc-planned-png.vq9"
    back = tmp_path / "planned.ipynb"
    d = vq9("decompress", packed, back)
    assert d.returncode == 0, d.stderr
    assert hashlib.sha256(back.read_bytes()).hexdigest() == (
        "1ffedd04e2e1bf7104e1d5ac70dc9fed448f92364babab6bf95bb57af1901a7d")


def png_file(width, height, idat_stream, chunk_size=8192, color=2, depth=8):
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0)
    idats = b"".join(chunk(b"IDAT", idat_stream[i:i + chunk_size]) for i in range(0, len(idat_stream), chunk_size))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + idats + chunk(b"IEND", b"")


def notebook(images):
    import base64
    import json

    cells = [{"cell_type": "code", "outputs": [{"data": {"image/png": base64.b64encode(png).decode() + tail}}]}
             for png, tail in images]
    return json.dumps({"cells": cells, "nbformat": 4}, indent=1).encode()


def test_notebook_images_round_trip_and_shrink(vq9, tmp_path):
    import zlib

    rows = b"".join(b"\x01" + bytes((x * y // 7) & 255 for x in range(3 * 120)) for y in range(90))

    def deflate(level, mem_level, strategy):
        c = zlib.compressobj(level, zlib.DEFLATED, 15, mem_level, strategy)
        return c.compress(rows) + c.flush()

    cases = {
        # zlib settings the encoder tries: the image data goes inflated.
        "usual.ipynb": [(png_file(120, 90, deflate(6, 8, zlib.Z_FILTERED), 1000), "\n"),
                        (png_file(120, 90, deflate(9, 9, zlib.Z_DEFAULT_STRATEGY)), ""),
                        (png_file(120, 90, deflate(1, 8, zlib.Z_DEFAULT_STRATEGY)), "")],
        # settings it does not try: rebuilt from a plan of the deflater's
        # choices; data after the zlib stream: kept as bytes.
        "unusual.ipynb": [(png_file(120, 90, deflate(6, 3, zlib.Z_DEFAULT_STRATEGY)), "\n"),
                          (png_file(120, 90, deflate(6, 8, zlib.Z_DEFAULT_STRATEGY) + b"junk"), "")],
        # a deflate bomb: 50 MB of zeros behind a header that declares 4x4.
        "bomb.ipynb": [(png_file(4, 4, zlib.compress(bytes(50_000_000), 9)), "\n")],
    }
    sizes = {}
    for name, images in cases.items():
        src = tmp_path / name
        src.write_bytes(notebook(images))
        out, sizes[name] = round_trip(vq9, tmp_path, "jsondoc", src)
        expect = {"usual.ipynb": ["'png_images': 3"], "unusual.ipynb": ["'png_images': 1", "'png_planned': 1"]}
        for part in expect.get(name, []):
            assert part in out, (name, out)
        if name == "bomb.ipynb":
            assert "png_images" not in out, out
        if name == "usual.ipynb":
            assert "png_planned" not in out, out
    assert sizes["usual.ipynb"] < sizes["unusual.ipynb"]
