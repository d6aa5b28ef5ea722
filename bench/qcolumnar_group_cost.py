#!/usr/bin/env python3
"""Where the bytes of a qcolumnar container go, at several row-group sizes.

    python bench/qcolumnar_group_cost.py BUILD_DIR TABLE [--row-group N ...] [--bench-rows N]

TABLE is a CSV/TSV file (a ".tsv" name is compressed with a tab delimiter),
or nothing with --bench-rows N: the table of bench/remote_query_bench.py with
N rows. Each row-group size given (0: the default rule; default list 0 256
512 1024 and one group for the whole table) is compressed with
`vq9 compress qcolumnar --keep-queryable` and the container is taken apart:
container framing (magic, stream records, integrity trailer), "meta",
"index" (as stored; its zone maps and block lengths before the back-end),
per-block headers and checksums, and the compressed bodies per column and
entropy stage. The last columns compare each part with the one-group
container, so the growth of small groups splits into fixed per-block bytes,
index bytes and compression lost to small blocks.
"""
import argparse
import csv
import lzma
import random
import subprocess
import sys
import tempfile
from pathlib import Path

TRAILER = b"\xa1S6\x01"
STAGES = {0: "stored", 1: "zstd", 2: "lzma2"}
TRANSFORMS = {0: "text", 1: "dict", 2: "int", 3: "dec", 4: "mask", 5: "words", 6: "clock"}


def varint(b, i):
    v = s = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def unpack(backend, payload):
    if backend == 2:
        return payload
    if backend == 0:
        return lzma.decompress(payload)
    sys.exit("a Zstandard-packed stream: this script reads xz and stored streams only")


def lzma2_dict(n):
    return min(max(4096, (n + 4095) // 4096 * 4096), 1536 << 20)


def payload(body, stage):
    if stage == 0:
        return body
    if stage == 2:
        return lzma.decompress(body, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1536 << 20}])
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=b"\x28\xb5\x2f\xfd" + body, check=True,
                          capture_output=True).stdout


def lzma2(data):
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA2, "preset": 9, "dict_size": lzma2_dict(len(data))}])


def take_apart(data, trial=False):
    core = data[:-36] if len(data) >= 36 and data.endswith(TRAILER) else data
    assert core[:4] == b"VQ9\x02" and core[4] == 7, "not a qcolumnar container"
    i = 5
    count, i = varint(core, i)
    streams, framing = {}, 5 + (len(data) - len(core))
    for _ in range(count):
        start = i
        ln, i = varint(core, i)
        name = core[i:i + ln].decode()
        i += ln
        backend = core[i]
        i += 1
        plen, i = varint(core, i)
        streams[name] = (backend, core[i:i + plen])
        framing += i - start
        i += plen
    meta = unpack(*streams["meta"])
    j = 1
    _nlines, j = varint(meta, j)
    j += 1
    ncols, j = varint(meta, j)
    rg, j = varint(meta, j)
    _ns, j = varint(meta, j)
    nrg, j = varint(meta, j)
    flags = meta[j]
    j += 2
    dl, j = varint(meta, j)
    j += dl
    types = list(meta[j:j + ncols])
    index = unpack(*streams["index"])
    j, lens, lens_bytes, zone_bytes = 0, [], 0, 0
    for e in range(nrg * ncols):
        s = j
        clen, j = varint(index, j)
        blen = 0
        if flags & 2:
            blen, j = varint(index, j)
        lens.append((clen, blen))
        lens_bytes += j - s
        s = j
        t = types[e % ncols]
        if t == 1:
            _, j = varint(index, j)
            _, j = varint(index, j)
        elif t == 2:
            j += 16
        elif index[j] == 0:
            j += 1
        else:
            j += 1
            for _ in range(2):
                n, j = varint(index, j)
                j += n
        zone_bytes += j - s
    blocks = streams["blocks"][1]
    per_col = [dict(head=0, seal=0, body={}, bloom=0, n=0, transforms=set()) for _ in range(ncols)]
    off = 0
    for e, (clen, blen) in enumerate(lens):
        c = per_col[e % ncols]
        b = blocks[off:off + clen]
        tag = b[0]
        k = 1
        for _ in range(3):
            _, k = varint(b, k)
        sealed = 8 if tag & 0x08 else 0
        c["head"] += k
        c["seal"] += sealed
        st = STAGES.get(tag & 7, "?")
        c["body"][st] = c["body"].get(st, 0) + clen - k - sealed
        if trial:
            c.setdefault("lzma2", 0)
            c["lzma2"] += min(clen - k - sealed, len(lzma2(payload(b[k:clen - sealed], tag & 7))))
        c["transforms"].add(TRANSFORMS.get(tag >> 4, "?"))
        c["bloom"] += blen
        c["n"] += 1
        off += clen + blen
    return dict(size=len(data), framing=framing, meta=len(streams["meta"][1]), index=len(streams["index"][1]),
                index_raw=len(index), lens_bytes=lens_bytes, zone_bytes=zone_bytes, rg=rg, nrg=nrg, cols=per_col,
                other=sum(len(p) for n, (_, p) in streams.items() if n not in ("meta", "index", "blocks")))


