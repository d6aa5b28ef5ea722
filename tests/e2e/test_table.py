"""The appendable table end to end: rowstack and pulse against Python's csv
module, tamper reports, and SIGKILL at the steps of an append, a compaction
and a pulse batch."""

import csv
import io
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import program

HEADER = "ts,host,val\n"


def rows_text(lo, hi, host="h"):
    return "".join(f"{i},{host}{i % 3},{i * 7 % 100}.{i % 10}\n" for i in range(lo, hi))


def parse(text):
    return list(csv.reader(io.StringIO(text)))


def run(*args, env=None, input=None, check=False):
    e = dict(os.environ)
    e.pop("VQ9_TABLE_CRASH_AT", None)
    if env:
        e.update(env)
    return subprocess.run([program(args[0]), *map(str, args[1:])], capture_output=True, text=True, env=e,
                          input=input, check=check, timeout=120)


def scan(table, *args):
    r = run("tableprobe", table, "scan", *args)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    return [json.loads(x) for x in lines[:-1]], json.loads(lines[-1])


def verify(table):
    r = run("tableprobe", table, "verify")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "chain 1 immutable 1\n"


def append(table, path, **kw):
    return run("rowstack", table, "append", path, **kw)


@pytest.fixture
def batches(tmp_path):
    """Three batches: a header and rows 0-9, rows 10-19, rows 20-29 without a last line feed."""
    texts = [HEADER + rows_text(0, 10), rows_text(10, 20), rows_text(20, 30).rstrip("\n")]
    paths = []
    for i, t in enumerate(texts):
        p = tmp_path / f"b{i}.csv"
        p.write_text(t)
        paths.append(p)
    return texts, paths


def expected(texts, lo=None, hi=None, select=None):
    data = [r for t in texts for r in parse(t) if r[0] != "ts"]
    out = [r for r in data if (lo is None or int(r[0]) >= lo) and (hi is None or int(r[0]) <= hi)]
    if select:
        idx = [["ts", "host", "val"].index(c) for c in select]
        out = [[r[i] for i in idx] for r in out]
    return out


def test_scans_time_travel_and_extraction_match_csv(tmp_path, batches):
    texts, paths = batches
    table = tmp_path / "t"
    r = run("rowstack", table, "scan")
    assert r.returncode == 0
    assert r.stdout.startswith("0 rows; {")
    assert r.stdout.splitlines()[1] == "{'segments': 0, 'rows': 0, 'bytes': 0}"
    assert scan(table)[0] == []
    r = run("tableprobe", table, "extract", tmp_path / "none.vq9")
    assert r.returncode == 0 and json.loads(r.stdout) == {"out": str(tmp_path / "none.vq9"), "rows": 0, "matched": 0}
    for i, p in enumerate(paths):
        r = append(table, p)
        assert r.returncode == 0, r.stderr
        rec = r.stdout.splitlines()[0]
        assert rec.startswith(f"{{'id': {i}, 'file': 'seg_00000{i}.vq9', 'rows': ")
    assert run("rowstack", table, "list").stdout.startswith("{'segments': 3, 'rows': 31, 'bytes': ")

    manifest = json.loads((table / "_manifest.json").read_text())
    first_at, last_at = manifest["events"][0]["at"], manifest["events"][-1]["at"]
    cases = [
        ((), expected(texts)),
        (("ts:5:14",), expected(texts, 5, 14)),
        (("0:25:99",), expected(texts, 25, 99)),
        (("ts:100:200",), []),
        (("--select", "val,ts", "ts:8:11"), expected(texts, 8, 11, ["val", "ts"])),
        (("--as-of", "-1"), []),
        (("--as-of", "0"), expected(texts[:1])),
        (("--as-of", "1", "ts:5:14"), expected(texts[:2], 5, 14)),
        (("--at", "2000-01-01T00:00:00Z"), []),
        (("--at", last_at), expected(texts)),
        (("--at", "2999-01-01T00:00:00Z", "ts:0:3"), expected(texts, 0, 3)),
    ]
    assert first_at <= last_at
    for args, want in cases:
        assert scan(table, *args)[0] == want, args

    # A range that the segment bounds exclude opens only the segments it needs.
    stats = scan(table, "ts:12:13")[1]
    assert (stats["segments_total"], stats["segments_scanned"], stats["segments_skipped"]) == (3, 1, 2)
    r = run("rowstack", table, "scan", "ts:12:13")
    assert r.returncode == 0 and r.stdout.startswith("2 rows; {")

    # Extraction: a verified container whose restored CSV is the header and the rows.
    for args, header, want in [
        (("--select", "host,ts", "ts:3:12"), ["host", "ts"], expected(texts, 3, 12, ["host", "ts"])),
        (("--as-of", "0"), ["ts", "host", "val"], expected(texts[:1])),
        ((), ["ts", "host", "val"], expected(texts)),
    ]:
        out = tmp_path / "sub.vq9"
        r = run("tableprobe", table, "extract", out, *args)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["rows"] == len(want)
        back = tmp_path / "sub.csv"
        d = run("vq9", "decompress", out, back)
        assert d.returncode == 0, d.stderr
        assert parse(back.read_text()) == [header] + want

    # Compaction keeps every row in its order.
    r = run("tableprobe", table, "compact", "2")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.splitlines()[-1])["compacted_from"] == [0, 1]
    assert scan(table)[0] == expected(texts)
    assert scan(table, "ts:5:14")[0] == expected(texts, 5, 14)
    verify(table)


