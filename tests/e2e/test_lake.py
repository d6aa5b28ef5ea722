"""Parquet and ORC files through plankway into queryable containers and back
out through quiver and `vq9 arrow`, read by pyarrow and DuckDB."""
import datetime
import decimal
import math
import os
import pathlib
import re
import subprocess

import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.feather as feather  # noqa: E402
import pyarrow.ipc as ipc  # noqa: E402
import pyarrow.orc as orc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

from conftest import SOURCE_DIR, program  # noqa: E402

GOLDEN = SOURCE_DIR / "tests" / "e2e" / "golden"


def run(name, *args, cwd=None):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, cwd=cwd)


def fixture_table():
    """Every type text a sidecar restores, plus decimals, zones and times; nulls in every column."""
    n = 8

    def col(values, type_):
        values = list(values)
        return pa.array(values + [None] * (n - len(values)), type_)

    ints = {}
    for bits in (8, 16, 32, 64):
        lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        ints[f"i{bits}"] = col([lo, hi, 0, -1, 1], getattr(pa, f"int{bits}")())
        ints[f"u{bits}"] = col([0, 2 ** bits - 1, 1, 2 ** (bits - 1)], getattr(pa, f"uint{bits}")())
    paris = datetime.timezone(datetime.timedelta(hours=1))
    columns = {
        **ints,
        "f64": col([float("nan"), -0.0, 1e-300, 5e-324, 2.2250738585072014e-308, 0.1, 1.7976931348623157e308],
                   pa.float64()),
        "f32": col([float("nan"), -0.0, 1e-40, 1.1, 3.4028234663852886e38, float("inf"), float("-inf")], pa.float32()),
        "f16": pa.array([1.5, -0.0, None, 65504.0, 6e-08, 0.1, None, -2.0], pa.float32()).cast(pa.float16()),
        "s": col(["plain", "a,b", 'say "hi"', "two\nlines", "gr\u00fc\u00df \u20ac \U0001f642", "", "NA", "nan"][:7],
                 pa.string()),
        "ls": col(["x", "", "y,z", "\r\n"], pa.large_string()),
        "b": col([True, False, True], pa.bool_()),
        "d32": col([datetime.date(1970, 1, 1), datetime.date(1969, 12, 31), datetime.date(9999, 12, 31),
                    datetime.date(1, 1, 1)], pa.date32()),
        "d64": col([datetime.date(2024, 2, 29), datetime.date(1900, 1, 1)], pa.date64()),
        "ts_s": col([0, -1, 253402300799], pa.timestamp("s")),
        "ts_ms": col([0, 1, -1, 1700000000123], pa.timestamp("ms")),
        "ts_us": col([0, 1, -1, 1700000000123456], pa.timestamp("us")),
        "ts_ns": col([0, 1, -1, 1700000000123456789], pa.timestamp("ns")),
        "ts_utc": col([0, 1700000000123456], pa.timestamp("us", tz="UTC")),
        "ts_paris": col([datetime.datetime(2024, 7, 1, 12, 30, tzinfo=paris), 0], pa.timestamp("ms", tz="Europe/Paris")),
        "ts_offset": col([1, 1700000000123456789], pa.timestamp("ns", tz="+05:30")),
        "dec": col([decimal.Decimal("1.10"), decimal.Decimal("-99999999.99"), decimal.Decimal("0.00")],
                   pa.decimal128(10, 2)),
        "dec38": col([decimal.Decimal("1234567890123456789012345678.0123456789"), decimal.Decimal("-1E-10")],
                     pa.decimal128(38, 10)),
        "t64": col([0, 86399999999, 1], pa.time64("us")),
    }
    return pa.table(columns)


