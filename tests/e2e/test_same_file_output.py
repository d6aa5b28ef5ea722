"""Every command that writes a file refuses an output that is one of its own
inputs, however the path reaches it, and leaves that input untouched."""
import os

import pytest

LOG = b"".join(b"2024-05-%02d 10:%02d:00 host app[%d]: request %d served\n" % (d % 28 + 1, d % 60, d, d) for d in range(300))
CSV = b"id,weather,p\n" + b"".join(b"%d,%s,%d\n" % (i, [b"sun", b"rain"][i % 2], i % 7) for i in range(199))
VCF = (
    b"##fileformat=VCFv4.2\n"
    b"##contig=<ID=1>\n"
    b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    + b"".join(b"1\t%d\t.\tA\tG\t50\tPASS\tDP=%d\n" % (1000 + 10 * i, i) for i in range(60))
)


@pytest.fixture
def inputs(vq9, tmp_path):
    """Plain inputs and containers made from them, in a folder of their own."""
    d = tmp_path / "in"
    d.mkdir()
    (d / "app.log").write_bytes(LOG)
    (d / "t.csv").write_bytes(CSV)
    (d / "v.vcf").write_bytes(VCF)
    for args in (("log", "app.log", "log.vq9"), ("qcolumnar", "t.csv", "t.vq9"), ("vcf", "v.vcf", "v.vq9")):
        r = vq9("compress", args[0], d / args[1], d / args[2], "--keep-queryable", "--row-group", "50")
        assert r.returncode == 0, r.stderr
    return d


# (name, command line with {src} where the input goes and {out} where the output goes, input file)
WRITERS = [
    ("compress", ["compress", "log", "{src}", "{out}"], "app.log"),
    ("compress-stream", ["compress", "log", "{src}", "{out}", "--stream"], "app.log"),
    ("compress-queryable-stream", ["compress", "qcolumnar", "{src}", "{out}", "--stream"], "t.csv"),
    ("compress-auto", ["compress", "auto", "{src}", "{out}"], "app.log"),
    ("decompress", ["decompress", "{src}", "{out}"], "log.vq9"),
    ("query-extract", ["query", "{src}", "--where", "p:0:3", "--extract", "{out}"], "t.vq9"),
    ("query-region-extract", ["query", "{src}", "--region", "1:1000-1200", "--extract", "{out}"], "v.vq9"),
]


def output_paths(src):
    """The ways an output path can name `src`: itself, a symbolic link, a
    detour through a sibling folder, and a hard link."""
    d = src.parent
    link = d / "link"
    link.symlink_to(src.name)
    (d / "sub").mkdir()
    hard = d / "hard"
    os.link(src, hard)
    return {"same": src, "symlink": link, "dotdot": d / "sub" / ".." / src.name, "hardlink": hard}


@pytest.mark.parametrize("label,args,name", WRITERS, ids=[w[0] for w in WRITERS])
def test_writer_refuses_its_own_input(vq9, inputs, label, args, name):
    src = inputs / name
    for how, out in output_paths(src).items():
        before = {p.name: p.read_bytes() for p in inputs.iterdir() if p.is_file()}
        r = vq9(*[a.format(src=src, out=out) for a in args])
        assert r.returncode == 2, (how, r.stdout, r.stderr)
        assert b"error: SameFileError: refusing to write" in r.stderr, (how, r.stderr)
        assert b"is the same file as the input" in r.stderr
        after = {p.name: p.read_bytes() for p in inputs.iterdir() if p.is_file()}
        assert after == before, how


def test_distinct_output_beside_the_input_is_written(vq9, inputs):
    # The check compares files, not names: a new file next to the input, or
    # an existing unrelated file, is written as before.
    out = inputs / "other.vq9"
    out.write_bytes(b"old")
    r = vq9("query", inputs / "t.vq9", "--where", "p:0:3", "--extract", out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:3] == b"VQ9"
    r = vq9("decompress", inputs / "log.vq9", inputs / "sub-missing.log")
    assert r.returncode == 0, r.stderr
    assert (inputs / "sub-missing.log").read_bytes() == LOG


def y4m(frames=4, w=16, h=8):
    """A small grey-scale clip whose frames all differ."""
    head = b"YUV4MPEG2 W%d H%d F30:1 Ip A1:1 Cmono\n" % (w, h)
    return head + b"".join(b"FRAME\n" + bytes((x * 7 + y * 3 + 11 * f) & 0xFF for y in range(h) for x in range(w))
                           for f in range(frames))


@pytest.fixture
def engine_inputs(vq9, tmp_path):
    """Inputs of the media, video and optimize engines and their containers."""
    d = tmp_path / "in"
    d.mkdir()
    (d / "c.y4m").write_bytes(y4m())
    (d / "col.csv").write_bytes(b"".join(b"%d\n" % (i * i % 97) for i in range(200)))
    for args in (("media", "build", "c.y4m", "m.vq9"), ("video", "compress", "c.y4m", "v.vq9v"),
                 ("optimize", "compress", "col.csv", "o.vq9o")):
        r = vq9(*args, cwd=d)
        assert r.returncode == 0, (args, r.stderr)
    return d


ENGINE_WRITERS = [
    ("media-build", ["media", "build", "{src}", "{out}"], "c.y4m"),
    ("media-get", ["media", "get", "{src}", "1", "{out}"], "m.vq9"),
    ("media-clip", ["media", "clip", "{src}", "{out}", "0,2"], "m.vq9"),
    ("media-redact", ["media", "redact", "{src}", "{out}", "1"], "m.vq9"),
    ("media-export", ["media", "export", "{src}", "{out}", "0,1"], "m.vq9"),
    ("video-compress", ["video", "compress", "{src}", "{out}"], "c.y4m"),
    ("optimize-compress", ["optimize", "compress", "{src}", "{out}"], "col.csv"),
    ("optimize-decompress", ["optimize", "decompress", "{src}", "{out}"], "o.vq9o"),
]


@pytest.mark.parametrize("label,args,name", ENGINE_WRITERS, ids=[w[0] for w in ENGINE_WRITERS])
def test_engine_writer_refuses_its_own_input(vq9, engine_inputs, label, args, name):
    src = engine_inputs / name
    ways = output_paths(src)
    ways["dot-slash"] = "./" + name
    for how, out in ways.items():
        before = {p.name: p.read_bytes() for p in engine_inputs.iterdir() if p.is_file()}
        r = vq9(*[a.format(src=src, out=out) for a in args], cwd=engine_inputs)
        assert r.returncode == 2, (how, r.stdout, r.stderr)
        assert b"error: SameFileError: refusing to write" in r.stderr, (how, r.stderr)
        after = {p.name: p.read_bytes() for p in engine_inputs.iterdir() if p.is_file()}
        assert after == before, how
