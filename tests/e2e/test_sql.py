"""`vq9 sql` and querylet over qcolumnar and qjson containers: random queries
of the SQL-ish language compared with SQLite running the same conditions over
the same rows, extraction into a new verified container, and the exit
statuses of the failures."""
import csv
import io
import random
import re
import sqlite3
import subprocess

import pytest

from conftest import program

COLS = ["id", "qty", "price", "cat"]
CATS = ["red", "green", "blue", "dark red"]


def make_rows(n=700, seed=5):
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        rows.append([str(i * 3), str(rnd.randint(-50, 50)), f"{rnd.uniform(-100, 100):.2f}", rnd.choice(CATS)])
    return rows


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """The same rows as a qcolumnar and a qjson container, and in SQLite."""
    tmp = tmp_path_factory.mktemp("sql")
    exe = program("vq9")
    rows = make_rows()
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows([COLS] + rows)
    (tmp / "t.csv").write_text(buf.getvalue())
    lines = [f'{{"id": {r[0]}, "qty": {r[1]}, "price": {r[2]}, "cat": "{r[3]}"}}' for r in rows]
    (tmp / "t.jsonl").write_text("\n".join(lines) + "\n")
    out = {}
    for domain, src in (("qcolumnar", "t.csv"), ("qjson", "t.jsonl")):
        dst = tmp / f"{domain}.vq9"
        r = subprocess.run([exe, "compress", domain, tmp / src, dst, "--keep-queryable", "--row-group", "100"],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        out[domain] = dst
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t(id INTEGER, qty INTEGER, price REAL, cat TEXT,"
               " id_t TEXT, qty_t TEXT, price_t TEXT, cat_t TEXT)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?)",
                   [(int(r[0]), int(r[1]), float(r[2]), r[3], *r) for r in rows])
    return out, db, rows, tmp


def random_query(rnd):
    """A query of the language and the equivalent SQLite WHERE with its parameters."""
    conds, sql, params = [], [], []
    for _ in range(rnd.randint(0, 3)):
        kind = rnd.choice(["id", "qty", "price", "cat", "eq"])
        if kind == "id":
            a = rnd.randint(-10, 2200)
            b = a + rnd.randint(0, 400)
            op = rnd.choice(["BETWEEN", ">", ">=", "<", "<="])
            if op == "BETWEEN":
                conds.append(f"id between {a} AND {b}")
                sql.append("id BETWEEN ? AND ?")
                params += [a, b]
            else:
                conds.append(f"id {op} {a}")
                sql.append(f"id {op} ?")
                params.append(a)
        elif kind == "qty":
            op = rnd.choice([">", ">=", "<", "<="])
            v = rnd.randint(-55, 55)
            conds.append(f"qty {op} '{v}'" if rnd.random() < 0.2 else f"qty {op} {v}")
            sql.append(f"qty {op} ?")
            params.append(v)
        elif kind == "price":
            op = rnd.choice([">", ">=", "<", "<=", "BETWEEN"])
            v = round(rnd.uniform(-110, 110), 2)
            if op == "BETWEEN":
                w = round(v + rnd.uniform(0, 60), 2)
                conds.append(f"price BETWEEN {v} AND {w}")
                sql.append("price BETWEEN ? AND ?")
                params += [v, w]
            else:
                conds.append(f"price {op} {v}")
                sql.append(f"price {op} ?")
                params.append(v)
        elif kind == "cat":
            c = rnd.choice(CATS + ["none"])
            conds.append(f"cat = '{c}'")
            sql.append("cat_t = ?")
            params.append(c)
        else:
            col = rnd.choice(["qty", "price"])
            v = rnd.choice([f"{rnd.randint(-50, 50)}", f"{rnd.uniform(-100, 100):.2f}"])
            conds.append(f"{col} = {v}")
            sql.append(f"{col}_t = ?")
            params.append(v)
    if rnd.random() < 0.3:
        sel, names = "*", COLS
    else:
        names = [rnd.choice(COLS) for _ in range(rnd.randint(1, 4))]
        sel = ", ".join(names)
    query = f"SELECT {sel}" + (" WHERE " + " AND ".join(conds) if conds else "")
    where = " AND ".join(sql) if sql else "1"
    return query, names, f"FROM t WHERE {where} ORDER BY rowid", params


def shown(domain, names):
    """SQLite columns of the cells as printed: qjson cells are JSON texts, strings with their quotes."""
    return ", ".join("'\"' || cat_t || '\"'" if n == "cat" and domain == "qjson" else n + "_t" for n in names)


def matched(stderr):
    m = re.search(rb"# matched ([\d,]+) \| groups (\d+)/(\d+) \| read ([\d,]+)/([\d,]+) B \((\d+)x less I/O\)", stderr)
    assert m, stderr
    return int(m.group(1).replace(b",", b""))


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_random_queries_match_sqlite(vq9, tables, domain):
    containers, db, _, _ = tables
    rnd = random.Random(hash(domain) & 0xFFFF)
    for _ in range(40):
        query, names, sql, params = random_query(rnd)
        want = [",".join(row) for row in db.execute(f"SELECT {shown(domain, names)} {sql}", params)]
        r = vq9("sql", containers[domain], query)
        assert r.returncode == 0, (query, r.stderr)
        assert matched(r.stderr) == len(want), query
        lines = r.stdout.decode().split("\n")[:-1]
        assert lines[:50] == want[:50], query
        if len(want) > 50:
            assert lines[50:] == [f"... ({len(want):,} rows total; showing 50)"], query
        else:
            assert len(lines) == len(want), query


def test_selective_query_reads_few_blocks(vq9, tables):
    containers, _, _, _ = tables
    r = vq9("sql", containers["qcolumnar"], "SELECT qty WHERE id BETWEEN 300 AND 330")
    assert r.returncode == 0, r.stderr
    m = re.search(rb"groups (\d+)/(\d+) \| read ([\d,]+)/([\d,]+)", r.stderr)
    assert (int(m.group(1)), int(m.group(2))) == (1, 7)
    assert int(m.group(3).replace(b",", b"")) < int(m.group(4).replace(b",", b"")) / 2


def test_row_display_limit(vq9, tables):
    containers, _, _, _ = tables
    for hi, lines, tail in ((147, 50, None), (150, 51, "... (51 rows total; showing 50)")):
        r = vq9("sql", containers["qjson"], f"SELECT id WHERE id <= {hi}")
        out = r.stdout.decode().split("\n")[:-1]
        assert len(out) == lines and (tail is None or out[-1] == tail)
    # Nothing matches: no rows, the summary all the same.
    r = vq9("sql", containers["qcolumnar"], "select * where id < 0")
    assert r.returncode == 0 and r.stdout == b"" and b"# matched 0 | groups 0/7" in r.stderr
    # An empty select list prints an empty line per row.
    r = vq9("sql", containers["qcolumnar"], "SELECT WHERE id BETWEEN 3 AND 9")
    assert r.stdout == b"\n\n\n"


def test_extract_writes_a_verified_queryable_container(vq9, tables):
    containers, db, _, tmp = tables
    for domain, query, header in (("qcolumnar", "SELECT price, id WHERE qty >= 40 AND cat = 'dark red'", "price,id"),
                                  ("qjson", "SELECT * WHERE qty >= 40 AND cat = 'dark red'", "id,qty,price,cat")):
        out = tmp / f"x-{domain}.vq9"
        r = vq9("sql", containers[domain], query, "--extract", out)
        assert r.returncode == 0, r.stderr
        cols = shown(domain, header.split(","))
        want = [list(row) for row in db.execute(
            f"SELECT {cols} FROM t WHERE qty >= 40 AND cat_t = 'dark red' ORDER BY rowid")]
        assert f"extracted {len(want):,} matching rows -> {out}  (a new verified, queryable .vq9)" in r.stdout.decode()
        back = tmp / f"x-{domain}.csv"
        assert vq9("decompress", out, back).returncode == 0
        assert list(csv.reader(io.StringIO(back.read_text()))) == [header.split(",")] + want
        # The extraction is queryable in turn, by its header's names.
        r = vq9("sql", out, "SELECT id WHERE id >= 0")
        assert matched(r.stderr) == len(want)
    # No matching row: the extraction still is a valid container.
    out = tmp / "empty.vq9"
    r = vq9("sql", containers["qcolumnar"], "SELECT id WHERE id < 0", "--extract", out)
    assert r.returncode == 0, r.stderr
    assert "extracted 0 matching rows -> " in r.stdout.decode()


def test_failures_and_statuses(vq9, tables):
    containers, _, _, tmp = tables
    plain = tmp / "plain.vq9"
    assert vq9("compress", "columnar", tmp / "t.csv", plain).returncode == 0
    cases = [
        # not a queryable container: an explanation and status 3
        ((plain, "SELECT *"), 3, "error: plain.vq9 can't be searched"),
        # a missing file is reported before a bad query
        ((tmp / "absent.vq9", "DROP everything"), 1, "absent.vq9"),
        ((containers["qcolumnar"], "SELECT * WHERE id > 1 OR id < 0"), 1, "unexpected token 'OR'"),
        ((containers["qcolumnar"], "SELECT * WHERE id > 1.5"), 1, "invalid integer literal '1.5'"),
        ((containers["qcolumnar"], "SELECT * WHERE cat > 'a'"), 1, "range predicate on text column 'cat'"),
        # an unknown column: status 2, as `vq9 query` gives it
        ((containers["qjson"], "SELECT nope"), 2, "unknown column/field 'nope'"),
        ((containers["qjson"], "SELECT * WHERE id >"), 1, "query ends inside a condition"),
        ((containers["qcolumnar"], "SELECT c9"), 2, "unknown column/field 'c9'"),
    ]
    for args, status, message in cases:
        r = vq9("sql", *args)
        assert r.returncode == status, (args, r.stderr)
        assert message in r.stderr.decode(), (args, r.stderr)
        assert r.stdout == b"", args
    # column references: names, indices and cN name the same column
    for ref in ("price", "2", "c2", "C2"):
        r = vq9("sql", containers["qcolumnar"], f"SELECT {ref} WHERE id = 0")
        assert r.stdout == vq9("sql", containers["qcolumnar"], "SELECT price WHERE id = 0").stdout != b""


def test_querylet_program_usage_and_rows(tables):
    containers, _, rows, _ = tables
    exe = program("querylet")
    r = subprocess.run([exe, str(containers["qcolumnar"])], capture_output=True)
    assert r.returncode == 2
    text = r.stdout.decode()
    assert text.startswith("\nA small SQL-ish front-end over queryable VQ-9 files.") and text.endswith(
        'AND price >= 42000"\n\n')
    assert len(text.split("\n")) == 19  # a line break, 16 lines, a line break and the print's own
    r = subprocess.run([exe, str(containers["qjson"]), "SELECT cat, id WHERE id = 9", "ignored"], capture_output=True)
    assert r.returncode == 0 and r.stdout == f'"{rows[3][3]}",9\n'.encode()
    r = subprocess.run([exe, str(containers["qjson"]), "SELECT * WHERE"], capture_output=True)
    assert r.returncode == 0
    r = subprocess.run([exe, str(containers["qjson"]), "SELECT * WHERE a LIKE 'x'"], capture_output=True)
    assert r.returncode == 1 and b"unsupported operator 'LIKE'" in r.stderr
