"""The queryable columnar codec against Python's csv module.

colgrid_tool drives the codec directly: `roundtrip` encodes a file in memory
and in bounded memory, decodes it with a fresh codec and reports whether the
bytes and streams agree; `pack` writes a container and `query` reads it back
by byte ranges. Random tables written by csv.writer (every dialect knob,
ragged rows, multi-line cells, any bytes) must come back byte for byte, and
query results must equal the rows csv.reader sees, filtered in Python.
"""
import csv
import io
import json
import pathlib
import random
import re
import subprocess

import pytest

from conftest import program

INT_RE = re.compile(rb"-?(0|[1-9][0-9]*)\Z")
DEC_RE = re.compile(rb"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?\Z")


def tool(*args, check=True):
    proc = subprocess.run([program("colgrid_tool"), *map(str, args)], capture_output=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"colgrid_tool {args} failed ({proc.returncode}): {proc.stdout[-500:]} {proc.stderr[-500:]}")
    return proc


def roundtrip(path, *opts):
    proc = tool("roundtrip", path, *opts, check=False)
    assert proc.returncode == 0, (proc.stdout, proc.stderr)
    result = json.loads(proc.stdout)
    assert result["lossless"] and result["streaming_equal"]
    return result


def random_cell(rng, kind, delim):
    if kind == "int":
        return str(rng.choice([0, 1, -1, 2**63 - 1, -(2**63), rng.randint(-10**6, 10**6), rng.randint(0, 10**18)]))
    if kind == "dec":
        return f"{rng.uniform(-1000, 1000):.{rng.randint(0, 6)}f}"
    if kind == "cat":
        return rng.choice(["red", "green", "blue", "", "n/a"])
    alphabet = "abc xyz" + delim + "\"'\t\r\n;|,0123456789éü€😀\x00\x7f"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))


def random_table(rng):
    delim = rng.choice([",", ";", "\t", "|"])
    ncols = rng.randint(1, 7)
    kinds = [rng.choice(["int", "dec", "cat", "text"]) for _ in range(ncols)]
    dialect = dict(
        delimiter=delim,
        quoting=rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC, csv.QUOTE_MINIMAL]),
        lineterminator=rng.choice(["\r\n", "\n"]),
        doublequote=True,
    )
    buf = io.StringIO()
    w = csv.writer(buf, **dialect)
    if rng.random() < 0.7:
        w.writerow([f"col{i}" for i in range(ncols)])
    for _ in range(rng.randint(0, 120)):
        row = [random_cell(rng, k, delim) for k in kinds]
        if rng.random() < 0.05:
            row = row[: rng.randint(1, ncols)]
        if dialect["quoting"] == csv.QUOTE_NONNUMERIC:
            row = [float(c) if k in ("int", "dec") and rng.random() < 0.5 and c else c for c, k in zip(row, kinds)]
        w.writerow(row)
    text = buf.getvalue()
    if text and rng.random() < 0.2:
        text = text.rstrip("\r\n")
    encoding = rng.choice(["utf-8", "latin-1"])
    data = text.encode(encoding, errors="replace")
    return data, delim


@pytest.mark.parametrize("seed", range(12))
def test_random_tables_round_trip(tmp_path, seed):
    rng = random.Random(seed)
    for i in range(10):
        data, delim = random_table(rng)
        path = tmp_path / f"t{i}.csv"
        path.write_bytes(data)
        opts = ["--delim", "\\t" if delim == "\t" else delim]
        if rng.random() < 0.5:
            opts.append("--quote-aware")
        if rng.random() < 0.5:
            opts += ["--rg", rng.randint(1, 40)]
        if rng.random() < 0.3:
            opts.append("--bloom")
        if rng.random() < 0.3:
            opts += ["--backend", "zstd"]
        roundtrip(path, *opts)


def test_arbitrary_bytes_round_trip(tmp_path):
    rng = random.Random(99)
    for i in range(40):
        pieces = [b",", b"\n", b"\r\n", b'"', b'""', b"a", b"7", b"-3.5", b"\xff", b"\x00", b" "]
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 400)))
        path = tmp_path / f"b{i}.bin"
        path.write_bytes(data)
        roundtrip(path, "--rg", rng.randint(1, 8), *(["--quote-aware"] if i % 2 else []))


