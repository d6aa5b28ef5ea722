"""floe and portico against real clients: boto3 and the aws command (path
style, SigV4) list, head, read ranges and select through `portico serve`;
pyarrow reads Parquet from `floe serve` by HTTP range requests. Servers bind
127.0.0.1 on a port the system picks and are stopped by the test."""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
boto3 = pytest.importorskip("boto3")
botocore = pytest.importorskip("botocore")
from botocore.auth import SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402

from conftest import program  # noqa: E402

ACCESS, SECRET = "AKGATEWAYTEST", "gateway-test-secret"
NKEYS = 1100


def source_table():
    n = 3000
    return pa.table({
        "id": pa.array(range(n), pa.int64()),
        "name": pa.array([f"n{i}, \"q\"" if i % 7 else None for i in range(n)], pa.string()),
        "price": pa.array([i * 0.25 for i in range(n)], pa.float64()),
    })


class Served:
    """A server program run until the test ends; its first line names the URL."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})})
        self.banner = [self.proc.stdout.readline(), self.proc.stdout.readline()]
        m = re.search(r"http://127\.0\.0\.1:(\d+)", self.banner[0])
        if not m:
            self.proc.kill()
            raise AssertionError("no banner: " + "".join(self.banner) + self.proc.stderr.read())
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=20)
        return self.proc.returncode, out, err


@pytest.fixture(scope="module")
def lake(tmp_path_factory):
    root = tmp_path_factory.mktemp("gw") / "root"
    root.mkdir()
    table = source_table()
    pq.write_table(table, root / "t.parquet")
    original = (root / "t.parquet").read_bytes()
    r = subprocess.run([program("floe"), "tier", str(root)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("tiered 1 file(s): ")
    assert not (root / "t.parquet").exists() and (root / "t.parquet.vq9").exists()
    for i in range(NKEYS):
        (root / f"k{i:05d}.txt").write_text(f"object {i}\n")
    (root / ".secret").write_text("never served")
    return {"root": root, "table": table, "parquet": original, "cache": tmp_path_factory.mktemp("cache")}


@pytest.fixture(scope="module")
def portico(lake):
    s = Served([program("portico"), "serve", str(lake["root"]), "--port", "0", "--cache", str(lake["cache"])],
               env={"VQ9_S3_ACCESS_KEY": ACCESS, "VQ9_S3_SECRET_KEY": SECRET})
    assert "(auth=SigV4)" in s.banner[0]
    assert f"ENDPOINT '127.0.0.1:{s.port}'" in s.banner[1] and SECRET not in "".join(s.banner)
    yield s
    code, out, _ = s.stop()
    assert code == 0 and out.endswith("\nstopped\n")


def client(url, secret=SECRET):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=ACCESS, aws_secret_access_key=secret,
                        region_name="us-east-1",
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def test_boto3_list_head_ranges(portico, lake):
    s3 = client(portico.url)
    keys = []
    pages = 0
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket="vq9"):
        pages += 1
        keys += [c["Key"] for c in page.get("Contents", [])]
    assert pages == 2
    assert keys == sorted(keys) and len(keys) == NKEYS + 1 and "t.parquet" in keys and ".secret" not in keys

    head = s3.head_object(Bucket="vq9", Key="t.parquet")
    whole = s3.get_object(Bucket="vq9", Key="t.parquet")["Body"].read()
    assert head["ContentLength"] == len(whole)
    assert head["ETag"] == '"%s"' % hashlib.md5(whole).hexdigest()
    part = s3.get_object(Bucket="vq9", Key="t.parquet", Range="bytes=4-103")
    assert part["ContentRange"] == f"bytes 4-103/{len(whole)}"
    assert part["Body"].read() == whole[4:104]
    tail = s3.get_object(Bucket="vq9", Key="t.parquet", Range="bytes=-8")["Body"].read()
    assert tail == whole[-8:] and tail[-4:] == b"PAR1"
    assert pq.read_table(pa.BufferReader(whole)).equals(lake["table"])
    assert s3.get_bucket_location(Bucket="vq9")["LocationConstraint"] in (None, "us-east-1")

    with pytest.raises(ClientError) as e:
        s3.put_object(Bucket="vq9", Key="new.txt", Body=b"x")
    assert e.value.response["Error"]["Code"] == "MethodNotAllowed"


def signed(url, method, path, body=b"", secret=SECRET, drop=(), stale=False):
    """A request signed by botocore's own SigV4 signer, optionally leaving
    headers out of the signature or dated twenty minutes ago."""

    class Signer(SigV4Auth):
        def headers_to_sign(self, request):
            h = super().headers_to_sign(request)
            for name in drop:
                del h[name]
            return h

    req = AWSRequest(method=method, url=url + path, data=body,
                     headers={"x-amz-content-sha256": hashlib.sha256(body).hexdigest()})
    signer = Signer(Credentials(ACCESS, secret), "s3", "us-east-1")
    if stale:
        import datetime
        import unittest.mock
        then = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) - datetime.timedelta(minutes=20)
        with unittest.mock.patch("botocore.auth.get_current_datetime", return_value=then):
            signer.add_auth(req)
    else:
        signer.add_auth(req)
    prepared = req.prepare()
    r = urllib.request.Request(prepared.url, data=body or None, method=method, headers=dict(prepared.headers))
    try:
        with urllib.request.urlopen(r, timeout=30) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_select_signed_by_botocore(portico, lake):
    body = json.dumps({"where": {"id": [10, 14]}, "select": ["price", "name"]}).encode()
    status, answer = signed(portico.url, "POST", "/vq9/t.parquet?select", body)
    assert status == 200, answer
    doc = json.loads(answer)
    t = lake["table"].slice(10, 5)
    assert doc["columns"] == ["price", "name"]
    assert [float(r[0]) for r in doc["rows"]] == t["price"].to_pylist()
    # A null is stored as an empty unquoted cell, and select answers values as text.
    assert [r[1] for r in doc["rows"]] == ["" if v is None else v for v in t["name"].to_pylist()]
    assert doc["row_count"] == 5 and doc["stats"]["matched"] == 5

    # The body is part of the signature: another body with the same headers fails.
    status, answer = signed(portico.url, "POST", "/vq9/t.parquet?select", body, drop=("x-amz-content-sha256",))
    assert status == 403 and b"payload hash must be signed" in answer


@pytest.mark.parametrize("case,reason", [
    ({"secret": "wrong"}, "signature mismatch"),
    ({"stale": True}, "request time too far from server time"),
    ({"drop": ("host",)}, "host and x-amz-date must be signed"),
])
def test_refusals_are_403_with_error_document(portico, case, reason):
    status, body = signed(portico.url, "GET", "/vq9/t.parquet", **case)
    assert status == 403
    assert body == ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code><Message>'
                    + reason + "</Message></Error>").encode()


def test_boto3_wrong_secret(portico):
    with pytest.raises(ClientError) as e:
        client(portico.url, secret="nope").head_object(Bucket="vq9", Key="t.parquet")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403


def test_aws_command(portico, lake, tmp_path):
    aws = os.path.join(os.path.dirname(sys.executable), "aws")
    if not os.path.exists(aws):
        pytest.skip("aws command not installed")
    (tmp_path / "config").write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = {**os.environ, "AWS_ACCESS_KEY_ID": ACCESS, "AWS_SECRET_ACCESS_KEY": SECRET,
           "AWS_CONFIG_FILE": str(tmp_path / "config"), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none")}

    def run(*args):
        r = subprocess.run([aws, "--endpoint-url", portico.url, "s3api", *args], capture_output=True, text=True,
                           env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        return r.stdout

    listed = json.loads(run("list-objects-v2", "--bucket", "vq9", "--query", "Contents[].Key"))
    assert len(listed) == NKEYS + 1
    head = json.loads(run("head-object", "--bucket", "vq9", "--key", "k00007.txt"))
    assert head["ContentLength"] == len("object 7\n")
    out = tmp_path / "part"
    got = json.loads(run("get-object", "--bucket", "vq9", "--key", "t.parquet", "--range", "bytes=0-9", str(out)))
    assert got["ContentRange"].startswith("bytes 0-9/")
    assert out.read_bytes()[:4] == b"PAR1"


class HttpRangeFile:
    """A read-only file over HTTP: every read is one Range request."""

    def __init__(self, url):
        self.url, self.pos, self.requests = url, 0, 0
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD")) as r:
            self.size = int(r.headers["Content-Length"])

    def seek(self, off, whence=0):
        self.pos = off if whence == 0 else self.pos + off if whence == 1 else self.size + off
        return self.pos

    def tell(self):
        return self.pos

    def read(self, n=-1):
        if n < 0 or self.pos + n > self.size:
            n = self.size - self.pos
        if n <= 0:
            return b""
        req = urllib.request.Request(self.url, headers={"Range": f"bytes={self.pos}-{self.pos + n - 1}"})
        with urllib.request.urlopen(req) as r:
            assert r.status == 206
            data = r.read()
        self.requests += 1
        self.pos += len(data)
        return data

    def seekable(self):
        return True

    def readable(self):
        return True

    @property
    def closed(self):
        return False

    def close(self):
        pass


def test_pyarrow_reads_parquet_from_floe_by_ranges(lake, tmp_path):
    s = Served([program("floe"), "serve", str(lake["root"]), "--port", "0", "--cache", str(tmp_path / "c")])
    try:
        f = HttpRangeFile(s.url + "/t.parquet")
        table = pq.ParquetFile(pa.PythonFile(f, mode="r")).read()
        assert table.equals(lake["table"])
        assert f.requests >= 2
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(s.url + "/.secret")
        assert e.value.code == 403
        # DuckDB reads HTTP only through its httpfs extension, which it
        # downloads at run time from its own site (not reachable here).
    finally:
        code, out, _ = s.stop()
    assert code == 0 and out.endswith("\nstopped\n")


def test_command_line_refusals(lake, tmp_path):
    r = subprocess.run([program("portico"), "serve", str(lake["root"]), "--host", "0.0.0.0", "--port", "0"],
                       capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                             if not k.startswith("VQ9_S3_")})
    assert r.returncode == 1 and "refusing to bind non-loopback host without credentials" in r.stderr
    r = subprocess.run([program("portico"), "serve", str(lake["root"]), "--access-key", "k", "--port", "0"],
                       capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                             if not k.startswith("VQ9_S3_")})
    assert r.returncode == 1 and "access_key and secret_key must be set together" in r.stderr
    r = subprocess.run([program("floe"), "serve", str(lake["root"]), "--host", "0.0.0.0", "--port", "0"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and "--allow-remote" in r.stderr
    assert subprocess.run([program("portico"), "serve"], capture_output=True).returncode == 2
    assert subprocess.run([program("floe")], capture_output=True).returncode == 2
    r = subprocess.run([program("floe"), "tier", str(tmp_path)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == "tiered 0 file(s): 0 -> 0 B = 0x smaller\n"


def test_tier_walks_the_tree(tmp_path):
    schema = pa.schema([pa.field("id", pa.int32(), nullable=False), pa.field("s", pa.string())])
    t = pa.table({"id": [1, 2, 3], "s": ["a", None, "c,d"]}, schema=schema)
    (tmp_path / "sub").mkdir()
    (tmp_path / ".cache").mkdir()
    for p in ("a.parquet", "sub/b.parquet", ".hidden.parquet", ".cache/c.parquet"):
        pq.write_table(t, tmp_path / p)
    r = subprocess.run([program("floe"), "tier", str(tmp_path), "--row-group", "2"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("tiered 2 file(s): ")
    for p in ("a.parquet", "sub/b.parquet"):
        assert not (tmp_path / p).exists()
        assert (tmp_path / (p + ".vq9")).exists() and (tmp_path / (p + ".vq9.schema.json")).exists()
    assert (tmp_path / ".hidden.parquet").exists() and (tmp_path / ".cache/c.parquet").exists()
    r = subprocess.run([program("floe"), "tier", str(tmp_path)], capture_output=True, text=True)
    assert r.stdout == "tiered 0 file(s): 0 -> 0 B = 0x smaller\n"
