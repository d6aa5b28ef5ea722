"""The desktop app: a corpus table uploaded, compressed, exported as a page
and queried in headless Chromium (a screenshot kept under test-artifacts/);
its refusals over plain HTTP (key, Host, Origin, paths that leave the output
folder, methods, sizes); and the per-run key reaching only the browser."""
import csv
import http.client
import http.server
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN_DIR, CORPUS, program
from test_farsight import RangeHandler

CHROMIUM = "/usr/bin/chromium"
ARTEFACTS = BIN_DIR / "test-artifacts"
KEY = "e2e-key-" + os.urandom(6).hex()
TABLE = CORPUS / "csv" / "vega_flights-airport.csv"
BANNER = re.compile(r"VQ-9 Desktop at http://127\.0\.0\.1:(\d+)  \(auth=(key|per-run key)\)")


class Homeport:
    def __init__(self, tmp_path, *args, env=None):
        self.outdir = tmp_path / "out"
        self.proc = subprocess.Popen(
            [program("homeport"), "--port", "0", "--outdir", str(self.outdir), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=None if env is None else {**os.environ, **env})
        line = self.proc.stdout.readline()
        m = BANNER.fullmatch(line.rstrip("\n"))
        assert m, line
        self.port, self.auth = int(m.group(1)), m.group(2)

    def stop(self):
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=20)
        return out, err


@pytest.fixture
def home(tmp_path):
    h = Homeport(tmp_path, "--key", KEY, "--no-browser")
    yield h
    out, err = h.stop()
    assert KEY not in out and KEY not in err
    assert "Sanitizer" not in err and "runtime error" not in err, err


def call(port, method, path, body=None, headers=None, host=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host if host is not None else f"127.0.0.1:{port}")
    for k, v in (headers or {}).items():
        c.putheader(k, v)
    if body is not None:
        c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, r.getheaders(), data


def test_refusals_over_plain_http(home):
    port, key = home.port, {"X-VQ9-Key": KEY}
    home.outdir.mkdir()
    secret = home.outdir.parent / "secret.csv.vq9"
    secret.write_bytes(b"VQ9\x02\x07 outside the folder")
    (home.outdir / "link.vq9").symlink_to(secret)
    origin = {"Origin": "http://evil.example", **key}
    q = '{"path": "%s"}'
    cases = [
        # (method, path, body, headers, host, status, error)
        ("GET", "/api/schema?path=x.vq9", None, {"X-VQ9-Key": "wrong"}, None, 401, "missing or invalid VQ-9 key"),
        ("POST", "/api/query", b"{}", {}, None, 401, "missing or invalid VQ-9 key"),
        ("POST", "/api/query", b"{}", {"x-vq9-key": KEY + "0"}, None, 401, "missing or invalid VQ-9 key"),
        ("GET", "/", None, {}, f"evil.example:{port}", 403, "bad Host header"),
        ("GET", "/api/mode", None, {}, "", 403, "bad Host header"),
        ("POST", "/api/query", b"{}", key, f"attacker.test:{port}", 403, "bad Host header"),
        ("POST", "/api/query", (q % "x").encode(), origin, None, 403, "bad Origin header"),
        ("GET", "/api/mode", None, {"Origin": "null"}, None, 403, "bad Origin header"),
        ("POST", "/api/query", (q % "../secret.csv.vq9").encode(), key, None, 403,
         "PermissionError: path outside the output folder: '../secret.csv.vq9'"),
        ("POST", "/api/query", (q % secret).encode(), key, None, 403, "PermissionError: path outside the output folder"),
        ("POST", "/api/query", (q % "/etc/passwd").encode(), key, None, 403, "PermissionError"),
        ("GET", "/api/schema?path=link.vq9", None, key, None, 403, "PermissionError"),
        ("GET", "/api/schema?path=a%00/../../secret.csv.vq9", None, key, None, 400, "ValueError: embedded null byte"),
        ("GET", "/api/schema?path=missing.vq9", None, key, None, 404, "missing.vq9"),
        ("GET", "/nope", None, key, None, 404, "not found"),
        ("POST", "/nope", b"x", key, None, 404, "not found"),
    ]
    for method, path, body, headers, host, status, error in cases:
        got, hdrs, data = call(port, method, path, body, headers, host)
        assert got == status, (method, path, got, data)
        assert error in data.decode(), (path, data)
        names = [n for n, _ in hdrs if n not in ("Server", "Date", "Connection")]
        assert names == ["Content-Type", "Content-Length"], hdrs

    # The page and the mode answer without the key, and one connection
    # carries several requests.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    status, hdrs, page = call(port, "GET", "/", conn=conn)
    assert status == 200 and dict(hdrs)["Content-Type"] == "text/html; charset=utf-8" and b"VQ-9 Desktop" in page
    assert call(port, "GET", "/api/mode", conn=conn)[2] == b'{"mode": "key"}'
    assert call(port, "PUT", "/", b"", key, conn=conn)[0] == 501
    conn.close()

    # A declared length over 2 GiB is refused before any of the body is sent.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"POST /api/compress HTTP/1.1\r\nHost: localhost:{port}\r\nX-VQ9-Key: {KEY}\r\n"
                  f"Content-Length: 2147483649\r\n\r\n".encode())
        answer = s.recv(4096).decode()
    assert answer.startswith("HTTP/1.1 413 ") and answer.endswith('{"error": "too large"}'), answer
    assert not any(p.suffix == ".vq9" and p.name != "link.vq9" for p in home.outdir.iterdir())


