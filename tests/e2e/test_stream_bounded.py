"""`compress --stream` keeps its memory bounded in bytes: lines longer than
the chunk budget go out in raw slices as they are read, ordinary inputs keep
the exact containers they always had, and every round trip is exact."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import BIN_DIR, program

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE.parents[1] / "samples" / "zeus_secure_sample.log"
GOLDEN = HERE / "golden"


def sample_lines(lo, hi):
    return b"".join(SAMPLE.read_bytes().splitlines(keepends=True)[lo:hi])


# name: (domain, chunk lines, input). Containers of these inputs written by
# the framed encoder before the byte budget existed are kept in golden/.
ORDINARY = {
    "log-500": ("log", 500, lambda: SAMPLE.read_bytes()),
    "ssh-2000": ("ssh", 2000, lambda: SAMPLE.read_bytes()),
    "ssh-no-final-newline": ("ssh", 64, lambda: sample_lines(300, 500).rstrip(b"\n")),
    "vcf": (
        "vcf",
        200,
        lambda: b"##fileformat=VCFv4.2\n##contig=<ID=1>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        + b"".join(b"1\t%d\t.\tA\tG\t50\tPASS\tDP=%d\n" % (1000 + 10 * i, i) for i in range(600)),
    ),
}


@pytest.mark.parametrize("name", sorted(ORDINARY))
def test_ordinary_inputs_keep_their_exact_containers(vq9, tmp_path, name):
    domain, chunk, data = ORDINARY[name]
    src = tmp_path / name
    src.write_bytes(data())
    out = tmp_path / "out.vq9"
    r = vq9("compress", domain, src, out, "--stream", "--chunk-lines", chunk)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == (GOLDEN / f"{name}.vq9").read_bytes()


def sanitized_build():
    cache = BIN_DIR / "CMakeCache.txt"
    return cache.exists() and "VQ9_SANITIZE:BOOL=ON" in cache.read_text()


# Runs a command and prints the peak resident size of that command alone (KiB).
PEAK = (
    "import resource, subprocess, sys\n"
    "r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
    "sys.stderr.buffer.write(r.stdout + r.stderr)\n"
    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    "sys.exit(r.returncode)\n"
)


def peak_kib(args):
    env = dict(os.environ)
    if sanitized_build():
        # Freed blocks held back by the address sanitizer would count as live.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
    r = subprocess.run([sys.executable, "-c", PEAK, *map(str, args)], capture_output=True, env=env)
    return r.returncode, int(r.stdout or 0), r.stderr


def test_single_long_line_is_bounded_and_exact(vq9, tmp_path):
    # One line many times the budget between ordinary lines: the framed
    # encoder must not hold it whole, and must restore it exactly. Memory is
    # compared with the same run over a short input.
    mib = 1 << 20
    size, budget = (16 * mib, 256 * 1024) if sanitized_build() else (64 * mib, mib)
    head, tail = sample_lines(0, 40), sample_lines(40, 80)
    src = tmp_path / "long.log"
    with open(src, "wb") as f:
        f.write(head)
        block = (b"0123456789abcdef" * (mib // 16))[: mib - 1] + b"|"
        for _ in range(size // mib):
            f.write(block)
        f.write(b"\n")
        f.write(tail)
    short = tmp_path / "short.log"
    short.write_bytes(head)
    compress = [program("vq9"), "compress", "log", "SRC", tmp_path / "out.vq9", "--stream"]
    compress += ["--chunk-bytes", budget, "--preset", "1"]
    status, base, text = peak_kib([short if a == "SRC" else a for a in compress])
    assert status == 0, text
    status, peak, text = peak_kib([src if a == "SRC" else a for a in compress])
    assert status == 0, text
    slices = re.search(rb"\((\d+) frames x [\d,]+ lines, (\d+) raw-fallback\)", text)
    assert slices and int(slices.group(2)) >= size // budget, text
    # Holding the line whole costs at least its own size; allocator and
    # sanitizer noise stays a few MiB, well under half of it.
    assert (peak - base) * 1024 < size // 2, f"peak {peak} KiB (short input: {base} KiB) for a {size >> 20} MiB line"
    back = tmp_path / "back.log"
    r = vq9("decompress", tmp_path / "out.vq9", back)
    assert r.returncode == 0, r.stderr
    assert back.stat().st_size == src.stat().st_size
    assert back.read_bytes() == src.read_bytes()


BUDGET_CASES = {
    "no-line-feed": (b"x" * 100, 7),
    "long-line-between-short-ones": (b"ab\n" + b"y" * 50 + b"\nc\n", 10),
    "chunks-close-at-budget": (b"a\nb\nc\n" * 10, 4),
    "line-feed-after-slice-boundary": (b"z" * 30 + b"\n", 10),
    "line-feed-ends-slice": (b"z" * 29 + b"\n", 10),
    "input-ends-on-slice-boundary": (b"q" * 20, 10),
}


@pytest.mark.parametrize("data,budget", BUDGET_CASES.values(), ids=BUDGET_CASES.keys())
def test_byte_budget_round_trips(vq9, tmp_path, data, budget):
    src = tmp_path / "in.log"
    src.write_bytes(data)
    out = tmp_path / "out.vq9"
    r = vq9("compress", "log", src, out, "--stream", "--chunk-bytes", budget, "--preset", "1")
    assert r.returncode == 0, r.stderr
    back = tmp_path / "back.log"
    assert vq9("decompress", out, back).returncode == 0
    assert back.read_bytes() == data


def test_byte_budget_must_be_positive(vq9, tmp_path):
    src = tmp_path / "in.log"
    src.write_bytes(b"a\n")
    r = vq9("compress", "log", src, tmp_path / "out.vq9", "--stream", "--chunk-bytes", 0)
    assert r.returncode != 0
    assert b"chunk_bytes must be positive" in r.stderr
    assert not (tmp_path / "out.vq9").exists()
