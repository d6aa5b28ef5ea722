"""estuary against Delta Lake tables written by the `deltalake` package:
several commits, a checkpoint, a file removed by a delete, a partition
value that needs escaping, and a schema with nulls. Tiered files read back
equal, rehydrated files read back equal by pyarrow and by deltalake itself,
the ledger chain verifies, and a run killed at any point (mid-item, between
placing a container and its record, between the record and the removal)
is finished by the next run with nothing deleted unrecorded."""

import datetime
import decimal
import hashlib
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import chained_records, program

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
deltalake = pytest.importorskip("deltalake")

ESTUARY = program("estuary")


def run(*args, env=None, check=False):
    r = subprocess.run([ESTUARY, *map(str, args)], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, **(env or {})))
    if check:
        assert r.returncode == 0, r.stderr
    return r


def batch(lo, n):
    ids = list(range(lo, lo + n))
    return pa.table({
        "id": pa.array([None if i % 7 == 3 else i for i in ids], pa.int64()),
        "name": pa.array([None if i % 5 == 0 else ("" if i % 11 == 0 else f"n{i},\"q\"\n{i % 3}") for i in ids]),
        "x": pa.array([None if i % 4 == 0 else (float("nan") if i % 13 == 0 else i / 8) for i in ids]),
        "flag": pa.array([None if i % 6 == 0 else i % 2 == 0 for i in ids]),
        "day": pa.array([None if i % 9 == 0 else datetime.date(2024, 1, 1) + datetime.timedelta(days=i % 400)
                         for i in ids]),
        "ts": pa.array([None if i % 10 == 0 else
                        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=i * 37)
                        for i in ids], pa.timestamp("us", tz="UTC")),
        "amount": pa.array([None if i % 8 == 0 else decimal.Decimal(i % 1000) / 100 for i in ids],
                           pa.decimal128(10, 2)),
        "part": pa.array(["a b" if i % 2 else "c%d" for i in ids]),
    })


def make_table(root, rows=200):
    """Three appends, a delete that rewrites files (their old files stay on
    disk, removed from the log), a checkpoint, then one more append."""
    w = deltalake.write_deltalake
    w(root, batch(0, rows), partition_by=["part"])
    w(root, batch(rows, rows), mode="append", partition_by=["part"])
    w(root, batch(2 * rows, rows), mode="append", partition_by=["part"])
    deltalake.DeltaTable(root).delete("id = 5")
    deltalake.DeltaTable(root).create_checkpoint()
    w(root, batch(3 * rows, rows), mode="append", partition_by=["part"])
    dt = deltalake.DeltaTable(root)
    active = sorted(os.path.normpath(u.replace("file://", "")) for u in dt.file_uris())
    on_disk = sorted(str(p) for p in pathlib.Path(root).rglob("*.parquet") if "_delta_log" not in p.parts)
    assert len(on_disk) > len(active)  # the delete left removed files behind
    return active, on_disk


def same(a, b):
    """Equal schemas and values, a NaN equal to a NaN (Table.equals is not)."""
    def values(t):
        return [["nan" if isinstance(v, float) and v != v else v for v in col.to_pylist()] for col in t.columns]
    return a.schema.equals(b.schema) and values(a) == values(b)


def delta_rows(root, native=True):
    """The table's rows as deltalake reads them, with its own engine or
    through pyarrow (both find each file's footer at the size the log
    recorded), sorted, NaN as "nan"."""
    dt = deltalake.DeltaTable(root)
    t = pa.table(deltalake.QueryBuilder().register("t", dt).execute("select * from t")) if native else \
        dt.to_pyarrow_table()
    rows = [tuple("nan" if isinstance(v, float) and v != v else v for v in row.values()) for row in t.to_pylist()]
    return sorted(rows, key=repr)


def ledger_records(root):
    """The ledger's records, with the chain checked line by line."""
    path = pathlib.Path(root) / ".vq9_delta_ledger.jsonl"
    return chained_records(path.read_text()) if path.exists() else []


def listed(root):
    r = run("list", root, check=True)
    return [(line[:6], line[6:]) for line in r.stdout.splitlines()]


