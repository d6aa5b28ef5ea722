"""The libraries that only some commands need (HTTP, image, spectrum and the
engines' general-purpose compressors) are loaded when first used: the
everyday commands never map them, and the commands that need one still
work."""
import os
import subprocess

from conftest import program

# Prefixes of the sonames loaded on first use.
ON_DEMAND = ("libcurl", "libopenjp2", "libcharls", "libpng", "libgif", "libfftw3", "libbz2", "libbrotli", "libz.so")


def loaded_libraries(*args, cwd):
    """Runs vq9 with the dynamic loader's file trace; the shared objects it opened."""
    env = dict(os.environ, LD_DEBUG="files")
    r = subprocess.run([program("vq9"), *map(str, args)], capture_output=True, env=env, cwd=cwd)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    opened = set()
    for line in r.stderr.decode(errors="replace").splitlines():
        if "file=" in line and ("needed by" in line or "dynamically loaded by" in line):
            opened.add(line.split("file=", 1)[1].split()[0])
    return opened


def test_everyday_commands_map_none_of_them(tmp_path):
    lines = [f"2024-01-0{1 + i % 9} 12:00:{i % 60:02d} host sshd[{100 + i}]: Accepted password for u{i % 7}"
             for i in range(300)]
    (tmp_path / "in.log").write_text("\n".join(lines) + "\n")
    rows = "id,qty,cat\n" + "".join(f"{i},{i % 13 - 6},{'abc'[i % 3]}\n" for i in range(400))
    (tmp_path / "t.csv").write_text(rows)
    runs = [
        ("--version",),
        ("compress", "log", "in.log", "in.vq9"),
        ("decompress", "in.vq9", "out.log"),
        ("compress", "qcolumnar", "t.csv", "t.vq9", "--keep-queryable"),
        ("query", "t.vq9", "--where", "qty:1:", "--select", "id"),
        ("sql", "t.vq9", "SELECT id WHERE cat = 'b'"),
        ("integrity", "in.vq9"),
    ]
    for args in runs:
        opened = loaded_libraries(*args, cwd=tmp_path)
        assert opened, f"no loader trace for {args}"
        early = sorted(lib for lib in opened if any(lib.startswith(p) or f"/{p}" in lib for p in ON_DEMAND))
        assert not early, f"vq9 {' '.join(args)} loaded {early}"
    assert (tmp_path / "out.log").read_bytes() == (tmp_path / "in.log").read_bytes()
