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
