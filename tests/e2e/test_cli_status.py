"""Exit statuses and messages of `vq9` across its subcommands: usage errors,
missing files, files that are not containers, damaged containers, files
without trailer, engines and subcommands that are not part of this build."""
import pytest

from cli_containers import NOT_BUILT, SAMPLE, make_containers, run

ENGINES = [
    ("sprigly-ai", b"error: the Sprigly AI engine is not installed in this build ("),
    ("audit", b"error: the compressibility-audit engine is not installed in this build ("),
    ("condition-monitor", b"error: the condition-monitoring engine is not installed in this build ("),
    ("risk-tape", b"error: the risk-tape engine is not installed in this build ("),
    ("evidence-capsule", b"error: the evidence-capsule engine is not installed in this build ("),
    ("vault", b"error: the vault self-host module is not available ("),
]

# (case id, arguments, status, stream holding the needle, needle). Arguments
# may name {tmp}, {text}, {sample} and the containers {structured}, {framed},
# {raw}, {bundle}, {untrailed}, {flipped}, {tampered}, {fake}, {empty},
# {short}, {bare}, {missing}.
CASES = [
    # usage errors and help
    ("no subcommand", [], 2, "err", b"vq9: error: "),
    ("unknown subcommand", ["bogus"], 2, "err", b"invalid choice: 'bogus'"),
    ("unknown option", ["--bogus", "info", "x"], 2, "err", b"vq9: error: "),
    ("verify has no auto", ["verify", "auto", "{sample}"], 2, "err", b"vq9 verify: error: "),
    ("bench has no auto", ["bench", "auto", "{sample}"], 2, "err", b"vq9 bench: error: "),
    ("bad domain", ["compress", "csv", "{sample}", "{tmp}/o"], 2, "err", b"vq9 compress: error: "),
    ("missing positional", ["compress", "log", "{sample}"], 2, "err", b"vq9 compress: error: "),
    ("non-integer preset", ["compress", "log", "{sample}", "{tmp}/o", "--preset", "9x"], 2, "err", b"--preset"),
    ("hex is not decimal", ["compress", "log", "{sample}", "{tmp}/o", "--chunk-lines", "0x10"], 2, "err", b"0x10"),
    ("bad backend", ["verify", "log", "{sample}", "--backend", "gz"], 2, "err", b"vq9 verify: error: "),
    ("bad optimize", ["compress", "auto", "{sample}", "{tmp}/o", "--optimize", "speed"], 2, "err", b"speed"),
    ("bad format", ["arrow", "x.vq9", "--format", "csv"], 2, "err", b"vq9 arrow: error: "),
    ("bundle needs inputs", ["bundle", "{tmp}/o.vq9"], 2, "err", b"vq9 bundle: error: "),
    ("extra positional", ["info", "a", "b"], 2, "err", b"vq9 info: error: "),
    ("fetch domain choices", ["fetch", "http://127.0.0.1:9/x", "{tmp}/o", "csv"], 2, "err", b"vq9 fetch: error: "),
    ("option before rest", ["audit", "--json", "f.csv"], 2, "err", b"vq9 audit: error: "),
    ("version", ["--version"], 0, "out", b"VQ-9 0.2.3\n"),
    ("help", ["--help"], 0, "out", b"VQ-9 structure-aware lossless compression"),
    ("subcommand help", ["compress", "-h"], 0, "out", b"'auto' to pick one by structural fingerprint"),
    ("engine help", ["media", "-h"], 0, "out", b"build|info|query|get|clip|export|redact|verify"),
    ("help before bad option", ["vault", "--port", "-h"], 0, "out",
     b"serve <container.vq9> [--vault-url URL] [--port N]"),
    # missing files: unhandled, kind and message, status 1
    ("compress missing", ["compress", "log", "{missing}", "{tmp}/o"], 1, "err", b"FileNotFoundError"),
    ("compress auto missing", ["compress", "auto", "{missing}", "{tmp}/o"], 1, "err", b"No such file or directory"),
    ("stream missing", ["compress", "log", "{missing}", "{tmp}/o", "--stream"], 1, "err", b"No such file"),
    ("decompress missing", ["decompress", "{missing}", "{tmp}/o"], 1, "err", b"FileNotFoundError"),
    ("verify missing", ["verify", "log", "{missing}"], 1, "err", b"No such file or directory"),
    ("bench missing", ["bench", "log", "{missing}"], 1, "err", b"No such file or directory"),
    ("info missing", ["info", "{missing}"], 1, "err", b"error: FileNotFoundError: [Errno 2]"),
    ("integrity missing", ["integrity", "{missing}"], 1, "err", b"FileNotFoundError"),
    ("info on a folder", ["info", "{tmp}"], 1, "err", b"IsADirectoryError"),
    ("output folder missing", ["decompress", "{structured}", "{tmp}/no/such/out"], 1, "err", b"No such file"),
    # files that are not containers
    ("decompress text", ["decompress", "{text}", "{tmp}/o"], 2, "err",
     b"error: not a valid VQ-9 file (VQ9Error: not an VQ-9 file (bad magic b'Jan '))"),
    ("decompress empty", ["decompress", "{empty}", "{tmp}/o"], 2, "err",
     b"error: not a valid VQ-9 file (VQ9Error: not an VQ-9 file (only 0 bytes))"),
    ("info text", ["info", "{text}"], 2, "err", b"{text}: not an VQ-9 file\n"),
    ("info empty", ["info", "{empty}"], 2, "err", b": not an VQ-9 file"),
    ("info short", ["info", "{short}"], 2, "err", b": not an VQ-9 file"),
    ("info bare trailer", ["info", "{bare}"], 2, "err", b": not an VQ-9 file"),
    ("integrity text", ["integrity", "{text}"], 1, "out", b"{text}: no integrity trailer (cannot verify)\n"),
    ("integrity short", ["integrity", "{short}"], 1, "out", b"no integrity trailer (cannot verify)"),
    ("integrity fake trailer", ["integrity", "{fake}"], 2, "err",
     "{fake}: INTEGRITY FAIL \u2014 file is corrupt or not decodable (VQ9Error)\n".encode()),
    # damaged containers
    ("decompress tampered", ["decompress", "{tampered}", "{tmp}/o"], 2, "err",
     b"error: not a valid VQ-9 file (VQ9Error: INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded "
     b"SHA-256 (corrupt file or tampered output); output discarded)"),
    ("integrity tampered", ["integrity", "{tampered}"], 2, "err", b"file is corrupt or not decodable (VQ9Error)"),
    ("integrity flipped", ["integrity", "{flipped}"], 2, "err", b"file is corrupt or not decodable (VQ9Error)"),
    ("info tampered", ["info", "{tampered}"], 0, "out", b"integrity   : SHA-256 trailer present\n"),
    # files without trailer
    ("decompress untrailed", ["decompress", "{untrailed}", "{tmp}/o"], 0, "out", b"  (no integrity hash in file)\n"),
    ("integrity untrailed", ["integrity", "{untrailed}"], 1, "out", b"no integrity trailer (cannot verify)"),
    ("integrity bundle", ["integrity", "{bundle}"], 1, "out", b"{bundle}: no integrity trailer (cannot verify)\n"),
    ("info untrailed", ["info", "{untrailed}"], 0, "out", b"integrity   : none\n"),
    # successes
    ("integrity ok", ["integrity", "{structured}"], 0, "out", "{structured}: integrity OK  (sha256 ".encode()),
    ("verify ok", ["verify", "log", "{sample}", "--backend", "zstd"], 0, "out", b"LOSSLESS=True"),
    # query, and the subsystems not built yet
    ("region without extract", ["query", "{missing}", "--region", "chr1:1-2"], 2, "err",
     b"error: --region requires --extract OUT.vq9\n"),
    ("stream of a non-streaming domain", ["compress", "qjson2", "{sample}", "{tmp}/o", "--stream"], 1, "err",
     b"does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])"),
    ("malformed delimiter escape", ["compress", "log", "{sample}", "{tmp}/o", "--delim", "\\x4"], 1, "err",
     b"UnicodeDecodeError"),
]

