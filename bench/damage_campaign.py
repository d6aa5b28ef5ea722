#!/usr/bin/env python3
"""Damage campaign: containers of every built codec, damaged in the ways a
disk, a network or a hostile user damages files, then read back with every
command that reads them.

For each container (whole-file, and framed where the codec streams) the
script applies bit flips, truncations, appended bytes, zeroed headers, and
bit flips whose integrity trailer is then recomputed to match what the
damaged container decodes to (the case only the codec's own checks can
catch). On each damaged file it runs decompress and integrity, and query and
extract where the codec answers them (qcolumnar queries and extractions,
VCF region extractions). A run is:

  crash    ended by a signal (or a sanitizer report),
  hang     still running at the time limit,
  WRONG    exit 0 with output that differs from the undamaged file's,
  refused  any non-zero status without output,
  same     exit 0 with exactly the undamaged output.

Not a test: it prints a table of counts per container and damage kind, and
writes every crash, hang and WRONG case to a JSON file for study.

  python3 bench/damage_campaign.py [--bin build/vq9] [--flips 40] [--jobs 3]
"""
import argparse
import concurrent.futures as cf
import hashlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
INTEG_MAGIC = b"\xa1S6\x01"
TRAILER = 36

# (name, codec, corpus file, compress options, framed too, reader commands)
# Reader commands: ("query", args) prints rows; ("extract", args) writes a
# new container (compared by what it decompresses to).
WEATHER_QUERIES = [
    ("query", ["--where", "precipitation:0.1:", "--limit", "100000"]),
    ("query", ["--eq", "weather:sun", "--select", "date,temp_max", "--limit", "100000"]),
    ("extract", ["--eq", "weather:rain"]),
]
CONTAINERS = [
    ("ssh", "ssh", "logs/OpenSSH_2k.log", [], True, []),
    ("log", "log", "logs/Apache_2k.log", [], True, []),
    ("qcolumnar", "qcolumnar", "csv/vega_seattle-weather.csv",
     ["--keep-queryable", "--bloom", "--row-group", "200"], False, WEATHER_QUERIES),
    ("qcolumnar-zstd", "qcolumnar", "csv/vega_stocks.csv",
     ["--keep-queryable", "--row-group", "100", "--block-backend", "zstd", "--backend", "zstd"], False,
     [("query", ["--eq", "symbol:IBM", "--limit", "100000"]), ("extract", ["--where", "price:100:"])]),
    ("osm", "osm", "osm/openstreetmapx_reno_east3.osm", [], False, []),
    ("vcf", "vcf", "vcf/pyvcf_gatk.vcf", [], True, [("extract", ["--region", "chr22:42522500-42524000"])]),
    ("dicom", "dicom", "dicom/pydicom_CT_small.dcm", [], False, []),
]


def run(cmd, timeout):
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return r


def crashed(r):
    return r.returncode < 0 or r.returncode >= 128 or b"Sanitizer" in r.stderr or b"runtime error:" in r.stderr


class Reader:
    """Runs the reading commands of one container on a file and reports,
    per command, (status or None for a hang, output bytes or None)."""

    def __init__(self, vq9, commands, timeout):
        self.vq9, self.commands, self.timeout = vq9, commands, timeout

    def read_all(self, path, work):
        out = {}
        back = work / "back.bin"
        r = run([self.vq9, "decompress", path, back], self.timeout)
        out["decompress"] = self._result(r, back.read_bytes() if r and r.returncode == 0 and back.exists() else None)
        r = run([self.vq9, "integrity", path], self.timeout)
        out["integrity"] = self._result(r, b"ok" if r and r.returncode == 0 else None)
        for i, (kind, args) in enumerate(self.commands):
            key = f"{kind}{i}"
            if kind == "query":
                r = run([self.vq9, "query", path, *args], self.timeout)
                out[key] = self._result(r, r.stdout if r and r.returncode == 0 else None)
            else:
                ext = work / f"ext{i}.vq9"
                ext.unlink(missing_ok=True)
                r = run([self.vq9, "query", path, *args, "--extract", ext], self.timeout)
                content = None
                if r and r.returncode == 0:
                    plain = work / f"ext{i}.out"
                    d = run([self.vq9, "decompress", ext, plain], self.timeout)
                    content = plain.read_bytes() if d and d.returncode == 0 else b"<extraction does not decompress>"
                out[key] = self._result(r, content)
        return out

    @staticmethod
    def _result(r, output):
        if r is None:
            return ("hang", None, b"")
        if crashed(r):
            return ("crash", r.returncode, r.stderr[-2000:])
        return (r.returncode, output, r.stderr[-300:])


