"""The vault (`vq9 vault serve`) against a grant authority this test runs on
127.0.0.1: allowed queries answer what `vq9 sql` finds on the same
container; refusals, an authority that is down, slow or answers nonsense all
refuse the query; the HTTP surface is HTTP/1.0 with one request a
connection; start-up refusals and the interrupt."""
import hmac
import http.server
import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import program

SLOW_SECONDS = 3


class Authority:
    """A grant authority: decisions by token, compared in constant time."""

    DECISIONS = {
        "agg-token": {"allowed": True},
        "rows-token": {"allowed": True, "policy": {"mode": "rows", "max_rows": 7}},
        "rows-text-limit": {"allowed": True, "policy": {"mode": "rows", "max_rows": " 4 "}},
        "rows-zero": {"allowed": True, "policy": {"mode": "rows", "max_rows": 0}},
        "rows-negative": {"allowed": True, "policy": {"mode": "rows", "max_rows": -3}},
        "rows-bad-limit": {"allowed": True, "policy": {"mode": "rows", "max_rows": "many"}},
        "rows-all": {"allowed": True, "policy": {"mode": "rows", "max_rows": 100000}},
        "deny": {"allowed": False},
        "deny-why": {"allowed": False, "error": "grant expired"},
        "allowed-text": {"allowed": "yes", "policy": None},
        "0": {"allowed": True},
    }

    def __init__(self):
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                req = json.loads(body)
                outer.seen.append((self.headers.get("Content-Type"), req))
                token = req.get("token")
                status, reply = 200, None
                if token == "slow":
                    time.sleep(SLOW_SECONDS)
                    reply = json.dumps({"allowed": True})
                elif token == "garbage":
                    reply = "allowed: yes"
                elif token == "not-a-map":
                    reply = json.dumps([{"allowed": True}])
                elif token == "server-error":
                    status, reply = 500, json.dumps({"allowed": True})
                elif token == "policy-list":
                    reply = json.dumps({"allowed": True, "policy": ["rows"]})
                else:
                    reply = json.dumps({"allowed": False})
                    for name, decision in Authority.DECISIONS.items():
                        if isinstance(token, str) and hmac.compare_digest(name.encode(), token.encode()):
                            reply = json.dumps(decision)
                data = reply.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/decide"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Vault:
    def __init__(self, container, vault_url, *extra):
        self.proc = subprocess.Popen(
            [program("vq9"), "vault", "serve", str(container), "--vault-url", vault_url, "--port", "0",
             "--authority-timeout", "1", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.banner = [self.proc.stdout.readline().decode() for _ in range(3)]
        m = re.match(r"vault self-host: serving .* on :(\d+)\n", self.banner[0])
        if not m:
            self.proc.kill()
            raise AssertionError("no banner: " + "".join(self.banner) + self.proc.stderr.read().decode())
        self.port = int(m.group(1))

    def raw(self, data: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(data)
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    return b"".join(chunks)  # the vault closed the connection
                chunks.append(b)

    def request(self, method, target, body=None, headers=()):
        head = f"{method} {target} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
        for h in headers:
            head += h + "\r\n"
        if body is not None:
            head += f"Content-Length: {len(body)}\r\n"
        reply = self.raw(head.encode() + b"\r\n" + (body or b""))
        head, _, payload = reply.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        return status, lines, payload

    def query(self, obj):
        status, lines, payload = self.request("POST", "/query", json.dumps(obj).encode())
        assert ("Content-Type: application/json" in lines), lines
        return status, json.loads(payload)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=20)
        return self.proc.returncode, out.decode(), err.decode()


@pytest.fixture(scope="module")
def container(tmp_path_factory, ):
    tmp = tmp_path_factory.mktemp("vault")
    csv = tmp / "trades.csv"
    with open(csv, "w") as f:
        f.write("id,sym,price,qty\n")
        for i in range(6000):
            f.write(f"{i},{'ABCDEFG'[i % 7]}{i % 13},{100 + (i * 37) % 900}.{i % 100:02d},{(i * 7) % 50}\n")
    out = tmp / "trades.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", csv, out, "--row-group", "500", "--keep-queryable"],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    return out


@pytest.fixture(scope="module")
def authority():
    a = Authority()
    yield a
    a.close()


@pytest.fixture(scope="module")
def vault(container, authority):
    v = Vault(container, authority.url)
    yield v
    code, out, err = v.stop()
    assert code == 0 and out == "" and err == ""


def vq9_sql(container, sql):
    r = subprocess.run([program("vq9"), "sql", str(container), sql], capture_output=True)
    assert r.returncode == 0, r.stderr
    matched = int(re.search(rb"# matched ([\d,]+)", r.stderr).group(1).replace(b",", b""))
    return r.stdout.decode("latin-1").splitlines(), matched


QUERIES = [
    "SELECT * WHERE id BETWEEN 1200 AND 1299",
    "SELECT id, price WHERE price >= 950 AND qty < 10",
    "SELECT sym WHERE sym = 'C2'",
    "SELECT * WHERE id > 100000",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_answers_equal_vq9_sql(vault, container, sql):
    lines, matched = vq9_sql(container, sql)
    status, agg = vault.query({"token": "agg-token", "sql": sql})
    assert status == 200 and list(agg) == ["ok", "mode", "matched", "io_x"]
    assert agg["ok"] is True and agg["mode"] == "aggregates" and agg["matched"] == matched
    assert isinstance(agg["io_x"], float) and agg["io_x"] >= 1.0
    status, rows = vault.query({"token": "rows-all", "sql": sql})
    assert status == 200 and list(rows) == ["ok", "mode", "rows", "matched"]
    assert rows["matched"] == matched == len(rows["rows"])
    shown = [",".join(r) for r in rows["rows"][:50]]
    assert shown == [ln for ln in lines if not ln.startswith("... (")]


def test_policy_limits(vault):
    sql = "SELECT id WHERE id < 100"
    cases = [("rows-token", 7), ("rows-text-limit", 4), ("rows-zero", 0), ("rows-negative", 0)]
    for token, n in cases:
        status, body = vault.query({"token": token, "sql": sql})
        assert status == 200, (token, body)
        assert body["mode"] == "rows" and body["matched"] == 100
        assert body["rows"] == [[str(i)] for i in range(n)], token
    # A decision whose allowed is any present value runs; a null policy means
    # the defaults (aggregates).
    status, body = vault.query({"token": "allowed-text", "sql": sql})
    assert status == 200 and body["mode"] == "aggregates" and body["matched"] == 100


def test_refusals(vault):
    sql = "SELECT * WHERE id < 10"
    cases = [
        ({}, 401, {"error": "token required"}),
        ({"token": 0, "sql": sql}, 401, {"error": "token required"}),
        ({"token": False, "sql": sql}, 401, {"error": "token required"}),
        ({"token": "", "sql": sql}, 401, {"error": "token required"}),
        ({"token": "agg-token"}, 400, {"error": "sql required"}),
        ({"token": "agg-token", "sql": "", "query": ""}, 400, {"error": "sql required"}),
        ({"token": "deny", "sql": sql}, 403, {"error": "denied"}),
        ({"token": "deny-why", "sql": sql}, 403, {"error": "grant expired"}),
        ({"token": "nobody", "sql": sql}, 403, {"error": "denied"}),
        ({"token": "rows-bad-limit", "sql": sql}, 403, {"error": "grant authority gave no valid decision"}),
        ({"token": "policy-list", "sql": sql}, 403, {"error": "grant authority gave no valid decision"}),
        ({"token": "garbage", "sql": sql}, 403, {"error": "grant authority unavailable"}),
        ({"token": "not-a-map", "sql": sql}, 403, {"error": "grant authority gave no valid decision"}),
        ({"token": "server-error", "sql": sql}, 403, {"error": "grant authority unavailable"}),
        ({"token": "agg-token", "sql": "DELETE everything"}, 400,
         {"error": "query_failed", "detail": "query must start with SELECT"}),
    ]
    for body, status, answer in cases:
        assert vault.query(body) == (status, answer), body
    # Unknown columns are the grantee's to fix and are named.
    status, body = vault.query({"token": "agg-token", "sql": "SELECT nosuch"})
    assert status == 400 and body["error"] == "query_failed" and "nosuch" in body["detail"]


def test_sql_or_query_field_and_transport(vault, authority):
    authority.seen.clear()
    status, body = vault.query({"token": "0", "sql": "", "query": "SELECT * WHERE id = 5"})
    assert status == 200 and body["matched"] == 1
    status, body = vault.query({"token": {"k": [1]}, "sql": "SELECT * WHERE id = 5", "query": "SELECT *"})
    assert status == 403
    # The authority got exactly the token (any JSON value) and the SQL text.
    assert authority.seen == [
        ("application/json", {"token": "0", "sql": "SELECT * WHERE id = 5"}),
        ("application/json", {"token": {"k": [1]}, "sql": "SELECT * WHERE id = 5"}),
    ]


def test_http_surface(vault):
    status, lines, payload = vault.request("GET", "/health")
    assert status == 200 and payload == b'{"ok": true}'
    assert lines[0] == "HTTP/1.0 200 OK"
    assert "Content-Length: 12" in lines and "Content-Type: application/json" in lines
    for method, target in [("GET", "/health?x=1"), ("GET", "/health/"), ("POST", "/health"), ("GET", "/query"),
                           ("POST", "/query?x=1")]:
        status, lines, payload = vault.request(method, target, b"" if method == "POST" else None)
        assert (status, payload) == (404, b'{"error": "not_found"}'), target
        assert lines[0].startswith("HTTP/1.0 ")
    assert vault.request("PUT", "/query", b"{}")[0] == 501
    assert vault.request("POST", "/query", b"{not json")[:3:2] == (400, b'{"error": "invalid_body"}')
    assert vault.request("POST", "/query", b"[1, 2]")[:3:2] == (400, b'{"error": "invalid_body"}')
    # A body over the limit is refused before it is read.
    reply = vault.raw(b"POST /query HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n{")
    assert reply.startswith(b"HTTP/1.0 413 ")
    # No body at all reads as {}.
    assert vault.request("POST", "/query")[:3:2] == (401, b'{"error": "token required"}')
    # Keep-alive is not offered: the answer ends the connection (raw() returns).
    status, lines, _ = vault.request("GET", "/health", headers=["Connection: keep-alive"])
    assert status == 200 and not any(h.lower().startswith("connection: keep-alive") for h in lines)


def test_authority_slow_or_down(container, authority):
    v = Vault(container, authority.url)
    try:
        t0 = time.monotonic()
        assert v.query({"token": "slow", "sql": "SELECT *"}) == (403, {"error": "grant authority unavailable"})
        assert time.monotonic() - t0 < SLOW_SECONDS
    finally:
        assert v.stop()[0] == 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    v = Vault(container, f"http://127.0.0.1:{closed}/decide")
    try:
        assert v.query({"token": "agg-token", "sql": "SELECT *"}) == (403, {"error": "grant authority unavailable"})
        assert v.request("GET", "/health")[0] == 200
    finally:
        assert v.stop()[0] == 0


def test_non_ascii_cells(tmp_path, authority):
    src = tmp_path / "cities.csv"
    src.write_text("id,city\n1,Z\u00fcrich\n2,K\u00f8benhavn\n3,\u6771\u4eac\n", encoding="utf-8")
    out = tmp_path / "cities.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", src, out, "--keep-queryable"], capture_output=True)
    assert r.returncode == 0, r.stderr
    v = Vault(out, authority.url)
    try:
        status, lines, payload = v.request("POST", "/query", json.dumps({"token": "rows-token", "sql": "SELECT city"}).encode())
        assert status == 200 and payload.isascii() and b"\\u00fc" in payload
        assert json.loads(payload)["rows"] == [["Z\u00fcrich"], ["K\u00f8benhavn"], ["\u6771\u4eac"]]
    finally:
        v.stop()


