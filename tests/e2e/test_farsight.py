"""farsight and its HTTP range reader against a range-capable web server
started on 127.0.0.1: rows equal `vq9 sql` on the same file, a selective query
moves only the head and the touched blocks, and a server that ignores ranges
or answers with the wrong bytes is refused."""
import ast
import csv
import http.server
import io
import json
import random
import re
import subprocess
import threading
import time

import pytest

from cli_containers import put_varint, streams_of
from conftest import program

COLS = ["id", "qty", "price", "cat"]
# What the reader asks for first, from offset 0, when it opens a container.
FIRST_READ = 4096


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves files of `server.root`, honouring one "bytes=a-b" range, unless
    `server.mode` asks it to misbehave."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        path = srv.root / self.path.lstrip("/")
        if srv.mode == "redirect":
            srv.mode = "ok"
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{srv.server_port}{self.path}")
            self.end_headers()
            return
        if not path.is_file():
            self.send_error(404)
            return
        data = path.read_bytes()
        rng = self.headers.get("Range")
        srv.log.append({"range": rng, "auth": self.headers.get("Authorization")})
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng or "")
        if srv.mode == "ignore" or not m:
            body, status, cr = data, 200, None
        else:
            a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
            if a >= len(data):
                self.send_error(416)
                return
            body, status = data[a:b + 1], 206
            total = "*" if srv.mode == "star" else str(len(data))
            cr = f"bytes {a}-{b}/{total}"
            if srv.mode == "shifted":
                cr = f"bytes {a + 1}-{b + 1}/{total}"
            elif srv.mode == "short":
                body = body[:-1]
                cr = f"bytes {a}-{b - 1}/{total}"
        srv.sent += len(body)
        self.send_response(status)
        if cr:
            self.send_header("Content-Range", cr)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if srv.mode.startswith("trickle-"):
            # The right bytes, `rate` of them a second, until the client leaves.
            rate = int(srv.mode.split("-")[1])
            try:
                for at in range(0, len(body), rate):
                    self.wfile.write(body[at:at + rate])
                    self.wfile.flush()
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.wfile.write(body)


def blocks_first(data):
    """The same container with its "blocks" stream moved to the front of the
    stream directory, so that meta and index follow it."""
    streams = sorted(streams_of(data), key=lambda s: s[0] != "blocks")
    assert streams[0][0] == "blocks" and streams[0][3] - streams[0][2] > 65536
    return data[:5] + put_varint(len(streams)) + b"".join(
        put_varint(len(name)) + name.encode() + bytes([backend]) + put_varint(b - a) + data[a:b]
        for name, backend, a, b in streams) + data[max(s[3] for s in streams):]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("farsight")
    rnd = random.Random(11)
    rows = [[str(i), str(rnd.randint(-500, 500)), f"{rnd.uniform(0, 1000):.2f}", rnd.choice(["a", "b b", "c"])]
            for i in range(20000)]
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows([COLS] + rows)
    (tmp / "t.csv").write_text(buf.getvalue())
    (tmp / "t.jsonl").write_text("".join(
        f'{{"id": {r[0]}, "qty": {r[1]}, "price": {r[2]}, "cat": "{r[3]}"}}\n' for r in rows[:3000]))
    for domain, src in (("qcolumnar", "t.csv"), ("qjson", "t.jsonl")):
        r = subprocess.run([program("vq9"), "compress", domain, tmp / src, tmp / f"{domain}.vq9", "--keep-queryable",
                            "--row-group", "500"], capture_output=True)
        assert r.returncode == 0, r.stderr
    (tmp / "plain.txt").write_bytes(b"hello, no container here\n" * 10)
    # Another writer may put streams after "blocks"; ours never does.
    (tmp / "after.vq9").write_bytes(blocks_first((tmp / "qcolumnar.vq9").read_bytes()))
    # Row groups of 20 rows: a head several times the first read.
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", tmp / "t.csv", tmp / "wide.vq9", "--keep-queryable",
                        "--row-group", "20"], capture_output=True)
    assert r.returncode == 0, r.stderr
    (tmp / "small.csv").write_text("id,qty\n" + "".join(f"{i},{i % 7}\n" for i in range(50)))
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", tmp / "small.csv", tmp / "small.vq9",
                        "--keep-queryable"], capture_output=True)
    assert r.returncode == 0, r.stderr
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    srv.root, srv.mode, srv.log, srv.sent = tmp, "ok", [], 0
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield srv, tmp
    srv.shutdown()
    srv.server_close()


