#!/usr/bin/env python3
"""Database tiering beside pg_dump and Parquet.

Starts a PostgreSQL server on 127.0.0.1 in a temporary data folder (as the
end-to-end tests do), fills a generated table of --rows rows (order events:
id, timestamp, customer, country, status, amount, quantity, optional note),
then measures:
  * `rowcellar archive` of every row (no deletion): wall time, rows per
    second, and the bytes of the archive container (plus its sidecar);
  * `pg_dump --format=custom` of the same table (its default compression):
    wall time and bytes;
  * a Parquet export of the same rows with pyarrow (default snappy, and
    zstd), written from the rows psql hands out as CSV.
The target: the archive at most 0.5x the bytes of the pg_dump custom file.

Usage: bench/tiering_bench.py [--build build] [--rows 1000000]
"""
import argparse
import io
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pyarrow.csv as pacsv
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parents[1]
PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_user(user, argv):
    return ["runuser", "-u", user, "--"] + argv if os.getuid() == 0 else argv


class Postgres:
    def __init__(self):
        self.user = "postgres" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
        self.dir = tempfile.mkdtemp(prefix="vq9-tierbench-")
        if os.getuid() == 0:
            pw = pwd.getpwnam(self.user)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
        self.port = free_port()
        self.data = os.path.join(self.dir, "data")
        subprocess.run(as_user(self.user, [str(PG_BIN / "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres",
                                           "--no-sync", "-E", "UTF8"]), check=True, capture_output=True)
        subprocess.run(as_user(self.user, [str(PG_BIN / "pg_ctl"), "-D", self.data, "-w", "-l",
                                           os.path.join(self.dir, "log"), "-o",
                                           f"-h 127.0.0.1 -p {self.port} -k {self.dir} -F", "start"]),
                       check=True, capture_output=True)
        self.dsn = f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def psql(self, text):
        r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.dsn], input=text,
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"psql failed: {r.stderr}")
        return r

    def stop(self):
        subprocess.run(as_user(self.user, [str(PG_BIN / "pg_ctl"), "-D", self.data, "-m", "immediate", "stop"]),
                       capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


FILL = """
SELECT setseed(0.42);
CREATE TABLE events (
  id bigint PRIMARY KEY,
  ts timestamp NOT NULL,
  customer integer NOT NULL,
  country text NOT NULL,
  status text NOT NULL,
  amount numeric(12,2) NOT NULL,
  quantity integer NOT NULL,
  note text
);
-- Random values (seeded) rather than patterns of the row number, which a
-- back-end compressor would see through: rising timestamps with jitter,
-- skewed countries and statuses, uniform customers and amounts, a note on
-- one row in ten with a random part.
INSERT INTO events
SELECT i,
       timestamp '2024-01-01' + i * interval '2 seconds' + floor(random() * 2000) * interval '1 millisecond',
       floor(random() * 50000)::int,
       (ARRAY['DE','FR','US','GB','NL','SE','PL','ES','IT','JP'])[1 + floor(power(random(), 2) * 10)::int],
       (ARRAY['paid','shipped','delivered','refunded','cancelled'])[1 + floor(power(random(), 3) * 5)::int],
       round((random() * 500 + 0.5)::numeric, 2),
       1 + floor(random() * 9)::int,
       CASE WHEN random() < 0.1 THEN 'gift wrap, note ' || left(md5(random()::text), 8) ELSE NULL END
FROM generate_series(1::bigint, {rows}::bigint) AS i;
ANALYZE events;
"""


def timed(argv, **kw):
    t = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, **kw)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')}")
    return dt, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    args = ap.parse_args()
    rowcellar = pathlib.Path(args.build) / "rowcellar"
    if not rowcellar.exists():
        sys.exit(f"no rowcellar program in {args.build}")

    pg = Postgres()
    work = pathlib.Path(tempfile.mkdtemp(prefix="vq9-tierbench-out-"))
    try:
        t = time.perf_counter()
        pg.psql(FILL.format(rows=args.rows))
        print(f"rows: {args.rows:,} generated in {time.perf_counter() - t:.1f} s")

        dump = work / "events.dump"
        dt, _ = timed(["pg_dump", "--format=custom", "--table=events", "--file", str(dump), pg.dsn])
        dump_bytes = dump.stat().st_size
        print(f"pg_dump --format=custom: {dump_bytes:,} bytes in {dt:.1f} s")

        csv = pg.psql("\\copy (SELECT * FROM events ORDER BY id) TO STDOUT WITH (FORMAT csv, HEADER true)").stdout
        table = pacsv.read_csv(io.BytesIO(csv.encode()))
        parquet = {}
        for comp in ("snappy", "zstd"):
            p = work / f"events.{comp}.parquet"
            pq.write_table(table, p, compression=comp)
            parquet[comp] = p.stat().st_size
            print(f"Parquet ({comp}, pyarrow): {parquet[comp]:,} bytes")

        out = work / "archive"
        dt, r = timed([str(rowcellar), "archive", "--dsn", pg.dsn, "--table", "events", "--watermark", "id",
                       "--before", str(args.rows + 1), "--out", str(out)])
        boxes = sorted(out.glob("events__*.vq9"))
        if len(boxes) != 1:
            sys.exit(f"expected one archive, found {boxes}")
        box = boxes[0].stat().st_size
        sidecar = pathlib.Path(str(boxes[0]) + ".schema.json")
        side = sidecar.stat().st_size if sidecar.exists() else 0
        print(f"rowcellar archive: {box:,} bytes (+ {side:,} sidecar) in {dt:.1f} s = "
              f"{args.rows / dt:,.0f} rows/s")
        print(f"  archive / pg_dump custom: {(box + side) / dump_bytes:.3f}x (target <= 0.5x)")
        for comp, n in parquet.items():
            print(f"  archive / Parquet {comp}: {(box + side) / n:.3f}x")
    finally:
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
