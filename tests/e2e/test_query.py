"""`vq9 query` over qcolumnar containers: pushdown results against Python's
csv module, extraction into a new verified container, and the refusals."""
import csv
import io
import random

import pytest


@pytest.fixture
def table(vq9, tmp_path):
    rnd = random.Random(11)
    rows = [["ts", "id", "price", "cat", "note"]]
    for i in range(3000):
        rows.append([str(1_700_000_000 + i * 7), str(rnd.randint(-2**63, 2**63 - 1)), f"{rnd.uniform(0, 500):.2f}",
                     rnd.choice(["red", "green", "blue", "a,b", 'q"t']), rnd.choice(["", "x", "hello world"])])
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\r\n").writerows(rows)
    src = tmp_path / "t.csv"
    src.write_bytes(buf.getvalue().encode())
    out = tmp_path / "t.vq9"
    r = vq9("compress", "qcolumnar", src, out, "--keep-queryable", "--row-group", "500")
    assert r.returncode == 0, r.stderr
    return src, out, rows


def printed(r):
    return [line for line in r.stdout.decode().split("\n") if line]


def test_range_equality_projection(vq9, table):
    src, out, rows = table
    lo, hi = 1_700_000_000 + 700, 1_700_000_000 + 1400
    r = vq9("query", out, "--where", f"ts:{lo}:{hi}", "--select", "ts,cat,ts", "--limit", "100000")
    assert r.returncode == 0, r.stderr
    want = [f"{row[0]},{row[3]},{row[0]}" for row in rows[1:] if lo <= int(row[0]) <= hi]
    assert printed(r) == want
    assert b"# matched " + f"{len(want):,}".encode() + b" rows" in r.stderr
    assert b"skipped" in r.stderr

    r = vq9("query", out, "--eq", "cat:a,b", "--select", "id", "--limit", "100000")
    want = [row[1] for row in rows[1:] if row[3] == "a,b"]
    assert printed(r) == want

    # Full int64 range on the id column: the extremes are values, not sentinels.
    r = vq9("query", out, "--where", f"id:{-2**63}:", "--select", "id", "--limit", "100000")
    assert len(printed(r)) == 3000


T0 = 1_700_000_000


@pytest.mark.parametrize(
    "args, keep",
    [
        (["--eq", "cat:red", "--eq", "cat:green"], lambda row: False),
        (["--eq", "cat:red", "--eq", "cat:red"], lambda row: row[3] == "red"),
        (["--where", f"ts:{T0}:{T0 + 700}", "--where", f"ts:{T0 + 1400}:{T0 + 2100}"], lambda row: False),
        (["--where", f"ts:{T0}:{T0 + 1400}", "--where", f"ts:{T0 + 700}:{T0 + 2100}"],
         lambda row: T0 + 700 <= int(row[0]) <= T0 + 1400),
        (["--where", "price:100:", "--where", "price::200"], lambda row: 100 <= float(row[2]) <= 200),
        (["--eq", "cat:red", "--where", "cat:a:m"], lambda row: False),
        (["--eq", "cat:green", "--where", "cat:a:m", "--where", f"ts::{T0 + 7000}"],
         lambda row: row[3] == "green" and int(row[0]) <= T0 + 7000),
    ],
    ids=["two values", "one value twice", "disjoint ranges", "overlapping ranges", "open sides", "eq outside range",
         "eq, range and another column"],
)
def test_conditions_on_one_column_intersect(vq9, table, args, keep):
    _, out, rows = table
    r = vq9("query", out, *args, "--select", "ts", "--limit", "100000")
    assert r.returncode == 0, r.stderr
    want = [row[0] for row in rows[1:] if keep(row)]
    assert printed(r) == want
    assert b"# matched " + f"{len(want):,}".encode() + b" rows" in r.stderr


def test_limit_and_continuation(vq9, table):
    _, out, _ = table
    r = vq9("query", out, "--limit", "2")
    lines = printed(r)
    assert len(lines) == 3
    assert lines[-1] == "... (3,000 rows total; showing 2)"


def test_extract_is_a_verified_queryable_container(vq9, table, tmp_path):
    _, out, rows = table
    ext = tmp_path / "sub.vq9"
    r = vq9("query", out, "--eq", "cat:red", "--select", "note,price", "--extract", ext)
    assert r.returncode == 0, r.stderr
    n = sum(1 for row in rows[1:] if row[3] == "red")
    assert f"extracted {n:,} matching rows -> {ext}".encode() in r.stdout
    assert ext.read_bytes()[:5] == b"VQ9\x02\x07"
    back = tmp_path / "sub.csv"
    assert vq9("decompress", ext, back).returncode == 0
    got = list(csv.reader(io.StringIO(back.read_bytes().decode(), newline="")))
    assert got[0] == ["note", "price"]
    assert got[1:] == [[row[4], row[2]] for row in rows[1:] if row[3] == "red"]


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--eq", "nope:1"], 2, b"error: \"unknown column/field 'nope'; available: ['ts', 'id', 'price', 'cat', 'note']\""),
        (["--region", "1:1-2"], 2, b"error: --region requires --extract OUT.vq9"),
    ],
)
def test_query_refusals(vq9, table, args, status, message):
    _, out, _ = table
    r = vq9("query", out, *args)
    assert r.returncode == status
    assert message in r.stderr


def test_not_queryable(vq9, tmp_path):
    src = tmp_path / "a.log"
    src.write_bytes(b"hello 1\nhello 2\n")
    c = tmp_path / "a.vq9"
    assert vq9("compress", "log", src, c).returncode == 0
    r = vq9("query", c)
    assert r.returncode == 2
    assert r.stderr.startswith(b"error: '") and b"is not a queryable VQ-9 file" in r.stderr