def test_tier_list_rehydrate_round_trip(tmp_path):
    root = str(tmp_path / "t")
    active, on_disk = make_table(root)
    want_files = {p: pq.read_table(p) for p in active}
    want_rows = delta_rows(root)
    delta_rows_pyarrow = delta_rows(root, native=False)
    assert len(want_rows) == 4 * 200 - 1
    removed = {p: pathlib.Path(p).read_bytes() for p in on_disk if p not in active}

    # The active set is the one deltalake reads (checkpoint included), with
    # escaped partition folders ("part=a%20b") decoded once.
    assert sorted(p for _, p in listed(root)) == active
    assert all(mark == "[pq ] " for mark, _ in listed(root))

    r = run("tier", root, "--dry-run", check=True)
    assert r.stdout.splitlines()[-1] == "== tiered 0 data file(s); reclaimed 0 bytes =="
    assert sum(line.startswith("  would tier: ") for line in r.stdout.splitlines()) == len(active)
    assert not list(pathlib.Path(root).rglob("*.vq9*")) and not (tmp_path / "t/.vq9_delta_ledger.jsonl").exists()

    r = run("tier", root, "--delete-original", check=True)
    tiered_lines = [line for line in r.stdout.splitlines() if line.startswith("  tiered ")]
    assert len(tiered_lines) == len(active) and all(line.endswith("x)  [original removed]") for line in tiered_lines)
    assert r.stdout.splitlines()[-1].startswith(f"== tiered {len(active)} data file(s); reclaimed ")
    recs = ledger_records(root)
    assert [rec["path"] for rec in recs] == [p for _, p in listed(root)]
    for rec in recs:
        p = rec["path"]
        assert list(rec) == ["path", "vq9_path", "action", "parquet_bytes", "vq9_bytes", "ratio", "sha256_parquet",
                             "ts", "original_deleted"]
        assert rec["vq9_path"] == p + ".vq9" and rec["original_deleted"] is True
        assert rec["vq9_bytes"] == os.path.getsize(p + ".vq9")
        assert rec["ratio"] == round(rec["parquet_bytes"] / rec["vq9_bytes"], 3)
        assert not os.path.exists(p) and os.path.exists(p + ".vq9.schema.json")
    # Files the log removed stay exactly as they were; the log is untouched.
    assert all(pathlib.Path(p).read_bytes() == b for p, b in removed.items())
    assert all(mark == "[vq9] " for mark, _ in listed(root))

    # A second run skips everything and leaves the ledger alone.
    before = (tmp_path / "t/.vq9_delta_ledger.jsonl").read_bytes()
    r = run("tier", root, "--delete-original", check=True)
    assert r.stdout.count("  skip (already tiered): ") == len(active)
    assert r.stdout.splitlines()[-1] == "== tiered 0 data file(s); reclaimed 0 bytes =="
    assert (tmp_path / "t/.vq9_delta_ledger.jsonl").read_bytes() == before

    r = run("rehydrate", root, check=True)
    assert r.stdout.splitlines()[-1] == f"== rehydrated {len(active)} data file(s) =="
    for p, want in want_files.items():
        assert same(pq.read_table(p), want), p
    assert delta_rows(root) == want_rows
    assert delta_rows(root, native=False) == delta_rows_pyarrow
    assert run("rehydrate", root, check=True).stdout == "== rehydrated 0 data file(s) ==\n"
    assert all(mark == "[pq ] " for mark, _ in listed(root))


def test_missing_files_verify_failures_and_usage(tmp_path):
    root = tmp_path / "t"
    deltalake.write_deltalake(str(root), pa.table({"k": [1, 2], "v": ["a", None]}))
    deltalake.write_deltalake(str(root), pa.table({"k": [3], "v": ["c"]}), mode="append")
    files = sorted(u.replace("file://", "") for u in deltalake.DeltaTable(str(root)).file_uris())
    os.remove(files[0])
    # A dictionary column comes back as plain strings from the container's
    # text, so the comparison fails: the Parquet file stays, nothing recorded.
    pq.write_table(pa.table({"k": [3], "v": pa.array(["c"]).dictionary_encode()}), files[1])
    r = run("tier", root, "--delete-original", check=True)
    assert f"  !! active file missing entirely: {files[0]}" in r.stdout.splitlines()
    assert f"  !! VERIFY FAILED, not tiering: {os.path.basename(files[1])}" in r.stdout.splitlines()
    assert r.stdout.splitlines()[-1] == "== tiered 0 data file(s); reclaimed 0 bytes =="
    assert os.path.exists(files[1]) and not os.path.exists(files[1] + ".vq9")
    assert not os.path.exists(files[1] + ".vq9.schema.json")
    assert not (root / ".vq9_delta_ledger.jsonl").exists()
    assert not [p for p in os.listdir(os.path.dirname(files[1])) if "estuary-partial" in p]
    # rehydrate passes over a file held in neither form.
    assert run("rehydrate", root, check=True).stdout == "== rehydrated 0 data file(s) ==\n"

    for argv in (["list", root, "--dry-run"], ["rehydrate", root, "--row-group", "5"], ["tier"], [],
                 ["tier", root, "--row-group", "x"], ["sideways", root]):
        assert run(*argv).returncode == 2, argv
    plain = tmp_path / "plain"
    plain.mkdir()
    for cmd in ("list", "tier", "rehydrate"):
        r = run(cmd, plain)
        assert r.returncode == 1
        assert r.stderr.strip().endswith(f"not a Delta table (no _delta_log): {plain}")