def farsight(srv, name, *args, mode="ok", env=None):
    srv.mode, srv.log, srv.sent = mode, [], 0
    return subprocess.run([program("farsight"), f"http://127.0.0.1:{srv.server_port}/{name}", *args],
                          capture_output=True, timeout=60, env=env)


SUMMARY = re.compile(r"\.\.\. (\d+) matched; fetched ([\d,]+) B over (\d+) range-GETs \(file: ([\d,]+) B\)")


@pytest.mark.parametrize("domain,preds,sql", [
    ("qcolumnar", {"0": [10000, 10040]}, "SELECT * WHERE id BETWEEN 10000 AND 10040"),
    ("qcolumnar", {"1": ["=", 7]}, "SELECT * WHERE qty = 7"),
    ("qcolumnar", {"0": [None, 3]}, "SELECT * WHERE id <= 3"),
    ("qjson", {"0": [2990, None], "3": ["=", '"c"']}, "SELECT * WHERE id >= 2990 AND cat = '\"c\"'"),
    ("qjson", {"2": [999.5, None]}, "SELECT * WHERE price >= 999.5"),
])
def test_rows_match_vq9_sql(served, domain, preds, sql):
    srv, tmp = served
    r = farsight(srv, f"{domain}.vq9", json.dumps(preds))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")[:-1]
    assert lines[0].startswith("schema: {'rows': ")
    local = subprocess.run([program("vq9"), "sql", tmp / f"{domain}.vq9", sql], capture_output=True)
    assert local.returncode == 0, local.stderr
    want = local.stdout.decode().split("\n")[:-1]
    got = [",".join(ast.literal_eval(line)) for line in lines[1:-1]]
    assert got == want[:10]
    m = SUMMARY.fullmatch(lines[-1])
    assert m, lines[-1]
    n_local = int(re.search(rb"# matched ([\d,]+)", local.stderr).group(1).replace(b",", b""))
    assert int(m.group(1)) == n_local
    size = (tmp / f"{domain}.vq9").stat().st_size
    assert int(m.group(4).replace(",", "")) == size
    # One head request of FIRST_READ bytes (or the whole file); the rest is
    # the query's own.
    assert len(srv.log) - int(m.group(3)) == 1
    assert srv.sent - int(m.group(2).replace(",", "")) == min(size, FIRST_READ)


def test_selective_query_moves_little(served):
    srv, tmp = served
    size = (tmp / "qcolumnar.vq9").stat().st_size
    r = farsight(srv, "qcolumnar.vq9", json.dumps({"0": [19500, 19510]}))
    assert r.returncode == 0, r.stderr
    m = SUMMARY.search(r.stdout.decode())
    assert m.group(1) == "11"
    blocks = int(m.group(3))
    # One row group past the head: its id block, then its other three
    # columns in one read.
    assert blocks == 2
    assert len(srv.log) == 1 + blocks
    fetched = int(m.group(2).replace(",", ""))
    assert fetched < 0.05 * size, (fetched, size)
    assert srv.log[0]["range"] == f"bytes=0-{FIRST_READ - 1}"
    # Nothing survives the zone maps: no request beyond the head.
    r = farsight(srv, "qcolumnar.vq9", json.dumps({"0": [50000, None]}))
    assert "... 0 matched; fetched 0 B over 0 range-GETs" in r.stdout.decode()
    assert len(r.stdout.decode().split("\n")) == 3


def test_misbehaving_servers_are_refused(served):
    srv, _ = served
    for mode, message in (("ignore", "HTTPError"), ("shifted", "HTTPError"), ("short", "HTTPError")):
        r = farsight(srv, "qcolumnar.vq9", mode=mode)
        assert r.returncode == 1, (mode, r.stdout)
        assert message in r.stderr.decode(), (mode, r.stderr)
        assert r.stdout == b"", mode
    # An unknown total is accepted and shown as such.
    r = farsight(srv, "qcolumnar.vq9", json.dumps({"0": [0, 5]}), mode="star")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith("(file: size unknown)\n")
    # A redirect on the same host is followed.
    r = farsight(srv, "qcolumnar.vq9", json.dumps({"0": [0, 5]}), mode="redirect")
    assert r.returncode == 0, r.stderr


