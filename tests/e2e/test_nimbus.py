"""nimbus, the writable object store, against real clients: boto3 and the aws
command upload, list, read with ranges, describe, delete and select; urllib
runs SQL with and without the bearer token; a SIGKILL during uploads leaves
every acknowledged object whole and no half object listed."""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

boto3 = pytest.importorskip("boto3")
from botocore.config import Config  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402

from conftest import program  # noqa: E402

ACCESS, SECRET, TOKEN = "AKNIMBUSTEST", "nimbus-test-secret", "sql-token-1"


class Served:
    def __init__(self, root, env=None, args=()):
        self.proc = subprocess.Popen([program("nimbus"), "serve", str(root), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})})
        self.banner = [self.proc.stdout.readline() for _ in range(3)]
        m = re.search(r"http://127\.0\.0\.1:(\d+)", self.banner[0])
        if not m:
            self.proc.kill()
            raise AssertionError("no banner: " + "".join(self.banner) + self.proc.stderr.read())
        self.url = f"http://127.0.0.1:{m.group(1)}"

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=20)
        return self.proc.returncode, out, err


CREDS = {"NIMBUS_ACCESS_KEY": ACCESS, "NIMBUS_SECRET_KEY": SECRET, "NIMBUS_TOKEN": TOKEN}


@pytest.fixture(scope="module")
def nimbus(tmp_path_factory):
    s = Served(tmp_path_factory.mktemp("nimbus") / "store", env=CREDS)
    assert "S3 auth=SigV4, SQL auth=bearer" in s.banner[0]
    assert s.banner[1] == "  PUT  s3://vq9/<key>   (writes land compressed+verified)\n"
    yield s
    code, out, _ = s.stop()
    assert code == 0 and out.endswith("\nstopped\n")


def client(url, secret=SECRET):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=ACCESS, aws_secret_access_key=secret,
                        region_name="us-east-1",
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def table_bytes(n=2000):
    lines = ["id,name,price"] + [f"{i},\"n{i}, x\",{i * 0.5}" for i in range(n)]
    return ("\n".join(lines) + "\n").encode()


def post(url, body, headers=None):
    req = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_boto3_round_trip(nimbus):
    s3 = client(nimbus.url)
    csv = table_bytes()
    log = b"".join(b"2024-01-01 host sshd[%d]: session opened for user u%d\n" % (i, i % 13) for i in range(3000))
    blob = os.urandom(5000)
    put = s3.put_object(Bucket="vq9", Key="data/t.csv", Body=csv, ContentType="text/csv; charset=utf-8")
    hdr = put["ResponseMetadata"]["HTTPHeaders"]
    assert hdr["x-vq9-codec"] == "qcolumnar" and int(hdr["x-vq9-original-bytes"]) == len(csv)
    assert put["ETag"] == '"' + hashlib.sha256(csv).hexdigest()[:32] + '"'
    s3.put_object(Bucket="vq9", Key="logs/a.log", Body=log)
    s3.put_object(Bucket="vq9", Key="empty", Body=b"")
    s3.put_object(Bucket="vq9", Key="bin", Body=blob)

    for key, data in (("data/t.csv", csv), ("logs/a.log", log), ("empty", b""), ("bin", blob)):
        got = s3.get_object(Bucket="vq9", Key=key)
        assert got["Body"].read() == data, key
    got = s3.get_object(Bucket="vq9", Key="data/t.csv")
    assert got["ContentType"] == "text/csv; charset=utf-8" and got["ETag"] == put["ETag"]

    for rng, want, status in (("bytes=0-0", csv[:1], 206), ("bytes=5-", csv[5:], 206), ("bytes=-3", csv[-3:], 206),
                              ("bytes=3-100", csv[3:101], 206)):
        r = s3.get_object(Bucket="vq9", Key="data/t.csv", Range=rng)
        assert r["Body"].read() == want and r["ResponseMetadata"]["HTTPStatusCode"] == status
    with pytest.raises(ClientError) as e:
        s3.get_object(Bucket="vq9", Key="bin", Range="bytes=5000-")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 416

    head = s3.head_object(Bucket="vq9", Key="logs/a.log")
    assert head["ContentLength"] == len(log)
    listed = s3.list_objects_v2(Bucket="vq9", Prefix="data/")
    assert [c["Key"] for c in listed["Contents"]] == ["data/t.csv"]
    assert listed["Contents"][0]["Size"] == len(csv) and listed["Contents"][0]["ETag"] == put["ETag"]
    allkeys = [c["Key"] for c in s3.list_objects_v2(Bucket="vq9")["Contents"]]
    assert allkeys == ["bin", "data/t.csv", "empty", "logs/a.log"]

    s3.delete_object(Bucket="vq9", Key="bin")
    with pytest.raises(ClientError) as e:
        s3.head_object(Bucket="vq9", Key="bin")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404
    s3.delete_object(Bucket="vq9", Key="bin")  # a missing key deletes quietly

    with pytest.raises(ClientError) as e:
        client(nimbus.url, secret="wrong").get_object(Bucket="vq9", Key="empty")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403


