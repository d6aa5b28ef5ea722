"""`vq9 info` and `vq9 integrity` on every container kind: structured, raw
fallback, framed, bundle by its id, a bare header, queryable ids, and files
without trailer."""
import hashlib
import os

import pytest

from cli_containers import MAGIC, SAMPLE, make_containers, run, trailer


@pytest.fixture(scope="module")
def containers(tmp_path_factory):
    return make_containers(tmp_path_factory.mktemp("info"))


def info_lines(path):
    r = run("info", path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    return r.stdout.decode().splitlines()


@pytest.mark.parametrize(
    "kind, fmt, codec, integrity",
    [
        ("structured", "container", "log (3)", "SHA-256 trailer present"),
        ("framed", "framed/streaming", "log (3)", "SHA-256 trailer present"),
        ("raw", "container", "id255 (255)", "SHA-256 trailer present"),
        ("bundle", "container", "id12 (12)", "none"),
        ("untrailed", "container", "log (3)", "none"),
    ],
)
def test_info_lines(containers, kind, fmt, codec, integrity):
    path, _ = containers[kind]
    size = f"{path.stat().st_size:,}"
    assert info_lines(path) == [
        f"file        : {path}  ({size} bytes)",
        f"format      : {fmt}",
        f"codec       : {codec}",
        f"integrity   : {integrity}",
        "queryable   : no (decompress to reconstruct the original)",
    ]


def test_info_edge_headers(tmp_path):
    # MAGIC and a trailer alone: a 4-byte core without a codec byte.
    bare = tmp_path / "bare.vq9"
    bare.write_bytes(MAGIC + trailer(b""))
    lines = info_lines(bare)
    assert lines[2] == "codec       : id-1 (-1)"
    assert lines[3] == "integrity   : SHA-256 trailer present"
    # The size counts the trailer: 1,000 bytes of core and 36 more.
    big = tmp_path / "big.vq9"
    big.write_bytes(MAGIC + b"\x03" + bytes(995) + trailer(b"x"))
    assert info_lines(big)[0] == f"file        : {big}  (1,036 bytes)"
    # The multi-template JSON id is not queryable in place.
    q2 = tmp_path / "q2.vq9"
    q2.write_bytes(MAGIC + b"\x0b" + bytes(8))
    assert info_lines(q2)[2:] == ["codec       : qjson2 (11)", "integrity   : none",
                                  "queryable   : no (decompress to reconstruct the original)"]


@pytest.mark.parametrize("codec_id, name", [(7, "qcolumnar"), (8, "qjson")])
def test_info_queryable_ids_report_their_schema_or_why_not(tmp_path, codec_id, name):
    path = tmp_path / f"{name}.vq9"
    path.write_bytes(MAGIC + bytes([codec_id]) + b"\x00" + trailer(b""))
    lines = info_lines(path)
    assert lines[2] == f"codec       : {name} ({codec_id})"
    # The schema of this empty stream set cannot be read, whether or not the
    # queryable reader is part of the build: one failure line, status 0.
    assert lines[4].startswith("queryable   : yes, but schema read failed (")
    assert len(lines) == 5


def test_info_refuses_non_containers_on_stderr_only(tmp_path):
    for name, data in [("empty", b""), ("three", b"VQ9"), ("trailer-only", trailer(b"abc")),
                       ("text", b"hello world\n"), ("magic-cut-by-trailer", b"VQ9" + trailer(b""))]:
        p = tmp_path / name
        p.write_bytes(data)
        r = run("info", p)
        assert r.returncode == 2, name
        assert r.stdout == b"", name
        assert r.stderr == f"{p}: not an VQ-9 file\n".encode(), name


@pytest.fixture
def private_tmp(tmp_path):
    d = tmp_path / "tmpdir"
    d.mkdir()
    return d


@pytest.mark.parametrize("kind", ["structured", "framed", "raw"])
def test_integrity_ok_leaves_nothing_behind(containers, private_tmp, kind):
    path, data = containers[kind]
    r = run("integrity", path, env={"TMPDIR": str(private_tmp)})
    assert r.returncode == 0, r.stderr
    digest = hashlib.sha256(data).hexdigest()[:16]
    lines = r.stdout.decode().splitlines()
    # The restore's own lines (naming the temporary file) come first.
    assert "decompressed -> " + str(private_tmp) in lines[0]
    assert lines[-1] == f"{path}: integrity OK  (sha256 {digest}\u2026, byte-for-byte)"
    assert list(private_tmp.iterdir()) == []


def test_integrity_failures_leave_nothing_behind(containers, private_tmp, tmp_path):
    good = containers["structured"][0].read_bytes()
    cases = {
        "payload-flip": good[:30] + bytes([good[30] ^ 0x40]) + good[31:],
        "digest-flip": good[:-10] + bytes([good[-10] ^ 1]) + good[-9:],
        "cut": good[: len(good) // 2] + good[-36:],
        "fake-trailer": b"plain text" + good[-36:],
        "raw-wrong-digest": containers["raw"][0].read_bytes()[:-36] + trailer(b"other"),
    }
    for name, data in cases.items():
        p = tmp_path / f"{name}.vq9"
        p.write_bytes(data)
        r = run("integrity", p, env={"TMPDIR": str(private_tmp)})
        assert r.returncode == 2, (name, r.stdout, r.stderr)
        line = r.stderr.decode()
        assert line == f"{p}: INTEGRITY FAIL \u2014 file is corrupt or not decodable (VQ9Error)\n", name
        assert list(private_tmp.iterdir()) == [], name


def test_integrity_without_trailer_makes_no_temp_file(containers, private_tmp):
    for kind in ("bundle", "untrailed"):
        path, _ = containers[kind]
        r = run("integrity", path, env={"TMPDIR": str(private_tmp)})
        assert r.returncode == 1
        assert r.stdout == f"{path}: no integrity trailer (cannot verify)\n".encode()
        assert r.stderr == b""
        assert list(private_tmp.iterdir()) == []


def test_round_trip_of_every_kind(containers, tmp_path):
    for kind in ("structured", "framed", "raw", "untrailed"):
        path, data = containers[kind]
        out = tmp_path / f"{kind}.out"
        r = run("decompress", path, out)
        assert r.returncode == 0, (kind, r.stderr)
        assert out.read_bytes() == data, kind
        assert os.path.getsize(out) == len(SAMPLE.read_bytes())
