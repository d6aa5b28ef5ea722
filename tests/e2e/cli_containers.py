"""Containers of every kind for the command-line tests, made by the built
program or by hand from the layout (raw fallback, bundle header, bare
trailer), and small helpers shared by the end-to-end tests (the stream directory
among them)."""
import hashlib
import lzma
import os
import pathlib
import subprocess

from conftest import SOURCE_DIR, program

MAGIC = b"VQ9\x02"
MAGIC_STREAM = b"VQ9\x03"
INTEG_MAGIC = b"\xa1S6\x01"
SAMPLE = SOURCE_DIR / "samples" / "zeus_secure_sample.log"
NOT_BUILT = b"not part of this build"


def varint(data, pos):
    """(value, next position) of the unsigned varint at `pos`."""
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def put_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def streams_of(blob):
    """[(name, back-end, payload start, payload end)] of a structured container."""
    count, pos = varint(blob, 5)
    out = []
    for _ in range(count):
        n, pos = varint(blob, pos)
        name = blob[pos:pos + n].decode()
        backend = blob[pos + n]
        size, pos = varint(blob, pos + n + 1)
        out.append((name, backend, pos, pos + size))
        pos += size
    return out


def trailer(data: bytes) -> bytes:
    return hashlib.sha256(data).digest() + INTEG_MAGIC


def raw_fallback(data: bytes) -> bytes:
    """A raw-fallback container (codec byte 255, xz back-end) with its trailer."""
    return MAGIC + b"\xff\x00" + lzma.compress(data) + trailer(data)


def bundle_like() -> bytes:
    """A file that starts like a bundle (codec byte 12); bundles carry no trailer."""
    return MAGIC + b"\x0c" + b'{"entries": []}'


def run(*args, env=None, cwd=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([program("vq9"), *map(str, args)], capture_output=True, env=full_env, cwd=cwd)


def make_containers(tmp: pathlib.Path) -> dict:
    """name -> (path, original bytes or None). Structured and framed ones are
    written by the program with the log codec."""
    data = SAMPLE.read_bytes()
    out = {}
    structured = tmp / "log.vq9"
    r = run("compress", "log", SAMPLE, structured)
    assert r.returncode == 0, r.stderr
    out["structured"] = (structured, data)
    framed = tmp / "framed.vq9"
    r = run("compress", "log", SAMPLE, framed, "--stream", "--chunk-lines", "700")
    assert r.returncode == 0, r.stderr
    out["framed"] = (framed, data)
    raw = tmp / "raw.vq9"
    raw.write_bytes(raw_fallback(data))
    out["raw"] = (raw, data)
    bundle = tmp / "bundle.vq9"
    bundle.write_bytes(bundle_like())
    out["bundle"] = (bundle, None)
    untrailed = tmp / "untrailed.vq9"
    untrailed.write_bytes(structured.read_bytes()[:-36])
    out["untrailed"] = (untrailed, data)
    return out
