#!/usr/bin/env python3
"""The shredding JSON-lines codec's containers beside xz -9 and zstd -19 --long=27.

For every JSON-lines file under the corpus (default ../shared/corpus/jsonl)
and a generated application event log (bench/events_gen.py, 2,000,000 lines
by default), prints the size of the json container (the whole-file container
that `vq9 compress json` writes:
codec id 1, streams packed with xz preset 9, raw fallback weighed, integrity
trailer) beside `xz -9` and `zstd -19 --long=27` of the same file, then wall
time and peak memory of compressing and decompressing with each. The
queryable JSON container (qjson) has a column of its own that stays empty
until that codec exists.

  bench/treeshred_bench.py [--bin-dir build] [--corpus DIR] [--lines 2000000]
                           [--seed 42] [--workdir DIR] [--framed] [--no-events]

--framed adds the framed container (chunks of 500,000 lines) to the sizes.
Every container is decompressed and compared with its input; a mismatch
stops the run.
"""
import argparse
import filecmp
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
QJSON = "n/a (no qjson codec yet)"


def run_measured(cmd, stdin_path=None, stdout_path=None):
    """Runs a command under /usr/bin/time: (wall seconds, peak RSS in MiB)."""
    stdin = open(stdin_path, "rb") if stdin_path else None
    stdout = open(stdout_path, "wb") if stdout_path else None
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        try:
            p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name, *map(str, cmd)], stdin=stdin,
                               stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            for f in (stdin, stdout):
                if f:
                    f.close()
        if p.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')[-400:]}")
        wall, kib = t.read().split()[-2:]
        return float(wall), int(kib) / 1024.0


def measure(path, work, pack, framed):
    """Sizes, times and peak memory of every compressor on one file."""
    r = {"name": path.name, "bytes": path.stat().st_size}
    peers = {
        "json": ([pack, "compress", "json", path, work / "c.vq9"], None, None,
                 [pack, "decompress", work / "c.vq9", work / "c.out"], None, None, work / "c.vq9", work / "c.out"),
        "xz": (["xz", "-9", "-c", "-T1"], path, work / "c.xz", ["xz", "-d", "-c"], work / "c.xz", work / "x.out",
               work / "c.xz", work / "x.out"),
        "zstd": (["zstd", "-19", "--long=27", "-q", "-c"], path, work / "c.zst", ["zstd", "-d", "--long=27", "-q", "-c"],
                 work / "c.zst", work / "z.out", work / "c.zst", work / "z.out"),
    }
    if framed:
        peers["framed"] = ([pack, "compress", "json", path, work / "f.vq9", "--stream"], None, None,
                           [pack, "decompress", work / "f.vq9", work / "f.out"], None, None, work / "f.vq9",
                           work / "f.out")
    for name, (ccmd, cin, cout, dcmd, din, dout, packed, restored) in peers.items():
        r[name + "_ct"], r[name + "_cm"] = run_measured(ccmd, cin, cout)
        r[name] = packed.stat().st_size
        r[name + "_dt"], r[name + "_dm"] = run_measured(dcmd, din, dout)
        if not filecmp.cmp(path, restored, shallow=False):
            raise RuntimeError(f"{name}: {path.name} did not come back byte for byte")
        packed.unlink()
        restored.unlink()
    return r


def sep(n):
    return f"{n:,}"


def print_tables(rows, framed):
    print("\n## Sizes (bytes; json vs xz: how much smaller than xz -9)\n")
    head = "| file | original | json container | json vs xz -9 |"
    if framed:
        head += " json framed |"
    head += " xz -9 | zstd -19 --long=27 | qjson container |"
    print(head)
    print("|" + "---|" * head.count(" |"))
    for r in rows:
        gain = 100.0 * (1 - r["json"] / r["xz"])
        line = f"| {r['name']} | {sep(r['bytes'])} | {sep(r['json'])} | {gain:+.1f}% |"
        if framed:
            line += f" {sep(r['framed'])} |"
        line += f" {sep(r['xz'])} | {sep(r['zstd'])} | {QJSON} |"
        print(line)
    print("\n## Time (s) and peak memory (MiB), compress / decompress\n")
    print("| file | json | xz -9 | zstd -19 --long=27 |")
    print("|---|---|---|---|")
    for r in rows:
        cells = [f"{r[p + '_ct']:.2f} / {r[p + '_dt']:.2f} s, {r[p + '_cm']:.0f} / {r[p + '_dm']:.0f} MiB"
                 for p in ("json", "xz", "zstd")]
        print(f"| {r['name']} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=str(ROOT / "build"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "jsonl"))
    ap.add_argument("--lines", type=int, default=2_000_000, help="lines of the generated event log")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--workdir", help="where the event log and temporary files go (default: a temporary folder)")
    ap.add_argument("--framed", action="store_true")
    ap.add_argument("--no-events", action="store_true", help="corpus files only")
    args = ap.parse_args()
    pack = pathlib.Path(args.bin_dir) / "vq9"
    if not pack.exists():
        sys.exit(f"missing {pack}: build the vq9 target first")
    files = sorted(pathlib.Path(args.corpus).glob("*.jsonl"))
    with tempfile.TemporaryDirectory(dir=args.workdir) as tmp:
        work = pathlib.Path(tmp)
        if not args.no_events:
            base = pathlib.Path(args.workdir) if args.workdir else work
            events = base / f"events-{args.lines}-{args.seed}.jsonl"
            if not events.exists():
                print(f"generating {events.name} ...", file=sys.stderr, flush=True)
                subprocess.run([sys.executable, str(ROOT / "bench" / "events_gen.py"), "--lines", str(args.lines),
                                "--seed", str(args.seed), "-o", str(events)], check=True)
            files.append(events)
        rows = []
        for f in files:
            print(f"measuring {f.name} ...", file=sys.stderr, flush=True)
            rows.append(measure(f, work, pack, args.framed))
        print_tables(rows, args.framed)


if __name__ == "__main__":
    main()
