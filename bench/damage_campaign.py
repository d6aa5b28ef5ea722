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
  same     exit 0 with exactly the undamaged output,
  bigmem   (counted beside the verdict) a run on a file under 1 MB whose
           peak resident memory passed 1 GiB.

The engines' containers (media, video, numeric) are damaged the same way
(their own integrity checks stand in for the trailer) and read with their
reading commands: verify, info, the queries, frame and clip extraction,
decompression. Bombs are small files built here that declare or decompress
to far more than they hold: a video, a numeric column and a media PNG frame
of repeated values, and structured containers (whole-file and framed log,
jsondoc, embed) with one more stream of 256 MiB to 1 GiB of zeros, xz or
Zstandard, that the codec does or does not read. The peak memory of every run is measured, and the largest per
container and damage kind is shown.

Not a test: it prints a table of counts per container and damage kind, and
writes every crash, hang, WRONG and bigmem case to a JSON file for study.

  python3 bench/damage_campaign.py [--bin build/vq9] [--flips 40] [--jobs 3] [--only log,media]
"""
import argparse
import concurrent.futures as cf
import functools
import hashlib
import json
import lzma
import os
import pathlib
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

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
    ("columnar", "columnar", "csv/538_pollster_raw_polls_2023.csv", [], True, []),
    ("osm", "osm", "osm/openstreetmapx_reno_east3.osm", [], False, []),
    ("vcf", "vcf", "vcf/pyvcf_gatk.vcf", [], True, [("extract", ["--region", "chr22:42522500-42524000"])]),
    ("dicom", "dicom", "dicom/pydicom_CT_small.dcm", [], False, []),
    ("jsondoc", "jsondoc", "jsondoc/marked_package-lock.json", [], False, []),
    ("embed", "embed", "embed/gensim_lee_fasttext_ngrams.npy", [], False, []),
]


class Ran:
    """A finished command: status, output streams and peak memory (bytes)."""

    def __init__(self, returncode, stdout, stderr, peak):
        self.returncode, self.stdout, self.stderr, self.peak = returncode, stdout, stderr, peak


PEAKS = {}  # thread id -> largest peak of the runs since it was reset


def run(cmd, timeout):
    """Runs `cmd` to its end, or None when it passes `timeout` (then it is
    killed). GNU time measures the peak resident memory of the command
    alone (a child's own usage would start from this script's size)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(suffix=".rss") as rss:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name, *[str(c) for c in cmd]], stdout=out,
                             stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.wait()
            return None
        text = pathlib.Path(rss.name).read_text()
        # "Command terminated by signal N" comes first when the command was killed.
        sig = re.search(r"terminated by signal (\d+)", text)
        peak = int(text.split()[-1]) * 1024 if text.split() and text.split()[-1].isdigit() else 0
        code = -int(sig.group(1)) if sig else p.returncode
        key = threading.get_ident()
        PEAKS[key] = max(PEAKS.get(key, 0), peak)
        out.seek(0)
        err.seek(0)
        return Ran(code, out.read(), err.read(), peak)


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


class EngineReader:
    """The reading commands of one engine's container: (key, argv with
    {f} for the file and {o} for an output path, what stands for the output:
    "stdout" or "file")."""

    def __init__(self, vq9, commands, timeout):
        self.vq9, self.commands, self.timeout = vq9, commands, timeout

    def read_all(self, path, work):
        out = {}
        for key, argv, kind in self.commands:
            # Named .npy: the video engine writes that suffix to a name without it.
            target = work / f"{key}.npy"
            target.unlink(missing_ok=True)
            r = run([self.vq9, *[a.format(f=path, o=target) for a in argv]], self.timeout)
            if r is None or crashed(r) or r.returncode != 0:
                out[key] = Reader._result(r, None)
                continue
            content = r.stdout if kind != "file" else (target.read_bytes() if target.exists() else b"<no file>")
            if kind == "info":
                # The file's own size is part of the answer, damaged or not.
                content = re.sub(rb"'bytes': \d+", b"", content)
            out[key] = Reader._result(r, content)
        return out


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