def bench_table(path, n):
    rnd = random.Random(1)
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["id", "qty", "price", "cat", "note"])
        for i in range(n):
            w.writerow([i, rnd.randint(-999, 999), f"{rnd.uniform(0, 5000):.2f}", rnd.choice("abcdef"),
                        "n%08x" % rnd.getrandbits(32)])


def compress(vq9, src, out, rg, trial=False):
    cmd = [vq9, "compress", "qcolumnar", src, out, "--keep-queryable"]
    if src.suffix == ".tsv":
        cmd += ["--delim", "\t"]
    if rg:
        cmd += ["--row-group", str(rg)]
    subprocess.run(cmd, check=True, capture_output=True)
    return take_apart(Path(out).read_bytes(), trial)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("table", nargs="?")
    ap.add_argument("--row-group", type=int, action="append")
    ap.add_argument("--bench-rows", type=int)
    ap.add_argument("--trial", action="store_true",
                    help="also compress every block payload with LZMA2 and show what taking the smaller body would give")
    a = ap.parse_args()
    vq9 = str(Path(a.build).resolve() / "vq9")
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(a.table) if a.table else Path(tmp) / "t.csv"
        if not a.table:
            bench_table(src, a.bench_rows or 20_000)
        rows = sum(1 for _ in open(src, "rb"))
        sizes = a.row_group or [0, 256, 512, 1024]
        base = compress(vq9, src, Path(tmp) / "one.vq9", min(rows + 1, (1 << 24) - 1), a.trial)
        print(f"{src.name}: {src.stat().st_size:,} B, {rows:,} lines")
        print(f"{'rg':>8} {'groups':>6} {'file B':>9} {'+%':>6} | {'frame':>5} {'meta':>5} {'index':>6} "
              f"{'(lens':>6} {'zones':>6} {'raw)':>6} | {'heads':>6} {'seals':>6} {'bodies':>8} | "
              f"{'+fixed':>7} {'+index':>7} {'+bodies':>8}")
        def body(r):
            return sum(sum(c["body"].values()) + c["bloom"] for c in r["cols"])
        def fixed(r):
            return sum(c["head"] + c["seal"] for c in r["cols"]) + r["framing"] + r["meta"] + r["other"]
        for rg in sizes + [None]:
            r = base if rg is None else compress(vq9, src, Path(tmp) / "t.vq9", rg, a.trial)
            heads = sum(c["head"] for c in r["cols"])
            seals = sum(c["seal"] for c in r["cols"])
            label = "one" if rg is None else ("default" if rg == 0 else str(rg))
            print(f"{label:>8} {r['nrg']:>6} {r['size']:>9,} {100 * (r['size'] / base['size'] - 1):>5.1f}% | "
                  f"{r['framing']:>5} {r['meta']:>5} {r['index']:>6} {r['lens_bytes']:>6} {r['zone_bytes']:>6} "
                  f"{r['index_raw']:>6} | {heads:>6} {seals:>6} {body(r):>8,} | "
                  f"{100 * (fixed(r) - fixed(base)) / base['size']:>6.2f}% "
                  f"{100 * (r['index'] - base['index']) / base['size']:>6.2f}% "
                  f"{100 * (body(r) - body(base)) / base['size']:>7.2f}%")
            for k, c in enumerate(r["cols"]):
                b, b0 = sum(c["body"].values()), sum(base["cols"][k]["body"].values())
                stages = " ".join(f"{s}={v:,}" for s, v in sorted(c["body"].items()))
                smaller = f", smaller of it and LZMA2 {c['lzma2']:,}" if "lzma2" in c else ""
                print(f"{'':>8} col {k}: {c['n']} blocks ({'/'.join(sorted(c['transforms']))}) body {b:,} "
                      f"({100 * (b / max(b0, 1) - 1):+.1f}%): {stages}{smaller}")
        print("(+fixed: block headers, checksums, framing and meta; +index: the stored index; +bodies: "
              "compressed block bodies and bloom filters; each against the one-group container, in % of it)")


if __name__ == "__main__":
    main()
