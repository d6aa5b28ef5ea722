"""Bundles: satchel's command line and `vq9 bundle` / `vq9 decompress`
against the layout read here with Python's lzma and hashlib, and bundles
rewritten by hand to carry hostile or damaged entries."""
import hashlib
import json
import lzma
import os
import pathlib
import subprocess

import pytest

from cli_containers import put_varint, varint
from conftest import program

MAGIC = b"VQ9\x02"


def satchel(*args, cwd=None):
    return subprocess.run([program("satchel"), *map(str, args)], capture_output=True, cwd=cwd)


def read_bundle(path):
    """[(name, backend, payload)] of the bundle's stream set."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == MAGIC and data[4] == 12
    count, pos = varint(data, 5)
    streams = []
    for _ in range(count):
        n, pos = varint(data, pos)
        name = data[pos:pos + n].decode()
        pos += n
        backend = data[pos]
        pos += 1
        n, pos = varint(data, pos)
        streams.append((name, backend, data[pos:pos + n]))
        pos += n
    assert pos == len(data), "nothing may follow the manifest"
    return streams


def write_bundle(path, entries, manifest):
    """A bundle of the given inner containers and manifest list."""
    streams = [(f"e{i}", 2, e) for i, e in enumerate(entries)]
    streams.append(("manifest", 0, lzma.compress(json.dumps(manifest).encode())))
    out = bytearray(MAGIC + b"\x0c" + put_varint(len(streams)))
    for name, backend, payload in streams:
        out += put_varint(len(name)) + name.encode() + bytes([backend]) + put_varint(len(payload)) + payload
    pathlib.Path(path).write_bytes(bytes(out))


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "x.csv").write_text("id,name,price\n" + "".join(f"{i},n{i % 7},{i * 1.5}\n" for i in range(300)))
    (tmp_path / "b.log").write_text("".join(f"Jan  1 00:00:{i % 60:02d} host app[{i}]: event {i}\n" for i in range(200)))
    (tmp_path / "empty.txt").write_bytes(b"")
    (tmp_path / "caf\u00e9.txt").write_text("bonjour\n")
    return tmp_path


def test_create_list_extract_verify(tree, tmp_path):
    inputs = ["a/x.csv", "b.log", "empty.txt", "caf\u00e9.txt"]
    r = satchel("create", "all.vq9", *inputs, cwd=tree)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("  + a/x.csv: ") and lines[0].endswith(" B (qcolumnar)")
    assert lines[-1].startswith("bundle: 4 entries, ")

    streams = read_bundle(tree / "all.vq9")
    assert [(n, b) for n, b, _ in streams] == [("e0", 2), ("e1", 2), ("e2", 2), ("e3", 2), ("manifest", 0)]
    manifest_text = lzma.decompress(streams[-1][2])
    assert b"caf\\u00e9.txt" in manifest_text and manifest_text.isascii()
    manifest = json.loads(manifest_text)
    assert [list(m) for m in manifest] == [["name", "size", "sha256", "codec", "vq9_bytes"]] * 4
    for (name, _, payload), m, src in zip(streams, manifest, inputs):
        data = (tree / src).read_bytes()
        assert m["name"] == src and m["size"] == len(data)
        assert m["sha256"] == hashlib.sha256(data).hexdigest()
        assert m["vq9_bytes"] == len(payload) and payload[:4] == MAGIC
    assert manifest[0]["codec"] == "qcolumnar"

    r = satchel("list", tree / "all.vq9")
    assert r.returncode == 0
    first = r.stdout.decode().splitlines()[0]
    size = f"{manifest[0]['size']:,}"
    assert first == f"{'a/x.csv':<40} {size:>12} -> {manifest[0]['vq9_bytes']:>10,} B  qcolumnar"

    out = tmp_path / "out"
    r = satchel("extract", tree / "all.vq9", "-C", out)
    assert r.returncode == 0, r.stderr
    assert b"  = a/x.csv (" in r.stdout and b"sha256 verified)" in r.stdout
    for src in inputs:
        assert (out / src).read_bytes() == (tree / src).read_bytes()

    r = satchel("extract", tree / "all.vq9", "b.log", "-C", tmp_path / "one")
    assert r.returncode == 0 and sorted(os.listdir(tmp_path / "one")) == ["b.log"]
    r = satchel("extract", tree / "all.vq9", "nope", "-C", tmp_path / "none")
    assert r.returncode == 1 and b"no entry named 'nope'" in r.stderr
    assert os.listdir(tmp_path / "none") == []

    r = satchel("verify", tree / "all.vq9")
    assert r.returncode == 0 and r.stdout.decode().endswith("OK: 4 entries byte-exact\n")


def test_vq9_bundle_and_decompress(tree, tmp_path, vq9):
    r = vq9("bundle", "all.vq9", "a/x.csv", "b.log", "a/x.csv", cwd=tree)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith("bundle written: all.vq9 (3 entries)\n")
    out = tmp_path / "restored"
    r = vq9("decompress", tree / "all.vq9", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(f"[bundle] extracted 3 entries -> {out}\n")
    assert (out / "a" / "x.csv").read_bytes() == (tree / "a" / "x.csv").read_bytes()
    assert (out / "b.log").read_bytes() == (tree / "b.log").read_bytes()

    # A missing input: an error, and no bundle left behind.
    r = vq9("bundle", "new.vq9", "b.log", "missing.csv", cwd=tree)
    assert r.returncode == 1 and b"missing.csv" in r.stderr
    assert not (tree / "new.vq9").exists()


def hostile(tree, tmp_path, names, payload_of=None):
    """A bundle whose entries carry the inner containers of b.log under the given names."""
    good = tmp_path / "good.vq9"
    assert satchel("create", good, "b.log", cwd=tree).returncode == 0
    (_, _, inner), (_, _, man) = read_bundle(good)
    m = json.loads(lzma.decompress(man))[0]
    entries, manifest = [], []
    for name in names:
        entries.append(payload_of(inner) if payload_of else inner)
        manifest.append(dict(m, name=name))
    path = tmp_path / "hostile.vq9"
    write_bundle(path, entries, manifest)
    return path


@pytest.mark.parametrize("names,refused", [
    (["../evil.txt"], "'../evil.txt'"),
    (["/tmp/abs-evil.txt"], "'/tmp/abs-evil.txt'"),
    (["../out2/x.txt"], "'../out2/x.txt'"),
    (["ok.txt", "a/../../evil.txt"], "'a/../../evil.txt'"),
    ([""], "''"),
])
def test_unsafe_entry_paths_are_refused(tree, tmp_path, names, refused):
    bundle = hostile(tree, tmp_path, names)
    out = tmp_path / "out"
    r = satchel("extract", bundle, "-C", out)
    assert r.returncode == 1
    assert f"unsafe entry path {refused}".encode() in r.stderr
    assert not (tmp_path / "evil.txt").exists() and not (tmp_path / "out2").exists()
    assert not pathlib.Path("/tmp/abs-evil.txt").exists()
    assert os.listdir(out) == []  # nothing written before the refusal either


def test_entry_paths_inside_and_links_out(tree, tmp_path):
    bundle = hostile(tree, tmp_path, ["a/../b.txt"])
    r = satchel("extract", bundle, "-C", tmp_path / "out")
    assert r.returncode == 0 and (tmp_path / "out" / "b.txt").exists()

    # A folder of the output that links outside it does not carry an entry out.
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "linked"
    out.mkdir()
    (out / "sub").symlink_to(outside)
    r = satchel("extract", hostile(tree, tmp_path, ["sub/x.txt"]), "-C", out)
    assert r.returncode == 1 and b"unsafe entry path 'sub/x.txt'" in r.stderr
    assert os.listdir(outside) == []


def test_duplicates_nesting_and_damage(tree, tmp_path):
    out = tmp_path / "out"
    # Two different files under one name would lose the first.
    bundle = hostile(tree, tmp_path, ["x.txt", "x.txt"])
    streams = read_bundle(bundle)
    manifest = json.loads(lzma.decompress(streams[-1][2]))
    manifest[1]["sha256"] = "0" * 64
    write_bundle(bundle, [streams[0][2], streams[1][2]], manifest)
    r = satchel("extract", bundle, "-C", out)
    assert r.returncode == 1 and b"duplicate entry name 'x.txt'" in r.stderr
    assert os.listdir(out) == []

    # A bundle inside a bundle is refused, not followed.
    inner_bundle = (tmp_path / "good.vq9").read_bytes()
    r = satchel("extract", hostile(tree, tmp_path, ["n.vq9"], lambda _: inner_bundle), "-C", tmp_path / "n")
    assert r.returncode == 1 and b"nested bundles are refused" in r.stderr

    # A manifest digest that does not match: that entry goes, earlier ones stay.
    bundle = hostile(tree, tmp_path, ["first.txt", "second.txt"])
    streams = read_bundle(bundle)
    manifest = json.loads(lzma.decompress(streams[-1][2]))
    manifest[1]["sha256"] = "f" * 64
    write_bundle(bundle, [streams[0][2], streams[1][2]], manifest)
    r = satchel("extract", bundle, "-C", tmp_path / "d")
    assert r.returncode == 1 and b"entry 'second.txt' failed manifest sha256" in r.stderr
    assert os.listdir(tmp_path / "d") == ["first.txt"]
    r = satchel("verify", bundle)
    assert r.returncode == 1 and b"OK: " not in r.stdout

    # An inner trailer that does not match: decompress refuses, nothing stays.
    def tamper(inner):
        return inner[:-36] + bytes([inner[-36] ^ 1]) + inner[-35:]
    r = satchel("extract", hostile(tree, tmp_path, ["t.txt"], tamper), "-C", tmp_path / "t")
    assert r.returncode == 1 and b"INTEGRITY CHECK FAILED" in r.stderr
    assert os.listdir(tmp_path / "t") == []

    # An entry that would land on the bundle itself.
    bundle = hostile(tree, tmp_path, ["hostile.vq9"])
    before = bundle.read_bytes()
    r = satchel("extract", bundle, "-C", tmp_path)
    assert r.returncode == 1 and b"SameFileError" in r.stderr and bundle.read_bytes() == before

    # Not a bundle at all, and a manifest of the wrong shape.
    (tmp_path / "plain.vq9").write_bytes(MAGIC + b"\x03abc")
    r = satchel("list", tmp_path / "plain.vq9")
    assert r.returncode == 1 and b"is not an VQ-9 bundle" in r.stderr
    write_bundle(tmp_path / "odd.vq9", [], [{"name": 5}])
    r = satchel("list", tmp_path / "odd.vq9")
    assert r.returncode == 1 and b"malformed manifest" in r.stderr


def test_usage_errors():
    assert satchel().returncode == 2
    assert satchel("create", "out.vq9").returncode == 2
    assert satchel("frobnicate").returncode == 2
    assert satchel("--help").returncode == 0
