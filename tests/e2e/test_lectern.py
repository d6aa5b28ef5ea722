"""The lectern program: the schema line of qjson and qcolumnar containers, and
the refusal of files that are not queryable."""
import ast
import subprocess

import pytest

from conftest import program


def compress(tmp_path, domain, name, text):
    src = tmp_path / (name + ".src")
    src.write_text(text)
    out = tmp_path / name
    r = subprocess.run([program("vq9"), "compress", domain, src, out, "--keep-queryable"], capture_output=True)
    assert r.returncode == 0, r.stderr
    return out


def schema_of(path):
    r = subprocess.run([program("lectern"), path], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("schema: {") and r.stdout.count("\n") == 1
    return r.stdout, ast.literal_eval(r.stdout[len("schema: "):])


def test_schema_lines(tmp_path):
    q = compress(tmp_path, "qjson", "j.vq9", '{"ts": 1, "msg": "a"}\n{"ts": 2, "msg": "b"}\n{"ts": 3, "msg": "c"}\n')
    line, s = schema_of(q)
    assert list(s) == ["kind", "rows", "structured", "columns", "coltypes", "row_groups", "row_group",
                       "compressed_block_bytes", "fields"]
    assert s["compressed_block_bytes"] > 0
    assert line == ("schema: {'kind': 'qjson', 'rows': 3, 'structured': 3, 'columns': 2, 'coltypes': ['int', 'text'], "
                    f"'row_groups': 1, 'row_group': {s['row_group']}, "
                    f"'compressed_block_bytes': {s['compressed_block_bytes']}, 'fields': ['ts', 'msg']}}\n")

    c = compress(tmp_path, "qcolumnar", "c.vq9", "a,b,c\n1,2.5,x\n3,4.5,y\n")
    _, s = schema_of(c)
    assert (s["kind"], s["columns"], s["coltypes"], list(s)[-1], s["delimiter"]) == \
        ("qcolumnar", 3, ["int", "dec", "text"], "delimiter", ",")


@pytest.mark.parametrize("content", [b"", b"VQ9\x02", b"not a container at all\n"])
def test_refuses_files_that_are_not_queryable(tmp_path, content):
    p = tmp_path / "x.vq9"
    p.write_bytes(content)
    r = subprocess.run([program("lectern"), p], capture_output=True, text=True)
    assert r.returncode != 0 and r.stdout == ""
    assert f"'{p}' is not a queryable VQ-9 file; re-compress with `vq9 compress qcolumnar ...` (CSV)" in r.stderr


def test_compress_stats_agree_with_the_file(tmp_path):
    # Wider than a screen of column types: every column is listed.
    kinds = ["1", "2.5", "x"] * 5
    rows = ["," .join(f"c{i}" for i in range(15))] + [",".join(k.replace("1", str(r)) for k in kinds) for r in range(40)]
    src = tmp_path / "wide.csv"
    src.write_text("\n".join(rows) + "\n")
    out = tmp_path / "wide.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", src, out, "--keep-queryable"], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    line = next(x for x in r.stdout.split("\n") if x.startswith("  stats    : "))
    stats = ast.literal_eval(line[len("  stats    : "):])
    _, s = schema_of(out)
    assert s["columns"] == 15 and len(s["coltypes"]) == 15
    for key in ("rows", "structured", "columns", "coltypes", "row_groups", "row_group"):
        assert stats[key] == s[key], key
