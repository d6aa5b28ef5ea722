"""The benchmark programs of the two log codecs (linetide, authtrail) on real
logs, their refusals, and the example adapter with its container read back by
Python's struct and lzma modules."""
import collections
import lzma
import re
import struct
import subprocess

import pytest

from conftest import program

LINES = 2000  # a slice keeps each run quick in a sanitizer build
PRESET = 6


def run(name, *args, cwd=None):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, cwd=cwd)


def head_lines(data, n):
    """The bytes the codecs encode for a line limit of n."""
    lines = data.split(b"\n")
    trailing = data.endswith(b"\n")
    if trailing:
        lines.pop()
    kept = lines[:n]
    return b"\n".join(kept) + (b"\n" if trailing and kept else b""), len(kept)


def thousands(n):
    return f"{n:,}"


def log_files(corpus):
    files = sorted((corpus / "logs").glob("*.log"))
    if not files:
        pytest.skip("no logs in the corpus")
    return files


def test_generic_log_benchmark_on_corpus(corpus):
    row = re.compile(r"  (\w+) +([\d,]+) -> +([\d,]+)")
    for path in log_files(corpus):
        p = run("linetide", path, PRESET, LINES)
        assert p.returncode == 0, (path.name, p.stdout, p.stderr)
        out = p.stdout.decode()
        lines = out.split("\n")
        raw, kept = head_lines(path.read_bytes(), LINES)
        assert lines[:2] == ["", f"=== Generic log: {path.name} ==="]
        assert re.fullmatch(
            rf"Original: {thousands(len(raw))}  \| \{{'lines': {kept}, 'templated': \d+, 'verbatim': \d+, "
            r"'templates': \d+\}", lines[2]), lines[2]
        rows = [row.fullmatch(s) for s in lines[3:9]]
        assert all(rows), out
        assert sorted(m[1] for m in rows) == sorted(["meta", "templates", "flags", "tids", "vars", "verbatim"])
        payloads = [int(m[3].replace(",", "")) for m in rows]
        assert payloads == sorted(payloads, reverse=True)
        blob = re.fullmatch(r"VQ-9 generic-log: ([\d,]+)  \((\d+\.\d\d)%\)", lines[9])
        assert blob, lines[9]
        # Every blob record holds a name, two varints and the payload.
        assert int(blob[1].replace(",", "")) > sum(payloads)
        # The plain figure is the xz of the encoded bytes at the same preset.
        xz = len(lzma.compress(raw, preset=PRESET))
        assert lines[10] == f"plain LZMA:       {thousands(xz)}  ({xz / len(raw) * 100:.2f}%)"
        assert lines[11:] == ["LOSSLESS: True", ""]


def sshd_slices(corpus, tmp_path):
    logs = corpus / "logs"
    out = []
    for name in ["OpenSSH_2k.log", "umm_zeus_secure-20110814.log", "umm_cscirepo_secure_2011-07-17_to_08-18.log"]:
        if (logs / name).exists():
            data, _ = head_lines((logs / name).read_bytes(), LINES)
            (tmp_path / name).write_bytes(data)
            out.append(tmp_path / name)
    if not out:
        pytest.skip("no sshd logs in the corpus")
    return out


STREAMS = ["meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars",
           "rawmsgs", "verbatim"]