def test_corpus_tables_round_trip_and_unpack(corpus, tmp_path):
    files = sorted((corpus / "csv").iterdir())
    assert files
    for f in files:
        delim = "\\t" if f.suffix == ".tsv" else ","
        stats = roundtrip(f, "--delim", delim)
        assert stats["stats"]["structured"] > 0
        out = tmp_path / (f.name + ".vq9")
        tool("pack", f, out, "--delim", delim, "--streaming")
        back = tmp_path / (f.name + ".out")
        tool("unpack", out, back)
        assert back.read_bytes() == f.read_bytes()


# ---- queries against csv.reader ------------------------------------------------


def parse_rows(data, delim):
    text = data.decode("latin-1")
    rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=delim, strict=True))
    return [[c.encode("latin-1") for c in r] for r in rows]


def query(path, where=(), eq=(), select=None):
    args = ["query", path]
    for w in where:
        args += ["--where", w]
    for e in eq:
        args += ["--eq", e]
    if select is not None:
        args += ["--select", ",".join(map(str, select))]
    lines = tool(*args, "--rows").stdout.decode().splitlines()
    stats = json.loads(lines[0])
    rows = [[None if c is None else c.encode("latin-1") for c in json.loads(l)] for l in lines[1:]]
    return rows, stats


def numeric(cell, kind):
    if kind == 1:
        if not INT_RE.match(cell):
            return None
        v = int(cell)
        return v if -(2**63) <= v < 2**63 else None
    if kind == 2:
        return float(cell) if DEC_RE.match(cell) else None
    return cell


@pytest.mark.parametrize("seed", range(6))
def test_queries_match_python(tmp_path, seed):
    rng = random.Random(1000 + seed)
    n = rng.randint(50, 400)
    ids = sorted(rng.sample(range(-10**6, 10**6), n))
    rows = []
    for i in range(n):
        rows.append([
            str(ids[i]),
            f"{rng.uniform(-50, 50):.2f}" if rng.random() > 0.05 else "",
            rng.choice(["alpha", "beta", "gamma, delta", 'say "hi"', ""]),
            f"2024-0{rng.randint(1, 9)}-{rng.randint(10, 28)}",
            str(rng.randint(0, 9)),
        ])
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator=rng.choice(["\n", "\r\n"]))
    w.writerow(["id", "score", "tag", "day", "digit"])
    w.writerows(rows)
    data = buf.getvalue().encode()
    src = tmp_path / "q.csv"
    src.write_bytes(data)
    out = tmp_path / "q.vq9"
    opts = ["--rg", rng.choice([7, 32, 1000])] + (["--bloom"] if seed % 2 else [])
    packed = json.loads(tool("pack", src, out, *opts).stdout)
    assert packed["stats"]["header"] is True
    types = {"int": 1, "dec": 2, "text": 0}
    coltypes = [types[t] for t in packed["stats"]["coltypes"]]
    assert coltypes[0] == 1 and coltypes[1] == 2
    table = parse_rows(data, ",")[1:]

    def check(where=(), eq=(), select=None, expect=None):
        got, stats = query(out, where, eq, select)
        proj = select if select is not None else list(range(5))
        want = [[r[c] for c in proj] for r in table if expect(r)]
        assert got == want, (where, eq, select)
        assert stats["matched"] == len(want)
        assert stats["file_bytes_read"] <= stats["file_size"]

    for _ in range(8):
        lo, hi = sorted(rng.sample(ids, 2))
        check(where=[f"0:{lo}:{hi}"], select=[0, 2], expect=lambda r, lo=lo, hi=hi: lo <= int(r[0]) <= hi)
        a, b = sorted([rng.uniform(-60, 60), rng.uniform(-60, 60)])
        check(where=[f"1:{a}:{b}"], select=[1, 0],
              expect=lambda r, a=a, b=b: numeric(r[1], 2) is not None and a <= numeric(r[1], 2) <= b)
        d = f"2024-0{rng.randint(1, 9)}"
        check(where=[f"3:{d}:"], select=[3],
              expect=lambda r, d=d: r[3] >= d.encode())
        tag = rng.choice(["alpha", "gamma, delta", 'say "hi"', "", "zeta"])
        check(eq=[f"2:{tag}"], select=[2, 4, 2], expect=lambda r, t=tag: r[2] == t.encode())
        digit = str(rng.randint(0, 9))
        check(where=[f"0:{lo}:"], eq=[f"4:{digit}"], select=[0, 4],
              expect=lambda r, lo=lo, dg=digit: int(r[0]) >= lo and r[4] == dg.encode())
    check(expect=lambda r: True)
    check(where=["0::"], select=[], expect=lambda r: True)