def test_command_line(tmp_path, container, authority):
    vq9 = program("vq9")
    r = subprocess.run([vq9, "vault"], capture_output=True, text=True)
    assert r.returncode == 1 and "serve" in r.stdout
    r = subprocess.run([vq9, "vault", "serve"], capture_output=True, text=True)
    assert r.returncode == 2 and "container" in r.stderr
    r = subprocess.run([vq9, "vault", "serve", str(container)], capture_output=True, text=True)
    assert r.returncode == 2 and "--vault-url" in r.stderr
    r = subprocess.run([vq9, "vault", "serve", "-h"], capture_output=True, text=True)
    assert r.returncode == 0 and "--vault-url" in r.stdout
    plain = tmp_path / "plain.csv"
    plain.write_text("a,b\n1,2\n")
    for path in (plain, tmp_path / "missing.vq9"):
        r = subprocess.run([vq9, "vault", "serve", str(path), "--vault-url", authority.url, "--port", "0"],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 1
        assert r.stdout == ("error: container is not a queryable .vq9 (compress with keep_queryable=True / "
                            "--optimize query)\n")
    # Banner, then Ctrl-C: status 0 and nothing more.
    v = Vault(container, authority.url)
    assert v.banner[1] == (f"  grant authority: {authority.url}  \u00b7  grantees POST {{token, sql}} to "
                           f"http://<this-host>:{v.port}/query\n")
    assert v.banner[2] == "  the container never leaves this machine; only query RESULTS are returned.\n"
    assert v.stop() == (0, "", "")
    # Loopback unless told otherwise.
    v = Vault(container, authority.url)
    try:
        # /proc/net/tcp: local address as hex "0100007F:PORT", state 0A = listening.
        with open("/proc/net/tcp") as f:
            listening = [ln.split()[1] for ln in f.readlines()[1:] if ln.split()[3] == "0A"]
        assert [a for a in listening if a.endswith(f":{v.port:04X}")] == [f"0100007F:{v.port:04X}"]
    finally:
        v.stop()