def test_keys_that_leave_the_store_are_refused(nimbus, tmp_path):
    s3 = client(nimbus.url)
    for key in ("../escape", "a/../../b", "a\\b", "c:x"):
        with pytest.raises(ClientError) as e:
            s3.put_object(Bucket="vq9", Key=key, Body=b"x")
        assert e.value.response["Error"]["Code"] == "AccessDenied", key
    assert not (tmp_path.parent / "escape.vq9").exists()


def test_multipart_is_refused_clearly(nimbus):
    s3 = client(nimbus.url)
    with pytest.raises(ClientError) as e:
        s3.create_multipart_upload(Bucket="vq9", Key="mp")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 501
    assert "multipart" in e.value.response["Error"]["Message"]


def test_select_and_sql(nimbus):
    s3 = client(nimbus.url)
    s3.put_object(Bucket="vq9", Key="q/t.csv", Body=table_bytes())
    s3.put_object(Bucket="vq9", Key="q/plain", Body=b"just text\n" * 10)

    # The select request, signed like any S3 request.
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    def select(key, body):
        data = json.dumps(body).encode()
        req = AWSRequest(method="POST", url=f"{nimbus.url}/vq9/{key}?select", data=data)
        SigV4Auth(Credentials(ACCESS, SECRET), "s3", "us-east-1").add_auth(req)
        req.headers["x-amz-content-sha256"] = hashlib.sha256(data).hexdigest()
        return post(req.url, data, dict(req.headers.items()))

    status, ans = select("q/t.csv", {"where": {"id": [10, 12]}, "select": ["name", "id"]})
    assert status == 200, ans
    assert ans["columns"] == ["name", "id"] and ans["rows"] == [["n10, x", "10"], ["n11, x", "11"], ["n12, x", "12"]]
    status, _ = select("q/plain", {})
    assert status == 409

    url = nimbus.url + "/sql"
    q = {"sql": "SELECT id, price FROM q/t.csv WHERE id > 5 AND id <= 8 LIMIT 10"}
    auth = {"Authorization": "Bearer " + TOKEN}
    status, ans = post(url, json.dumps(q).encode(), auth)
    assert status == 200, ans
    assert ans["rows"] == [["6", "3.0"], ["7", "3.5"], ["8", "4.0"]] and ans["object"] == "q/t.csv"
    for headers in ({}, {"Authorization": "bearer " + TOKEN}, {"Authorization": "Bearer nope"}):
        status, body = post(url, json.dumps(q).encode(), headers)
        assert status == 401 and b"missing or invalid bearer token" in body
    for sql, msg in (("DELETE FROM x", "query must start with SELECT"),
                     ("SELECT a FROM q/t.csv WHERE a != 1", "not supported"),
                     ("SELECT nope FROM q/t.csv", "unknown column 'nope'"),
                     ("SELECT * FROM missing", "object 'missing' not found or not queryable")):
        status, body = post(url, json.dumps({"sql": sql}).encode(), auth)
        assert status == 400 and msg in json.loads(body)["error"], (sql, body)

    with urllib.request.urlopen(nimbus.url + "/_vq9/stats", timeout=10) as r:
        stats = json.loads(r.read())
    assert list(stats)[:4] == ["puts", "gets", "deletes", "sql"] and stats["sql"] >= 1
    assert stats["pushdown_bytes_saved"] >= 0


