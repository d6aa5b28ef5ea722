"""The savings report over a real folder (its HTML report opened in
headless Chromium, a screenshot kept under test-artifacts/) and the table
attestation, with its RFC 3161 token obtained from a time-stamping
authority that `openssl ts` runs on 127.0.0.1 with a throw-away CA, and
accepted by `openssl ts -verify`."""
import hashlib
import http.server
import json
import os
import pathlib
import subprocess
import threading

import pytest

from conftest import BIN_DIR, program

CHROMIUM = "/usr/bin/chromium"
ARTEFACTS = BIN_DIR / "test-artifacts"
SEED = "vq9-event-chain-seed-v1"


def run(name, *args, cwd=None, env=None):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          env=None if env is None else {**os.environ, **env}, timeout=120)


def table(path, rows):
    path.write_text("id,city,amount\n" + "".join(f"{i},c{i % 7},{i * 3 % 101}.5\n" for i in range(rows)))
    return path


def test_triage_scan_table_and_report(tmp_path):
    root = tmp_path / "estate <&>"
    (root / "sub").mkdir(parents=True)
    table(root / "sales.csv", 2000)
    (root / "B.log").write_text("".join(f"2024-01-01 host{i % 3} service started pid={i}\n" for i in range(500)))
    (root / "sub" / "<img src=x onerror=alert(1)>.txt").write_bytes(os.urandom(3000))
    (root / "skip.GZ").write_bytes(b"x")
    (root / "empty.csv").write_bytes(b"")
    report = tmp_path / "report.html"
    r = run("triage", "scan", root, "--report", report)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "file".ljust(50) + " " + "size".rjust(10) + " " + "codec".rjust(9) + " " + "sample ratio".rjust(12) + "  note"
    names = [line[:50].rstrip() for line in lines[1:4]]
    assert names == ["B.log", "sales.csv", "sub/<img src=x onerror=alert(1)>.txt"]
    assert lines[3].endswith("x  ties xz -- no structural win")  # random bytes only match the raw fallback
    assert lines[4] == "" and lines[5].startswith("scanned 3 file(s), 0.000 GB in ")
    assert lines[6].endswith("/yr storage at $0.023/GB-mo (assumption)")
    assert lines[7] == f"report written: {report}"
    html = report.read_text(encoding="utf-8")
    assert "<h1>VQ-9 savings scan \u2014 estate &lt;&amp;&gt;</h1>" in html
    assert "<img" not in html and "&lt;img src=x onerror=alert(1)&gt;.txt" in html
    assert "ties xz \u2014 no structural win" in html and "measured on first " in html

    sync_playwright = pytest.importorskip("playwright.sync_api").sync_playwright
    if not os.path.exists(CHROMIUM):
        pytest.skip("Debian's chromium is not installed (scripts/setup)")
    ARTEFACTS.mkdir(exist_ok=True)
    with sync_playwright() as p:
        # playwright starts the browser with a fresh profile folder of its own.
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"])
        try:
            page = browser.new_context(offline=True, viewport={"width": 1000, "height": 700}).new_page()
            dialogs = []
            page.on("dialog", lambda d: (dialogs.append(d.message), d.dismiss()))
            page.goto(report.as_uri())
            assert page.title() == "VQ-9 savings scan"
            assert page.inner_text("h1") == "VQ-9 savings scan \u2014 estate <&>"
            cells = page.eval_on_selector_all("table tr", "rows => rows.map(r => r.children[0].textContent)")
            assert cells == ["file", "B.log", "sales.csv", "sub/<img src=x onerror=alert(1)>.txt"]
            assert page.eval_on_selector_all("img", "els => els.length") == 0 and dialogs == []
            page.screenshot(path=str(ARTEFACTS / "triage_report.png"), full_page=True)
        finally:
            browser.close()
    assert (ARTEFACTS / "triage_report.png").stat().st_size > 1000


def test_triage_errors(tmp_path):
    r = run("triage", "scan", tmp_path / "missing")
    assert r.returncode == 1 and r.stdout == "" and "no such folder" in r.stderr
    for args in (["scan"], [], ["scan", tmp_path, "--sample-mb", "-1"], ["scan", tmp_path, "--max-files", "x"]):
        assert run("triage", *args).returncode == 2, args
    assert run("triage", "--help").returncode == 0


