"""The object-store agent's S3 client against a real S3-compatible server
that checks SigV4 signatures: moto's server on 127.0.0.1 with IAM
authentication switched on (INITIAL_NO_AUTH_ACTION_COUNT), so every request
after the set-up is verified against the IAM user's secret."""

import concurrent.futures
import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import chained_records, program

boto3 = pytest.importorskip("boto3")
MOTO = os.path.join(sys.prefix, "bin", "moto_server")
BUCKET = "tier-bucket"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def store():
    if not os.path.exists(MOTO):
        pytest.skip("moto_server not installed (scripts/setup installs moto[server])")
    port = free_port()
    # The IAM set-up below (three calls) runs unauthenticated; everything after
    # it must be signed with the user's key.
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
    proc = subprocess.Popen([MOTO, "-H", "127.0.0.1", "-p", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    endpoint = f"http://127.0.0.1:{port}"
    try:
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        kw = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="setup",
                  aws_secret_access_key="setup")
        iam = boto3.client("iam", **kw)
        iam.create_user(UserName="tier")
        key = iam.create_access_key(UserName="tier")["AccessKey"]
        iam.put_user_policy(UserName="tier", PolicyName="all", PolicyDocument=(
            '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}'))
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
        s3.create_bucket(Bucket=BUCKET)
        yield endpoint, key["AccessKeyId"], key["SecretAccessKey"], s3
    finally:
        proc.terminate()
        proc.wait(10)


def probe(store, *args, secret=None):
    endpoint, ak, sk, _ = store
    env = dict(os.environ, STRATUM_ACCESS_KEY=ak, STRATUM_SECRET_KEY=secret or sk)
    return subprocess.run([str(program("s3_probe")), endpoint, "us-east-1", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_put_head_get_delete_round_trip(store, tmp_path):
    src = tmp_path / "src.bin"
    data = os.urandom(3 * 1024 * 1024 + 17)
    src.write_bytes(data)
    # Keys with blanks, '+', '%', '=', non-ASCII and folders are encoded, not mangled.
    key = "dir one/a+b %41 =é.csv"
    assert probe(store, "put", BUCKET, key, src).returncode == 0
    assert store[3].get_object(Bucket=BUCKET, Key=key)["Body"].read() == data
    r = probe(store, "head", BUCKET, key)
    assert r.stdout == f"{len(data)}\n"
    out = tmp_path / "back.bin"
    assert probe(store, "get", BUCKET, key, out).returncode == 0
    assert out.read_bytes() == data
    assert probe(store, "delete", BUCKET, key).returncode == 0
    assert probe(store, "head", BUCKET, key).stdout == "missing\n"
    r = probe(store, "get", BUCKET, key, tmp_path / "none")
    assert r.returncode == 1 and "NoSuchKey" in r.stderr
    assert not (tmp_path / "none").exists()


def test_wrong_secret_is_refused(store, tmp_path):
    r = probe(store, "list", BUCKET, "", secret="not-the-secret")
    assert r.returncode == 1 and "403 SignatureDoesNotMatch" in r.stderr
    assert "not-the-secret" not in r.stderr and store[2] not in r.stderr
    (tmp_path / "f").write_text("x")
    r = probe(store, "put", BUCKET, "sneaky", tmp_path / "f", secret="not-the-secret")
    assert r.returncode == 1
    assert "Contents" not in store[3].list_objects_v2(Bucket=BUCKET, Prefix="sneaky")


def test_listing_is_paged_with_continuation_tokens(store):
    s3 = store[3]
    keys = [f"page/k{i:05d}.log" for i in range(2001)]
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        list(ex.map(lambda k: s3.put_object(Bucket=BUCKET, Key=k, Body=b"x"), keys))
    r = probe(store, "list", BUCKET, "page/")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == "pages 3"
    assert [line.split("\t")[0] for line in lines[:-1]] == keys
    assert all(line.split("\t")[2].endswith("Z") for line in lines[:-1])
    assert probe(store, "walk", BUCKET, "page/k0000").stdout == "10\n"
    assert probe(store, "list", BUCKET, "nothing/").stdout == "pages 1\n"


def stratum(store, *args, secret=None):
    endpoint, ak, sk, _ = store
    env = dict(os.environ, STRATUM_ACCESS_KEY=ak, STRATUM_SECRET_KEY=secret or sk)
    return subprocess.run([str(program("stratum")), "--endpoint", endpoint, "--region", "us-east-1", *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=300)


def test_stratum_tiers_verifies_and_records(store, tmp_path):
    s3 = store[3]
    bucket = "agent-bucket"
    s3.create_bucket(Bucket=bucket)
    csv = "".join(f"{i},2024-01-{i % 28 + 1:02d},item{i % 17},{i * 3}\n" for i in range(3000)).encode()
    log = "".join(f"2024-01-01 00:00:{i % 60:02d} INFO request {i} done\n" for i in range(2000)).encode()
    s3.put_object(Bucket=bucket, Key="data/a.csv", Body=csv)
    s3.put_object(Bucket=bucket, Key="logs/app.log", Body=log)
    s3.put_object(Bucket=bucket, Key="old.csv.gz", Body=b"zz")
    s3.put_object(Bucket=bucket, Key="pic.png", Body=b"png")

    r = stratum(store, "--bucket", bucket, "--older-than", "0", "--once", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["  would tier: data/a.csv", "  would tier: logs/app.log",
                                     "== tiered 0 object(s); reclaimed 0 bytes =="]

    r = stratum(store, "--bucket", bucket, "--older-than", "0", "--once", "--delete-original")
    assert r.returncode == 0, r.stderr
    assert f"  tiered data/a.csv: {len(csv):,} -> " in r.stdout and "[original deleted]" in r.stdout
    assert r.stdout.splitlines()[-1].startswith("== tiered 2 object(s); reclaimed ")
    keys = sorted(o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"])
    assert keys == [".stratum_ledger.jsonl", "data/a.csv.vq9", "logs/app.log.vq9", "old.csv.gz", "pic.png"]
    for key, data in (("data/a.csv", csv), ("logs/app.log", log)):
        box = tmp_path / (key.replace("/", "_") + ".vq9")
        box.write_bytes(s3.get_object(Bucket=bucket, Key=key + ".vq9")["Body"].read())
        subprocess.run([str(program("vq9")), "decompress", box, tmp_path / "out"], check=True, capture_output=True)
        assert (tmp_path / "out").read_bytes() == data

    recs = verified_ledger(s3, bucket)
    assert len(recs) == 2
    assert all(rec["action"] == "tiered" and rec["original_deleted"] is True for rec in recs)
    assert recs[0]["codec"] == "qcolumnar"

    r = stratum(store, "--bucket", bucket, "--older-than", "0", "--once", "--include", "")
    assert "== tiered 1 object(s)" in r.stdout  # pic.png; the .gz and the containers stay
    r = stratum(store, "--bucket", bucket, "--older-than", "0", "--once", secret="wrong")
    assert r.returncode == 1 and "SignatureDoesNotMatch" in r.stderr and "wrong" not in r.stderr


def verified_ledger(s3, bucket):
    """The ledger object's records, each line's chain checked."""
    return chained_records(s3.get_object(Bucket=bucket, Key=".stratum_ledger.jsonl")["Body"].read().decode())


def test_stratum_killed_mid_pass_loses_nothing(store, tmp_path):
    import hashlib

    s3 = store[3]
    bucket = "kill-bucket"
    s3.create_bucket(Bucket=bucket)
    originals = {}
    for j in range(6):
        data = "".join(f"{i},{j},row{i % 97},{i * 7 % 1000}\n" for i in range(60000)).encode()
        originals[f"t{j}.csv"] = data
        s3.put_object(Bucket=bucket, Key=f"t{j}.csv", Body=data)
    endpoint, ak, sk, _ = store
    env = dict(os.environ, STRATUM_ACCESS_KEY=ak, STRATUM_SECRET_KEY=sk)
    argv = [str(program("stratum")), "--endpoint", endpoint, "--bucket", bucket, "--older-than", "0", "--once",
            "--delete-original"]
    for delay in (0.3, 0.9, 1.7):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.kill()
        p.wait()
    subprocess.run(argv, env=env, check=True, capture_output=True, timeout=300)

    keys = {o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]}
    recorded = {rec["key"]: rec for rec in verified_ledger(s3, bucket)}
    for key, data in originals.items():
        # Every object ends tiered; a source is gone only when its record says
        # so (a run killed between upload and record leaves the source in place).
        assert key + ".vq9" in keys
        if key not in keys:
            assert recorded[key].get("original_deleted") is True
        if key in recorded:
            assert recorded[key]["sha256"] == hashlib.sha256(data).hexdigest()
        box = tmp_path / (key + ".vq9")
        box.write_bytes(s3.get_object(Bucket=bucket, Key=key + ".vq9")["Body"].read())
        subprocess.run([str(program("vq9")), "decompress", box, tmp_path / "out"], check=True, capture_output=True)
        assert (tmp_path / "out").read_bytes() == data


@pytest.mark.parametrize("point", ["stratum-uploaded", "stratum-recorded"])
def test_stratum_killed_between_upload_record_and_delete(store, tmp_path, point):
    """A run killed right after an upload (container stored, no record) or
    right after the record (source not yet deleted): the next run records
    the container after checking it decodes to the source, or finishes the
    deletion, instead of leaving an orphan."""
    import hashlib

    s3 = store[3]
    bucket = "stop-" + point
    s3.create_bucket(Bucket=bucket)
    originals = {}
    for j in range(2):
        originals[f"s{j}.csv"] = "".join(f"{i},{j},v{i % 13}\n" for i in range(3000)).encode()
        s3.put_object(Bucket=bucket, Key=f"s{j}.csv", Body=originals[f"s{j}.csv"])
    args = ("--bucket", bucket, "--older-than", "0", "--once", "--delete-original")
    endpoint, ak, sk, _ = store
    env = dict(os.environ, STRATUM_ACCESS_KEY=ak, STRATUM_SECRET_KEY=sk, VQ9_TEST_KILL_AT=point)
    r = subprocess.run([str(program("stratum")), "--endpoint", endpoint, *args], env=env, capture_output=True,
                       timeout=300)
    assert r.returncode == -9
    keys = {o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]}
    assert {"s0.csv", "s0.csv.vq9", "s1.csv"} <= keys and "s1.csv.vq9" not in keys
    assert (".stratum_ledger.jsonl" in keys) == (point == "stratum-recorded")

    r = stratum(store, *args)
    assert r.returncode == 0, r.stderr
    if point == "stratum-recorded":
        assert "  removed original (tiered earlier): s0.csv" in r.stdout.splitlines()
    else:
        assert any(line.startswith("  tiered s0.csv: ") for line in r.stdout.splitlines())
    keys = {o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]}
    assert keys == {".stratum_ledger.jsonl", "s0.csv.vq9", "s1.csv.vq9"}
    recorded = {rec["key"]: rec for rec in verified_ledger(s3, bucket)}
    assert sorted(recorded) == ["s0.csv", "s1.csv"]
    for key, data in originals.items():
        assert recorded[key]["original_deleted"] is True
        assert recorded[key]["sha256"] == hashlib.sha256(data).hexdigest()
        box = tmp_path / (key + ".vq9")
        box.write_bytes(s3.get_object(Bucket=bucket, Key=key + ".vq9")["Body"].read())
        subprocess.run([str(program("vq9")), "decompress", box, tmp_path / "out"], check=True, capture_output=True)
        assert (tmp_path / "out").read_bytes() == data
