"""The queryable JSON-lines codecs through the vq9 command line.

Random JSON lines written by Python's json module (every separator and
escaping choice, numbers of every form, deep nesting, CR LF, stray text) must
come back byte for byte from `vq9 compress qjson|qjson2 ... --keep-queryable`
and `vq9 decompress`; the bounded-memory encoder must write the very same
container. Query results over a qjson container must equal what SQLite's
json_extract finds in the same lines.
"""
import json
import random
import sqlite3

import pytest

INT64 = (-(2**63), 2**63 - 1)


def rand_string(rng):
    pool = ["a", "b", " ", '"', "\\", "/", "\n", "\t", "\x00", "\x1f", "é", "€", "😀", "\ud800", ":", ",", "{", "]"]
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 8)))


def rand_number(rng):
    return rng.choice([
        0, -1, 2**63 - 1, -(2**63), 2**64 + 7, -(10**30), rng.randint(-10**6, 10**6),
        0.0, -0.0, 1e300, -2.5e-300, 1e16, 0.1, rng.uniform(-1e6, 1e6), float(rng.randint(-99, 99)),
    ])


def rand_value(rng, depth=0):
    kind = rng.randint(0, 7 if depth < 4 else 3)
    if kind == 0:
        return rand_number(rng)
    if kind == 1:
        return rand_string(rng)
    if kind == 2:
        return rng.choice([True, False, None])
    if kind == 3:
        return rng.randint(-5, 5)
    if kind in (4, 5):
        return [rand_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    keys = rng.sample(["a", "b", "c", "k:x", 'q"', "é"], rng.randint(0, 3))
    return {k: rand_value(rng, depth + 1) for k in keys}


def rand_dumps(rng, obj):
    seps = rng.choice([(",", ":"), (", ", ": "), (",", " : "), (" ,", ":")])
    return json.dumps(obj, separators=seps, ensure_ascii=rng.random() < 0.5, sort_keys=rng.random() < 0.3)


def messy_lines(rng, n):
    base = {"id": 0, "n": 0, "s": "", "f": 0.5, "tags": []}
    lines = []
    for i in range(n):
        r = rng.random()
        if r < 0.6:
            rec = dict(base, id=i, n=rand_number(rng), s=rand_string(rng), f=rand_number(rng),
                       tags=rand_value(rng))
            lines.append(json.dumps(rec))
        elif r < 0.8:
            lines.append(rand_dumps(rng, rand_value(rng)))
        elif r < 0.85:
            lines.append(rng.choice(["", "not json", "{\"a\":", "[[[[", "\"open", "  ", "\x7f\xff"[:1]]))
        elif r < 0.9:
            lines.append("[" * 3000 + "]" * 3000)
        else:
            lines.append(json.dumps(rand_value(rng)) + "\r")
    return lines


def compress(vq9, domain, src, dst, *extra):
    r = vq9("compress", domain, src, dst, "--keep-queryable", *extra)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def assert_round_trip(vq9, tmp_path, domain, data, name, *extra):
    src = tmp_path / f"{name}.jsonl"
    src.write_bytes(data)
    out = tmp_path / f"{name}.{domain}.vq9"
    compress(vq9, domain, src, out, *extra)
    back = tmp_path / f"{name}.{domain}.out"
    r = vq9("decompress", out, back)
    assert r.returncode == 0, r.stdout + r.stderr
    assert back.read_bytes() == data, (domain, name)
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_lines_round_trip(vq9, tmp_path, seed):
    rng = random.Random(seed)
    lines = messy_lines(rng, 400)
    text = "\n".join(lines)
    endings = {"final_newline": text + "\n", "no_final_newline": text, "crlf": text.replace("\n", "\r\n") + "\r\n"}
    for name, t in endings.items():
        data = t.encode("utf-8", "surrogatepass")
        for domain in ("qjson", "qjson2"):
            out = assert_round_trip(vq9, tmp_path, domain, data, name, "--row-group", "37")
            if domain == "qjson":
                streamed = tmp_path / f"{name}.stream.vq9"
                r = vq9("compress", "qjson", tmp_path / f"{name}.jsonl", streamed, "--stream", "--row-group", "37")
                assert r.returncode == 0, r.stdout + r.stderr
                assert streamed.read_bytes() == out.read_bytes()


@pytest.mark.parametrize("data", [b"", b"\n", b"\n\n", b"{}", b"{}\n{}\n", b"x", b"\xff\xfe\r\n\x00"],
                         ids=["empty", "lf", "lflf", "obj", "objs", "x", "bytes"])
def test_tiny_inputs(vq9, tmp_path, data):
    for domain in ("qjson", "qjson2"):
        assert_round_trip(vq9, tmp_path, domain, data, "tiny")


def test_corpus_slices(vq9, tmp_path, corpus):
    for path in sorted((corpus / "jsonl").glob("*.jsonl")):
        with open(path, "rb") as f:
            data = b"".join(f.readline() for _ in range(1500))
        for domain in ("qjson", "qjson2"):
            assert_round_trip(vq9, tmp_path, domain, data, path.stem)


def query_ids(vq9, container, *args):
    r = vq9("query", container, *args, "--select", "id", "--limit", "100000000")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.decode().splitlines()
    if out and out[-1].startswith("... ("):
        out.pop()
    return [int(x) for x in out]


def test_queries_match_sqlite(vq9, tmp_path):
    rng = random.Random(11)
    strings = ["plain", 'a"b', "café", "😀 x", "x:y", "back\\slash", "tab\tin", ""]
    lines = []
    for i in range(3000):
        if rng.random() < 0.1:
            lines.append(rng.choice(["not json", json.dumps({"other": i}), ""]))
            continue
        n = rng.choice([rng.randint(-1000, 1000), rng.randint(*INT64), INT64[0], INT64[1], INT64[1] - 1])
        rec = {"id": i, "n": n, "f": rng.choice([rng.uniform(-50, 50), 0.0, -0.0, 1e-300, 2.5e10]),
               "s": rng.choice(strings), "ok": rng.random() < 0.5}
        lines.append(json.dumps(rec, ensure_ascii=rng.random() < 0.5))
    data = ("\n".join(lines) + "\n").encode()
    src = tmp_path / "q.jsonl"
    src.write_bytes(data)
    container = tmp_path / "q.vq9"
    compress(vq9, "qjson", src, container, "--row-group", "256")

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t(l TEXT)")
    db.executemany("INSERT INTO t VALUES (?)", [(l,) for l in lines])

    def sql(cond, *params):
        rows = db.execute("SELECT json_extract(l, '$.id') FROM t WHERE json_valid(l) AND "
                          "json_extract(l, '$.n') IS NOT NULL AND " + cond + " ORDER BY rowid", params)
        return [r[0] for r in rows]

    cases = [
        (["--where", "n:-10:10"], "json_extract(l, '$.n') BETWEEN -10 AND 10", ()),
        (["--where", f"n:{INT64[1] - 1}:"], "json_extract(l, '$.n') >= ?", (INT64[1] - 1,)),
        (["--where", f"n::{INT64[0]}"], "json_extract(l, '$.n') <= ?", (INT64[0],)),
        (["--where", "n:4611686018427387905:"], "json_extract(l, '$.n') >= ?", (4611686018427387905,)),
        (["--where", "f:-1.5:2.25"], "json_extract(l, '$.f') BETWEEN -1.5 AND 2.25", ()),
        (["--where", "f:0:0"], "json_extract(l, '$.f') = 0", ()),
        (["--eq", "n:0"], "json_extract(l, '$.n') = 0", ()),
        (["--eq", "ok:true"], "json_extract(l, '$.ok') = 1", ()),
        (["--where", "n:0:", "--eq", "ok:false"], "json_extract(l, '$.n') >= 0 AND json_extract(l, '$.ok') = 0", ()),
    ]
    cases += [(["--eq", "s:" + s], "json_extract(l, '$.s') = ?", (s,)) for s in strings if s]
    matched = 0
    for args, cond, params in cases:
        got = query_ids(vq9, container, *args)
        assert got == sql(cond, *params), args
        matched += bool(got)
    assert matched >= len(cases) - 1  # the cases are not vacuous

    # A selective range reads few blocks: row groups outside it are skipped.
    r = vq9("query", container, "--where", "id:100:120", "--select", "id,s")
    assert r.returncode == 0
    assert b"scanned 1/" in r.stderr


def test_query_refusals(vq9, tmp_path):
    src = tmp_path / "r.jsonl"
    src.write_bytes(b'{"a":1,"s":"x"}\n{"a":2,"s":"y"}\n')
    container = tmp_path / "r.vq9"
    compress(vq9, "qjson", src, container)
    r = vq9("query", container, "--where", "s:a:b")
    assert r.returncode != 0 and b"range predicate on text column 's'" in r.stderr
    r = vq9("query", container, "--select", "nope")
    assert r.returncode == 2 and b"unknown column/field 'nope'" in r.stderr
    multi = tmp_path / "r2.vq9"
    compress(vq9, "qjson2", src, multi)
    r = vq9("query", multi, "--select", "a")
    assert r.returncode == 2 and b"not a queryable" in r.stderr