NOT_YET = [
    ["sql", "{structured}", "SELECT *"],
    ["migrate", "{tmp}", "{tmp}/dst"],
]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("status")
    made = {name: str(path) for name, (path, _) in make_containers(tmp).items()}
    good = (tmp / "log.vq9").read_bytes()
    extra = {
        "text": b"Jan  1 00:00:00 host sshd[1]: hello\n" * 3,
        "empty": b"",
        "short": b"VQ9",
        "bare": good[-36:],
        "fake": b"just some text, not a container" + good[-36:],
        "tampered": good[:-36] + bytes(32) + good[-4:],
        "flipped": good[:40] + bytes([good[40] ^ 0x01]) + good[41:],
    }
    for name, data in extra.items():
        p = tmp / f"{name}.bin"
        p.write_bytes(data)
        made[name] = str(p)
    made.update(tmp=str(tmp), sample=str(SAMPLE), missing=str(tmp / "missing.file"))
    return made


def fill(items, files):
    out = []
    for a in items:
        for k, v in files.items():
            a = a.replace("{" + k + "}", v)
        out.append(a)
    return out


@pytest.mark.parametrize("case, args, status, stream, needle", CASES, ids=[c[0] for c in CASES])
def test_status_and_message(files, case, args, status, stream, needle):
    r = run(*fill(args, files))
    needle = fill([needle.decode()], files)[0].encode()
    got = r.stdout if stream == "out" else r.stderr
    assert r.returncode == status, (case, r.returncode, r.stdout[-400:], r.stderr[-400:])
    assert needle in got, (case, got[-600:])
    if status == 2 and stream == "err" and b"usage" in r.stderr:
        assert r.stdout == b""


