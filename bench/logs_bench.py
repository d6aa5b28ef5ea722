#!/usr/bin/env python3
"""Log containers beside xz -9 and zstd -19.

For every log under the corpus (default ../shared/corpus/logs) prints the vq9
container size (ssh codec for sshd logs, with the template file when one is
beside the log; log codec otherwise) beside `xz -9` and `zstd -19` of the same
file, then the wall time and peak memory of vq9 compress/decompress beside
`xz -9` / `xz -d`.

  bench/logs_bench.py [--vq9 build/vq9] [--corpus DIR] [--framed-gb N]

--framed-gb N also generates an N GB synthetic log and reports the framed
(--stream) compressor's wall time and peak memory on it beside `xz -9` on the
same file; --framed-only skips the corpus table.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_measured(cmd, stdin_path=None, stdout_path=None):
    """Runs a command under /usr/bin/time: (wall seconds, peak RSS in MiB)."""
    stdin = open(stdin_path, "rb") if stdin_path else None
    stdout = open(stdout_path, "wb") if stdout_path else None
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        try:
            p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name, *cmd], stdin=stdin,
                               stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            for f in (stdin, stdout):
                if f:
                    f.close()
        if p.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')[-400:]}")
        wall, kib = t.read().split()[-2:]
        return float(wall), int(kib) / 1024.0


def is_sshd(path):
    with open(path, "rb") as f:
        head = f.read(65536)
    return head.count(b" sshd[") * 4 > head.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vq9", default=str(ROOT / "build" / "vq9"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "logs"))
    ap.add_argument("--framed-gb", type=float, default=0)
    ap.add_argument("--framed-only", action="store_true")
    args = ap.parse_args()
    if args.framed_only:
        framed(args, args.framed_gb or 0.5)
        return 0
    corpus = pathlib.Path(args.corpus)
    logs = sorted(p for p in corpus.iterdir() if p.suffix == ".log")
    templates = corpus / "OpenSSH_2k.log_templates.csv"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for log in logs:
            domain = "ssh" if is_sshd(log) else "log"
            out = tmp / "c.vq9"
            back = tmp / "back"
            cmd = [args.vq9, "compress", domain, str(log), str(out)]
            if domain == "ssh" and templates.exists():
                cmd += ["--templates", str(templates)]
            c_wall, c_mem = run_measured(cmd)
            d_wall, d_mem = run_measured([args.vq9, "decompress", str(out), str(back)])
            if back.read_bytes() != log.read_bytes():
                print(f"MISMATCH on {log.name}", file=sys.stderr)
                return 2
            vsize = out.stat().st_size
            xz_out = tmp / "x.xz"
            x_wall, x_mem = run_measured(["xz", "-9", "-c", str(log)], stdout_path=xz_out)
            xd_wall, xd_mem = run_measured(["xz", "-d", "-c", str(xz_out)], stdout_path=tmp / "xback")
            xsize = xz_out.stat().st_size
            zs_out = tmp / "z.zst"
            run_measured(["zstd", "-19", "-q", "-c", str(log)], stdout_path=zs_out)
            zsize = zs_out.stat().st_size
            rows.append((log.name, domain, log.stat().st_size, vsize, xsize, zsize,
                         c_wall, x_wall, d_wall, xd_wall, c_mem, x_mem, d_mem, xd_mem))
    print(f"{'file':44} {'codec':5} {'bytes':>11} {'vq9':>9} {'xz -9':>9} {'zstd-19':>9} {'vs xz':>7}"
          f" {'c s':>6} {'xz s':>6} {'d s':>6} {'xz-d s':>6} {'c MiB':>6} {'xz MiB':>6} {'d MiB':>6} {'xzd MiB':>7}")
    for r in rows:
        name, dom, size, v, x, z, cw, xw, dw, xdw, cm, xm, dm, xdm = r
        print(f"{name[:44]:44} {dom:5} {size:11,} {v:9,} {x:9,} {z:9,} {100.0 * (v - x) / x:+6.1f}%"
              f" {cw:6.2f} {xw:6.2f} {dw:6.2f} {xdw:6.2f} {cm:6.0f} {xm:6.0f} {dm:6.0f} {xdm:7.0f}")
    if args.framed_gb > 0:
        framed(args, args.framed_gb)
    return 0


def framed(args, gb):
    import random
    target = int(gb * (1 << 30))
    rnd = random.Random(7)
    users = ["root", "admin", "oracle", "test", "guest", "postgres", "ubuntu"]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        src = tmp / "big.log"
        with open(src, "wb") as f:
            written = 0
            sec = 0
            block = []
            while written < target:
                sec += rnd.randint(0, 3)
                ip = f"{rnd.randint(1, 223)}.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.{rnd.randint(1, 254)}"
                line = (f"Dec {10 + sec // 86400 % 20:2d} {sec // 3600 % 24:02d}:{sec // 60 % 60:02d}:{sec % 60:02d} "
                        f"host sshd[{rnd.randint(1000, 32000)}]: Failed password for {rnd.choice(users)} from {ip} "
                        f"port {rnd.randint(1024, 65535)} ssh2\n").encode()
                block.append(line)
                written += len(line)
                if len(block) >= 10000:
                    f.write(b"".join(block))
                    block = []
            f.write(b"".join(block))
        out = tmp / "big.vq9"
        wall, mem = run_measured([args.vq9, "compress", "log", str(src), str(out), "--stream"])
        dwall, dmem = run_measured([args.vq9, "decompress", str(out), str(tmp / "back.log")])
        if (tmp / "back.log").read_bytes() != src.read_bytes():
            print("MISMATCH on the framed log", file=sys.stderr)
        (tmp / "back.log").unlink()
        xz_out = tmp / "big.xz"
        xwall, xmem = run_measured(["xz", "-9", "-c", str(src)], stdout_path=xz_out)
        print(f"\nframed log codec on {src.stat().st_size:,} bytes: container {out.stat().st_size:,} bytes, "
              f"compress {wall:.1f}s peak {mem:.0f} MiB; decompress {dwall:.1f}s peak {dmem:.0f} MiB")
        print(f"xz -9 on the same file: {xz_out.stat().st_size:,} bytes, {xwall:.1f}s peak {xmem:.0f} MiB "
              f"(framed/xz peak {mem / xmem:.2f}x)")


if __name__ == "__main__":
    sys.exit(main())