def test_column_missing_from_older_segments(tmp_path):
    table = tmp_path / "t"
    old = tmp_path / "old.csv"
    old.write_text(HEADER + rows_text(0, 5))
    new = tmp_path / "new.csv"
    new.write_text("ts,host,val,extra\n" + "".join(f"{i},n,1.0,{i * 2}\n" for i in range(5, 9)))
    for p in (old, new):
        assert append(table, p).returncode == 0
    rows, stats = scan(table, "extra:10:14")
    assert rows == [r for r in parse(new.read_text())[1:] if 10 <= int(r[3]) <= 14]
    assert stats["segments_skipped"] == 1


def test_tampering_is_reported(tmp_path, batches):
    texts, paths = batches
    base = tmp_path / "t"
    for p in paths:
        assert append(base, p).returncode == 0

    def fresh(name):
        t = tmp_path / name
        subprocess.run(["cp", "-r", str(base), str(t)], check=True)
        return t

    def flip(t):
        seg = t / "seg_000001.vq9"
        b = bytearray(seg.read_bytes())
        b[len(b) // 2] ^= 1
        seg.write_bytes(bytes(b))

    def remove(t):
        (t / "seg_000001.vq9").unlink()

    def edit_event(t):
        m = t / "_manifest.json"
        m.write_text(m.read_text().replace('"op": "append"', '"op": "appendX"', 1))

    def edit_record(t):
        flip(t)
        m = json.loads((t / "_manifest.json").read_text())
        import hashlib
        m["segments"][1]["sha256"] = hashlib.sha256((t / "seg_000001.vq9").read_bytes()).hexdigest()
        (t / "_manifest.json").write_text(json.dumps(m, indent=2))

    cases = [
        (flip, "segment seg_000001.vq9 does not match its recorded digest", "does not match its chained digest"),
        (remove, "segment seg_000001.vq9 is missing", "needs reclaimed segment(s): ['seg_000001.vq9']"),
        (edit_event, "event chain verification failed", "event chain verification failed"),
        (edit_record, "segment list does not match the event history", "does not match its chained digest"),
    ]
    for i, (tamper, scan_msg, travel_msg) in enumerate(cases):
        t = fresh(f"c{i}")
        tamper(t)
        r = run("rowstack", t, "scan")
        assert r.returncode == 1 and scan_msg in r.stderr, (tamper.__name__, r.stderr)
        assert "rows;" not in r.stdout
        r = run("tableprobe", t, "scan", "--as-of", "2")
        assert r.returncode == 1 and travel_msg in r.stderr, (tamper.__name__, r.stderr)
        assert run("tableprobe", t, "verify").returncode == 1


def test_rowstack_command_line(tmp_path, batches):
    _, paths = batches
    missing = tmp_path / "nodir"
    r = run("rowstack", missing)
    assert r.returncode == 2 and r.stdout.startswith("usage: rowstack <dir> append <csv>")
    assert not missing.exists()
    t = tmp_path / "t"
    assert append(t, paths[0]).returncode == 0
    for args in (["scan", "price:1.5:2"], ["scan", "0:1"], ["append"], ["append", tmp_path / "none.csv"]):
        r = run("rowstack", t, *args)
        assert r.returncode == 1, args
        assert r.stderr.strip(), args
    r = run("rowstack", t, "append", tmp_path / "none.csv")
    assert "segment compress failed: " in r.stderr
    assert sorted(p.name for p in t.iterdir() if p.name.startswith("seg_")) == ["seg_000000.vq9"]


# -- crash safety -------------------------------------------------------------

APPEND_POINTS = ["append:child-done", "append:before-save", "save:tmp-written", "append:saved"]


@pytest.mark.parametrize("point", APPEND_POINTS)
def test_append_killed(tmp_path, batches, point):
    texts, paths = batches
    t = tmp_path / "t"
    for p in paths[:2]:
        assert append(t, p).returncode == 0
    r = append(t, paths[2], env={"VQ9_TABLE_CRASH_AT": point})
    assert r.returncode == -signal.SIGKILL
    verify(t)
    done = 3 if point == "append:saved" else 2
    assert scan(t)[0] == expected(texts[:done])
    # The table goes on: the next append and a compaction succeed.
    assert append(t, paths[2]).returncode == 0
    assert scan(t)[0] == expected(texts[:done] + [texts[2]])
    assert run("tableprobe", t, "compact").returncode == 0
    verify(t)
    assert scan(t)[0] == expected(texts[:done] + [texts[2]])


def test_append_killed_while_the_segment_builds(tmp_path):
    t = tmp_path / "t"
    small = tmp_path / "s.csv"
    small.write_text(HEADER + rows_text(0, 10))
    big = tmp_path / "b.csv"
    big.write_text(rows_text(10, 300000))
    assert append(t, small).returncode == 0
    p = subprocess.Popen([program("rowstack"), t, "append", big], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    p.send_signal(signal.SIGKILL)
    p.wait()
    verify(t)
    rows = scan(t)[0]
    assert rows == expected([small.read_text()]) or rows == expected([small.read_text(), big.read_text()])
    assert append(t, small).returncode == 0
    verify(t)


COMPACT_POINTS = ["compact:merged", "compact:segment-written", "save:tmp-written", "compact:saved",
                  "compact:deleted-one"]


@pytest.mark.parametrize("point", COMPACT_POINTS)
def test_compaction_killed(tmp_path, batches, point):
    texts, paths = batches
    t = tmp_path / "t"
    for p in paths:
        assert append(t, p).returncode == 0
    r = run("tableprobe", t, "compact", "2", env={"VQ9_TABLE_CRASH_AT": point})
    assert r.returncode == -signal.SIGKILL
    verify(t)
    assert scan(t)[0] == expected(texts)
    m = json.loads((t / "_manifest.json").read_text())
    compacted = point in ("compact:saved", "compact:deleted-one")
    assert len(m["segments"]) == (2 if compacted else 3)
    r = run("tableprobe", t, "compact")
    assert r.returncode == 0, r.stderr
    verify(t)
    assert scan(t)[0] == expected(texts)


PULSE_POINTS = ["pulse:batch-written", "append:child-done", "append:before-save", "save:tmp-written",
                "append:saved", "pulse:sealed"]


@pytest.mark.parametrize("point", PULSE_POINTS)
def test_pulse_batch_killed(tmp_path, point):
    t = tmp_path / "t"
    lines = HEADER + rows_text(0, 11)
    r = run("pulse", t, "--batch-lines", "4", input=lines, env={"VQ9_TABLE_CRASH_AT": point + "#3"})
    assert r.returncode == -signal.SIGKILL
    acked = r.stdout.count("queryable NOW")
    assert acked == 2
    sealed = 3 if point in ("append:saved", "pulse:sealed") else 2
    verify(t)
    assert scan(t)[0] == [row for row in parse("".join(lines.splitlines(True)[:4 * sealed])) if row[0] != "ts"]
    # A second run appends after what was sealed, without repeating it.
    rest = "".join(lines.splitlines(True)[4 * sealed:])
    r = run("pulse", t, "--batch-lines", "4", input=rest)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(f"segment(s); chain verified: True\n")
    verify(t)
    assert scan(t)[0] == [row for row in parse(lines) if row[0] != "ts"]


def test_pulse_interrupt_seals_pending_once(tmp_path):
    t = tmp_path / "t"
    p = subprocess.Popen([program("pulse"), t, "--batch-lines", "4"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write((HEADER + rows_text(0, 5)).encode() + b"5,h,partial")
    p.stdin.flush()
    # The first batch sealed: pulse has read the input and waits for more.
    first = p.stdout.readline()
    assert b"sealed seg 0: 4 rows total" in first
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    # Standard input stays open until pulse has ended: the interrupt, not the
    # end of the input, must end the stream.
    p.wait(timeout=60)
    out, err = p.stdout.read(), p.stderr.read()
    p.stdin.close()
    assert p.returncode == 0, err
    assert out.decode().endswith("\nstream ended: 6 rows in 2 segment(s); chain verified: True\n")
    assert scan(t)[0] == expected([HEADER + rows_text(0, 5)])
    verify(t)


def test_pulse_usage_errors(tmp_path):
    assert run("pulse").returncode == 2
    assert run("pulse", tmp_path / "t", "--batch-lines", "x").returncode == 2
    assert not (tmp_path / "t").exists()