def test_selective_range_reads_few_bytes(tmp_path):
    rng = random.Random(5)
    lines = ["id,value,note"]
    for i in range(200_000):
        lines.append(f"{i * 3},{rng.randint(0, 10**6)},note {rng.randint(0, 999)}")
    src = tmp_path / "big.csv"
    src.write_bytes(("\n".join(lines) + "\n").encode())
    out = tmp_path / "big.vq9"
    tool("pack", src, out, "--rg", 4096, "--backend", "zstd")
    rows, stats = query(out, where=["0:300000:306000"], select=[0, 1])
    assert len(rows) == 2001
    assert stats["groups_scanned"] <= 2
    assert stats["file_bytes_read"] < 0.05 * stats["file_size"]


def test_default_settings_narrow_range_of_20000_rows_reads_little(tmp_path):
    # A table of 20,000 rows of a few numbers and a short code: at default
    # settings a 1% range of its id reads a small share of the container,
    # counted by the local reader.
    rng = random.Random(1)
    lines = ["id,qty,price,cat,note"]
    for i in range(20_000):
        lines.append(f"{i},{rng.randint(-999, 999)},{rng.uniform(0, 5000):.2f},{rng.choice('abcdef')},"
                     f"n{rng.getrandbits(32):08x}")
    src = tmp_path / "t.csv"
    src.write_bytes(("\n".join(lines) + "\n").encode())
    out = tmp_path / "t.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", src, out], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    size = out.stat().st_size
    for lo in (10_000, 19_800, 0):
        r = subprocess.run([program("vq9"), "sql", out, f"SELECT * WHERE id BETWEEN {lo} AND {lo + 199}"],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        shown = r.stdout.splitlines()
        assert shown[:-1] == lines[1 + lo:1 + lo + len(shown) - 1] and "(200 rows total" in shown[-1]
        read = int(re.search(r"read ([\d,]+)/", r.stderr).group(1).replace(",", ""))
        assert read < 0.05 * size, (lo, read, size)


def golden_table(rows=200):
    words = ["harbour", "lantern", "meadow", "copper", "orchid", "timber", "velvet", "saddle", "quartz", "ember",
             "willow", "falcon"]
    x = 12345
    lines = ["id,when,amount,word,note"]
    for i in range(rows):
        x = (x * 1103515245 + 12345) % 2**31
        note = " ".join(words[(x >> (3 * k)) % 12] for k in range(6))
        lines.append(f"{i},2024-05-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00Z,{(x % 100000) / 100:.2f},"
                     f"{words[x % 5]},{note}")
    return ("\n".join(lines) + "\n").encode()


def test_containers_written_with_lzma2_blocks_still_read(tmp_path):
    # golden/qcolumnar-lzma2-blocks.vq9 is golden_table() as the writer stored
    # it when LZMA2 blocks were chosen wherever they saved a tenth (row groups
    # of 50): it must decode exactly and answer queries.
    gold = pathlib.Path(__file__).parent / "golden" / "qcolumnar-lzma2-blocks.vq9"
    data = golden_table()
    out = tmp_path / "t.csv"
    r = subprocess.run([program("vq9"), "decompress", gold, out], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == data
    r = subprocess.run([program("vq9"), "sql", gold, "SELECT id, amount WHERE word = 'meadow' AND id BETWEEN 40 AND 120"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    rows = list(csv.reader(io.StringIO(data.decode())))[1:]
    want = [f"{row[0]},{row[2]}" for row in rows if row[3] == "meadow" and 40 <= int(row[0]) <= 120]
    assert r.stdout.splitlines() == want and len(want) == 22


def test_small_corpus_table_stays_queryable_at_default_settings(corpus, tmp_path):
    # A table of a few MiB whose queryable form was a few hundred bytes
    # larger than the plain xz fallback: with its blocks compressed a little
    # harder it must stay queryable.
    src = corpus / "csv" / "538_marvel_wikia_data.csv"
    if not src.exists():
        pytest.skip("corpus table missing")
    out = tmp_path / "m.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", src, out], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    info = subprocess.run([program("vq9"), "info", out], capture_output=True, text=True)
    assert info.returncode == 0, info.stderr
    assert re.search(r"^codec\s*:\s*qcolumnar\b", info.stdout, re.M), info.stdout
