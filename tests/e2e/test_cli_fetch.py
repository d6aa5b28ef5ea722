"""`vq9 fetch` against an HTTP server this test runs on 127.0.0.1: streaming
and buffered modes, codec inference, redirects, HTTP errors, short bodies,
the download buffer and credentials that never reach the output."""
import gzip
import http.server
import threading

import pytest

from cli_containers import NOT_BUILT, SAMPLE, run

DATA = SAMPLE.read_bytes()
ROUTES = {
    # path: (status, content type, body, extra headers)
    "/logs/app.log": (200, "text/plain", DATA, {}),
    "/logs/app.LOG.gz": (200, "application/gzip", gzip.compress(DATA, mtime=0), {}),
    "/logs/": (200, "text/plain", DATA, {}),
    "/blob": (200, "application/octet-stream", DATA, {}),
    "/empty": (200, "application/octet-stream", b"", {}),
    "/table": (200, "text/csv; charset=utf-8", b"a,b\n1,2\n3,4\n", {}),
    "/data/t.tsv": (200, "text/plain", b"a\tb\tc,d\n1\t2\t3,4\n5\t6\t7,8\n", {}),
    "/data/semi.csv": (200, "text/plain", b"a;b\n1;2\n3;4\n", {}),
    "/records": (200, "application/x-ndjson", b'{"a":1}\n{"a":2}\n', {}),
    "/moved": (302, "text/plain", b"", {"Location": "/logs/app.log"}),
    "/loop": (302, "text/plain", b"", {"Location": "/loop"}),
    "/to-file": (302, "text/plain", b"", {"Location": "file:///etc/passwd"}),
    "/forbidden": (403, "text/plain", b"no", {}),
}


class Handler(http.server.BaseHTTPRequestHandler):
    requests = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Handler.requests.append((self.path, dict(self.headers)))
        path = self.path.split("?", 1)[0]
        if path == "/short":
            # Announces more than it sends, then closes.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(DATA[:5000])
            self.wfile.flush()
            self.close_connection = True
            return
        if path not in ROUTES:
            self.send_error(404, "File not found")
            return
        status, ctype, body, extra = ROUTES[path]
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


NO_PROXY = {"no_proxy": "*", "NO_PROXY": "*"}


def fetch(*args):
    return run("fetch", *args, env=NO_PROXY)


def leftovers(folder, out):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(out.name + ".rawtmp"))


def restored(path, tmp_path):
    back = tmp_path / (path.name + ".back")
    r = run("decompress", path, back)
    assert r.returncode == 0, r.stderr
    return back.read_bytes()


def test_streams_a_log_and_sends_the_request_headers(server, tmp_path):
    out = tmp_path / "app.vq9"
    Handler.requests.clear()
    r = fetch(f"{server}/logs/app.log", out)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == f"[fetch] streaming {server}/logs/app.log"
    assert lines[1] == f"        -> {out}   (codec=log; raw plaintext never stored)"
    assert lines[2] == "[log/stream] app.log"
    assert out.read_bytes()[:5] == b"VQ9\x03\x03"
    assert restored(out, tmp_path) == DATA
    assert leftovers(tmp_path, out) == []
    path, headers = Handler.requests[-1]
    assert headers["User-Agent"] == "vq9-fetch/1.0"
    assert headers["Accept-Encoding"] == "identity"


def test_gz_suffix_is_cut_for_inference_only(server, tmp_path):
    out = tmp_path / "gz.vq9"
    r = fetch(f"{server}/logs/app.LOG.gz", out)
    assert r.returncode == 0, r.stderr
    assert b"(codec=log; raw plaintext never stored)" in r.stdout
    assert restored(out, tmp_path) == ROUTES["/logs/app.LOG.gz"][2]


def test_path_ending_in_slash_labels_with_the_url(server, tmp_path):
    out = tmp_path / "slash.vq9"
    r = fetch(f"{server}/logs/", out, "log")
    assert r.returncode == 0, r.stderr
    assert f"[log/stream] {server}/logs/\n".encode() in r.stdout


def test_redirects_are_followed(server, tmp_path):
    out = tmp_path / "moved.vq9"
    r = fetch(f"{server}/moved", out, "log")
    assert r.returncode == 0, r.stderr
    assert restored(out, tmp_path) == DATA


def test_buffered_mode_removes_its_buffer(server, tmp_path):
    out = tmp_path / "buf.vq9"
    r = fetch(f"{server}/logs/app.log", out, "--buffer")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == (
        "[fetch] codec 'log' is not line-streamable; downloading to a temp file, compressing, then deleting it "
        "(raw plaintext is on disk only transiently).")
    assert lines[1] == f"[fetch] downloaded {len(DATA):,} bytes; compressing\u2026"
    assert out.read_bytes()[:5] == b"VQ9\x02\x03"
    assert restored(out, tmp_path) == DATA
    assert leftovers(tmp_path, out) == []


def test_unknown_kind_is_buffered_and_selected_automatically(server, tmp_path):
    out = tmp_path / "blob.vq9"
    r = fetch(f"{server}/blob", out)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("[fetch] codec 'auto' is not line-streamable")
    assert lines[2] in ("[auto] selected codec: ssh", "[auto] selected codec: log")
    assert restored(out, tmp_path) == DATA
    assert leftovers(tmp_path, out) == []


