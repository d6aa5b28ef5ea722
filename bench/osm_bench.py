#!/usr/bin/env python3
"""OSM XML: the columnar osm codec beside xz -9 and the PBF format.

For every OSM XML extract of the corpus (default ../shared/corpus/osm) runs
the mapfold benchmark program (encode, per-stream xz -9, decode, byte-for-byte
check) and prints, per file:

  xml        size of the XML file
  xz -9      `xz -9 -c` of the XML
  cols       the osm codec's streams as a container: the program's blob plus
             the stream set's per-stream back-end byte, the 5-byte header and
             the 36-byte integrity trailer (an upper bound: the pipeline's xz
             payloads are 4 bytes smaller each)
  osm        the container the pipeline keeps: the smaller of cols and the
             raw fallback (6-byte header, xz of the file, 36-byte trailer)
  vs xz      how much smaller osm is than xz -9 of the XML
  pbf        the PBF that `osmium cat in.osm -o out.osm.pbf` writes
  pbf+xz     `xz -9` of that PBF
  as cols    the share of the blocks the codec stored as columns

It does this twice: for the files as published, and for the same data as
`osmium cat -f osm,add_metadata=version+timestamp` writes it (the layout whose
elements the codec stores as numbers; every other attribute of an element,
such as changeset, uid or user, or another attribute order or indentation,
keeps that element verbatim).

  bench/osm_bench.py [--bin build] [--corpus DIR] [--preset 9]
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
STREAMS = 31


def xz9(path):
    return len(subprocess.run(["xz", "-9", "-c", str(path)], capture_output=True, check=True).stdout)


def mapfold(binary, path, preset, pbf_size):
    p = subprocess.run([str(binary), str(path), str(preset), "0", str(pbf_size)], capture_output=True, text=True)
    if p.returncode != 0 or "LOSSLESS (byte-for-byte): True" not in p.stdout:
        raise RuntimeError(f"mapfold failed on {path} ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    blob = int(re.search(r"^VQ-9 v2 lossless:\s+([\d,]+) bytes", p.stdout, re.M).group(1).replace(",", ""))
    counts = dict((k, int(v)) for k, v in re.findall(r"'(\w+)': (\d+)", re.search(r"^Counts: (.*)$", p.stdout,
                                                                                     re.M).group(1)))
    secs = float(re.search(r"^time: ([\d.]+)s$", p.stdout, re.M).group(1))
    return blob + STREAMS + 5 + 36, counts, secs


def row(name, xml, tmp, binary, preset):
    pbf = tmp / (xml.stem + ".osm.pbf")
    subprocess.run(["osmium", "cat", str(xml), "-o", str(pbf), "--overwrite"], check=True, capture_output=True)
    size, xzs, pbfs, pbfxz = xml.stat().st_size, xz9(xml), pbf.stat().st_size, xz9(pbf)
    container, counts, secs = mapfold(binary, xml, preset, pbfs)
    elements = counts.get("nodes", 0) + counts.get("ways", 0) + counts.get("relations", 0)
    return dict(name=name, xml=size, xz=xzs, cols=container, osm=min(container, xzs + 42), pbf=pbfs, pbfxz=pbfxz,
                secs=secs,
                elements=elements, blocks=elements + counts.get("verbatim", 0))


def table(title, rows):
    print(f"\n{title}")
    head = (f"{'file':36} {'xml':>11} {'xz -9':>9} {'cols':>9} {'osm':>9} {'vs xz':>7} {'pbf':>9} {'pbf+xz':>9} "
            f"{'osm/pbf+xz':>10} {'as cols':>7} {'s':>5}")
    print(head)
    print("-" * len(head))
    tot = dict(xml=0, xz=0, cols=0, osm=0, pbf=0, pbfxz=0)
    for r in rows:
        for k in tot:
            tot[k] += r[k]
        share = r["elements"] / r["blocks"] if r["blocks"] else 0
        print(f"{r['name']:36} {r['xml']:>11,} {r['xz']:>9,} {r['cols']:>9,} {r['osm']:>9,} "
              f"{1 - r['osm'] / r['xz']:>7.1%} {r['pbf']:>9,} {r['pbfxz']:>9,} {r['osm'] / r['pbfxz']:>10.3f} "
              f"{share:>7.1%} {r['secs']:>5.1f}")
    print(f"{'total':36} {tot['xml']:>11,} {tot['xz']:>9,} {tot['cols']:>9,} {tot['osm']:>9,} "
          f"{1 - tot['osm'] / tot['xz']:>7.1%} {tot['pbf']:>9,} {tot['pbfxz']:>9,} {tot['osm'] / tot['pbfxz']:>10.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build"), help="build folder holding the mapfold program")
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "osm"))
    ap.add_argument("--preset", type=int, default=9)
    args = ap.parse_args()
    binary = pathlib.Path(args.bin) / "mapfold"
    if not binary.exists():
        sys.exit(f"{binary} not found: build the mapfold target first")
    for tool in ("xz", "osmium"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found")
    files = sorted(pathlib.Path(args.corpus).glob("*.osm"))
    published, rewritten = [], []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for f in files:
            published.append(row(f.name, f, tmp, binary, args.preset))
            canon = tmp / ("vt_" + f.name)
            subprocess.run(["osmium", "cat", str(f), "-o", str(canon), "-f", "osm,add_metadata=version+timestamp",
                            "--overwrite"], check=True, capture_output=True)
            rewritten.append(row(f.name, canon, tmp, binary, args.preset))
    table("As published (every element carries further attributes or another layout):", published)
    table("Written by osmium with version+timestamp metadata (the layout stored as columns):", rewritten)
    print("\ncols = codec streams as a container; osm = smaller of cols and the raw fallback; vs xz = 1 - osm / xz -9\n"
          "of the XML; osm/pbf+xz = osm / xz -9 of the PBF; as cols = share of blocks stored as columns;\n"
          "s = mapfold wall time (encode, per-stream xz, decode, compare).")


if __name__ == "__main__":
    main()
