#!/usr/bin/env python3
"""Records what the built programs make of every corpus file, to compare two builds.

For each file of the corpus ($VQ9_CORPUS, else ../shared/corpus: */*) it runs `vq9 compress auto`
and every named codec that applies to the file's folder, then `vq9 info` and
`vq9 decompress` on each container (and, on a queryable one, the readers:
`lectern`, `vq9 query` and `vq9 sql`), and keeps the container's bytes (as a
SHA-256), the printed texts and the exit statuses in one JSON file.

    bench/corpus_bytes.py record OUT.json [--build build] [--jobs 3]
   (the programs are looked for at the top of the build folder, then in src/vq9)
    bench/corpus_bytes.py compare OLD.json NEW.json

A refactor that must not change container bytes or printed texts records
before and after and compares: any difference is listed and the exit status
is 1. Timing figures in printed texts are masked.
"""
import argparse
import concurrent.futures as cf
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = Path(os.environ.get("VQ9_CORPUS", ROOT.parent / "shared" / "corpus"))

# The named codecs tried on each folder of the corpus, beside `auto`.
CODECS = {
    "logs": ["log", "ssh"],
    "csv": ["columnar", "qcolumnar"],
    "numeric": ["columnar", "qcolumnar"],
    "jsonl": ["json", "qjson", "qjson2"],
    "osm": ["osm"],
    "vcf": ["vcf"],
    "dicom": ["dicom"],
    "jsondoc": ["jsondoc"],
    "embed": ["embed"],
}

QUERYABLE = {"qcolumnar", "qjson", "qjson2"}

TIMING = re.compile(r"\d+(\.\d+)?\s*(s|ms|MB/s|MiB/s|seconds)\b")


def mask(text, tmp):
    return TIMING.sub("<t>", text.replace(tmp, "<tmp>"))


def run(cmd, tmp):
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    return {"status": p.returncode, "stdout": mask(p.stdout, tmp), "stderr": mask(p.stderr, tmp)}


def one(vq9, src, codec):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.vq9")
        rec = {"compress": run([vq9, "compress", codec, str(src), out], tmp)}
        if os.path.exists(out):
            rec["sha256"] = hashlib.sha256(Path(out).read_bytes()).hexdigest()
            rec["info"] = run([vq9, "info", out], tmp)
            back = os.path.join(tmp, "back")
            rec["decompress"] = run([vq9, "decompress", out, back], tmp)
            rec["restored"] = os.path.exists(back) and Path(back).read_bytes() == src.read_bytes()
            if codec in QUERYABLE:
                lectern = os.path.join(os.path.dirname(vq9), "lectern")
                if os.path.exists(lectern):
                    rec["schema"] = run([lectern, out], tmp)
                rec["query"] = run([vq9, "query", out, "--limit", "5", "--where", "0:0:9999"], tmp)
                rec["sql"] = run([vq9, "sql", out, "SELECT * WHERE 1 >= 0"], tmp)
    return f"{src.parent.name}/{src.name} {codec}", rec


def record(args):
    build = ROOT / args.build
    vq9 = str(next((p for p in (build / "vq9", build / "src" / "vq9" / "vq9") if p.exists()), build / "vq9"))
    jobs = []
    for folder in sorted(CORPUS.iterdir()):
        if not folder.is_dir():
            continue
        for src in sorted(folder.iterdir()):
            for codec in ["auto"] + CODECS.get(folder.name, []):
                jobs.append((src, codec))
    results = {}
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        for key, rec in ex.map(lambda j: one(vq9, *j), jobs):
            results[key] = rec
            print(key, rec["compress"]["status"], file=sys.stderr)
    Path(args.out).write_text(json.dumps(results, indent=1, sort_keys=True))


def compare(args):
    old = json.loads(Path(args.old).read_text())
    new = json.loads(Path(args.new).read_text())
    bad = 0
    for key in sorted(set(old) | set(new)):
        if old.get(key) != new.get(key):
            bad += 1
            print("differs:", key)
            a, b = old.get(key, {}), new.get(key, {})
            for field in sorted(set(a) | set(b)):
                if a.get(field) != b.get(field):
                    print("  ", field, json.dumps(a.get(field))[:300], "->", json.dumps(b.get(field))[:300])
    print(f"{len(old)} runs before, {len(new)} after, {bad} differ")
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record")
    r.add_argument("out")
    r.add_argument("--build", default="build", help="the build folder (absolute, or relative to the tree)")
    r.add_argument("--jobs", type=int, default=3)
    c = sub.add_parser("compare")
    c.add_argument("old")
    c.add_argument("new")
    args = ap.parse_args()
    if args.cmd == "record":
        record(args)
        return 0
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
