"""`vq9 bench`: the table's layout and the competitors' sizes, checked
against Python's own gzip, bz2 and lzma and the zstd command."""
import bz2
import gzip
import lzma
import re
import shutil
import subprocess
import zlib

import pytest

from cli_containers import SAMPLE, run

ROW = re.compile(r"^(.{26}) +([\d,]+) +(\S+)% +(\S+)$")


def table(stdout):
    lines = stdout.decode().split("\n")
    assert lines[0] == ""
    assert lines[3] == "method                               size    ratio   vs VQ-9"
    assert lines[4] == "-" * 62
    rows = {}
    order = []
    for line in lines[5:]:
        if not line:
            continue
        m = ROW.match(line)
        assert m, line
        name = m.group(1).rstrip()
        rows[name] = (int(m.group(2).replace(",", "")), m.group(3), m.group(4))
        order.append(name)
    return lines, rows, order


def gzip9(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 31, 8, 0)
    return len(c.compress(data) + c.flush())


@pytest.mark.parametrize("domain", ["log", "ssh"])
def test_table_against_the_peers(domain):
    data = SAMPLE.read_bytes()
    r = run("bench", domain, SAMPLE)
    assert r.returncode == 0, r.stderr
    lines, rows, order = table(r.stdout)
    assert lines[1] == f"=== VQ-9 bench: {domain} / {SAMPLE.name} (full) ==="
    assert lines[2] == f"original: {len(data):,} bytes   |   VQ-9 lossless verified: True"
    assert set(rows) == {"VQ-9 (structure-aware)", "gzip -9", "bzip2 -9", "xz/lzma -9", "zstd -19", "brotli q11"}
    sizes = [rows[n][0] for n in order]
    assert sizes == sorted(sizes)
    assert [n for n in order if rows[n][2] == "--"] == ["VQ-9 (structure-aware)"]
    vq9 = rows["VQ-9 (structure-aware)"][0]
    for name, (size, share, vs) in rows.items():
        assert share == f"{size / len(data) * 100:.2f}"
        if name != "VQ-9 (structure-aware)":
            assert vs == f"{size / vq9:.2f}x"
    assert rows["gzip -9"][0] == gzip9(data) == len(gzip.compress(data, 9, mtime=0))
    assert rows["bzip2 -9"][0] == len(bz2.compress(data, 9))
    assert rows["xz/lzma -9"][0] == len(lzma.compress(data, preset=9))
    # The smaller of the two containers, headers counted, trailer not.
    assert vq9 <= rows["xz/lzma -9"][0] + 6
    if shutil.which("zstd"):
        z = subprocess.run(["zstd", "-19", "--no-check", "-c", "-q", str(SAMPLE)], capture_output=True, check=True)
        assert rows["zstd -19"][0] == len(z.stdout)


def test_line_limit_measures_the_lines_encoded():
    data = SAMPLE.read_bytes()
    first = b"".join(data.splitlines(keepends=True)[:100])
    r = run("bench", "log", SAMPLE, "--max-lines", "100", "--preset", "6")
    assert r.returncode == 0, r.stderr
    lines, rows, _ = table(r.stdout)
    assert lines[1] == f"=== VQ-9 bench: log / {SAMPLE.name} (100 lines) ==="
    assert lines[2].startswith(f"original: {len(first):,} bytes")
    assert rows["xz/lzma -9"][0] == len(lzma.compress(first, preset=9))
    assert rows["VQ-9 (structure-aware)"][0] <= len(lzma.compress(first, preset=6)) + 6


def test_empty_input(tmp_path):
    empty = tmp_path / "empty.log"
    empty.write_bytes(b"")
    r = run("bench", "log", empty)
    assert r.returncode == 0, r.stderr
    assert b"original: 0 bytes" in r.stdout
    assert b"n/a" in r.stdout