def damages(blob, rng, flips, framed):
    """(kind, description, damaged bytes or a callable that needs the reader)."""
    n = len(blob)
    core = n - TRAILER if blob.endswith(INTEG_MAGIC) else n
    for _ in range(flips):
        pos, bit = rng.randrange(n), rng.randrange(8)
        yield "bit flip", f"byte {pos} bit {bit}", flip(blob, pos, bit)
    for _ in range(max(4, flips // 3)):
        cut = rng.randrange(n)
        yield "truncation", f"first {cut} bytes", blob[:cut]
    for k in (1, 7, 64):
        yield "appended", f"{k} random bytes", blob + rng.randbytes(k)
    yield "appended", "a second trailer", blob + blob[-TRAILER:]
    for k in (4, 5, 6, 8, 16, 64):
        yield "zeroed header", f"first {k} bytes", bytes(min(k, n)) + blob[k:]
    if not framed:
        # Bit flips in the container body, then a trailer that matches what
        # the damaged body decodes to (built in `recompute`). Half of them land
        # where no back-end check covers the bytes: stream headers and
        # streams stored without back-end compression.
        exposed = exposed_ranges(blob[:core])
        for i in range(flips):
            if i % 2 and exposed:
                a, b = rng.choice(exposed)
                pos = rng.randrange(a, b)
            else:
                pos = rng.randrange(5, core)
            bit = rng.randrange(8)
            yield "recomputed trailer", f"byte {pos} bit {bit}", ("recompute", flip(blob[:core], pos, bit))


def varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def exposed_ranges(core):
    """Byte ranges of a structured container's stream set that no back-end
    check covers: each stream's header, and payloads stored as they are."""
    if not core.startswith(b"VQ9\x02") or len(core) < 6 or core[4] == 255:
        return []
    try:
        count, pos = varint(core, 5)
        out = [(5, pos)]
        for _ in range(count):
            start = pos
            n, pos = varint(core, pos)
            backend = core[pos + n]
            size, pos = varint(core, pos + n + 1)
            out.append((start, pos))
            if backend == 2 and size:
                out.append((pos, pos + size))
            pos += size
        return [(a, b) for a, b in out if b > a]
    except IndexError:
        return []


def flip(data, pos, bit):
    return data[:pos] + bytes([data[pos] ^ (1 << bit)]) + data[pos + 1:]


def recompute(vq9, body, work, timeout):
    """The damaged body with a trailer over what it decodes to, or None when
    it does not decode (then no trailer can be made to match)."""
    bare = work / "bare.vq9"
    bare.write_bytes(body)
    out = work / "bare.out"
    out.unlink(missing_ok=True)
    r = run([vq9, "decompress", bare, out], timeout)
    if r is None or r.returncode != 0 or not out.exists():
        return None
    return body + hashlib.sha256(out.read_bytes()).digest() + INTEG_MAGIC


def judge(got, want):
    status, output, _ = got
    if status == "hang":
        return "hang"
    if status == "crash":
        return "crash"
    if status == 0:
        return "same" if output == want[1] else "WRONG"
    return "refused"


def one_case(args, reader, baseline, name, kind, desc, data, workroot):
    work = pathlib.Path(tempfile.mkdtemp(dir=workroot))
    try:
        if isinstance(data, tuple):
            data = recompute(args.bin, data[1], work, args.timeout)
            if data is None:
                return name, kind, desc, {"(not decodable, no trailer to recompute)": "skipped"}, {}
        path = work / "damaged.vq9"
        path.write_bytes(data)
        got = reader.read_all(path, work)
        verdicts = {cmd: judge(got[cmd], baseline[cmd]) for cmd in got}
        details = {cmd: {"status": got[cmd][0], "stderr": got[cmd][2].decode(errors="replace")}
                   for cmd in got if verdicts[cmd] in ("WRONG", "crash", "hang")}
        return name, kind, desc, verdicts, details
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(HERE.parent / "build" / "vq9"))
    ap.add_argument("--corpus", default=str(HERE.parent.parent / "shared" / "corpus"))
    ap.add_argument("--flips", type=int, default=40, help="bit flips (and recomputed-trailer flips) per container")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--only", help="comma-separated container names")
    ap.add_argument("--report", default="damage_campaign.json")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    rng = random.Random(args.seed)
    workroot = pathlib.Path(tempfile.mkdtemp(prefix="vq9-damage-"))
    only = set(args.only.split(",")) if args.only else None
    tasks = []
    readers, baselines = {}, {}
    try:
        for name, codec, rel, opts, framed_too, commands in CONTAINERS:
            src = corpus / rel
            if (only and name not in only) or not src.exists():
                continue
            variants = [(name, [])] + ([(name + "/framed", ["--stream", "--chunk-lines", "300"])] if framed_too else [])
            for vname, extra in variants:
                cont = workroot / (vname.replace("/", "-") + ".vq9")
                r = run([args.bin, "compress", codec, src, cont, *opts, *extra], 600)
                if r is None or r.returncode != 0:
                    print(f"{vname}: compress failed: {r.stderr[-300:] if r else 'timeout'}", file=sys.stderr)
                    continue
                reader = Reader(args.bin, [] if extra else commands, args.timeout)
                base_dir = workroot / (vname.replace("/", "-") + "-base")
                base_dir.mkdir()
                baseline = reader.read_all(cont, base_dir)
                bad = [c for c, v in baseline.items() if v[0] != 0]
                if bad or baseline["decompress"][1] != src.read_bytes():
                    print(f"{vname}: the undamaged container does not read back: {bad}", file=sys.stderr)
                    continue
                readers[vname], baselines[vname] = reader, baseline
                blob = cont.read_bytes()
                for kind, desc, data in damages(blob, rng, args.flips, bool(extra)):
                    tasks.append((vname, kind, desc, data))

        counts = {}  # (container, kind) -> verdict -> n
        findings = []
        with cf.ThreadPoolExecutor(args.jobs) as pool:
            futs = [pool.submit(one_case, args, readers[n], baselines[n], n, k, d, data, workroot)
                    for n, k, d, data in tasks]
            for f in cf.as_completed(futs):
                name, kind, desc, verdicts, details = f.result()
                c = counts.setdefault((name, kind), {})
                for v in verdicts.values():
                    c[v] = c.get(v, 0) + 1
                if details:
                    findings.append({"container": name, "damage": kind, "where": desc, "runs": details})
    finally:
        shutil.rmtree(workroot, ignore_errors=True)

    cols = ["runs", "same", "refused", "WRONG", "crash", "hang", "skipped"]
    print(f"{'container':<22}{'damage':<20}" + "".join(f"{c:>9}" for c in cols))
    total = {c: 0 for c in cols}
    for (name, kind), c in sorted(counts.items()):
        c = dict(c)
        c["runs"] = sum(v for k, v in c.items() if k != "skipped")
        for k in cols:
            total[k] += c.get(k, 0)
        print(f"{name:<22}{kind:<20}" + "".join(f"{c.get(k, 0):>9}" for k in cols))
    print(f"{'total':<42}" + "".join(f"{total[k]:>9}" for k in cols))
    pathlib.Path(args.report).write_text(json.dumps(findings, indent=1))
    print(f"{len(findings)} findings -> {args.report}")
    return 1 if total["WRONG"] or total["crash"] or total["hang"] else 0


if __name__ == "__main__":
    sys.exit(main())
