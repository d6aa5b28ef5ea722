"""The folder watcher and the bulk migration against real folders: the
watcher's ledger checked with Python's hashlib, its crash safety under
SIGKILL, and migrated containers restored by `vq9 decompress` and compared
byte for byte with their sources."""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

from conftest import program

SEED = "vq9-event-chain-seed-v1"


def run(name, *args, cwd=None, timeout=120):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=timeout)


def table(path, rows=300):
    path.write_text("id,city,amount\n" + "".join(f"{i},c{i % 7},{i * 3 % 101}.5\n" for i in range(rows)))
    return path


def ledger(root):
    lines = (root / ".lookout_ledger.jsonl").read_text().splitlines()
    return [json.loads(line) for line in lines]


def chain_ok(records):
    prev = SEED
    for r in records:
        text = f"{prev}|{r['op']}|{r['detail']}|{r['at']}".encode()
        if r["prev"] != prev or r["chain"] != hashlib.sha256(text).hexdigest():
            return False
        prev = r["chain"]
    return True


def restore(vq9, container, tmp_path):
    out = tmp_path / ("restored-" + container.name)
    r = vq9("decompress", container, out)
    assert r.returncode == 0, r.stderr
    return out.read_bytes()


def test_lookout_once_keep_and_delete(tmp_path, vq9):
    root = tmp_path / "watched"
    (root / "sub").mkdir(parents=True)
    a = table(root / "a.csv")
    b = table(root / "sub" / "b caf\u00e9.csv", 200)
    (root / "skip.gz").write_bytes(b"x" * 10)
    (root / "empty.log").write_bytes(b"")
    os.symlink("/etc/hostname", root / "outside.txt")  # a link out of the folder is never tiered
    originals = {p.name: p.read_bytes() for p in (a, b)}

    r = run("lookout", root, "--older-than", "0", "--once")
    assert r.returncode == 0, r.stderr
    assert f"  tiered a.csv: {a.stat().st_size:,} -> " in r.stdout and "x, qcolumnar)\n" in r.stdout
    assert sorted(p.name for p in root.rglob("*.vq9")) == ["a.csv.vq9", "b caf\u00e9.csv.vq9"]
    recs = ledger(root)
    assert [x["op"] for x in recs] == ["tier", "tier"] and chain_ok(recs)
    detail = json.loads(recs[1]["detail"])
    assert list(detail) == ["codec", "file", "in_bytes", "out_bytes", "sha256"]
    assert detail["file"] == "sub/b caf\u00e9.csv" and detail["sha256"] == hashlib.sha256(originals[b.name]).hexdigest()
    assert "\\u00e9" in (root / ".lookout_ledger.jsonl").read_text()
    assert not (root / "outside.txt.vq9").exists()
    assert run("lookout", root, "--verify-ledger").stdout == "ledger: VERIFIED (chain intact)\n"

    # Delete mode: the container restores to the original, which is then gone.
    (root / "a.csv.vq9").unlink()
    r = run("lookout", root, "--older-than", "0", "--once", "--delete-original")
    assert r.returncode == 0 and "original deleted" in r.stdout, r.stdout + r.stderr
    assert not a.exists() and b.exists()
    assert restore(vq9, root / "a.csv.vq9", tmp_path) == originals["a.csv"]
    recs = ledger(root)
    assert [x["op"] for x in recs][-2:] == ["tier", "delete-original"] and chain_ok(recs)

    # Tampering is found; a broken line is an error without a verdict.
    text = (root / ".lookout_ledger.jsonl").read_text()
    (root / ".lookout_ledger.jsonl").write_text(text.replace('"tier"', '"TIER"', 1))
    r = run("lookout", root, "--verify-ledger")
    assert (r.returncode, r.stdout) == (1, "ledger: TAMPERED (chain broken)\n")
    (root / ".lookout_ledger.jsonl").write_text(text + "\n")
    r = run("lookout", root, "--verify-ledger")
    assert r.returncode == 1 and r.stdout == ""


def test_lookout_dry_run_and_bad_command_lines(tmp_path):
    root = tmp_path / "w"
    root.mkdir()
    table(root / "t.csv")
    r = run("lookout", root, "--older-than", "0", "--once", "--dry-run")
    assert r.returncode == 0 and r.stdout == f"  would tier {root}/t.csv (4,567 B)\n".replace("4,567", f"{(root / 't.csv').stat().st_size:,}")
    assert sorted(os.listdir(root)) == ["t.csv"]
    for args, status in [(["--older-than", "nan"], 1), (["--older-than", "-1d"], 1), (["--older-than", "7D"], 1),
                         (["--older-than", ""], 1), (["--interval", "x"], 2), (["--bogus"], 2)]:
        r = run("lookout", root, "--once", *args)
        assert (r.returncode, r.stdout) == (status, ""), (args, r.stderr)
    r = run("lookout", tmp_path / "missing", "--verify-ledger")
    assert r.returncode == 1 and "no such folder" in r.stderr and r.stdout == ""


def test_lookout_loop_prints_start_and_summary(tmp_path):
    root = tmp_path / "w"
    root.mkdir()
    table(root / "t.csv")
    p = subprocess.Popen([program("lookout"), root, "--older-than", "0.4m", "--interval", "0"],
                         stdout=subprocess.PIPE, text=True)
    try:
        first = p.stdout.readline()
        assert first == f"lookout: {root} (older than 24s, every 0s, keep originals)\n"
    finally:
        p.kill()
        p.wait()