def test_usage_and_errors(served):
    srv, _ = served
    r = subprocess.run([program("farsight")], capture_output=True)
    assert r.returncode == 2 and r.stdout.decode().startswith("farsight - query a queryable container")
    url = f"http://127.0.0.1:{srv.server_port}"
    # Statuses by the fault's code: 2 for a file that is not a container and
    # for an unknown column, 1 for the others.
    cases = [
        ([f"{url}/plain.txt"], 2, "/plain.txt: not an VQ-9 file"),
        ([f"{url}/absent.vq9"], 1, "HTTPError"),
        (["file:///etc/passwd"], 1, "URLError"),
        ([f"{url}/qcolumnar.vq9", "{\"x\": [1, 2]}"], 1, "is not a column index"),
        ([f"{url}/qcolumnar.vq9", "{\"0\": 5}"], 1, "must be [lo, hi]"),
        ([f"{url}/qcolumnar.vq9", "{\"9\": [1, 2]}"], 2, "unknown column/field"),
        ([f"{url}/qcolumnar.vq9", "{bad"], 1, "parse error"),
    ]
    for args, status, message in cases:
        r = subprocess.run([program("farsight"), *args], capture_output=True, timeout=60)
        assert r.returncode == status, (args, r.returncode, r.stderr)
        assert message in r.stderr.decode(), (args, r.stderr)


def test_streams_after_blocks_are_read(served):
    srv, tmp = served
    size = (tmp / "after.vq9").stat().st_size
    preds = json.dumps({"0": [10000, 10040]})
    want = farsight(srv, "qcolumnar.vq9", preds)
    got = farsight(srv, "after.vq9", preds)
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().split("\n")[:-2] == want.stdout.decode().split("\n")[:-2]
    assert srv.sent < size  # the rest of the blocks payload was skipped, not fetched
    sql = "SELECT id,price WHERE id BETWEEN 10000 AND 10040"
    for cmd in ([program("vq9"), "sql"], [program("querylet")]):
        a = subprocess.run([*cmd, tmp / "qcolumnar.vq9", sql], capture_output=True)
        b = subprocess.run([*cmd, tmp / "after.vq9", sql], capture_output=True)
        assert a.returncode == 0 and b.returncode == 0, b.stderr
        assert b.stdout == a.stdout and b.stdout.count(b"\n") == 41
    r = subprocess.run([program("lectern"), tmp / "after.vq9"], capture_output=True)
    assert r.returncode == 0 and b"'columns': 4" in r.stdout, r.stderr


def ranges(log):
    return [tuple(int(x) for x in e["range"][6:].split("-")) for e in log]


def test_blocks_that_came_with_the_head_are_not_fetched_again(served):
    srv, tmp = served
    blocks_at = next(a for name, _, a, _ in streams_of((tmp / "qcolumnar.vq9").read_bytes()) if name == "blocks")
    assert blocks_at < FIRST_READ
    # Row groups 0 and 1 start inside the first read: what came with it is
    # used, and no byte is asked for twice.
    r = farsight(srv, "qcolumnar.vq9", json.dumps({"0": [0, 510]}))
    assert r.returncode == 0, r.stderr
    assert "... 511 matched;" in r.stdout.decode()
    spans = sorted(ranges(srv.log))
    assert spans[0] == (0, FIRST_READ - 1) and len(spans) > 1
    assert all(a > b_prev for (_, b_prev), (a, _) in zip(spans, spans[1:])), spans
    size = (tmp / "small.vq9").stat().st_size
    r = farsight(srv, "small.vq9", json.dumps({"1": ["=", 3]}))
    assert r.returncode == 0, r.stderr
    assert "... 7 matched; fetched 0 B over 0 range-GETs" in r.stdout.decode()
    assert len(srv.log) == 1 and srv.sent == size


def with_length(data, stream, claimed):
    """The container with the directory's length of `stream` replaced by
    `claimed`, every payload kept in place after it."""
    out = data[:5] + put_varint(len(streams_of(data)))
    end = 0
    for name, backend, a, b in streams_of(data):
        out += put_varint(len(name)) + name.encode() + bytes([backend])
        out += put_varint(claimed if name == stream else b - a) + data[a:b]
        end = b
    return out + data[end:]


