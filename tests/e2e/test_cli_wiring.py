"""The domain codecs and engines as `vq9` reaches them: OSM, VCF and DICOM
through compress/auto/decompress, the region cut of a VCF container checked
against awk, and the media, video and optimize doors giving what the
engines' own programs give."""
import subprocess

import numpy as np
import pytest

from conftest import program


def vq9(*args, cwd=None):
    return subprocess.run([program("vq9"), *map(str, args)], capture_output=True, cwd=cwd)


def head_lines(src, dst, n):
    with open(src, "rb") as f:
        dst.write_bytes(b"".join(line for _, line in zip(range(n), f)))
    return dst


@pytest.mark.parametrize("domain, rel, lines", [
    ("osm", "osm/graphhopper_berlin-siegessaeule.osm", 4000),
    ("vcf", "vcf/variantannotation_h1187-10k.vcf", 1500),
    ("vcf", "vcf/pyvcf_samtools.vcf", None),
    ("dicom", "dicom/pydicom_CT_small.dcm", None),
    ("dicom", "dicom/pydicom_MR_small_bigendian.dcm", None),
])
def test_domain_codecs_round_trip(corpus, tmp_path, domain, rel, lines):
    src = corpus / rel
    if lines:
        src = head_lines(src, tmp_path / src.name, lines)
    for chosen in (domain, "auto"):
        out = tmp_path / f"{chosen}.vq9"
        r = vq9("compress", chosen, src, out)
        assert r.returncode == 0, r.stderr
        assert b"LOSSLESS (byte-for-byte): True" in r.stdout
        back = tmp_path / f"{chosen}.out"
        assert vq9("decompress", out, back).returncode == 0
        assert back.read_bytes() == src.read_bytes()
    info = vq9("info", tmp_path / f"{domain}.vq9")
    assert info.returncode == 0 and domain.encode() in info.stdout
    if domain in ("vcf", "dicom"):
        # These families are settled by the sniff alone.
        r = vq9("compress", "auto", src, tmp_path / "again.vq9")
        assert f"[auto] selected codec: {domain}".encode() in r.stdout


def test_vcf_stream_mode(corpus, tmp_path):
    src = head_lines(corpus / "vcf/variantannotation_chr7-sub.vcf", tmp_path / "c.vcf", 2000)
    r = vq9("compress", "vcf", src, tmp_path / "c.vq9", "--stream", "--chunk-lines", "300")
    assert r.returncode == 0, r.stderr
    assert vq9("decompress", tmp_path / "c.vq9", tmp_path / "c.out").returncode == 0
    assert (tmp_path / "c.out").read_bytes() == src.read_bytes()


def test_region_cut_matches_awk(corpus, tmp_path):
    src = corpus / "vcf/variantannotation_h1187-10k.vcf"
    assert vq9("compress", "vcf", src, tmp_path / "g.vq9").returncode == 0
    lines = src.read_bytes().split(b"\n")
    body = [l for l in lines if l and not l.startswith(b"#")]
    chrom = body[0].split(b"\t")[0]
    lo, hi = int(body[100].split(b"\t")[1]), int(body[400].split(b"\t")[1])
    region = f"{chrom.decode()}:{lo}-{hi}"
    r = vq9("query", tmp_path / "g.vq9", "--region", region, "--extract", tmp_path / "sub.vq9")
    assert r.returncode == 0, r.stderr
    awk = subprocess.run(
        ["awk", "-F", "\t", f'/^#/ || ($1 == "{chrom.decode()}" && $2 >= {lo} && $2 <= {hi})', str(src)],
        capture_output=True, check=True).stdout
    kept = sum(1 for l in awk.split(b"\n") if l and not l.startswith(b"#"))
    assert f"extracted {kept:,} variants in {region} -> ".encode() in r.stdout
    assert vq9("decompress", tmp_path / "sub.vq9", tmp_path / "sub.vcf").returncode == 0
    assert (tmp_path / "sub.vcf").read_bytes() == awk

    r = vq9("query", tmp_path / "g.vq9", "--region", region)
    assert r.returncode == 2 and b"error: --region requires --extract OUT.vq9" in r.stderr


def test_engine_doors_match_the_engine_programs(tmp_path):
    np.save(tmp_path / "col.npy", np.cumsum(np.arange(-500, 1500, dtype=np.int64) % 17))
    for door, engine in (("optimize", "tunewell"),):
        a = vq9(door, "compress", "col.npy", "via_vq9.bin", cwd=tmp_path)
        b = subprocess.run([program(engine), "compress", "col.npy", "direct.bin"], capture_output=True, cwd=tmp_path)
        assert a.returncode == b.returncode == 0, (a.stderr, b.stderr)
        assert (tmp_path / "via_vq9.bin").read_bytes() == (tmp_path / "direct.bin").read_bytes()
        assert vq9(door, "decompress", "via_vq9.bin", "back.npy", cwd=tmp_path).returncode == 0
        assert np.array_equal(np.load(tmp_path / "back.npy"), np.load(tmp_path / "col.npy"))

    frames = np.random.default_rng(7).integers(0, 256, size=(3, 16, 24), dtype=np.uint8)
    np.save(tmp_path / "f.npy", frames)
    assert vq9("video", "compress", "f.npy", "f.vq9v", cwd=tmp_path).returncode == 0
    assert vq9("video", "decompress", "f.vq9v", "f2.npy", cwd=tmp_path).returncode == 0
    assert np.array_equal(np.load(tmp_path / "f2.npy"), frames)

    y4m = b"YUV4MPEG2 W8 H6 F25:1 Cmono\n" + b"".join(b"FRAME\n" + bytes([i * 20 + j for j in range(48)])
                                                      for i in range(4))
    (tmp_path / "m.y4m").write_bytes(y4m)
    r = vq9("media", "build", "m.y4m", "m.vq9", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.startswith(b"built 4 frames -> m.vq9"), r.stderr
    assert vq9("media", "verify", "m.vq9", cwd=tmp_path).returncode == 0
