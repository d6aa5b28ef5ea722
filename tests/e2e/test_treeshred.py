"""The shredding JSON-lines codec's benchmark program and container stand-in,
run on lines written by Python's json module and on slices of real JSON-lines
files. The json module is the reference for which lines the codec's compact
writer reproduces: a line is shredded exactly when json.dumps with compact
separators and ensure_ascii=False writes it back byte for byte."""

import json
import random
import re
import subprocess

import pytest

from conftest import program

SLICE = 300_000


def treeshred(*args):
    return subprocess.run([program("treeshred"), *map(str, args)], capture_output=True, text=True)


def report_numbers(out):
    m = re.search(r"Lines: ([\d,]+) \| structured: ([\d,]+) \| verbatim: ([\d,]+)", out)
    assert m, out
    return tuple(int(g.replace(",", "")) for g in m.groups())


def reproduces(line):
    """Whether the compact writer gives back this line (bytes read as ISO-8859-1)."""
    text = line.decode("latin-1")
    if not text.startswith("{"):
        return False
    try:
        value = json.loads(text)
    except ValueError:
        return False
    return isinstance(value, dict) and json.dumps(value, separators=(",", ":"), ensure_ascii=False) == text


def random_text(rng):
    pieces = ["a", "o/r", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "é", "€", "😀", "/", " ", "https://x/"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(4)))


def random_value(rng, depth=0):
    kind = rng.randrange(2 if depth > 3 else 8)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.choice([
            rng.randrange(-10**6, 10**6), 10**rng.randrange(30), -0.0, 0.1 * rng.randrange(100),
            rng.uniform(-1e300, 1e300), 1e-7 * rng.random(), float("nan"), float("inf"), True, False, None,
        ])
    if kind in (2, 3):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng) or "k": random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def write_python_lines(path, seed, n=400):
    rng = random.Random(seed)
    lines = []
    for _ in range(n):
        doc = {"id": rng.randrange(10**9), "event": random_value(rng)}
        if rng.random() < 0.5:
            name = rng.choice(["o/r", "me/x", "é/ü"])
            doc["repo"] = {"name": name, "url": "https://api.github.com/repos/" + name}
        separators = rng.choice([(",", ":"), (",", ":"), (", ", ": "), (",", ": ")])
        text = json.dumps(doc, separators=separators, ensure_ascii=rng.random() < 0.3)
        lines.append(text.encode("utf-8"))
    data = b"\n".join(lines) + (b"\n" if seed % 2 else b"")
    path.write_bytes(data)
    return lines


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lines_written_by_python_json(tmp_path, seed):
    path = tmp_path / f"py{seed}.jsonl"
    lines = write_python_lines(path, seed)
    r = treeshred(path, 6)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "LOSSLESS (byte-for-byte): True" in r.stdout
    total, structured, verbatim = report_numbers(r.stdout)
    expected = sum(reproduces(l) for l in lines)
    assert (total, structured, verbatim) == (len(lines), expected, len(lines) - expected)
    assert 0 < expected < len(lines)


def whole_lines(data, limit):
    cut = data.rfind(b"\n", 0, limit)
    return data if len(data) <= limit else data[: cut + 1]


def test_corpus_slices(tmp_path, corpus):
    files = sorted((corpus / "jsonl").glob("*.jsonl"))
    assert files
    for f in files:
        data = whole_lines(f.read_bytes(), SLICE)
        # As published, then with CR LF line ends and without the final newline.
        for variant, body in (("lf", data), ("crlf", data.replace(b"\n", b"\r\n").rstrip(b"\n"))):
            path = tmp_path / f"{f.stem}-{variant}.jsonl"
            path.write_bytes(body)
            r = treeshred(path, 6)
            assert r.returncode == 0, f"{path.name}: {r.stdout}{r.stderr}"
            assert r.stdout.endswith("LOSSLESS (byte-for-byte): True\n"), r.stdout
            lines, structured, _ = report_numbers(r.stdout)
            assert lines == body.count(b"\n") + (not body.endswith(b"\n"))
            if variant == "crlf":
                assert structured == 0


def test_containers_round_trip(tmp_path, corpus):
    data = whole_lines((corpus / "jsonl" / "zeek_smtp.jsonl").read_bytes(), SLICE)
    odd = [b'{"a":1}', b"", b'{"a": 1}', b'{"b":"\xff\xfe"}', b"\x00\x01", b"[" * 3000 + b"]" * 3000,
           b'{"d":' + b"[" * 3000 + b"]" * 3000 + b"}", b'{"a":1,"a":2}', b'{"x":1e400}']
    src = tmp_path / "in.jsonl"
    src.write_bytes(data + b"\n".join(odd))
    vq9 = program("vq9")
    for mode, extra in (("compress", []), ("stream", ["--stream"])):
        out = tmp_path / f"{mode}.vq9"
        r = subprocess.run([vq9, "compress", "json", src, out, "--preset", "6", *extra], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        back = tmp_path / f"{mode}.out"
        r = subprocess.run([vq9, "decompress", out, back], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        assert back.read_bytes() == src.read_bytes()
    assert (tmp_path / "compress.vq9").read_bytes()[:5] == b"VQ9\x02\x01"
    # Damage inside the container is refused and leaves no output.
    blob = bytearray((tmp_path / "compress.vq9").read_bytes())
    blob[len(blob) // 2] ^= 0x55
    bad = tmp_path / "bad.vq9"
    bad.write_bytes(bytes(blob))
    r = subprocess.run([vq9, "decompress", bad, tmp_path / "bad.out"], capture_output=True, text=True)
    assert r.returncode != 0
    assert not (tmp_path / "bad.out").exists()


def test_program_arguments(tmp_path):
    path = tmp_path / "small.jsonl"
    path.write_bytes(b'{"a":1}\n{"a":2}\n{"a":3}\n')
    r = treeshred(path, 1, 2)
    assert r.returncode == 0
    assert "(first 2 lines) ===" in r.stdout
    assert "plain LZMA (preset1): " in r.stdout
    r = treeshred(path, 9, 0)
    assert "(full file) ===" in r.stdout
    for args in ((path, "x"), (path, 10), (path, 9, "1.5"), (tmp_path / "missing.jsonl",)):
        r = treeshred(*args)
        assert r.returncode == 1, args
        assert r.stderr.startswith("treeshred: "), r.stderr
