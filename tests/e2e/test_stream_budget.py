"""A structured container's streams decode within a budget that follows from
the file's size: a stream the codec reads, inflated to hundreds of MiB from
a few KB, is refused before it is decoded (and before memory is taken), and
an input whose streams would pass the budget is written in the raw form,
which reads back exactly."""
import lzma

import pytest

from cli_containers import INTEG_MAGIC, SAMPLE, put_varint, streams_of
from test_stream_bounded import peak_kib, sanitized_build

from conftest import program

TRAILER = 36


def zeros_xz(n):
    """xz of n zero bytes, made a piece at a time."""
    c = lzma.LZMACompressor(preset=1)
    piece = bytes(1 << 24)
    out = []
    while n > 0:
        out.append(c.compress(piece[:min(n, len(piece))]))
        n -= len(piece)
    out.append(c.flush())
    return b"".join(out)


def with_stream(blob, name, backend, payload):
    """The structured container with one more stream record (its trailer kept):
    a record of a name already present replaces the stream of that name."""
    assert blob.endswith(INTEG_MAGIC)
    core = blob[:-TRAILER]
    count = len(streams_of(core))
    records = core[5 + len(put_varint(count)):]
    return (core[:5] + put_varint(count + 1) + records + put_varint(len(name)) + name + bytes([backend])
            + put_varint(len(payload)) + payload + blob[-TRAILER:])


@pytest.fixture
def log_container(vq9, tmp_path):
    out = tmp_path / "log.vq9"
    r = vq9("compress", "log", SAMPLE, out)
    assert r.returncode == 0, r.stderr
    return out.read_bytes()


# (stream name, back-end, decoded size): streams the log codec reads, each
# inflated from a few KB.
BOMBS = {
    "vars-xz": (b"vars", 0, 256 << 20),
    "flags-xz": (b"flags", 0, 256 << 20),
}


@pytest.mark.parametrize("name", sorted(BOMBS))
def test_inflated_streams_are_refused_before_they_are_decoded(tmp_path, log_container, name):
    stream, backend, size = BOMBS[name]
    bomb = tmp_path / "bomb.vq9"
    bomb.write_bytes(with_stream(log_container, stream, backend, zeros_xz(size)))
    assert bomb.stat().st_size < (1 << 20)
    good = tmp_path / "good.vq9"
    good.write_bytes(log_container)
    vq9 = program("vq9")
    status, base, _ = peak_kib([vq9, "decompress", good, tmp_path / "good.out"])
    assert status == 0
    for cmd in (["decompress", bomb, tmp_path / "bomb.out"], ["integrity", bomb]):
        status, peak, text = peak_kib([vq9, *cmd])
        assert status == 2, text
        assert b"budget" in text or cmd[0] == "integrity", text
        # Nothing near the stream's size was taken (a generous margin for
        # allocator and sanitizer noise).
        assert (peak - base) * 1024 < size // 4, f"{cmd[0]}: peak {peak} KiB, undamaged {base} KiB"
    assert not (tmp_path / "bomb.out").exists()


def test_streams_over_the_budget_are_written_raw_and_read_back(vq9, tmp_path):
    if sanitized_build():
        pytest.skip("a 72 MiB input is too slow under the sanitizers")
    # One line of 72 MiB of digits: one variable that xz packs a
    # thousandfold, past what a reader believes of a file that small.
    src = tmp_path / "digits.log"
    src.write_bytes(b"value " + b"0" * (72 << 20) + b"\n")
    out = tmp_path / "digits.vq9"
    r = vq9("compress", "log", src, out)
    assert r.returncode == 0, r.stderr
    assert b"RAW-LZMA fallback" in r.stdout + r.stderr
    back = tmp_path / "back.log"
    r = vq9("decompress", out, back)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == src.read_bytes()
