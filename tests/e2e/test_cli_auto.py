"""`vq9 compress auto`: the selection line, the chosen codec and delimiter
taking effect, and the selection's temporary sample file."""
import pytest

from cli_containers import NOT_BUILT, SAMPLE, run


def selection_line(stdout):
    return stdout.decode().splitlines()[0]


def restore(path, tmp_path):
    back = tmp_path / "back"
    r = run("decompress", path, back)
    assert r.returncode == 0, r.stderr
    return back.read_bytes()


def test_sshd_log_picks_a_log_codec_without_delimiter(tmp_path):
    out = tmp_path / "a.vq9"
    # A --delim is no business of a log file's selection line.
    r = run("compress", "auto", SAMPLE, out, "--delim", ";", env={"TMPDIR": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert selection_line(r.stdout) in ("[auto] selected codec: ssh  [--optimize size]",
                                        "[auto] selected codec: log  [--optimize size]")
    chosen = selection_line(r.stdout).split()[3]
    assert f"[{chosen}] {SAMPLE.name}" in r.stdout.decode()
    assert restore(out, tmp_path) == SAMPLE.read_bytes()
    assert not list(tmp_path.glob("*.vq9autosel"))


def test_plain_log_without_sshd(tmp_path):
    src = tmp_path / "app.log"
    src.write_bytes(b"".join(b"2024-01-01 worker %d finished job %d in %d ms\n" % (i % 7, i, i * 3)
                             for i in range(3000)))
    out = tmp_path / "app.vq9"
    r = run("compress", "auto", src, out, "--optimize", "query")
    assert r.returncode == 0, r.stderr
    assert selection_line(r.stdout) == "[auto] selected codec: log  [--optimize query]"
    assert restore(out, tmp_path) == src.read_bytes()


@pytest.mark.parametrize(
    "name, text, line",
    [
        ("t.csv", b"a,b,c\n1,2,3\n4,5,6\n7,8,9\n", "(delimiter=',')"),
        ("t.tsv", b"a\tb\n1\t2\n3\t4\n", "(delimiter='\\t')"),
        ("t.psv", b"a|b\n1|2\n3|4\n", "(delimiter='|')"),
    ],
)
def test_tables_show_their_delimiter(tmp_path, name, text, line):
    src = tmp_path / name
    src.write_bytes(text)
    out = tmp_path / "t.vq9"
    r = run("compress", "auto", src, out, "--delim", ";")
    first = selection_line(r.stdout)
    assert first.startswith("[auto] selected codec: ")
    assert first.endswith(f"  {line}  [--optimize size]")
    assert first.split()[3] in ("columnar", "qcolumnar")
    if NOT_BUILT in r.stderr:
        pytest.skip("the table codecs are not part of this build")
    assert r.returncode == 0, r.stderr
    assert restore(out, tmp_path) == text


def test_query_policy_takes_the_queryable_table_codec(tmp_path, corpus):
    src = corpus / "csv" / "vega_stocks.csv"
    out = tmp_path / "s.vq9"
    r = run("compress", "auto", src, out, "--optimize", "query", env={"TMPDIR": str(tmp_path)})
    assert selection_line(r.stdout) == "[auto] selected codec: qcolumnar  (delimiter=',')  [--optimize query]"
    assert not list(tmp_path.glob("*.vq9autosel"))
    if NOT_BUILT in r.stderr:
        pytest.skip("qcolumnar is not part of this build")
    assert r.returncode == 0, r.stderr
    assert restore(out, tmp_path) == src.read_bytes()


@pytest.mark.parametrize(
    "sub, name, family",
    [
        ("jsonl", "zeek_weird.jsonl", ("json", "jsondoc")),
        ("vcf", "pyvcf_gatk.vcf", ("vcf",)),
        ("dicom", "pydicom_CT_small.dcm", ("dicom",)),
    ],
)
def test_corpus_families(tmp_path, corpus, sub, name, family):
    src = corpus / sub / name
    out = tmp_path / "c.vq9"
    r = run("compress", "auto", src, out)
    chosen = selection_line(r.stdout).split()[3]
    assert chosen in family
    if NOT_BUILT in r.stderr:
        pytest.skip(f"{chosen} is not part of this build")
    assert r.returncode == 0, r.stderr
    assert restore(out, tmp_path) == src.read_bytes()


def test_deeply_nested_brackets_do_not_crash(tmp_path):
    src = tmp_path / "deep.json"
    src.write_bytes(b"[" * 65536 + b"\n")
    out = tmp_path / "deep.vq9"
    r = run("compress", "auto", src, out)
    assert r.returncode in (0, 1), r.stderr
    assert selection_line(r.stdout).startswith("[auto] selected codec: log")


def container_size(r):
    line = next(l for l in r.stdout.decode().splitlines() if l.strip().startswith("VQ-9"))
    return int(line.split(":")[1].split("bytes")[0].replace(",", ""))


@pytest.mark.parametrize("name, expected", [
    ("538_data_aging_congress.csv", "columnar"),          # columnar clearly smaller
    ("538_pollster_raw_polls_2023.csv", "qcolumnar"),     # qcolumnar larger, but within 1.1x
])
def test_queryable_table_codec_wins_within_a_tenth(tmp_path, corpus, name, expected):
    src = tmp_path / name
    with open(corpus / "csv" / name, "rb") as f:
        src.write_bytes(b"".join(line for _, line in zip(range(3000), f)))
    sizes = {}
    for domain in ("columnar", "qcolumnar"):
        r = run("compress", domain, src, tmp_path / f"{domain}.vq9", "--preset", "6")
        assert r.returncode == 0, r.stderr
        sizes[domain] = container_size(r)
    ratio = sizes["qcolumnar"] / sizes["columnar"]
    assert (ratio <= 1.1) == (expected == "qcolumnar"), sizes
    if expected == "qcolumnar":
        assert ratio > 1.0, "the case must show the tolerance: the queryable container is the larger one"
    r = run("compress", "auto", src, tmp_path / "auto.vq9")
    assert selection_line(r.stdout) == f"[auto] selected codec: {expected}  (delimiter=',')  [--optimize size]"
