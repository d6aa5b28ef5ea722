"""Independent check of a numeric-column container and its bound certificate.

    python tunewell_certcheck.py ORIGINAL CONTAINER RESTORED.npy [CERTIFICATE_SHA256]

ORIGINAL is the column as one integer per line (or comma-separated), RESTORED
the values the engine decompressed. The script reads the container with
struct alone, recomputes the trailer from the restored values, the container
digest and the certificate digest, and measures the largest error actually
made against the original column. It prints one JSON line and exits 0 when
every check holds: the trailer matches, the mode agrees with the step, and no
restored value lies further from its original than the certified bound.
"""
import hashlib
import json
import struct
import sys

import numpy as np


def parse_header(blob):
    if blob[:4] != b"VQ9O":
        raise ValueError("not a VQ9O container")
    version, mode, method, codec, n, step, plen = struct.unpack_from("<BBBBQqI", blob, 4)
    pos = 28 + plen
    (clen,) = struct.unpack_from("<I", blob, pos)
    pos += 4 + clen
    return {"mode": mode, "method": method, "codec": codec, "n": n, "step": step,
            "params": blob[28:28 + plen], "payload": blob[pos - clen:pos], "trailer": blob[pos:pos + 32]}


def certificate(blob):
    h = parse_header(blob)
    mode = "bounded" if h["mode"] else "lossless"
    max_err = h["step"] // 2 if h["step"] else 0
    container = hashlib.sha256(blob).hexdigest()
    cert = hashlib.sha256(f"{mode}|{max_err}|{container}".encode()).hexdigest()
    return {"mode": mode, "max_abs_error": max_err, "container_sha256": container, "certificate_sha256": cert}


def load_column(path):
    values = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                values.extend(int(v) for v in line.split(","))
    return values


def check(original_path, container_path, restored_path, claimed=None):
    blob = open(container_path, "rb").read()
    h = parse_header(blob)
    cert = certificate(blob)
    restored = np.load(restored_path).astype("<i8")
    original = load_column(original_path)
    # Python integers: the differences are exact whatever their size.
    achieved = max((abs(a - int(b)) for a, b in zip(original, restored)), default=0)
    result = {
        **cert,
        "achieved_max_abs_error": achieved,
        "trailer_ok": hashlib.sha256(restored.tobytes()).digest() == h["trailer"],
        "count_ok": len(original) == len(restored) == h["n"],
        "mode_agrees_with_step": (h["mode"] != 0) == (h["step"] != 0) and h["step"] >= 0,
        "bound_holds": achieved <= cert["max_abs_error"],
        "claimed_ok": claimed is None or claimed == cert["certificate_sha256"],
    }
    result["ok"] = all(result[k] for k in ("trailer_ok", "count_ok", "mode_agrees_with_step", "bound_holds", "claimed_ok"))
    return result


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    result = check(argv[1], argv[2], argv[3], argv[4] if len(argv) == 5 else None)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
