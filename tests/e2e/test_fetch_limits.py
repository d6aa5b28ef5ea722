"""`vq9 fetch` against servers that misbehave: one that trickles ten bytes a
second (the stall limit ends it), one whose body never ends (the buffered
download's cap ends it); and credentials in a URL fragment, never printed."""
import http.server
import threading
import time

import pytest

from cli_containers import SAMPLE, run

DATA = SAMPLE.read_bytes()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        try:
            if path == "/logs/app.log":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(DATA)))
                self.end_headers()
                self.wfile.write(DATA)
            elif path.startswith("/trickle"):
                self.send_response(200)
                self.send_header("Content-Length", "100000000")
                self.end_headers()
                for _ in range(60):
                    self.wfile.write(b"line 1234\n")
                    self.wfile.flush()
                    time.sleep(1)
            elif path.startswith("/endless"):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                piece = b"x" * 65536
                while True:
                    self.wfile.write(piece)
            else:
                self.send_error(404, "File not found")
        except (BrokenPipeError, ConnectionResetError):
            pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def fetch(*args, **settings):
    env = {"no_proxy": "*", "NO_PROXY": "*"}
    env.update(settings)
    return run("fetch", *args, env=env)


@pytest.mark.parametrize("mode", [["log"], ["log", "--buffer"]])
def test_a_trickle_is_a_stall(server, tmp_path, mode):
    out = tmp_path / "slow.vq9"
    start = time.monotonic()
    r = fetch(f"{server}/trickle.log", out, *mode, VQ9_FETCH_STALL_SECONDS="1")
    assert time.monotonic() - start < 20
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(b"error: TimeoutError: "), r.stderr
    assert list(tmp_path.iterdir()) == []


def test_an_endless_body_meets_the_buffer_cap(server, tmp_path):
    out = tmp_path / "endless.vq9"
    r = fetch(f"{server}/endless", out, VQ9_FETCH_MAX_BUFFER="1048576")
    assert r.returncode == 1, r.stderr
    assert r.stdout.startswith(b"[fetch] codec 'auto' is not line-streamable")
    assert r.stderr == (
        b"error: URLError: the response body passed 1,048,576 bytes, "
        b"the buffered download's limit (VQ9_FETCH_MAX_BUFFER)\n"
    )
    assert list(tmp_path.iterdir()) == []


def test_an_endless_streamed_body_meets_its_cap(server, tmp_path):
    out = tmp_path / "endless.vq9"
    r = fetch(f"{server}/endless", out, "log", VQ9_FETCH_MAX_STREAM="1048576")
    assert r.returncode == 1, r.stderr
    assert r.stdout.startswith(b"[fetch] streaming ")
    assert r.stderr == (
        b"error: URLError: the response body passed 1,048,576 bytes, "
        b"the streamed download's limit (VQ9_FETCH_MAX_STREAM)\n"
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", [["log"], ["log", "--buffer"]])
def test_a_steady_but_endless_download_meets_the_deadline(server, tmp_path, mode):
    # Ten lines a second pass the minimum rate set here; only the deadline
    # ends the download.
    out = tmp_path / "slow.vq9"
    start = time.monotonic()
    r = fetch(f"{server}/trickle.log", out, *mode, VQ9_FETCH_MIN_RATE="10", VQ9_FETCH_DEADLINE_SECONDS="3")
    assert time.monotonic() - start < 20
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(b"error: TimeoutError: "), r.stderr
    assert list(tmp_path.iterdir()) == []


def test_credentials_in_a_fragment_are_never_printed(server, tmp_path):
    host = server.replace("http://", "")
    out = tmp_path / "frag.vq9"
    r = fetch(f"http://{host}/logs/app.log#access_token=t0psecret", out, "log")
    assert r.returncode == 0, r.stderr
    assert b"t0psecret" not in r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == f"[fetch] streaming http://{host}/logs/app.log#***".encode()
    r = fetch(f"http://{host}/nosuch#k=hunter2", tmp_path / "y.vq9")
    assert r.returncode == 1
    assert r.stderr.startswith(f"error: could not open http://{host}/nosuch#*** (".encode())
    assert b"hunter2" not in r.stderr
