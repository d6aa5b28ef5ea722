"""rowcellar against real databases: a PostgreSQL and a MariaDB server started
once per module on 127.0.0.1 in a temporary data folder, and SQLite files.

Each backend archives cold rows (with and without deletion), the archives
answer queries with the rows the database held, the ledger chain verifies,
and rows inserted while an archive run deletes are neither lost nor archived
twice."""

import hashlib
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import chained_records, program

ROWCELLAR = program("rowcellar")
PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_dir(user):
    """A temporary folder the service account owns (pytest's own folders are
    private to root)."""
    d = tempfile.mkdtemp(prefix="vq9-rowcellar-")
    if os.getuid() == 0:
        pw = pwd.getpwnam(user)
        os.chown(d, pw.pw_uid, pw.pw_gid)
    return d


def as_user(user, argv):
    if os.getuid() == 0:
        return ["runuser", "-u", user, "--"] + argv
    return argv


# ------------------------------------------------------------------ servers


class Postgres:
    def __init__(self):
        if not (PG_BIN / "initdb").exists() or not shutil.which("psql"):
            pytest.skip("PostgreSQL server not installed (scripts/setup installs postgresql)")
        if os.getuid() == 0:
            try:
                pwd.getpwnam("postgres")
            except KeyError:
                pytest.skip("no postgres account to run the server as (initdb refuses root)")
        self.user = "postgres" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
        self.dir = service_dir(self.user)
        self.port = free_port()
        data = os.path.join(self.dir, "data")
        subprocess.run(as_user(self.user, [str(PG_BIN / "initdb"), "-D", data, "-A", "trust", "-U", "postgres",
                                           "--no-sync", "-E", "UTF8"]), check=True, capture_output=True)
        subprocess.run(as_user(self.user, [str(PG_BIN / "pg_ctl"), "-D", data, "-w", "-l",
                                           os.path.join(self.dir, "log"), "-o",
                                           f"-h 127.0.0.1 -p {self.port} -k {self.dir} -F", "start"]),
                       check=True, capture_output=True)
        self.data = data
        self.dsn = f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def sql(self, text):
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", ",", "-v", "ON_ERROR_STOP=1", self.dsn],
                             input=text, check=True, capture_output=True, text=True)
        return [line for line in out.stdout.splitlines() if line]

    def create(self, table):
        self.sql(f'DROP TABLE IF EXISTS "{table}"; CREATE TABLE "{table}" '
                 "(id integer, ts bigint, name text, amt numeric(10,2))")

    def stop(self):
        subprocess.run(as_user(self.user, [str(PG_BIN / "pg_ctl"), "-D", self.data, "-m", "immediate", "stop"]),
                       capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class Mariadb:
    def __init__(self):
        if not shutil.which("mariadbd", path="/usr/sbin:/usr/bin") or not shutil.which("mariadb"):
            pytest.skip("MariaDB server not installed (scripts/setup installs mariadb-server)")
        self.user = "mysql" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
        self.dir = service_dir(self.user)
        self.port = free_port()
        data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        subprocess.run(["mariadb-install-db", f"--user={self.user}", f"--datadir={data}",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True)
        self.proc = subprocess.Popen(
            ["/usr/sbin/mariadbd", "--no-defaults", f"--user={self.user}", f"--datadir={data}",
             f"--port={self.port}", "--bind-address=127.0.0.1", f"--socket={self.sock}",
             f"--pid-file={self.dir}/pid", "--skip-name-resolve", "--innodb-flush-log-at-trx-commit=0",
             f"--log-error={self.dir}/log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            r = subprocess.run(self._client() + ["-e", "SELECT 1"], capture_output=True)
            if r.returncode == 0:
                break
            if time.time() > deadline or self.proc.poll() is not None:
                log = pathlib.Path(self.dir, "log")
                raise RuntimeError("MariaDB did not start: " + (log.read_text()[-2000:] if log.exists() else ""))
            time.sleep(0.2)
        subprocess.run(self._client() + ["-e", "CREATE DATABASE tier; "
                                         "CREATE USER 'tier'@'127.0.0.1' IDENTIFIED BY 'p@ss:w/rd'; "
                                         "GRANT ALL ON tier.* TO 'tier'@'127.0.0.1'"],
                       check=True, capture_output=True)
        # The password holds '@', ':' and '/', percent-encoded in the URL.
        self.dsn = f"mysql://tier:p%40ss%3Aw%2Frd@127.0.0.1:{self.port}/tier"

    def _client(self):
        return ["mariadb", "--no-defaults", "-uroot", f"--socket={self.sock}"]

    def sql(self, text):
        out = subprocess.run(self._client() + ["-N", "-B", "tier"], input=text, check=True,
                             capture_output=True, text=True)
        return [line.replace("\t", ",").replace("NULL", "") for line in out.stdout.splitlines() if line]

    def create(self, table):
        self.sql(f"DROP TABLE IF EXISTS `{table}`; CREATE TABLE `{table}` "
                 "(id integer, ts bigint, name text, amt decimal(10,2)) ENGINE=InnoDB")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Sqlite:
    def __init__(self):
        if not shutil.which("sqlite3"):
            pytest.skip("sqlite3 command not installed")
        self.dir = tempfile.mkdtemp(prefix="vq9-rowcellar-")
        self.path = os.path.join(self.dir, "app.db")
        self.dsn = "sqlite://" + self.path

    def sql(self, text):
        out = subprocess.run(["sqlite3", "-batch", "-cmd", ".timeout 30000", "-separator", ",", self.path],
                             input=text, check=True, capture_output=True, text=True)
        return [line for line in out.stdout.splitlines() if line]

    def create(self, table):
        self.sql(f'DROP TABLE IF EXISTS "{table}"; CREATE TABLE "{table}" '
                 "(id integer, ts integer, name text, amt text)")

    def stop(self):
        shutil.rmtree(self.dir, ignore_errors=True)


BACKENDS = {"postgresql": Postgres, "mariadb": Mariadb, "sqlite": Sqlite}


@pytest.fixture(scope="module", params=list(BACKENDS))
def db(request):
    server = BACKENDS[request.param]()
    yield server
    server.stop()


def rowcellar(*args, check=True):
    r = subprocess.run([str(ROWCELLAR), *map(str, args)], capture_output=True, text=True, timeout=300)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def insert_rows(db, table, rows):
    values = ", ".join(
        "({}, {}, {}, '{}')".format(i, ts, "NULL" if name is None else f"'{name}'", amt) for i, ts, name, amt in rows)
    db.sql(f"INSERT INTO {table} VALUES {values}")


def query_rows(out, table, *extra):
    r = rowcellar("query", "--out", out, "--table", table, "--limit", 10**9, *extra)
    lines = r.stdout.splitlines()
    return lines[0], lines[1:], r.stderr


def ledger_records(out):
    """The ledger's records, with each chain checked against the one before."""
    return chained_records(pathlib.Path(out, ".rowcellar_ledger.jsonl").read_text())


def test_archive_query_status(db, tmp_path):
    table = "orders"
    db.create(table)
    db.create("orders__eu")
    rows = [(i, 1000 + i, None if i % 7 == 0 else f"n{i}", f"{i}.50") for i in range(1, 301)]
    insert_rows(db, table, rows)
    insert_rows(db, "orders__eu", [(1, 1001, "eu", "1.00")])
    out = tmp_path / "arch"

    # Nothing below the bound: a noop that writes nothing.
    r = rowcellar("archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts", "--before", 1000, "--out", out)
    assert r.stdout == "  nothing cold to archive for orders (< 1000)\n"
    assert not (out / ".rowcellar_ledger.jsonl").exists()

    # First run without delete, second with delete continuing above the cursor.
    r = rowcellar("archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts", "--before", 1101, "--out", out,
                  "--batch", 7)
    assert "integrity: SHA-256 verified (decode == original)" in r.stdout
    assert "  archived 100 rows of orders [1001..1100] -> orders__" in r.stdout
    r = rowcellar("archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts", "--before", 1201, "--out", out,
                  "--delete")
    assert r.stdout.rstrip().endswith("[deleted 100 from source]")
    rowcellar("archive", "--dsn", db.dsn, "--table", "orders__eu", "--watermark", "ts", "--before", 2000,
              "--out", out)

    recs = ledger_records(out)
    assert [(r["table"], r["rows"], r["wm_low"], r["wm_high"], r["deleted_from_source"]) for r in recs] == [
        ("orders", 100, 1001, 1100, 0), ("orders", 100, 1101, 1200, 100), ("orders__eu", 1, 1001, 1001, 0)]
    stamp = hashlib.sha1(b"orders:1001:1100").hexdigest()[:12]
    assert recs[0]["vq9"] == f"orders__{stamp}.vq9"
    sidecar = (out / recs[0]["vq9"]).with_name(recs[0]["vq9"] + ".schema.json").read_text()
    assert sidecar == ('{"columns": [{"name": "id"}, {"name": "ts"}, {"name": "name"}, {"name": "amt"}], '
                       '"rows": 100, "header": false}')

    # The archives answer with the rows the database held; orders__eu stays apart.
    head, got, summary = query_rows(out, table)
    assert head == "id,ts,name,amt"
    assert summary.strip() == "-- 200 rows from 2 archive(s)"
    want = [f"{i},{ts},{'' if name is None else name},{amt}" for i, ts, name, amt in rows[:200]]
    assert got == want
    assert db.sql(f"SELECT count(*) FROM {table}") == ["200"]

    head, got, _ = query_rows(out, table, "--where", "ts=1050..1052", "--select", "name,id")
    assert head == "name,id" and got == ["n50,50", "n51,51", "n52,52"]
    head, got, _ = query_rows(out, table, "--where", "name=n120")
    assert got == ["120,1120,n120,120.50"]
    r = rowcellar("query", "--out", out, "--table", table, "--where", "ts=2024-01-01..2024-02-01", check=False)
    assert r.returncode == 1 and "ValueError" in r.stderr

    st = rowcellar("status", "--out", out).stdout.splitlines()
    assert st[0].startswith("orders               [1001..1100]       100 rows  ")
    assert len(st) == 3


def test_bad_identifiers_and_dsn(db, tmp_path):
    r = rowcellar("archive", "--dsn", db.dsn, "--table", "or ders", "--watermark", "ts", "--before", 1,
                  "--out", tmp_path, check=False)
    assert r.returncode == 1 and "invalid identifier: 'or ders'" in r.stderr
    q = '`' if isinstance(db, Mariadb) else '"'
    r = rowcellar("archive", "--dsn", db.dsn, "--table", f"x{q}; DROP TABLE orders; --", "--watermark", "ts",
                  "--before", 1, "--out", tmp_path, check=False)
    assert r.returncode == 1 and "invalid identifier" in r.stderr
    r = rowcellar("archive", "--dsn", "POSTGRESQL://x/y", "--table", "t", "--watermark", "ts", "--before", 1,
                  "--out", tmp_path, check=False)
    assert r.returncode == 1 and "unsupported connection string scheme" in r.stderr
    assert not pathlib.Path("POSTGRESQL:").exists()


def test_concurrent_inserts_are_neither_lost_nor_archived_twice(db, tmp_path):
    table = "events"
    db.create(table)
    n0 = 20000
    for start in range(0, n0, 5000):
        insert_rows(db, table, [(i, i, f"e{i}", "1.00") for i in range(start, start + 5000)])
    inserted = set(range(n0))
    stop = threading.Event()
    errors = []

    def inserter():
        i = 10**6
        while not stop.is_set():
            try:
                # Half inside the archived range (below the bound), half above it.
                insert_rows(db, table, [(i, (i % n0) if i % 2 else 10**7 + i, f"c{i}", "2.00")])
                inserted.add(i)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return
            i += 1

    out = tmp_path / "arch"
    t = threading.Thread(target=inserter)
    t.start()
    try:
        time.sleep(0.2)
        rowcellar("archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts", "--before", 10**7,
                  "--out", out, "--delete")
        time.sleep(0.2)
    finally:
        stop.set()
        t.join()
    assert not errors
    _, archived, _ = query_rows(out, table, "--select", "id")
    archived_ids = [int(x) for x in archived]
    remaining = [int(x) for x in db.sql(f"SELECT id FROM {table}")]
    assert len(archived_ids) == len(set(archived_ids)), "a row archived twice"
    assert not set(archived_ids) & set(remaining), "a row both archived and left in the source"
    assert set(archived_ids) | set(remaining) == inserted, "a row lost"
    assert len(archived_ids) >= n0 // 2
    rec = ledger_records(out)[-1]
    assert rec["rows"] == rec["deleted_from_source"] == len(archived_ids)


def test_killed_runs_lose_nothing(db, tmp_path):
    """SIGKILL archive runs at several moments; after a final run the ledger
    chain verifies, every row is in the source or in a recorded archive, and
    no row is in both or archived twice."""
    table = "killed"
    db.create(table)
    n = 40000
    for start in range(0, n, 10000):
        insert_rows(db, table, [(i, i, f"k{i}", "3.00") for i in range(start, start + 10000)])
    out = tmp_path / "arch"
    argv = [str(ROWCELLAR), "archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts",
            "--before", str(n // 2), "--out", str(out), "--delete"]
    for delay in (0.05, 0.3, 0.8, 1.5):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.kill()
        p.wait()
    argv[argv.index("--before") + 1] = str(n)
    subprocess.run(argv, check=True, capture_output=True, timeout=300)
    recs = ledger_records(out)
    recorded = {r["vq9"] for r in recs}
    _, rows, _ = query_rows(out, table, "--select", "id")
    # A killed run leaves at most work files ("*.part", "*.csv", "*.chk"),
    # never a container that queries would read.
    assert {f.name for f in out.glob(f"{table}__*.vq9")} == recorded
    archived = [int(x) for x in rows]
    remaining = [int(x) for x in db.sql(f"SELECT id FROM {table}")]
    assert len(archived) == len(set(archived))
    assert not set(archived) & set(remaining)
    assert set(archived) | set(remaining) == set(range(n))
    assert sum(r["rows"] for r in recs) == len(archived)


def test_run_stopped_after_its_ledger_line(db, tmp_path):
    """A run killed after its ledger line but before its deletion committed
    leaves the archived rows in the source; the next run deletes exactly
    those rows and no others, and archives what is new."""
    table = "halfdone"
    db.create(table)
    insert_rows(db, table, [(i, i, f"h{i}", "1.00") for i in range(3000)])
    out = tmp_path / "arch"
    argv = [str(ROWCELLAR), "archive", "--dsn", db.dsn, "--table", table, "--watermark", "ts",
            "--before", "1000", "--out", str(out), "--delete"]
    r = subprocess.run(argv, capture_output=True, timeout=300, env={**os.environ, "VQ9_TEST_KILL_AT": "rowcellar-recorded"})
    assert r.returncode == -9
    assert len(ledger_records(out)) == 1
    assert len(db.sql(f"SELECT id FROM {table}")) == 3000  # the deletion was never committed
    argv[argv.index("--before") + 1] = "2000"
    r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "finished the deletion recorded for" in r.stdout
    _, rows, _ = query_rows(out, table, "--select", "id")
    archived = sorted(int(x) for x in rows)
    remaining = sorted(int(x) for x in db.sql(f"SELECT id FROM {table}"))
    assert archived == list(range(2000)) and remaining == list(range(2000, 3000))

