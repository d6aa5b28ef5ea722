"""The `tabula` program: the delimited-table codec's round trip on tables that
Python's csv module writes, on real tables, and through the pipeline's
whole-file and framed containers."""
import csv
import io
import lzma
import random
import re
import subprocess

import pytest

from conftest import program

LINE = re.compile(
    r"^(?P<name>\S+): orig=(?P<orig>[\d,]+) VQ-9=(?P<blob>[\d,]+) LZMA=(?P<lz>[\d,]+) \((?P<ratio>\d+\.\d\d)x\) "
    r"lossless=(?P<ok>True|False) qa=(?P<qa>True|False) \{'rows': \d+, 'structured': \d+, 'verbatim': \d+, "
    r"'columns': \d+, 'int_cols': \d+, 'dec_cols': \d+, 'numexc_cols': \d+, 'derived_cols': \d+, "
    r"'dict_cols': \d+, 'text_cols': \d+\}$"
)

AWKWARD = [
    "", " ", "a", "x,y", "say \"hi\"", "two\nlines", "cr\rinside", "crlf\r\nend", "tab\there", "semi;colon",
    "pipe|bar", "0", "-0", "007", "+5", "1e3", "-1.5E-7", "12.50", "-0.00", ".5", "5.", "nan", "inf",
    "9223372036854775807", "-9223372036854775809", "123456789012345678901234567890", "0.0000000000000000000001",
    "é", "日本語", "\u00ff\u00fe", "trailing ", "\"", "\"\"",
]


def random_cell(rng):
    k = rng.random()
    if k < 0.35:
        return rng.choice(AWKWARD)
    if k < 0.55:
        return str(rng.randint(-10**6, 10**6))
    if k < 0.7:
        return f"{rng.uniform(-1000, 1000):.{rng.randint(1, 4)}f}"
    if k < 0.8:
        return rng.choice(["red", "green", "blue"])
    return "".join(rng.choice("abc ,;\"\n\t") for _ in range(rng.randint(1, 8)))


def write_table(path, rng):
    delimiter = rng.choice([",", ";", "\t", "|"])
    quoting = rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC, csv.QUOTE_NONE])
    lineterminator = rng.choice(["\n", "\r\n"])
    kwargs = dict(delimiter=delimiter, quoting=quoting, lineterminator=lineterminator)
    if quoting == csv.QUOTE_NONE:
        kwargs["escapechar"] = "\\"
    width = rng.randint(1, 7)
    rows = [[f"col{i}" for i in range(width)]] if rng.random() < 0.5 else []
    for _ in range(rng.randint(0, 60)):
        n = width if rng.random() < 0.85 else rng.randint(1, width + 2)
        row = [random_cell(rng) for _ in range(n)]
        if quoting == csv.QUOTE_NONE and row == [""]:
            row = ["x"]  # the writer cannot write a lone empty field unquoted
        if quoting == csv.QUOTE_NONNUMERIC:
            row = [float(c) if rng.random() < 0.3 and re.fullmatch(r"-?\d+(\.\d+)?", c) else c for c in row]
        rows.append(row)
    buf = io.StringIO(newline="")
    csv.writer(buf, **kwargs).writerows(rows)
    text = buf.getvalue()
    if rows and rng.random() < 0.3:
        text = text[: -len(lineterminator)]  # no final line end
    path.write_bytes(text.encode(rng.choice(["utf-8", "latin-1"]), errors="replace"))
    return delimiter


def run_tabula(*args):
    return subprocess.run([program("tabula"), *map(str, args)], capture_output=True)


def check_line(proc, path, qa):
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = proc.stdout.decode()
    assert out.endswith("\n") and out.count("\n") == 1, out
    m = LINE.match(out.rstrip("\n"))
    assert m, out
    data = path.read_bytes()
    assert m["name"] == path.name
    assert m["ok"] == "True"
    assert m["qa"] == str(qa)
    assert int(m["orig"].replace(",", "")) == len(data)
    assert int(m["lz"].replace(",", "")) == len(lzma.compress(data, preset=9))
    return m


@pytest.mark.parametrize("seed", range(12))
def test_csv_module_tables_round_trip(tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / f"table{seed}.csv"
    delimiter = write_table(path, rng)
    arg = "\\t" if delimiter == "\t" else delimiter
    check_line(run_tabula(path, arg), path, False)
    check_line(run_tabula(path, arg, "-", "quoted"), path, True)


def test_corpus_tables_round_trip(corpus, tmp_path):
    names = ["vega_la-riots.csv", "vega_unemployment.tsv", "538_twitter_ratio.csv"]
    for name in names:
        src = corpus / "csv" / name
        path = tmp_path / name
        # a slice keeps the sanitizer build quick; cut at a line end
        data = src.read_bytes()[:100_000]
        path.write_bytes(data[: data.rfind(b"\n") + 1] if len(data) == 100_000 else data)
        delim = "\\t" if name.endswith(".tsv") else ","
        for qa in (False, True):
            check_line(run_tabula(path, delim, "-", "1" if qa else "0"), path, qa)


def test_line_limit_and_arguments(tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes(b"a\tb\n1\t2\n3\t4\n5\t6\n")
    m = LINE.match(run_tabula(path, "\\t", "2").stdout.decode().rstrip("\n"))
    assert m and m["orig"] == "8" and m["qa"] == "False"
    # only 1, q, quoted and true turn the quote-aware syntax on
    for word, qa in (("yes", "False"), ("True", "False"), ("q", "True"), ("true", "True")):
        m = LINE.match(run_tabula(path, "\\x09", "-", word).stdout.decode().rstrip("\n"))
        assert m and m["qa"] == qa, word
    assert run_tabula().returncode == 2
    assert run_tabula(path, ",", "ten").returncode == 2
    missing = run_tabula(tmp_path / "missing.csv")
    assert missing.returncode == 1 and b"No such file" in missing.stderr


@pytest.mark.parametrize("framed", [False, True])
def test_pipeline_containers_round_trip(tmp_path, framed):
    rng = random.Random(99)
    src = tmp_path / "in.csv"
    delimiter = write_table(src, rng)
    with open(src, "ab") as f:
        for i in range(2000):
            f.write(f"{i}{delimiter}{i * 0.25:.2f}{delimiter}\"q{delimiter}{i % 7}\"{delimiter}\xff\r\n".encode("latin-1"))
    packed = tmp_path / "out.vq9"
    back = tmp_path / "back.csv"
    args = ["--compress", src, packed, "--delim", delimiter, "--quote-aware"]
    if framed:
        args += ["--stream", "--chunk-lines", "37"]
    proc = run_tabula(*args)
    assert proc.returncode == 0, proc.stdout.decode() + proc.stderr.decode()
    assert b"LOSSLESS (byte-for-byte): True" in proc.stdout
    if not framed:
        assert b"[columnar transform]" in proc.stdout
    proc = run_tabula("--decompress", packed, back)
    assert proc.returncode == 0, proc.stderr.decode()
    assert back.read_bytes() == src.read_bytes()