@pytest.mark.parametrize("with_templates", [True, False])
def test_sshd_benchmark_on_corpus(corpus, tmp_path, with_templates):
    templates = corpus / "logs" / "OpenSSH_2k.log_templates.csv"
    for path in sshd_slices(corpus, tmp_path):
        p = run("authtrail", path, templates if with_templates else "", PRESET)
        assert p.returncode == 0, (path.name, p.stdout, p.stderr)
        lines = p.stdout.decode().split("\n")
        data = path.read_bytes()
        assert lines[:3] == ["", f"=== Authtrail: {path.name} ===", f"Original:            {len(data):>12,} bytes"]
        counts = re.fullmatch(r"Lines: ([\d,]+) \| templated: ([\d,]+) \| structured-raw: ([\d,]+) \| "
                              r"verbatim: ([\d,]+)", lines[3])
        assert counts, lines[3]
        n, templated, structured_raw, verbatim = (int(g.replace(",", "")) for g in counts.groups())
        assert n == data.count(b"\n") + (not data.endswith(b"\n"))
        assert templated + structured_raw + verbatim == n
        assert (templated > 0) == with_templates
        assert lines[4:6] == ["", "Per-stream (raw -> lzma):"]
        rows = [re.fullmatch(r"  (\S+) +([\d,]+) -> +([\d,]+)", s) for s in lines[6:18]]
        assert [m[1] for m in rows] == STREAMS
        for s in lines[6:18]:
            assert len(s) == 2 + 14 + 1 + 12 + 4 + 10
        assert re.fullmatch(r"VQ-9 lossless:       [ \d,]{12} bytes  \(\d+\.\d\d% of original\)", lines[19])
        xz = len(lzma.compress(data, preset=PRESET))
        assert lines[20] == f"plain LZMA (preset{PRESET}): {xz:>12,} bytes  ({xz / len(data) * 100:.2f}% of original)"
        assert re.fullmatch(r"Winner: (VQ-9|LZMA) WINS by \d+\.\d%", lines[21])
        assert lines[22:] == ["", "LOSSLESS (byte-for-byte): True", ""]


def test_benchmark_refusals(tmp_path, corpus):
    ok = tmp_path / "ok.log"
    ok.write_bytes(b"Dec 10 06:55:46 LabSZ sshd[24200]: reverse mapping checking\n")
    cases = [
        ("linetide", [tmp_path / "missing.log"], "No such file or directory"),
        ("linetide", [tmp_path], "Is a directory"),
        ("linetide", [], "usage: linetide"),
        ("linetide", [ok, "x"], "invalid literal for int()"),
        ("linetide", [ok, 10], "Invalid compression preset: 10"),
        ("linetide", [ok, 9, "1.5"], "invalid literal for int()"),
        ("authtrail", [tmp_path / "missing.log", ""], "No such file or directory"),
        ("authtrail", [ok, tmp_path / "missing.csv"], "No such file or directory"),
        ("authtrail", [ok, "", "-1"], "Invalid compression preset: -1"),
        ("authtrail", [], "data_sets/"),  # the defaults, relative to the working folder
    ]
    bad_csv = tmp_path / "bad.csv"
    bad_csv.write_bytes(b"EventId,EventTemplate\nE1,\xff<*>\n")  # not UTF-8
    cases.append(("authtrail", [ok, bad_csv], "utf-8"))
    for name, args, message in cases:
        p = run(name, *args, cwd=tmp_path)
        assert p.returncode == 1, (name, args, p.stdout, p.stderr)
        assert p.stdout == b"", (name, args)
        assert message in p.stderr.decode(), (name, args, p.stderr)
    # The same file with a good template file passes.
    p = run("authtrail", ok, corpus / "logs" / "OpenSSH_2k.log_templates.csv", 0)
    assert p.returncode == 0 and b"LOSSLESS (byte-for-byte): True" in p.stdout


# ----------------------------------------------------------------- example adapter

ACCESS = re.compile(rb'(\S+) - (\S+) \[([^\]]+)\] "(\S+) (.*) (\S+)" (\d+) (\d+|-) "(.*)" "(.*)"')


def read_container(data):
    assert data[:7] == b"VQ9FRM1"
    (n,), pos, parts = struct.unpack_from("<I", data, 7), 11, []
    for _ in range(n):
        (length,) = struct.unpack_from("<I", data, pos)
        name = data[pos + 4:pos + 4 + length].decode()
        pos += 4 + length
        (clen,) = struct.unpack_from("<I", data, pos)
        raw = lzma.decompress(data[pos + 4:pos + 4 + clen])
        pos += 4 + clen
        (rlen,) = struct.unpack_from("<I", data, pos)
        pos += 4
        assert len(raw) == rlen, name
        parts.append((name, raw))
    assert pos == len(data)
    return parts


def varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


def vocab(buf):
    n, pos = varint(buf, 0)
    entries = buf[pos:].split(b"\0")
    assert len(entries) == n + 1 and entries[-1] == b""
    return entries[:-1]


def ranked(items):
    counts = collections.Counter(items)  # insertion order = first appearance
    return sorted(counts, key=lambda k: -counts[k])


def test_example_adapter(corpus, tmp_path):
    src = corpus / "logs" / "elastic_apache_access.log"
    if not src.exists():
        pytest.skip("access log missing")
    data, _ = head_lines(src.read_bytes(), LINES)
    data += b"not an access log line\n"
    inp, out = tmp_path / "access.log", tmp_path / "access.frm"
    inp.write_bytes(data)
    p = run("access_log_adapter", inp, out, PRESET)
    assert p.returncode == 0, p.stdout + p.stderr
    text = p.stdout.decode()
    parts = read_container(out.read_bytes())
    names = [n for n, _ in parts]
    assert names == ["request", "other", "vocab_ips", "vocab_users", "vocab_methods", "vocab_protocols",
                     "vocab_referrers", "vocab_agents"]
    assert text.startswith(f"[access-log] Parsing {inp}...\n  Parsed 2 elements in ")
    assert f"\n  Output: {out.stat().st_size:,} bytes (" in text
    assert "\n  Stream integrity OK\n" in text
    assert re.search(rf"\nInput +{len(data):,} B    100\.0%\nVQ-9 access-log adapter +{out.stat().st_size:,} B ", text)
    baseline = len(lzma.compress(data, preset=PRESET))
    assert re.search(rf"\nBaseline +{baseline:,} B ", text)
    assert re.search(r"\n\n  (VQ-9 beats baseline|Baseline beats VQ-9) by \d+\.\d%\n$", text)

    parts = dict(parts)
    lines = data.split(b"\n")[:-1]
    matches = [ACCESS.fullmatch(line) for line in lines]
    assert parts["other"] == b"".join(line + b"\0" for line, m in zip(lines, matches) if not m)
    fields = [m for m in matches if m]
    vocabs = {}
    for key, group in [("ips", 1), ("users", 2), ("methods", 4), ("protocols", 6), ("referrers", 9), ("agents", 10)]:
        vocabs[key] = vocab(parts["vocab_" + key])
        assert vocabs[key] == ranked(m[group] for m in fields), key
    # Every record's vocabulary ids point at its own entries in the stored lists.
    buf, pos = parts["request"], 0
    for m in fields:
        ip, pos = varint(buf, pos)
        user, pos = varint(buf, pos)
        _, pos = varint(buf, pos)  # time stamp delta
        method, pos = varint(buf, pos)
        end = buf.index(b"\0", pos)
        path, pos = buf[pos:end], end + 1
        proto, pos = varint(buf, pos)
        status, pos = varint(buf, pos)
        size, pos = varint(buf, pos)
        referrer, pos = varint(buf, pos)
        agent, pos = varint(buf, pos)
        assert (vocabs["ips"][ip], vocabs["users"][user], vocabs["methods"][method], path,
                vocabs["protocols"][proto], status, size, vocabs["referrers"][referrer], vocabs["agents"][agent]) == (
                    m[1], m[2], m[4], m[5], m[6], int(m[7]), 0 if m[8] == b"-" else int(m[8]), m[9], m[10])
    assert pos == len(buf)

    p = run("access_log_adapter", tmp_path / "missing.log", out)
    assert p.returncode == 1 and b"No such file or directory" in p.stderr