@pytest.fixture
def table_dir(tmp_path):
    d = tmp_path / "tbl & <co>"
    for i, rows in enumerate((40, 70)):
        batch = table(tmp_path / f"b{i}.csv", rows)
        r = subprocess.run([program("rowstack"), d, "append", batch], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    return d


def expected_root(d):
    m = json.loads((d / "_manifest.json").read_text())
    head = m["events"][-1]["chain"] if m.get("events") else SEED
    text = json.dumps({"chain_head": head, "segments": [s["sha256"] for s in m["segments"]]}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def test_notary_attests_and_reports(table_dir, tmp_path):
    r = run("notary", table_dir, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "VERIFIED    contents: 2 segment(s) re-hashed against the manifest"
    assert lines[1] == "VERIFIED    history: hash chain recomputed across 2 event(s) (appends/compactions)"
    assert lines[2] == "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"
    assert lines[3:] == ["", f"root hash: {expected_root(table_dir)}", "verdict: ALL CHECKS VERIFIED"]

    report = tmp_path / "att.html"
    r = run("notary", table_dir, "--deep", "--report", report)
    assert r.returncode == 0 and "VERIFIED    bytes: 2 segment(s) decompressed" in r.stdout
    html = report.read_text(encoding="utf-8")
    rows = sum(s["rows"] for s in json.loads((table_dir / "_manifest.json").read_text())["segments"])
    shown = str(table_dir).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    assert f"<b>{shown}</b> \u2014 2 segment(s), {rows:,} rows,\n2 history event(s)" in html

    # A deleted segment fails contents and bytes; the root hash stays.
    (table_dir / "seg_000001.vq9").unlink()
    r = run("notary", table_dir, "--deep")
    assert r.returncode == 1
    assert "FAILED      contents: 2 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000001.vq9']" in r.stdout
    assert "; FAILED: ['seg_000001.vq9']" in r.stdout and "verdict: VERIFICATION FAILED" in r.stdout
    assert f"root hash: {expected_root(table_dir)}" in r.stdout

    # A manifest naming a file outside the table folder is never read.
    m = json.loads((table_dir / "_manifest.json").read_text())
    outside = tmp_path / "b0.csv"
    m["segments"][0]["file"] = "../b0.csv"
    m["segments"][0]["sha256"] = hashlib.sha256(outside.read_bytes()).hexdigest()
    (table_dir / "_manifest.json").write_text(json.dumps(m))
    assert "MISMATCH: ['../b0.csv'" in run("notary", table_dir).stdout

    # No folder, or a folder without a manifest: an error, nothing created.
    for missing in (tmp_path / "nope", tmp_path):
        r = run("notary", missing)
        assert r.returncode == 1 and "ALL CHECKS VERIFIED" not in r.stdout and r.stdout == ""
    assert not (tmp_path / "nope").exists()


class TSA:
    """An RFC 3161 authority on 127.0.0.1: `openssl ts -reply` behind a small
    HTTP server, signing with a certificate of a throw-away CA."""

    def __init__(self, d):
        self.d = d
        d.mkdir()

        def sh(*args):
            subprocess.run(args, cwd=d, check=True, capture_output=True)

        sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
           "-subj", "/CN=Test Root", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
           "-subj", "/CN=Test TSA")
        (d / "ext.cnf").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=critical,timeStamping\n")
        sh("openssl", "x509", "-req", "-in", "tsa.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", "tsa.pem", "-days", "2", "-extfile", "ext.cnf")
        (d / "serial").write_text("01\n")
        (d / "ts.cnf").write_text(f"""[ tsa ]
default_tsa = tsa1
[ tsa1 ]
serial = {d}/serial
crypto_device = builtin
signer_cert = {d}/tsa.pem
certs = {d}/tsa.pem
signer_key = {d}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
        self.requests = []
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                tsa.requests.append((self.path, self.headers["Content-Type"], body))
                (d / "req.tsq").write_bytes(body)
                subprocess.run(["openssl", "ts", "-reply", "-config", d / "ts.cnf", "-queryfile", d / "req.tsq",
                                "-out", d / "resp.tsr"], check=True, capture_output=True)
                reply = (d / "resp.tsr").read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/tsr"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_notary_rfc3161_token_verifies_with_openssl(table_dir, tmp_path):
    tsa = TSA(tmp_path / "tsa")
    try:
        work = tmp_path / "work"
        work.mkdir()
        r = run("notary", table_dir, "--timestamp", cwd=work, env={"VQ9_TSA_URL": tsa.url})
        assert r.returncode == 0, r.stdout + r.stderr
        root = expected_root(table_dir)
        token = work / "attestation.tsr"
        assert f"RFC 3161 token: attestation.tsr ({token.stat().st_size} B, digest embedded + granted: True)" in r.stdout
        assert f"verify: openssl ts -verify -digest {root} -in attestation.tsr -CAfile <TSA chain>" in r.stdout
        path, ctype, body = tsa.requests[0]
        assert (path, ctype, len(body)) == ("/tsr", "application/timestamp-query", 59)
        assert body[24:56] == bytes.fromhex(root)
        v = subprocess.run(["openssl", "ts", "-verify", "-digest", root, "-in", token, "-CAfile", tsa.d / "ca.pem"],
                           capture_output=True, text=True)
        assert v.returncode == 0 and "Verification: OK" in v.stdout, v.stdout + v.stderr

        # With a report the token lies beside it; an unreachable authority
        # fails the time-stamp only.
        r = run("notary", table_dir, "--timestamp", "--report", "out.html", cwd=work, env={"VQ9_TSA_URL": tsa.url})
        assert r.returncode == 0 and (work / "out.html.tsr").exists()
    finally:
        tsa.close()
    r = run("notary", table_dir, "--timestamp", cwd=tmp_path, env={"VQ9_TSA_URL": tsa.url})
    assert r.returncode == 0
    assert r.stdout.splitlines()[-1].startswith("timestamp FAILED (URLError: ")
    assert r.stdout.splitlines()[-1].endswith(") -- attestation itself unaffected")
    assert not (tmp_path / "attestation.tsr").exists()