def test_lookout_survives_sigkill_mid_tier(tmp_path, vq9):
    """Killed at any moment of a tiering run, the watcher never loses a source,
    leaves a ledger that verifies, and the next run finishes the work."""
    root = tmp_path / "w"
    root.mkdir()
    src = table(tmp_path / "big.csv", 60000)
    names = []
    for i in range(3):
        name = f"f{i}.csv"
        shutil.copyfile(src, root / name)
        names.append(name)
    want = {n: hashlib.sha256((root / n).read_bytes()).hexdigest() for n in names}

    def recoverable(name):
        if (root / name).exists():
            return hashlib.sha256((root / name).read_bytes()).hexdigest() == want[name]
        container = root / (name + ".vq9")
        return container.exists() and hashlib.sha256(restore(vq9, container, tmp_path)).hexdigest() == want[name]

    for delay in (0.3, 0.8, 1.5, 2.5):
        p = subprocess.Popen([program("lookout"), root, "--older-than", "0", "--interval", "0", "--delete-original"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.send_signal(signal.SIGKILL)
        p.wait()
        for n in names:
            assert recoverable(n), (delay, n)
        if (root / ".lookout_ledger.jsonl").exists():
            assert run("lookout", root, "--verify-ledger").returncode == 0
    r = run("lookout", root, "--older-than", "0", "--once", "--delete-original")
    assert r.returncode == 0, r.stderr
    for n in names:
        assert (root / (n + ".vq9")).exists() and recoverable(n)
    assert run("lookout", root, "--verify-ledger").returncode == 0
    # A temporary left by a killed compression is never tiered itself.
    assert not [p for p in root.iterdir() if p.name.endswith(".tmp.vq9")]


def test_ferryman_migrates_and_reports(tmp_path, vq9):
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    table(src / "x.csv")
    table(src / "a" / "z.tsv", 50)
    (src / "a" / "z.tsv").write_text((src / "a" / "z.tsv").read_text().replace(",", "\t"))
    (src / "notes.bin").write_bytes(b"\0" * 10)
    (src / "old.csv.vq9").write_bytes(b"x")
    os.symlink("/etc/hostname", src / "host.txt")
    dst = tmp_path / "dst"
    r = run("ferryman", src, dst, "--workers", "2", "--manifest", tmp_path / "m.json")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"migrating 2 files  src={src} -> dst={dst}  mode=thread workers=2 codec=auto optimize=query"
    progress = [line for line in lines if line.startswith("  [")]
    assert sorted(line[2:7] for line in progress) == ["[1/2]", "[2/2]"]
    assert all(line[8:48].rstrip() in ("x.csv", "z.tsv") and line[48:].startswith(" ok  | ") for line in progress)
    assert "  files ok           : 2 / 2" in lines
    for rel in ("x.csv", "a/z.tsv"):
        assert restore(vq9, dst / (rel + ".vq9"), tmp_path) == (src / rel).read_bytes()
    m = json.loads((tmp_path / "m.json").read_text())
    assert list(m) == ["wall", "agg_mbps", "ratio", "ok", "failed", "mode", "workers", "results"]
    assert (m["ok"], m["failed"], m["workers"]) == (2, 0, 2)
    assert list(m["results"][0]) == ["src", "dst", "codec", "orig", "vq9", "sec", "ok"]
    assert (tmp_path / "m.json").read_text().startswith('{\n "wall": ')

    # vq9 migrate hands over to the same run; --workers 0 keeps the default.
    r2 = vq9("migrate", src, tmp_path / "dst2", "--workers", "0")
    assert r2.returncode == 0 and b"mode=thread workers=" in r2.stdout
    assert (tmp_path / "dst2" / "x.csv.vq9").exists()


def test_ferryman_failures_and_edges(tmp_path, vq9):
    src = tmp_path / "src"
    src.mkdir()
    table(src / "x.csv")
    table(src / "y.csv")
    # Every file fails: listed, counted, and the run says so in its status.
    r = run("ferryman", src, tmp_path / "d", "--codec", "nosuch", "--workers", "1")
    assert r.returncode == 3
    assert "  files ok           : 0 / 2   FAILED: 2" in r.stdout and "project" not in r.stdout
    assert r.stdout.count("  !! FAILED ") == 2 and "unknown domain: nosuch" in r.stdout
    assert vq9("migrate", src, tmp_path / "d", "--workers", "1").returncode == 0
    # Process mode gives the same containers.
    r = run("ferryman", src, tmp_path / "p", "--mode", "process", "--workers", "2")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "p" / "x.csv.vq9").read_bytes() == (tmp_path / "d" / "x.csv.vq9").read_bytes()
    empty = tmp_path / "empty"
    empty.mkdir()
    r = run("ferryman", empty, tmp_path / "o")
    assert (r.returncode, r.stdout) == (
        1, f"no matching files under {empty} (extensions: .csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf)\n")
    assert run("ferryman", src, tmp_path / "o", "--ext", ".CSV").returncode == 1
    for bad in (["--workers", "0"], ["--mode", "fork"], ["--optimize", "speed"]):
        r = run("ferryman", src, tmp_path / "o", *bad)
        assert r.returncode == 2 and r.stdout == "", bad
    assert not (tmp_path / "o").exists()