def test_aws_command(nimbus, tmp_path):
    aws = os.path.join(os.path.dirname(sys.executable), "aws")
    if not os.path.exists(aws):
        pytest.skip("aws command not installed")
    (tmp_path / "config").write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = {**os.environ, "AWS_ACCESS_KEY_ID": ACCESS, "AWS_SECRET_ACCESS_KEY": SECRET,
           "AWS_CONFIG_FILE": str(tmp_path / "config"), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none")}

    def run(*args):
        r = subprocess.run([aws, "--endpoint-url", nimbus.url, *args], capture_output=True, text=True, env=env,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        return r.stdout

    src = tmp_path / "up.csv"
    src.write_bytes(table_bytes(500))
    run("s3", "cp", str(src), "s3://vq9/cli/up.csv")
    run("s3api", "put-object", "--bucket", "vq9", "--key", "cli/api.csv", "--body", str(src))
    listed = json.loads(run("s3api", "list-objects-v2", "--bucket", "vq9", "--prefix", "cli/",
                            "--query", "Contents[].Key"))
    assert listed == ["cli/api.csv", "cli/up.csv"]
    for key in listed:
        out = tmp_path / "back"
        run("s3", "cp", f"s3://vq9/{key}", str(out))
        assert out.read_bytes() == src.read_bytes()
    part = tmp_path / "part"
    got = json.loads(run("s3api", "get-object", "--bucket", "vq9", "--key", "cli/up.csv", "--range", "bytes=0-9",
                         str(part)))
    assert got["ContentRange"] == f"bytes 0-9/{src.stat().st_size}" and part.read_bytes() == src.read_bytes()[:10]
    head = json.loads(run("s3api", "head-object", "--bucket", "vq9", "--key", "cli/api.csv"))
    assert head["ContentLength"] == src.stat().st_size
    # s3 ls and s3 sync read each listed object's LastModified.
    shown = run("s3", "ls", "s3://vq9/cli/", "--recursive").splitlines()
    assert [line.split()[-1] for line in shown] == listed
    assert all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +%d " % src.stat().st_size, line) for line in shown)
    run("s3", "sync", "s3://vq9/cli/", str(tmp_path / "synced"))
    assert sorted(p.name for p in (tmp_path / "synced").iterdir()) == ["api.csv", "up.csv"]
    assert (tmp_path / "synced" / "up.csv").read_bytes() == src.read_bytes()
    run("s3", "rm", "s3://vq9/cli/up.csv")
    listed = json.loads(run("s3api", "list-objects-v2", "--bucket", "vq9", "--prefix", "cli/",
                            "--query", "Contents[].Key"))
    assert listed == ["cli/api.csv"]


def test_sigkill_during_uploads(tmp_path):
    root = tmp_path / "store"
    # The killed server's working folders and cache stay in here.
    env = {"TMPDIR": str(tmp_path)}
    s = Served(root, env=env)
    s3 = client(s.url)
    acked = {}
    lock = threading.Lock()
    stop = threading.Event()

    def uploader(t):
        i = 0
        while not stop.is_set():
            key = f"w{t}/o{i}"
            data = table_bytes(200 + 37 * i) if i % 2 else os.urandom(3000 + i)
            try:
                s3.put_object(Bucket="vq9", Key=key, Body=data)
            except Exception:
                return
            with lock:
                acked[key] = data
            i += 1

    threads = [threading.Thread(target=uploader, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    while True:
        with lock:
            if len(acked) >= 8:
                break
    s.proc.kill()
    s.proc.wait()
    stop.set()
    for t in threads:
        t.join(timeout=30)

    s = Served(root, env=env)
    try:
        s3 = client(s.url)
        listed = [c["Key"] for c in s3.list_objects_v2(Bucket="vq9").get("Contents", [])]
        assert set(acked) <= set(listed)
        for key in listed:  # acknowledged or not, every listed object is whole
            body = s3.get_object(Bucket="vq9", Key=key)["Body"].read()
            if key in acked:
                assert body == acked[key], key
        leftovers = [p for p in root.rglob("*") if p.is_file() and not p.name.endswith((".vq9", ".vq9meta"))]
        assert all(p.name.endswith(".tmp") for p in leftovers)
    finally:
        s.stop()


def test_non_loopback_needs_credentials(tmp_path):
    r = subprocess.run([program("nimbus"), "serve", str(tmp_path / "s"), "--host", "0.0.0.0", "--port", "0"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "refusing to bind non-loopback host without credentials" in r.stderr
    r = subprocess.run([program("nimbus"), "serve", str(tmp_path / "s2"), "--access-key", "a"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "access_key and secret_key must be set together" in r.stderr
    assert not (tmp_path / "s2").exists()
    for value, why in (("0", "NIMBUS_MAX_ENCODES must be between 1 and 1024"),
                       ("two", "NIMBUS_MAX_ENCODES must be an integer")):
        r = subprocess.run([program("nimbus"), "serve", str(tmp_path / "s3"), "--port", "0"], capture_output=True,
                           text=True, timeout=30, env={**os.environ, "NIMBUS_MAX_ENCODES": value})
        assert r.returncode != 0 and why in r.stderr, r.stderr


def test_framed_uploads_are_checked_and_sql_errors(tmp_path):
    """aws-chunked bodies are unframed and held to their declared length; a
    short one is refused and nothing is stored. The SQL subset's errors come
    back word for word."""
    s = Served(tmp_path / "store")
    try:
        def put(key, body, decoded_len):
            req = urllib.request.Request(f"{s.url}/vq9/{key}", data=body, method="PUT", headers={
                "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "Content-Encoding": "aws-chunked",
                "x-amz-decoded-content-length": str(decoded_len)})
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return e.code

        payload = b"hello chunked world\n" * 50
        framed = b"%x\r\n%s\r\n0\r\n\r\n" % (len(payload), payload)
        assert put("ok", framed, len(payload)) == 200
        assert urllib.request.urlopen(f"{s.url}/vq9/ok", timeout=30).read() == payload
        truncated = b"%x\r\n%s" % (len(payload), payload[:100])
        for body, n in ((truncated, len(payload)), (framed, len(payload) + 1), (b"zz\r\nab\r\n0\r\n\r\n", 2)):
            assert put("bad", body, n) == 400
        assert not list((tmp_path / "store").glob("bad*"))

        outside = tmp_path / "outside"
        outside.mkdir()
        (tmp_path / "store" / "link").symlink_to(outside)
        for key in ("link/x", "link/a/b", "%00x"):
            assert put(key, framed, len(payload)) == 403, key
        assert not list(outside.iterdir())

        urllib.request.urlopen(urllib.request.Request(f"{s.url}/vq9/t.csv", data=table_bytes(50), method="PUT"),
                               timeout=60).read()
        for sql, msg in (
                ("", "query must start with SELECT"),
                ("SELECT a FROM t WHERE a = 1 OR b = 2", "unexpected trailing tokens near 'OR'"),
                ("SELECT a FROM t WHERE a = b", "expected a literal, got 'b'"),
                ("SELECT a FROM t WHERE a =", "expected a literal, got None"),
                ("SELECT a FROM t WHERE a", "expected an operator after 'a'"),
                ("SELECT a FROM t WHERE a BETWEEN 1 5", "BETWEEN requires AND"),
                ("SELECT a FROM t LIMIT 5.0", "LIMIT requires an integer"),
                ("  SELECT a FROM t WHERE b = $", "unexpected character at 26: '$'"),
                ("SELECT a FROM t; DROP x", "unexpected character at 15: ';'"),
                ("SELECT count(*) FROM t", "expected FROM"),
                ("SELECT a, * FROM t", "expected a column name in the SELECT list")):
            status, body = post(s.url + "/sql", json.dumps({"sql": sql}).encode())
            assert status == 400 and json.loads(body)["error"] == msg, (sql, body)
        status, ans = post(s.url + "/sql", json.dumps(
            {"sql": "select name, id from t.csv where id between 3 and 4.5 and name = 'n4, x';"}).encode())
        assert status == 200 and ans["rows"] == [["n4, x", "4"]] and ans["columns"] == ["name", "id"]
        status, ans = post(s.url + "/sql", json.dumps({"sql": "SELECT * FROM t.csv WHERE id > 47"}).encode())
        assert ans["rows"] == [["48", "n48, x", "24.0"], ["49", "n49, x", "24.5"]]
        status, body = post(s.url + "/sql", json.dumps({"sql": 'SELECT a FROM "../x"'}).encode())
        assert status == 500 and json.loads(body) == {"error": "internal error"}
    finally:
        s.stop()


def _raw_request(url, method, path, body_iter=None, headers=None, hang_up=False):
    """One request on its own connection; the body (an iterable of pieces)
    is sent chunked unless a Content-Length is given. Returns (status, body),
    or (None, b"") when the server closed the connection first or the client
    hangs up after sending."""
    import http.client
    host, port = url.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    try:
        conn.putrequest(method, path)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body_iter is not None and "Content-Length" not in (headers or {}):
            conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for piece in body_iter or ():
            try:
                if "Content-Length" in (headers or {}):
                    conn.send(piece)
                else:
                    conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                break
        if body_iter is not None and "Content-Length" not in (headers or {}):
            try:
                conn.send(b"0\r\n\r\n")
            except OSError:
                pass
        if hang_up:
            return None, b""
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return None, b""
    finally:
        conn.close()


def _working_folders(tmpdir, wait=5.0):
    """Upload and read folders left in a private temporary directory (the
    cache of restored objects, "nimbusc...", stays while the server runs),
    once the server had `wait` seconds to finish the requests it saw."""
    import time
    deadline = time.time() + wait
    while True:
        left = sorted(p.name for p in tmpdir.iterdir() if not p.name.startswith("nimbusc"))
        if not left or time.time() > deadline:
            return left
        time.sleep(0.05)


@pytest.mark.parametrize("cache_mb", ["0", "1"])
def test_reads_are_byte_exact_through_the_cache_and_without_it(tmp_path, cache_mb):
    """With no cache and with a cache that holds some objects but not the
    largest, every read (whole, ranges, HEAD) gives the source bytes, also
    after a restart empties the cache, and overwritten or deleted objects
    never come back stale. The cache never holds more than its limit."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = {"NIMBUS_CACHE_MB": cache_mb, "TMPDIR": str(tmpdir)}
    log = b"".join(b"2024-01-01 10:%02d:%02d web%d GET /p/%d 200\n" % (i // 60 % 60, i % 60, i % 7, i)
                   for i in range(30000))  # above the 1 MiB cache
    objects = {"big.log": log, "t.csv": table_bytes(3000), "rand": os.urandom(300_000), "one": b"x"}
    root = tmp_path / "store"
    s = Served(root, env=env)
    try:
        s3 = client(s.url)
        for key, data in objects.items():
            s3.put_object(Bucket="vq9", Key=key, Body=data)
        for first in (True, False):
            for key, data in objects.items():
                n = len(data)
                assert s3.get_object(Bucket="vq9", Key=key)["Body"].read() == data, key
                for rng, lo, hi in (("bytes=0-0", 0, 1), (f"bytes={n // 2}-", n // 2, n), ("bytes=-7", max(n - 7, 0), n),
                                    (f"bytes=3-{n + 50}", 3, n), (f"bytes={n // 3}-{n // 3 + 65536}", n // 3,
                                                                  min(n // 3 + 65537, n))):
                    if lo >= n:
                        continue
                    r = s3.get_object(Bucket="vq9", Key=key, Range=rng)
                    assert r["Body"].read() == data[lo:hi], (key, rng)
                    assert r["ContentRange"] == f"bytes {lo}-{hi - 1}/{n}", (key, rng)
                head = s3.head_object(Bucket="vq9", Key=key)
                assert head["ContentLength"] == n and head["ETag"] == '"' + hashlib.sha256(data).hexdigest()[:32] + '"'
            cache = [p for p in tmpdir.glob("nimbusc*/*") if p.is_file()]
            assert sum(p.stat().st_size for p in cache) <= int(cache_mb) << 20
            assert not [p for p in cache if p.name.endswith(".part")]
            if not first:
                break

            # Overwrite, delete and write back: never the old bytes.
            new = log.replace(b"GET", b"PUT")
            s3.put_object(Bucket="vq9", Key="big.log", Body=new)
            assert s3.get_object(Bucket="vq9", Key="big.log")["Body"].read() == new
            assert s3.get_object(Bucket="vq9", Key="big.log", Range="bytes=20-40")["Body"].read() == new[20:41]
            s3.put_object(Bucket="vq9", Key="big.log", Body=log)
            assert s3.get_object(Bucket="vq9", Key="big.log")["Body"].read() == log
            s3.delete_object(Bucket="vq9", Key="rand")
            with pytest.raises(ClientError) as e:
                s3.get_object(Bucket="vq9", Key="rand")
            assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404
            s3.put_object(Bucket="vq9", Key="rand", Body=objects["rand"])
            assert _working_folders(tmpdir) == []

            # The second round reads through a fresh server: nothing cached.
            assert len(log) > 1 << 20
            assert s.stop()[0] == 0
            s = Served(root, env=env)
            s3 = client(s.url)
    finally:
        s.stop()
    assert list(tmpdir.iterdir()) == []


def test_concurrent_reads_and_overwrites_of_one_key(tmp_path):
    """Readers racing an overwriting writer always get one whole version."""
    s = Served(tmp_path / "store", env={"NIMBUS_CACHE_MB": "1"})
    versions = [b"".join(b"v%d line %d\n" % (v, i) for i in range(20000 + v * 3000)) for v in range(4)]
    s3 = client(s.url)
    s3.put_object(Bucket="vq9", Key="k", Body=versions[0])
    bad = []
    stop = threading.Event()

    def reader():
        c = client(s.url)
        while not stop.is_set():
            body = c.get_object(Bucket="vq9", Key="k")["Body"].read()
            if body not in versions:
                bad.append(len(body))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        for v in versions[1:] + versions[:1]:
            s3.put_object(Bucket="vq9", Key="k", Body=v)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        assert bad == []
        assert s3.get_object(Bucket="vq9", Key="k")["Body"].read() == versions[0]
    finally:
        stop.set()
        s.stop()


def test_upload_bodies_over_the_limit_leave_nothing_behind(tmp_path):
    """Bodies go to a working folder, never over the upload limit: a body
    announced too large is refused before it is read, one that grows past the
    limit while chunked is refused once it does, and a client that goes away
    mid-body; none leaves a file in the store or a working folder."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    root = tmp_path / "store"
    s = Served(root, env={"NIMBUS_MAX_PUT_MB": "1", "TMPDIR": str(tmpdir)})
    mib = 1 << 20
    try:
        def pieces(total, size=64 * 1024):
            for i in range(0, total, size):
                yield b"y" * min(size, total - i)

        cases = (
            ("announced", {"Content-Length": str(mib + 1)}, pieces(1000), False),
            ("chunked", {}, pieces(mib + 100_000), False),
            ("cut short", {"Content-Length": str(mib - 10)}, pieces(300_000), True),
        )
        for name, headers, body, hang_up in cases:
            status, _ = _raw_request(s.url, "PUT", f"/vq9/{name.replace(' ', '')}", body, headers, hang_up)
            if not hang_up:
                assert status in (413, None), name  # refused (or cut off while still sending)
        status, _ = _raw_request(s.url, "PUT", "/vq9/fits", pieces(mib), {})
        assert status == 200
        assert urllib.request.urlopen(f"{s.url}/vq9/fits", timeout=30).read() == b"y" * mib
        listed = sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))
        assert listed == ["fits.vq9", "fits.vq9meta"]
        assert _working_folders(tmpdir) == []
    finally:
        s.stop()


def test_cache_folders_of_killed_servers_are_removed(tmp_path):
    """A cache folder that no server holds any more goes when the next
    server starts; one that a running server holds, and other folders, stay."""
    import fcntl
    import time
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    old = time.time() - 3600
    folders = {name: tmpdir / name for name in ("nimbuscAbandn", "nimbuscHeld01", "nimbusWorkin", "nimbuscshort")}
    for path in folders.values():
        path.mkdir()
        (path / "f").write_bytes(b"x" * 100)
        os.utime(path, (old, old))
    held = os.open(folders["nimbuscHeld01"], os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    s = Served(tmp_path / "store", env={"TMPDIR": str(tmpdir)})
    try:
        assert sorted(p.name for p in tmpdir.iterdir() if p.name in folders) == [
            "nimbusWorkin", "nimbuscHeld01", "nimbuscshort"]
    finally:
        s.stop()
        os.close(held)