def test_columns_declared_without_nulls_tier_and_come_back_so(tmp_path):
    root = str(tmp_path / "t")
    schema = pa.schema([pa.field("k", pa.int64(), nullable=False), pa.field("s", pa.string(), nullable=False),
                        pa.field("v", pa.float64())])
    n = 500  # enough rows that a rehydrated file fits in the size the log records
    deltalake.write_deltalake(root, pa.table({"k": list(range(n)), "s": ["" if i % 9 == 0 else f"s{i}" for i in range(n)],
                                              "v": [None if i % 4 == 0 else (-0.0 if i % 7 == 0 else i / 8)
                                                    for i in range(n)]}, schema=schema))
    (path,) = [u.replace("file://", "") for u in deltalake.DeltaTable(root).file_uris()]
    want, want_rows = pq.read_table(path), delta_rows(root)
    assert [f.nullable for f in want.schema] == [False, False, True]
    r = run("tier", root, "--delete-original", check=True)
    assert r.stdout.splitlines()[-1].startswith("== tiered 1 data file(s); reclaimed ")
    run("rehydrate", root, check=True)
    assert same(pq.read_table(path), want)
    assert delta_rows(root) == want_rows


def test_log_paths_outside_the_table_are_never_touched(tmp_path):
    root = tmp_path / "t"
    deltalake.write_deltalake(str(root), batch(0, 50))
    victim = tmp_path / "victim.parquet"
    pq.write_table(batch(0, 10), victim)
    victim_bytes = victim.read_bytes()
    log = root / "_delta_log"
    adds = [str(victim), "../victim.parquet", "_delta_log/00000000000000000000.json", ".vq9_delta_ledger.jsonl"]
    (log / "00000000000000000001.json").write_text(
        "".join(json.dumps({"add": {"path": p, "size": 1, "partitionValues": {}, "modificationTime": 0,
                                    "dataChange": True}}) + "\n" for p in adds))
    log_before = {p.name: p.read_bytes() for p in log.iterdir()}
    r = run("tier", root, "--delete-original", check=True)
    assert "== tiered 1 data file(s)" in r.stdout
    assert r.stderr.count("warning: skipping data file outside the table root: ") == 4
    assert victim.read_bytes() == victim_bytes and not (tmp_path / "victim.parquet.vq9").exists()
    assert {p.name: p.read_bytes() for p in log.iterdir()} == log_before


def check_consistent(root, originals):
    """After the runs: the chain verifies, every active file is tiered, a
    Parquet file is gone only when its record says so, and every file comes
    back equal."""
    recs = {rec["path"]: rec for rec in ledger_records(root)}
    for p, want in originals.items():
        assert os.path.exists(p + ".vq9"), p
        if not os.path.exists(p):
            assert recs[p]["original_deleted"] is True
        assert recs[p]["sha256_parquet"] == hashlib.sha256(want["bytes"]).hexdigest()
    assert not [p for p in pathlib.Path(root).rglob("*estuary-partial*")]
    run("rehydrate", root, check=True)
    for p, want in originals.items():
        assert same(pq.read_table(p), want["table"]), p


@pytest.mark.parametrize("point", ["estuary-placed", "estuary-recorded"])
def test_killed_between_steps_is_finished_next_run(tmp_path, point):
    root = str(tmp_path / "t")
    deltalake.write_deltalake(root, batch(0, 300))
    deltalake.write_deltalake(root, batch(300, 300), mode="append")
    originals = {u.replace("file://", ""): {} for u in deltalake.DeltaTable(root).file_uris()}
    for p, o in originals.items():
        o["bytes"], o["table"] = pathlib.Path(p).read_bytes(), pq.read_table(p)
    r = run("tier", root, "--delete-original", env={"VQ9_TEST_KILL_AT": point})
    assert r.returncode == -signal.SIGKILL
    first = next(p for p in originals if os.path.exists(p + ".vq9"))
    assert os.path.exists(first)  # stopped before the removal
    assert len(ledger_records(root)) == (1 if point == "estuary-recorded" else 0)
    r = run("tier", root, "--delete-original", check=True)
    if point == "estuary-recorded":
        assert f"  removed original (tiered earlier): {os.path.basename(first)}" in r.stdout
    else:
        assert f"  tiered {os.path.basename(first)}: " in r.stdout
    assert len(ledger_records(root)) == len(originals)
    assert not any(os.path.exists(p) for p in originals)
    check_consistent(root, originals)


def test_sigkill_mid_item_loses_nothing(tmp_path):
    root = str(tmp_path / "t")
    for j in range(4):
        deltalake.write_deltalake(root, batch(j * 20000, 20000), mode="append")
    originals = {u.replace("file://", ""): {} for u in deltalake.DeltaTable(root).file_uris()}
    for p, o in originals.items():
        o["bytes"], o["table"] = pathlib.Path(p).read_bytes(), pq.read_table(p)
    argv = [ESTUARY, "tier", root, "--delete-original"]
    for delay in (0.4, 1.1, 1.9):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.kill()
        p.wait()
        ledger_records(root)  # the chain verifies after every kill
    run(*argv[1:], check=True)
    check_consistent(root, originals)
