"""A signal in the middle of a run removes every temporary file the run made
(partial plaintext among them) and ends the process by that same signal."""
import hashlib
import http.server
import lzma
import os
import resource
import signal
import subprocess
import threading
import time

import pytest

from conftest import SOURCE_DIR, program

SAMPLE = SOURCE_DIR / "samples" / "zeus_secure_sample.log"
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGXFSZ]
MIB = 1 << 20


def framed_container(frames):
    """A framed log container of `frames` raw frames of one MiB each, built
    here so that it decodes to far more than it holds."""
    plain = (SAMPLE.read_bytes() * 5)[:MIB]
    payload = lzma.compress(plain, preset=0)
    frame = b"\x01\x00" + payload
    length = bytearray()
    n = len(frame)
    while True:
        length.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            break
    digest = hashlib.sha256()
    for _ in range(frames):
        digest.update(plain)
    return b"VQ9\x03\x03\x01" + (bytes(length) + frame) * frames + digest.digest() + b"\xa1S6\x01"


class EndlessLog(http.server.BaseHTTPRequestHandler):
    """Sends log lines until the client goes away."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        body = SAMPLE.read_bytes()
        try:
            while True:
                self.wfile.write(body)
        except OSError:
            pass


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    (d / "big.log").write_bytes(SAMPLE.read_bytes() * 200)
    (d / "big.vq9").write_bytes(framed_container(600))
    return d


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessLog)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/app.log"
    httpd.shutdown()
    httpd.server_close()


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def start(args, work, fsize=None):
    def limits():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if fsize:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    env = dict(os.environ, TMPDIR=str(work), no_proxy="*", NO_PROXY="*")
    return subprocess.Popen(
        [program("vq9"), *map(str, args)],
        cwd=work,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        preexec_fn=limits,
    )


def wait_for_temp(proc, work, timeout=60):
    """Polls until the run has a temporary file with data in it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(p.is_file() and p.stat().st_size > 0 for p in work.rglob("*")):
            return
        assert proc.poll() is None, proc.stderr.read()
        time.sleep(0.002)
    proc.kill()
    pytest.fail("no temporary file appeared")


# (name, command line with {in} for the inputs folder and {url} for the server)
RUNS = [
    ("compress-stream", ["compress", "log", "{in}/big.log", "out.vq9", "--stream", "--chunk-lines", "500"]),
    ("decompress", ["decompress", "{in}/big.vq9", "out.log"]),
    ("integrity", ["integrity", "{in}/big.vq9"]),
    ("fetch-stream", ["fetch", "{url}", "out.vq9", "log", "--chunk-lines", "500"]),
    ("fetch-buffered", ["fetch", "{url}", "out.vq9", "log", "--buffer"]),
]


@pytest.mark.parametrize("name,args", RUNS, ids=[r[0] for r in RUNS])
def test_signal_leaves_no_temporary(inputs, server, tmp_path, name, args):
    for sig in SIGNALS:
        work = tmp_path / sig.name
        work.mkdir()
        proc = start([a.format(**{"in": inputs, "url": server}) for a in args], work)
        wait_for_temp(proc, work)
        proc.send_signal(sig)
        assert proc.wait(timeout=60) == -sig, (sig.name, proc.stderr.read())
        assert files_under(work) == [], sig.name
    assert sorted(p.name for p in inputs.iterdir()) == ["big.log", "big.vq9"]


def test_file_size_limit_ends_decompress_cleanly(inputs, tmp_path):
    # The kernel itself sends SIGXFSZ when a write passes the limit.
    proc = start(["decompress", inputs / "big.vq9", "out.log"], tmp_path, fsize=4 * MIB)
    assert proc.wait(timeout=60) == -signal.SIGXFSZ, proc.stderr.read()
    assert files_under(tmp_path) == []
