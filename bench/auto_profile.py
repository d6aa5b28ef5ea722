#!/usr/bin/env python3
"""Where the CPU of verified `vq9 compress auto` goes, beside `xz -9`.

  bench/auto_profile.py VQ9 FILE [FILE ...] [--freq 499] [--json OUT]

Per file, `perf record --call-graph dwarf` samples one `VQ9 compress auto
FILE OUT` (every thread), and each sample is put in the first bucket whose
pattern one of its frames matches, looking from the innermost frame out:

  qcolumnar blocks   the queryable table codec's per-block back-end trial
  columnar trials    the delimited-table codec's column type trials
  dicom measures     the DICOM codec's pixel transform measures
  raw candidate      the whole input through the back-end (xz -9)
  packing            streams packed into a stream set (trials and compress)
  verify             decoding to check: the gate and the raw candidate's check
  encode             the codecs' own encoding
  other              everything else (sniff, reads, hashing, start-up)

Each bucket is shown in CPU seconds and as a multiple of `xz -9 -k -c FILE`'s
CPU time measured in the same run, so that the buckets add up to the file's
CPU ratio. Needs `perf` (linux-perf) and a build with debug information
(RelWithDebInfo). The figures are as noisy as the machine: give the load
average (printed) beside them.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

BUCKETS = [
    ("qcolumnar blocks", re.compile(r"columns::encode_block")),
    ("columnar trials", re.compile(r"tabula::xz_(smaller|size)")),
    ("dicom measures", re.compile(r"radiant::.*measure_xz|radiant::Radiant::encode_bytes")),
    ("raw candidate", re.compile(r"RawCandidate")),
    ("packing", re.compile(r"pack_with")),
    ("verify", re.compile(r"\bgate\b|backend_decompress|vq9::unpack|::decode")),
    ("encode", re.compile(r"::encode|trial_encode")),
]
OTHER = "other"


def cpu_of(cmd, out_path):
    with open(out_path, "wb") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return usage.ru_utime + usage.ru_stime


def classify(frames):
    for frame in frames:
        for name, pattern in BUCKETS:
            if pattern.search(frame):
                return name
    return OTHER


def samples(perf_data):
    """(bucket, period) per sample of a perf.data file."""
    text = subprocess.run(["perf", "script", "-i", perf_data, "-F", "period,ip,sym"], capture_output=True,
                          text=True, errors="replace").stdout
    out = []
    period = None
    frames = []
    # A sample is its period on a line of its own, then one tab-indented
    # line per frame (address, then symbol), innermost first.
    for line in text.splitlines() + [""]:
        if line.startswith("\t"):
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                frames.append(parts[1])
            continue
        if period is not None:
            out.append((classify(frames), period))
        period, frames = None, []
        if line.strip():
            try:
                period = int(line.split()[0])
            except ValueError:
                period = None
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vq9")
    ap.add_argument("files", nargs="+")
    ap.add_argument("--freq", type=int, default=499)
    ap.add_argument("--json")
    a = ap.parse_args()
    names = [b[0] for b in BUCKETS] + [OTHER]
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print(f"{'file':<34} {'xz cpu':>6} {'vq9 x':>6}  " + " ".join(f"{n[:11]:>11}" for n in names))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        cont = os.path.join(tmp, "c.vq9")
        data = os.path.join(tmp, "perf.data")
        for path in a.files:
            xz_cpu = max(cpu_of(["xz", "-9", "-k", "-c", path], os.path.join(tmp, "x.xz")), 1e-3)
            cmd = ["perf", "record", "-q", "-F", str(a.freq), "--call-graph", "dwarf,16384", "-o", data, "--",
                   a.vq9, "compress", "auto", path, cont]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            per = {n: 0.0 for n in names}
            for bucket, period in samples(data):
                per[bucket] += period / 1e9  # cpu-clock periods are nanoseconds
            total = sum(per.values())
            print(f"{os.path.basename(path)[:34]:<34} {xz_cpu:>6.2f} {total / xz_cpu:>6.2f}  " +
                  " ".join(f"{per[n] / xz_cpu:>11.2f}" for n in names), flush=True)
            rows.append({"file": path, "xz_cpu": xz_cpu, "vq9_cpu": total, "buckets": per})
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