@pytest.mark.parametrize("name,mode,requests", [
    ("small.vq9", "ok", 1),     # the whole file comes with the first read
    ("small.vq9", "star", 1),
    ("qcolumnar.vq9", "ok", 1),  # the head fits in the first read
    ("wide.vq9", "ok", 2),      # the rest of a long head in one more read
    ("wide.vq9", "star", 2),
])
def test_opening_requests(served, name, mode, requests):
    srv, tmp = served
    data = (tmp / name).read_bytes()
    head_end = next(a for n, _, a, _ in streams_of(data) if n == "blocks")
    if name == "wide.vq9":
        assert head_end > 2 * FIRST_READ
    r = farsight(srv, name, json.dumps({"0": [-5, -1]}), mode=mode)
    assert r.returncode == 0, r.stderr
    assert "... 0 matched; fetched 0 B over 0 range-GETs" in r.stdout.decode()
    spans = ranges(srv.log)
    assert len(spans) == requests, spans
    assert spans[0] == (0, FIRST_READ - 1)
    # Later reads continue where the last one ended and bring the rest of the
    # head with little more.
    assert all(a == b_prev + 1 for (_, b_prev), (a, _) in zip(spans, spans[1:])), spans
    assert srv.sent <= max(head_end + FIRST_READ, min(len(data), FIRST_READ))
    # The same rows as the local reader.
    r = farsight(srv, name, json.dumps({"0": [40, 44]}), mode=mode)
    assert r.returncode == 0, r.stderr
    assert [ast.literal_eval(line)[0] for line in r.stdout.decode().split("\n")[1:-2]] == \
        [str(i) for i in range(40, 45)]


@pytest.mark.parametrize("mode,claimed,message", [
    # A stated size shows the length to be a lie before anything is read for it.
    ("ok", 10**9, "stream 'index' runs past the end of file"),
    # Without one, a length past the head's ceiling is refused as such...
    ("star", 2**31, "container head too large"),
    # ...and one under it reads only what the file has.
    ("star", 10**9, "truncated container"),
])
def test_lying_stream_lengths_are_refused(served, mode, claimed, message):
    srv, tmp = served
    data = with_length((tmp / "qcolumnar.vq9").read_bytes(), "index", claimed)
    (tmp / "lying.vq9").write_bytes(data)
    r = farsight(srv, "lying.vq9", mode=mode)
    assert r.returncode == 2 and r.stdout == b"", r.stdout
    assert message in r.stderr.decode(), r.stderr
    spans = ranges(srv.log)
    assert srv.sent <= len(data)
    if claimed > len(data) and mode == "ok" or claimed >= 2**30:
        assert len(spans) == 1, spans
    assert all(a < len(data) for a, _ in spans)


def test_unknown_total_on_a_file_shorter_than_the_head(served):
    srv, tmp = served
    assert (tmp / "small.vq9").stat().st_size < FIRST_READ
    r = farsight(srv, "small.vq9", json.dumps({"1": ["=", 3]}), mode="star")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")[:-1]
    assert [ast.literal_eval(line) for line in lines[1:-1]] == [(str(i), "3") for i in range(50) if i % 7 == 3]
    assert lines[-1].endswith("(file: size unknown)")
    assert srv.log[0]["range"] == f"bytes=0-{FIRST_READ - 1}"
    # The short first answer marked the end: nothing is asked for beyond it.
    size = (tmp / "small.vq9").stat().st_size
    assert all(int(e["range"][6:].split("-")[0]) < size for e in srv.log)


@pytest.mark.parametrize("mode,settings", [
    # 100 bytes a second: under the minimum rate over the stall window.
    ("trickle-100", {"VQ9_REMOTE_STALL_SECONDS": "2"}),
    # 2000 bytes a second passes the rate, never the deadline.
    ("trickle-2000", {"VQ9_REMOTE_DEADLINE_SECONDS": "1"}),
])
def test_slow_servers_meet_the_time_bounds(served, mode, settings):
    import os
    srv, _ = served
    start = time.monotonic()
    r = farsight(srv, "qcolumnar.vq9", mode=mode, env={**os.environ, **settings})
    assert time.monotonic() - start < 15, mode
    assert r.returncode == 1 and r.stdout == b"", (mode, r.stdout)
    assert r.stderr.startswith(b"TimeoutError: "), (mode, r.stderr)