def test_empty_body(server, tmp_path):
    out = tmp_path / "empty.vq9"
    r = fetch(f"{server}/empty", out)
    assert b"[fetch] downloaded 0 bytes; compressing\xe2\x80\xa6\n" in r.stdout
    assert leftovers(tmp_path, out) == []
    if NOT_BUILT in r.stderr:
        pytest.skip("the selected codec is not part of this build")
    assert r.returncode == 0, r.stderr
    assert restored(out, tmp_path) == b""


@pytest.mark.parametrize("route, codec", [("/table", "columnar"), ("/records", "json")])
def test_content_type_inference(server, tmp_path, route, codec):
    out = tmp_path / "ct.vq9"
    r = fetch(f"{server}{route}", out)
    assert f"(codec={codec}; raw plaintext never stored)".encode() in r.stdout
    if NOT_BUILT in r.stderr:
        assert r.returncode == 1
        assert not out.exists()
        return
    assert r.returncode == 0, r.stderr
    assert restored(out, tmp_path) == ROUTES[route][2]


def test_an_existing_buffer_name_is_left_alone(server, tmp_path):
    out = tmp_path / "keep.vq9"
    existing = tmp_path / "keep.vq9.rawtmp"
    existing.write_bytes(b"someone else's file")
    r = fetch(f"{server}/logs/app.log", out, "--buffer")
    assert r.returncode == 0, r.stderr
    assert existing.read_bytes() == b"someone else's file"
    assert leftovers(tmp_path, out) == ["keep.vq9.rawtmp"]
    assert restored(out, tmp_path) == DATA


@pytest.mark.parametrize(
    "url, kind",
    [
        ("{server}/nosuch.log", b"(HTTPError: HTTP Error 404: File not found)"),
        ("{server}/forbidden", b"(HTTPError: HTTP Error 403"),
        ("{server}/loop", b"(URLError: "),
        ("{server}/to-file", b"(URLError: "),
        ("http://127.0.0.1:1/x.log", b"(URLError: "),
        ("ftp://127.0.0.1/x.log", b"(URLError: unsupported URL scheme 'ftp'"),
        ("file:///etc/hostname", b"(URLError: unsupported URL scheme 'file'"),
    ],
)
def test_could_not_open(server, tmp_path, url, kind):
    url = url.replace("{server}", server)
    out = tmp_path / "x.vq9"
    r = fetch(url, out)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(f"error: could not open {url} (".encode())
    assert kind in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_short_body_is_an_error_and_writes_nothing(server, tmp_path):
    for extra in ([], ["--buffer"]):
        out = tmp_path / "short.vq9"
        r = fetch(f"{server}/short", out, "log", *extra)
        assert r.returncode == 1, (extra, r.stderr)
        # The response opened; the transfer broke off while the body was read.
        assert r.stderr.startswith(b"error: URLError: "), r.stderr
        assert not out.exists()
        assert [p.name for p in tmp_path.iterdir()] == [], extra


def test_a_text_that_is_not_a_url(tmp_path):
    r = fetch("example.com/data.log", tmp_path / "x.vq9")
    assert r.returncode == 1
    assert b"ValueError: unknown url type: 'example.com/data.log'" in r.stderr


def test_credentials_and_queries_are_never_printed(server, tmp_path):
    host = server.replace("http://", "")
    for args in (["log"], ["--buffer"]):
        out = tmp_path / "cred.vq9"
        url = f"http://alice:s3cret@{host}/logs/app.log?token=t0psecret"
        r = fetch(url, out, *args)
        assert r.returncode == 0, r.stderr
        text = r.stdout + r.stderr
        assert b"s3cret" not in text and b"alice" not in text and b"t0psecret" not in text
        assert f"http://***@{host}/logs/app.log?***".encode() in text or b"[fetch] codec" in text
    r = fetch(f"http://bob:hunter2@{host}/nosuch?sig=zzz", tmp_path / "y.vq9")
    assert r.returncode == 1
    assert b"hunter2" not in r.stderr and b"zzz" not in r.stderr
    assert f"error: could not open http://***@{host}/nosuch?*** (".encode() in r.stderr


def test_delimiter_is_used_as_typed(server, tmp_path):
    """A .tsv resource takes the --delim value, "," unless given; the text of
    --delim is never unescaped (a typed backslash-t is two characters)."""
    cases = [
        ("/data/t.tsv", [], b"'columns': 2,"),
        ("/data/t.tsv", ["--delim", r"\t"], b"'columns': 1,"),
        ("/data/t.tsv", ["--delim", "\t"], b"'columns': 3,"),
        ("/data/semi.csv", ["--delim", ";"], b"'columns': 2,"),
    ]
    for i, (path, args, columns) in enumerate(cases):
        out = tmp_path / f"d{i}.vq9"
        r = fetch(f"{server}{path}", out, "columnar", "--buffer", *args)
        assert r.returncode == 0, r.stderr
        assert columns in r.stdout, (args, r.stdout)
        back = tmp_path / f"d{i}.out"
        assert run("decompress", out, back).returncode == 0
        assert back.read_bytes() == ROUTES[path][2]
