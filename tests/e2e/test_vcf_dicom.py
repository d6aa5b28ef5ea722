"""The VCF and DICOM codecs and VCF region extraction through the pipeline,
driven by tests/tools/vcfdicom_tool, checked against bcftools and awk."""
import os
import shutil
import subprocess

import pytest

from conftest import program


@pytest.fixture
def tool():
    exe = program("vcfdicom_tool")

    def run(*args, env=None, check=True):
        r = subprocess.run([exe, *map(str, args)], capture_output=True, env=env)
        if check and r.returncode != 0:
            raise AssertionError(f"{args}: status {r.returncode}\n{r.stdout.decode()}\n{r.stderr.decode()}")
        return r

    return run


def records(data):
    return [l for l in data.split(b"\n") if l and not l.startswith(b"#")]


# (corpus file, region): regions cut inside each file's positions.
REGIONS = [
    ("pyvcf_freebayes.vcf", "chr22:42523000-42525000"),
    ("pyvcf_gatk.vcf", "chr22:42522392-42524000"),
    ("variantannotation_h1187-10k.vcf", "1:100000-300000"),
    ("variantannotation_hapmap_exome_chr22.vcf", "22:20000000-30000000"),
    ("vcfanno_query.vcf", "1:30000-60000"),
]


@pytest.mark.parametrize("name,region", REGIONS)
def test_region_matches_awk_and_bcftools(tool, corpus, tmp_path, name, region):
    src = corpus / "vcf" / name
    tool("compress", "vcf", src, tmp_path / "src.vq9")
    out = tool("region", tmp_path / "src.vq9", region, tmp_path / "sub.vq9")
    tool("decompress", tmp_path / "sub.vq9", tmp_path / "sub.vcf")
    got = (tmp_path / "sub.vcf").read_bytes()

    chrom, span = region.split(":")
    start, end = span.split("-")
    awk = subprocess.run(
        ["awk", "-F", "\t", "-v", f"c={chrom}", "-v", f"s={start}", "-v", f"e={end}",
         '/^#/ || ($1 == c && $2 + 0 >= s + 0 && $2 + 0 <= e + 0)', str(src)],
        capture_output=True, check=True).stdout
    assert got == awk
    assert out.stdout.decode().strip().endswith(f"records: {len(records(awk))}")
    assert len(records(got)) > 0

    if not (shutil.which("bcftools") and shutil.which("bgzip") and shutil.which("tabix")):
        pytest.skip("bcftools, bgzip or tabix missing")
    gz = tmp_path / "src.vcf.gz"
    with open(gz, "wb") as f:
        subprocess.run(["bgzip", "-c", str(src)], stdout=f, check=True)
    subprocess.run(["tabix", "-p", "vcf", str(gz)], check=True)
    bcf = subprocess.run(["bcftools", "view", "-H", "--regions-overlap", "0", "-r", region, str(gz)],
                         capture_output=True, check=True).stdout
    # bcftools rewrites records in its own form; the variant itself must agree.
    key = lambda l: l.split(b"\t")[:5]
    assert [key(l) for l in records(got)] == [key(l) for l in records(bcf)]


def test_region_of_a_framed_container_and_refusals(tool, corpus, tmp_path):
    src = corpus / "vcf" / "pyvcf_gatk.vcf"
    tool("stream", "vcf", src, tmp_path / "framed.vq9", "--chunk-lines", "40")
    tool("decompress", tmp_path / "framed.vq9", tmp_path / "back.vcf")
    assert (tmp_path / "back.vcf").read_bytes() == src.read_bytes()
    tool("region", tmp_path / "framed.vq9", "chr22:1-99999999", tmp_path / "all.vq9")
    tool("decompress", tmp_path / "all.vq9", tmp_path / "all.vcf")
    assert (tmp_path / "all.vcf").read_bytes() == src.read_bytes()

    bad = tool("region", tmp_path / "framed.vq9", "chr22:1,000-2,000", tmp_path / "x.vq9", check=False)
    assert bad.returncode == 2
    assert b"bad region 'chr22:1,000-2,000', expected CHR:START-END" in bad.stderr
    dicom = corpus / "dicom" / "pydicom_MR_small.dcm"
    tool("compress", "dicom", dicom, tmp_path / "mr.vq9")
    refused = tool("region", tmp_path / "mr.vq9", "chr22:1-2", tmp_path / "x.vq9", check=False)
    assert refused.returncode == 2 and b"not a VCF container" in refused.stderr
    assert not (tmp_path / "x.vq9").exists()


ODD_VCF = [
    b"",
    b"\n",
    b"##only headers\n#CHROM\tPOS\n",
    b"1\t5\t.\tA\tG\t.\t.\t.\n1\t6\t.\tA\tG\t.\t.\t.\tGT\n",
    b"1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|1\r\n1\t6\t.\tA\tG\t.\t.\t.\tGT\t0|0\r\n",
    b"1\t12345678901234567890123\t.\tA\tG\t.\t.\t.\tGT\t0|0\n1\t7\t.\tA\tG\t.\t.\t.\tGT\t1|1",
]


@pytest.mark.parametrize("index", range(len(ODD_VCF)))
def test_odd_vcf_round_trips(tool, tmp_path, index):
    src = tmp_path / "odd.vcf"
    src.write_bytes(ODD_VCF[index] * (1 if index < 2 else 50))
    tool("compress", "vcf", src, tmp_path / "odd.vq9")
    tool("decompress", tmp_path / "odd.vq9", tmp_path / "back.vcf")
    assert (tmp_path / "back.vcf").read_bytes() == src.read_bytes()


DICOM_FILES = ["pydicom_MR_small.dcm", "pydicom_MR_small_bigendian.dcm", "pydicom_MR_small_implicit.dcm",
               "pydicom_MR_small_jpeg_ls_lossless.dcm", "pydicom_rtstruct.dcm", "pydicom_image_dfl.dcm",
               "pydicom_ExplVR_BigEnd.dcm", "pydicom_rtdose.dcm"]


@pytest.mark.parametrize("images", ["", "1"])
def test_dicom_round_trips_with_and_without_image_codecs(tool, corpus, tmp_path, images):
    env = dict(os.environ, VQ9_DICOM_IMAGE_CODECS=images)
    for name in DICOM_FILES:
        src = corpus / "dicom" / name
        data = src.read_bytes()
        # The whole file, and the same cut short in its pixel data.
        for label, blob in (("whole", data), ("cut", data[: len(data) - len(data) // 4])):
            f = tmp_path / f"{label}.dcm"
            f.write_bytes(blob)
            r = tool("compress", "dicom", f, tmp_path / "c.vq9", env=env)
            tool("decompress", tmp_path / "c.vq9", tmp_path / "back.dcm")
            assert (tmp_path / "back.dcm").read_bytes() == blob, (name, label)
            if label == "cut":
                assert b"'verbatim'" in r.stdout or b"RAW-LZMA" in r.stdout