def same_values(got, want):
    """Table.equals, except that NaN equals NaN and -0.0 must stay -0.0."""
    assert got.schema.equals(want.schema), f"\n{got.schema}\n!=\n{want.schema}"
    assert got.num_rows == want.num_rows
    for name in want.column_names:
        g, w = got[name], want[name]
        if pa.types.is_floating(w.type):
            for i, (x, y) in enumerate(zip(g.to_pylist(), w.to_pylist())):
                if x is None or y is None:
                    assert x is None and y is None, (name, i, x, y)
                elif math.isnan(y):
                    assert math.isnan(x), (name, i, x)
                else:
                    assert x == y and math.copysign(1, x) == math.copysign(1, y), (name, i, x, y)
        else:
            assert g.equals(w), (name, g, w)


def read_stream(path):
    with ipc.open_stream(str(path)) as reader:
        return reader.read_all()


def to_container(tmp_path, src, *args):
    r = run("plankway", "to", src, *args, cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    return r


def test_fixture_round_trip_is_value_exact_and_frozen(tmp_path):
    pq.write_table(fixture_table(), tmp_path / "fx.parquet")
    source = pq.read_table(tmp_path / "fx.parquet")
    r = to_container(tmp_path, "fx.parquet")
    last = r.stdout.decode().splitlines()[-1]
    assert re.fullmatch(r"fx\.parquet -> fx\.vq9: 8 rows x \d+ cols  parquet [\d,]+ -> vq9 [\d,]+  \(\d+\.\d\dx\)", last), last
    assert r.stdout.decode().startswith("[qcolumnar] ")

    # The stored text and the sidecar are formats: frozen.
    r = run("plankway", "from", "fx.vq9", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().splitlines()[-1] == "fx.vq9 -> fx.vq9.csv (value-exact table CSV)"
    assert (tmp_path / "fx.vq9.csv").read_bytes() == (GOLDEN / "lake_fixture.csv").read_bytes()
    assert (tmp_path / "fx.vq9.schema.json").read_bytes() == (GOLDEN / "lake_fixture.schema.json").read_bytes()

    # Back as Arrow: an IPC stream (pyarrow's stream reader) and Feather.
    r = run("quiver", "fx.vq9", "--to", "ipc", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    size = (tmp_path / "fx.vq9.arrow").stat().st_size
    assert r.stdout.decode() == f"wrote {size} bytes -> fx.vq9.arrow\n"
    same_values(read_stream(tmp_path / "fx.vq9.arrow"), source)
    r = run("quiver", "fx.vq9", "--to", "feather", "--out", "", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    same_values(feather.read_table(tmp_path / "fx.vq9.feather"), source)

    # DuckDB sees the same rows in the export as in the Parquet file.
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    exported = read_stream(tmp_path / "fx.vq9.arrow").drop_columns(["f16"])  # DuckDB has no half floats
    con.register("exported", exported)
    parquet = str(tmp_path / "fx.parquet")
    cols = ", ".join(f'"{c}"' for c in exported.column_names)
    for a, b in ((f"SELECT {cols} FROM read_parquet('{parquet}')", "SELECT * FROM exported"),
                 ("SELECT * FROM exported", f"SELECT {cols} FROM read_parquet('{parquet}')")):
        assert con.execute(f"SELECT count(*) FROM ({a} EXCEPT ALL {b})").fetchone()[0] == 0
    assert con.execute("SELECT count(*) FROM exported").fetchone()[0] == 8


def test_orc_source_and_clustering(tmp_path):
    t = pa.table({"k": pa.array([3, None, 1, 3, 1], pa.int64()), "v": ["a", "b", "c", "d", "e"]})
    orc.write_table(t, tmp_path / "data.ORC")
    r = to_container(tmp_path, "data.ORC", "out.vq9", "--cluster-by", "k")
    assert "data.ORC -> out.vq9: 5 rows x 2 cols  parquet " in r.stdout.decode()
    r = run("quiver", "out.vq9", "--to", "ipc", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    got = read_stream(tmp_path / "out.vq9.arrow")
    assert got.column("k").to_pylist() == [1, 1, 3, 3, None]
    assert got.column("v").to_pylist() == ["c", "e", "a", "d", "b"]


def test_duckdb_written_parquet(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    path = tmp_path / "duck.parquet"
    con.execute(f"""
        COPY (SELECT i AS id, (i * 7919) % 1000 - 500 AS qty, i / 8.0 AS price,
                     ['red', 'green', 'blue', NULL][1 + i % 4] AS colour,
                     DATE '2024-01-01' + (i % 366)::INTEGER AS day,
                     TIMESTAMP '2024-01-01 00:00:00' + to_microseconds(i * 1000003) AS at,
                     TIMESTAMPTZ '2024-01-01 00:00:00+00' + to_seconds(i) AS at_tz,
                     (i * 1.125)::DECIMAL(12, 3) AS amount, i % 5 = 0 AS flag
              FROM range(20000) t(i))
        TO '{path}' (FORMAT parquet, ROW_GROUP_SIZE 4096, COMPRESSION zstd)""")
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups > 1
    encodings = {e for rg in range(meta.num_row_groups) for e in meta.row_group(rg).column(3).encodings}
    assert any("DICTIONARY" in e for e in encodings), encodings
    to_container(tmp_path, "duck.parquet")
    r = run("quiver", "duck.vq9", "--to", "feather", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    same_values(feather.read_table(tmp_path / "duck.vq9.feather"), pq.read_table(path))


def test_pyarrow_written_parquet_with_dictionaries_and_row_groups(tmp_path):
    n = 5000
    t = pa.table({
        "id": pa.array(range(n), pa.int32()),
        "city": pa.array([["Oslo", "Lima", "Pune", None][i % 4] for i in range(n)]).dictionary_encode(),
        "note": pa.array([f"n{i % 17}" for i in range(n)]),
    })
    pq.write_table(t, tmp_path / "py.parquet", row_group_size=1000, use_dictionary=True)
    assert pq.ParquetFile(tmp_path / "py.parquet").metadata.num_row_groups == 5
    to_container(tmp_path, "py.parquet")
    # A dictionary column comes back as its values (plain strings).
    assert '"type": "dictionary<values=string, indices=int32, ordered=0>"' in (tmp_path / "py.vq9.schema.json").read_text()
    r = run("quiver", "py.vq9", "--to", "ipc", "--columns", "note", "city", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    got = read_stream(tmp_path / "py.vq9.arrow")
    assert got.column_names == ["note", "city"]
    assert got.column("city").to_pylist() == t.column("city").to_pylist()
    assert got.column("note").equals(t.column("note"))


@pytest.mark.parametrize("writer", ["pyarrow", "duckdb"])
def test_nested_columns_are_refused_by_name(tmp_path, writer):
    path = tmp_path / "nested.parquet"
    if writer == "pyarrow":
        pq.write_table(pa.table({"id": [1, 2], "tags": [["a"], []]}), path)
        column = "tags"
    else:
        duckdb = pytest.importorskip("duckdb")
        duckdb.connect().execute(f"COPY (SELECT 1 AS id, {{'x': 1, 'y': 'b'}} AS point) TO '{path}' (FORMAT parquet)")
        column = "point"
    r = run("plankway", "to", "nested.parquet", cwd=tmp_path)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert f"column '{column}'" in err and "no value-exact CSV form" in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nested.parquet"]


def test_columns_declared_without_nulls(tmp_path):
    schema = pa.schema([pa.field("k", pa.int64(), nullable=False), pa.field("v", pa.string()),
                        pa.field("s", pa.string(), nullable=False)])
    pq.write_table(pa.table({"k": [1, 2], "v": ["a", None], "s": ["", "x"]}, schema=schema), tmp_path / "r.parquet")
    to_container(tmp_path, "r.parquet")
    # Only the columns declared without nulls carry the key.
    sidecar = (tmp_path / "r.vq9.schema.json").read_text()
    assert sidecar.startswith('{"columns": [{"name": "k", "type": "int64", "nullable": false}, '
                              '{"name": "v", "type": "string"}, {"name": "s", "type": "string", "nullable": false}]')
    r = run("quiver", "r.vq9", "--to", "ipc", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    got = read_stream(tmp_path / "r.vq9.arrow")
    assert got.schema.equals(schema) and got.to_pylist() == pq.read_table(tmp_path / "r.parquet").to_pylist()

    # A sidecar that declares a column holding nulls without them does not
    # belong to the container; a key that is not true or false is refused.
    plain = '"v", "type": "string"}'
    for value, message in (("false", "'v' is declared without nulls but holds 1 null(s)"),
                           ("0", "sidecar nullable of 'v' is not true or false")):
        (tmp_path / "r.vq9.schema.json").write_text(sidecar.replace(plain, plain[:-1] + f', "nullable": {value}}}'))
        r = run("quiver", "r.vq9", "--to", "ipc", cwd=tmp_path)
        assert r.returncode in (1, 2) and message in r.stderr.decode(), r.stderr.decode()


def test_plankway_command_line_errors(tmp_path):
    r = run("plankway", "to", cwd=tmp_path)
    assert r.returncode == 2 and r.stdout.decode().startswith("\nLakehouse adapter: ") and r.stdout.decode().endswith("\n\n")
    r = run("plankway", "info", "t.vq9", cwd=tmp_path)
    assert r.returncode == 2
    r = run("plankway", "to", "missing.parquet", cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.decode().startswith("FileNotFoundError: ")
    (tmp_path / "junk.parquet").write_bytes(b"PAR1 but not really")
    r = run("plankway", "to", "junk.parquet", cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.decode().strip(), r.stderr
    assert not (tmp_path / "junk.vq9").exists()
    r = run("plankway", "from", "junk.parquet", cwd=tmp_path)
    assert r.returncode == 2 and r.stderr.decode().startswith("VQ9Error: ")


def test_vq9_arrow_door(tmp_path, vq9):
    pq.write_table(pa.table({"id": list(range(1000)), "name": [f"n{i}" for i in range(1000)]}), tmp_path / "s.parquet")
    to_container(tmp_path, "s.parquet", "sales.vq9")
    r = vq9("arrow", "sales.vq9", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    size = (tmp_path / "sales.vq9.arrow").stat().st_size
    assert r.stdout.decode() == f"wrote {size:,} bytes -> sales.vq9.arrow  (ipc)\n"
    assert read_stream(tmp_path / "sales.vq9.arrow").equals(pq.read_table(tmp_path / "s.parquet"))
    r = vq9("arrow", "sales.vq9", "--format", "feather", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.decode().endswith("sales.vq9.feather  (feather)\n")
    r = vq9("arrow", "sales.vq9", "my out.arrow", "--format", "feather", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    assert feather.read_table(tmp_path / "my out.arrow").num_rows == 1000
    # A container that is not queryable, and a missing one.
    (tmp_path / "t.txt").write_text("hello\n" * 50)
    assert vq9("compress", "log", "t.txt", "t.vq9", cwd=tmp_path).returncode == 0
    r = vq9("arrow", "t.vq9", cwd=tmp_path)
    assert r.returncode == 3 and r.stderr.decode().startswith("error: NotQueryable: "), r.stderr
    assert not (tmp_path / "t.vq9.arrow").exists()
    r = vq9("arrow", "nope.vq9", cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.decode().startswith("error: FileNotFoundError: "), r.stderr


def test_quiver_prints_the_table(tmp_path):
    pq.write_table(pa.table({"id": [1, 2], "name": ["x", "y"]}), tmp_path / "p.parquet")
    to_container(tmp_path, "p.parquet")
    r = run("quiver", "p.vq9", "--columns", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    r = run("quiver", "p.vq9", "--columns", "name", cwd=tmp_path)
    assert r.returncode == 0 and "name" in r.stdout.decode() and "id" not in r.stdout.decode()
    r = run("quiver", "p.vq9", "--to", "csv", cwd=tmp_path)
    assert r.returncode == 2
    r = run("quiver", cwd=tmp_path)
    assert r.returncode == 2