def test_run_key_goes_to_the_browser_only(tmp_path):
    # $BROWSER names a recorder instead of a browser: homeport starts it with
    # the page address, which carries the run's key in its fragment.
    seen = tmp_path / "opened.txt"
    recorder = tmp_path / "browser.sh"
    recorder.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" > '{seen}'\n")
    recorder.chmod(0o755)
    h = Homeport(tmp_path, env={"BROWSER": str(recorder)})
    try:
        assert h.auth == "per-run key"
        for _ in range(100):
            if seen.exists() and seen.read_text().endswith("\n"):
                break
            time.sleep(0.05)
        url = seen.read_text().strip()
        m = re.fullmatch(rf"http://127\.0\.0\.1:{h.port}/#k=([0-9a-f]{{64}})", url)
        assert m, url
        run_key = m.group(1)
        assert call(h.port, "GET", "/api/mode")[2] == b'{"mode": "per-run key (loopback only)"}'
        assert call(h.port, "GET", "/api/schema?path=x", headers={"X-VQ9-Key": ""})[0] == 401
        assert call(h.port, "GET", "/api/schema?path=x", headers={"X-VQ9-Key": run_key})[0] == 404
    finally:
        out, err = h.stop()
    assert run_key not in out and run_key not in err


def test_desktop_in_chromium(home, corpus):
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        pytest.skip("playwright is not installed (scripts/setup)")
    if not os.path.exists(CHROMIUM):
        pytest.skip("Debian's chromium is not installed (scripts/setup)")
    with TABLE.open(newline="") as f:
        rows = list(csv.reader(f))
    want = sum(1 for r in rows[1:] if 100 <= int(r[2]) <= 200)
    ARTEFACTS.mkdir(exist_ok=True)
    base = f"http://127.0.0.1:{home.port}"
    with sync_playwright() as p:
        # playwright starts the browser with a fresh profile folder of its own.
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"])
        try:
            page = browser.new_context(locale="en-US", viewport={"width": 1000, "height": 800}).new_page()
            sent = []
            page.on("request", lambda r: sent.append((r.url, r.headers.get("x-vq9-key"))))
            # The key typed once is kept for later visits.
            page.goto(base + "/")
            page.fill("#key", KEY)
            page.press("#key", "Enter")
            page.reload()
            assert page.input_value("#key") == KEY
            page.wait_for_function("document.getElementById('mode').textContent === 'key'")

            page.check("#export")
            page.set_input_files("#file", str(TABLE))
            page.wait_for_function("document.getElementById('compress-result').textContent.includes('sprigly database \u2014')",
                                   timeout=60000)
            done = page.inner_text("#compress-result")
            assert f"\u2713 verified lossless \u2014 {TABLE.stat().st_size:,} \u2192 " in done
            assert "codec qcolumnar, queryable)" in done
            output = home.outdir / "vega_flights-airport.csv.vq9"
            assert str(output) in done and output.is_file()
            assert (home.outdir / "vega_flights-airport.csv.sprigly.html").is_file()
            assert "open it in any browser; nothing is uploaded" in done

            page.click("text=Query local")
            page.fill("#local-path", str(output))
            page.click("#local-open")
            page.wait_for_selector("#local-query:not(.hidden)")
            assert '"kind":"qcolumnar"' in page.inner_text("#local-schema")
            page.fill("#local-col", "count")
            page.fill("#local-min", "100")
            page.fill("#local-max", "200")
            page.click("#local-run")
            page.wait_for_selector("#local-result table")
            proof = page.inner_text("#local-result p")
            assert re.fullmatch(rf"\u2713 matched {want}; skipped \d+/\d+ row-groups; read [\d,]+ of [\d,]+ block bytes", proof), proof
            cells = page.eval_on_selector_all("#local-result tr", "rs => rs.map(r => r.children[2].textContent)")
            assert len(cells) == min(want, 50) and all(100 <= int(c) <= 200 for c in cells)

            # The same container at a URL, read by HTTP range requests.
            srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
            srv.root, srv.mode, srv.log, srv.sent = home.outdir, "ok", [], 0
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            try:
                page.click("text=Query remote")
                page.fill("#remote-url", f"http://127.0.0.1:{srv.server_port}/{output.name}")
                page.click("#remote-open")
                page.wait_for_selector("#remote-query:not(.hidden)")
                assert " \u2014 header fetched: " in page.inner_text("#remote-schema")
                page.fill("#remote-col", "2")  # a remote query takes column indices
                page.fill("#remote-min", "100")
                page.fill("#remote-max", "200")
                page.click("#remote-run")
                page.wait_for_selector("#remote-result table")
                proof = page.inner_text("#remote-result p")
                assert re.fullmatch(rf"\u2713 matched {want}; skipped \d+/\d+ row-groups; fetched [\d,]+ B of "
                                    rf"{output.stat().st_size:,} B over \d+ range-GETs", proof), proof
            finally:
                srv.shutdown()
                srv.server_close()

            # An error of the API shows as text in the pane.
            page.click("text=Query local")
            page.fill("#local-path", "../outside.vq9")
            page.click("#local-open")
            page.wait_for_selector("#local-schema p.bad")
            assert "outside the output folder" in page.inner_text("#local-schema")
            page.screenshot(path=str(ARTEFACTS / "homeport_desktop.png"), full_page=True)
        finally:
            browser.close()
    assert (ARTEFACTS / "homeport_desktop.png").stat().st_size > 1000
    api = [(u, k) for u, k in sent if "/api/" in u]
    assert any(u.endswith("/api/mode") for u, _ in api)
    assert all((k is None) == u.endswith("/api/mode") for u, k in api), api