@pytest.mark.parametrize("engine, prefix", ENGINES, ids=[e[0] for e in ENGINES])
def test_missing_engines(engine, prefix):
    r = run(engine, "some", "--tokens")
    if r.returncode != 1 or not r.stderr.startswith(prefix):
        pytest.skip(f"the {engine} engine is part of this build")
    assert r.stdout == b""
    line = r.stderr.decode()
    assert line.count("\n") == 1 and line.endswith(")\n")


@pytest.mark.parametrize("args", NOT_YET, ids=[a[0] for a in NOT_YET])
def test_subcommands_not_yet_built(files, args):
    r = run(*fill(args, files))
    if b"not yet part of this build" not in r.stderr:
        pytest.skip(f"vq9 {args[0]} is part of this build")
    assert r.returncode == 1
    assert r.stderr.startswith(b"error: vq9 " + args[0].encode())


def test_unavailable_codec_is_one_clear_line(files, tmp_path):
    for domain in ("osm", "vcf", "dicom", "json", "jsondoc", "qjson2", "embed", "columnar", "qcolumnar", "qjson"):
        out = tmp_path / f"{domain}.vq9"
        r = run("compress", domain, files["text"], out)
        if NOT_BUILT in r.stderr:
            assert r.returncode == 1
            assert r.stderr.count(b"\n") == 1 and r.stderr.startswith(b"error: ")
            assert not out.exists()


def test_refused_outputs_leave_no_file(files, tmp_path):
    """Every failing decompress leaves the target as it was."""
    for name in ("text", "tampered", "flipped", "empty"):
        out = tmp_path / f"{name}.out"
        out.write_bytes(b"keep me")
        r = run("decompress", files[name], out)
        assert r.returncode == 2, name
        assert out.read_bytes() == b"keep me", name