def y4m(frames=24, w=64, h=48):
    """Grey frames of a moving gradient with a cut in the middle."""
    head = b"YUV4MPEG2 W%d H%d F30:1 Ip A1:1 Cmono\n" % (w, h)
    body = b""
    for f in range(frames):
        shift = f * 2 + (60 if f >= frames // 2 else 0)
        body += b"FRAME\n" + bytes(((x + shift) * 3 + y * 2) & 0xFF for y in range(h) for x in range(w))
    return head + body


ENGINES = [
    # (name, what to build from, build argv, reading commands)
    ("media", "clip.y4m", ["media", "build", "{i}", "{c}"], [
        ("verify", ["media", "verify", "{f}"], "stdout"),
        ("info", ["media", "info", "{f}"], "info"),
        ("cuts", ["media", "query", "{f}", "cuts"], "stdout"),
        ("motion", ["media", "query", "{f}", "motion"], "stdout"),
        ("time", ["media", "query", "{f}", "time", "0.1", "0.5"], "stdout"),
        ("similar", ["media", "query", "{f}", "similar", "3"], "stdout"),
        ("get", ["media", "get", "{f}", "5", "{o}"], "file"),
        ("clip", ["media", "clip", "{f}", "{o}", "0,7,20"], "file"),
        ("redact", ["media", "redact", "{f}", "{o}", "4"], "file"),
        ("export", ["media", "export", "{f}", "{o}", "1,2"], "file"),
    ]),
    ("video", "clip.y4m", ["video", "compress", "{i}", "{c}"], [
        ("verify", ["video", "verify", "{f}"], "stdout"),
        ("decompress", ["video", "decompress", "{f}", "{o}"], "file"),
    ]),
    ("optimize", "column.csv", ["optimize", "compress", "{i}", "{c}"], [
        ("verify", ["optimize", "verify", "{f}"], "stdout"),
        ("decompress", ["optimize", "decompress", "{f}", "{o}"], "file"),
    ]),
]


def engine_inputs(work):
    (work / "clip.y4m").write_bytes(y4m())
    rnd = random.Random(7)
    level, lines = 1000, []
    for i in range(20000):
        level += rnd.randint(-3, 3)
        lines.append(f"{level + (i % 50)}\n")
    (work / "column.csv").write_text("".join(lines))


@functools.lru_cache(maxsize=None)
def zeros_xz(n):
    """xz of n zero bytes, made a piece at a time."""
    c = lzma.LZMACompressor(preset=1)
    piece = bytes(1 << 24)
    out = []
    while n > 0:
        out.append(c.compress(piece[:min(n, len(piece))]))
        n -= len(piece)
    out.append(c.flush())
    return b"".join(out)


@functools.lru_cache(maxsize=None)
def zeros_zstd(n):
    """One Zstandard frame of n zero bytes that records its content size
    (the zstd tool, fed a piece at a time)."""
    p = subprocess.Popen(["zstd", "-q", "-3", "-c", f"--stream-size={n}"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    piece = bytes(1 << 24)

    def feed():
        left = n
        while left > 0:
            p.stdin.write(piece[:min(left, len(piece))])
            left -= len(piece)
        p.stdin.close()
    t = threading.Thread(target=feed)
    t.start()
    out = p.stdout.read()
    t.join()
    p.wait()
    return out


def zeros_zlib(n):
    """zlib of n zero bytes (the engines' zlib back-end, id 3)."""
    c = zlib.compressobj(9)
    piece = bytes(1 << 24)
    out = []
    while n > 0:
        out.append(c.compress(piece[:min(n, len(piece))]))
        n -= len(piece)
    out.append(c.flush())
    return b"".join(out)


def video_file(n, h, w):
    res = zeros_zlib(n * h * w)
    return (b"VQ9V" + bytes([1]) + struct.pack("<III", n, h, w) + bytes([3, 0]) + bytes(n)
            + struct.pack("<I", 0) + struct.pack("<I", len(res)) + res + bytes(32))


def numeric_file(n):
    pay = zeros_zlib(n)
    return (b"VQ9O" + bytes([2, 0, 0, 3]) + struct.pack("<Qq", n, 0) + struct.pack("<I", 0)
            + struct.pack("<I", len(pay)) + pay + bytes(32))


def media_png_file(side):
    z = zlib.compressobj(9)
    row = b"\x00" + bytes(side)
    idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0))
           + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    rec = struct.pack("<QIfHHB", 0, len(png), 0.0, 0, 0, 1) + hashlib.sha256(png).digest() + bytes(128)
    head = b"VQ9VID02" + struct.pack("<IBf", 1, 64, 30.0) + rec + hashlib.sha256(png).digest()
    return head + hashlib.sha256(head).digest() + png


def with_extra_stream(blob, name, payload, backend=0):
    """A structured container with one more stream record (the trailer kept)."""
    core = blob[:-TRAILER] if blob.endswith(INTEG_MAGIC) else blob
    count, pos = varint(core, 5)
    body = (core[:5] + encode_varint(count + 1) + core[pos:] + encode_varint(len(name)) + name + bytes([backend])
            + encode_varint(len(payload)) + payload)
    return body + blob[-TRAILER:]


def stream_names(blob):
    """The stream names of a structured container, in order."""
    count, pos = varint(blob, 5)
    names = []
    for _ in range(count):
        n, pos = varint(blob, pos)
        names.append(blob[pos:pos + n])
        size, pos = varint(blob, pos + n + 1)
        pos += size
    return names


def with_extra_stream_in_frame(blob, name, backend, payload):
    """A framed container whose first structured frame has one more stream
    record (the trailer kept: the bomb is refused, or the digest is)."""
    core = blob[:-TRAILER]
    _, pos = varint(core, 5)  # frame size in lines
    while True:
        if pos >= len(core):
            return None
        flen, fpos = varint(core, pos)
        if core[fpos] == 0:
            break
        pos = fpos + flen
    head = core[:pos]
    frame = core[fpos:fpos + flen]
    rest = core[fpos + flen:]
    count, p = varint(frame, 1)
    frame = (b"\x00" + encode_varint(count + 1) + frame[p:] + encode_varint(len(name)) + name + bytes([backend])
             + encode_varint(len(payload)) + payload)
    return head + encode_varint(len(frame)) + frame + rest + blob[-TRAILER:]


def bombs(vq9, work, containers):
    """(name, file bytes, reading commands as for EngineReader): small files
    that claim or inflate to gigabytes. Each must be refused without the
    memory it claims; the "largest" ones declare as much as a decoder still
    believes of their size, to show the worst peak an accepted claim costs."""
    video = [("decompress", ["video", "decompress", "{f}", "{o}"], "file"),
             ("verify", ["video", "verify", "{f}"], "stdout")]
    numeric = [("decompress", ["optimize", "decompress", "{f}", "{o}"], "file"),
               ("verify", ["optimize", "verify", "{f}"], "stdout")]
    media = [("get", ["media", "get", "{f}", "0", "{o}"], "file"),
             ("export", ["media", "export", "{f}", "{o}", "0"], "file")]
    out = [
        # 64 frames of 4096 x 4096 zeros: 1 GiB of zero residuals.
        ("bomb-video", video_file(64, 4096, 4096), video),
        ("bomb-video-largest", video_file(1, 4096, 4096), video),
        # 2^27 values of zero residuals.
        ("bomb-numeric", numeric_file(1 << 27), numeric),
        ("bomb-numeric-largest", numeric_file(1 << 24), numeric),
        # One grey PNG of zeros.
        ("bomb-media-png", media_png_file(32768), media),
        ("bomb-media-png-largest", media_png_file(8192), media),
    ]
    if "log" in containers:
        reading = [("decompress", ["decompress", "{f}", "{o}"], "file"), ("integrity", ["integrity", "{f}"], "stdout")]
        # A stream the codec does not read, of 1 GiB of zeros.
        out.append(("bomb-unread-stream", with_extra_stream(containers["log"], b"unread", zeros_xz(1 << 30)),
                    reading))
        # A stream it reads ("vars" again, replacing the real one), of 1 GiB
        # of zeros: only the back-end's own ceiling bounds it.
        out.append(("bomb-read-stream", with_extra_stream(containers["log"], b"vars", zeros_xz(1 << 30)), reading))
        # The same through the Zstandard back-end, and a flags stream of 256
        # MiB (a few hundred MiB was the peak a file under 1 MB may reach).
        out.append(("bomb-read-stream-zstd",
                    with_extra_stream(containers["log"], b"vars", zeros_zstd(1 << 30), backend=1), reading))
        out.append(("bomb-read-stream-256m", with_extra_stream(containers["log"], b"flags", zeros_xz(1 << 28)),
                    reading))
    if "log/framed" in containers:
        reading = [("decompress", ["decompress", "{f}", "{o}"], "file"), ("integrity", ["integrity", "{f}"], "stdout")]
        # Small frames of this log go raw: frames of the whole file are structured.
        src, framed = work / "framed-src.log", work / "framed-whole.vq9"
        src.write_bytes(containers["log/source"])
        r = run([vq9, "compress", "log", src, framed, "--stream", "--chunk-lines", "100000"], 600)
        bomb = (with_extra_stream_in_frame(framed.read_bytes(), b"vars", 0, zeros_xz(1 << 30))
                if r and r.returncode == 0 else None)
        if bomb:
            out.append(("bomb-framed-stream", bomb, reading))
        else:
            print("bomb-framed-stream: no structured frame to put it in", file=sys.stderr)
    for name in ("jsondoc", "embed"):
        if name in containers:
            reading = [("decompress", ["decompress", "{f}", "{o}"], "file"),
                       ("integrity", ["integrity", "{f}"], "stdout")]
            # The codec's first stream again, of 1 GiB of zeros.
            first = stream_names(containers[name])[0]
            out.append((f"bomb-{name}-stream", with_extra_stream(containers[name], first, zeros_xz(1 << 30)),
                        reading))
    return out


def encode_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def judge(got, want):
    status, output, _ = got
    if status == "hang":
        return "hang"
    if status == "crash":
        return "crash"
    if status == 0:
        return "same" if output == want[1] or want[1] is ANY else "WRONG"
    return "refused"


def one_case(args, reader, baseline, name, kind, desc, data, workroot):
    key = threading.get_ident()
    PEAKS[key] = 0
    name, kind, desc, verdicts, details = one_case_inner(args, reader, baseline, name, kind, desc, data, workroot)
    return name, kind, desc, verdicts, details, PEAKS.get(key, 0), len(data) if isinstance(data, bytes) else 0


# The output of a bomb at the largest size a decoder believes: any answer is
# right (the file may be valid); only its peak memory is of interest.
ANY = object()


def one_case_inner(args, reader, baseline, name, kind, desc, data, workroot):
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
    ap.add_argument("--no-bombs", action="store_true", help="skip the bombs (they take a minute to build)")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    rng = random.Random(args.seed)
    workroot = pathlib.Path(tempfile.mkdtemp(prefix="vq9-damage-"))
    only = set(args.only.split(",")) if args.only else None
    tasks = []
    readers, baselines, built = {}, {}, {}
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
                built[vname] = blob
                built[name + "/source"] = src.read_bytes()
                for kind, desc, data in damages(blob, rng, args.flips, bool(extra)):
                    tasks.append((vname, kind, desc, data))

        inputs = workroot / "engine-inputs"
        inputs.mkdir()
        engine_inputs(inputs)
        for name, src, build, commands in ENGINES:
            if only and name not in only:
                continue
            cont = workroot / f"{name}.bin"
            r = run([args.bin, *[a.format(i=inputs / src, c=cont) for a in build]], 600)
            if r is None or r.returncode != 0:
                print(f"{name}: build failed: {r.stderr[-300:] if r else 'timeout'}", file=sys.stderr)
                continue
            reader = EngineReader(args.bin, commands, args.timeout)
            base_dir = workroot / f"{name}-base"
            base_dir.mkdir()
            baseline = reader.read_all(cont, base_dir)
            bad = [c for c, v in baseline.items() if v[0] != 0]
            if bad:
                print(f"{name}: the undamaged container does not read back: {bad}", file=sys.stderr)
                continue
            readers[name], baselines[name] = reader, baseline
            # No integrity trailer to recompute: the engines' own checks are
            # what the damage meets.
            for kind, desc, data in damages(cont.read_bytes(), rng, args.flips, True):
                tasks.append((name, kind, desc, data))

        if not args.no_bombs and (not only or "bombs" in only or only & {"log", "log/framed", "jsondoc", "embed"}):
            for name, data, commands in bombs(args.bin, workroot, built):
                reader = EngineReader(args.bin, commands, args.timeout)
                # Nothing to compare with: only a refusal is right.
                readers[name] = reader
                want = ANY if name.endswith("-largest") else object()
                baselines[name] = {key: (0, want, b"") for key, _, _ in commands}
                tasks.append((name, "bomb", f"{len(data)} bytes", data))

        counts = {}  # (container, kind) -> verdict -> n
        findings = []
        with cf.ThreadPoolExecutor(args.jobs) as pool:
            futs = [pool.submit(one_case, args, readers[n], baselines[n], n, k, d, data, workroot)
                    for n, k, d, data in tasks]
            for f in cf.as_completed(futs):
                name, kind, desc, verdicts, details, peak, size = f.result()
                c = counts.setdefault((name, kind), {})
                for v in verdicts.values():
                    c[v] = c.get(v, 0) + 1
                c["peak"] = max(c.get("peak", 0), peak)
                if size < (1 << 20) and peak > (1 << 30):
                    c["bigmem"] = c.get("bigmem", 0) + 1
                    details = dict(details, peak_bytes=peak)
                if details:
                    findings.append({"container": name, "damage": kind, "where": desc, "runs": details})
    finally:
        shutil.rmtree(workroot, ignore_errors=True)

    cols = ["runs", "same", "refused", "WRONG", "crash", "hang", "skipped", "bigmem"]
    print(f"{'container':<22}{'damage':<20}" + "".join(f"{c:>9}" for c in cols) + f"{'peak MiB':>10}")
    total = {c: 0 for c in cols}
    top = 0
    for (name, kind), c in sorted(counts.items()):
        c = dict(c)
        c["runs"] = sum(v for k, v in c.items() if k not in ("skipped", "peak", "bigmem"))
        for k in cols:
            total[k] += c.get(k, 0)
        top = max(top, c.get("peak", 0))
        print(f"{name:<22}{kind:<20}" + "".join(f"{c.get(k, 0):>9}" for k in cols) + f"{c.get('peak', 0) >> 20:>10}")
    print(f"{'total':<42}" + "".join(f"{total[k]:>9}" for k in cols) + f"{top >> 20:>10}")
    pathlib.Path(args.report).write_text(json.dumps(findings, indent=1))
    print(f"{len(findings)} findings -> {args.report}")
    return 1 if total["WRONG"] or total["crash"] or total["hang"] or total["bigmem"] else 0


if __name__ == "__main__":
    sys.exit(main())
