"""The system's text forms against Python's own repr, format, round and json.dumps.

The helper program textforms prints repr_json / json_text of JSON values,
number formats, and repr_str / repr_bytes of raw lines; every output ends
with a NUL byte (-z).
"""
import json
import math
import random
import struct
import subprocess
import sys
import unicodedata

import pytest

from conftest import program

TABLE_UNICODE_VERSION = "14.0.0"


def run(args, lines):
    data = b"".join(line + b"\n" for line in lines)
    proc = subprocess.run([program("textforms"), "-z", *args], input=data, capture_output=True, check=True)
    records = proc.stdout.split(b"\0")
    assert records[-1] == b""
    return records[:-1]


# ---- random values -------------------------------------------------------------

def random_char(rng):
    kind = rng.random()
    if kind < 0.3:
        return chr(rng.randrange(0x20, 0x7F))
    if kind < 0.4:
        return rng.choice("'\"\\\n\r\t\b\f\x00\x1f\x7f/")
    if kind < 0.55:
        return chr(rng.randrange(0x80, 0x800))
    if kind < 0.85:
        while True:
            cp = rng.randrange(0x800, 0x10000)
            if not 0xD800 <= cp <= 0xDFFF:
                return chr(cp)
    return chr(rng.randrange(0x10000, 0x110000))


def random_text(rng):
    return "".join(random_char(rng) for _ in range(rng.randrange(0, 12)))


def random_float(rng):
    kind = rng.random()
    if kind < 0.4:
        # Any finite bit pattern: subnormals, huge and tiny exponents.
        while True:
            x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                return x
    if kind < 0.6:
        return rng.choice([0.0, -0.0, 1.0, 10.0, 0.1, 1e-05, 1e-4, 1e16, 1e15, 9999999999999998.0, 5e-324,
                           1.7976931348623157e308, 2.2250738585072014e-308, float("inf"), float("-inf"),
                           float("nan")])
    if kind < 0.8:
        return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-8, 20)
    # Decimal-looking values and exact binary ties.
    return round(rng.uniform(-10000, 10000), rng.randrange(0, 4)) + rng.choice([0, 0.5, 0.125, 0.005])


def random_int(rng):
    return rng.choice([
        rng.randrange(-1000, 1000),
        rng.randrange(-2**63, 2**63),
        rng.randrange(2**63, 2**64),
        rng.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1]),
    ])


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return random_int(rng)
    if kind == 2:
        return random_float(rng)
    if kind == 3:
        return rng.choice([True, False])
    if kind == 4:
        return None
    if kind == 5:
        return random_text(rng)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def encode_input(v):
    """JSON text for the helper; non-finite floats become {"__float__": name}."""
    def tag(x):
        if isinstance(x, float) and not math.isfinite(x):
            return {"__float__": "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")}
        if isinstance(x, list):
            return [tag(i) for i in x]
        if isinstance(x, dict):
            return {k: tag(i) for k, i in x.items()}
        return x
    return json.dumps(tag(v)).encode("ascii")


def random_values(seed, n=400):
    rng = random.Random(seed)
    values = [random_value(rng) for _ in range(n)]
    values += [random_float(rng) for _ in range(n)]
    values += [{"kind": "qjson", "rows": 3, "ratio": 2.5, "ok": True, "none": None}, [], {}, "", "it's", "\"'"]
    return values


# ---- tests ---------------------------------------------------------------------

OPTION_SETS = [
    ([], {}),
    (["--sort-keys"], {"sort_keys": True}),
    (["--sort-keys", "--indent", "2"], {"sort_keys": True, "indent": 2}),
    (["--indent", "0"], {"indent": 0}),
    (["--compact"], {"separators": (",", ":")}),
    (["--no-ascii"], {"ensure_ascii": False}),
]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("args,kwargs", OPTION_SETS, ids=["default", "sorted", "sorted-indent2", "indent0",
                                                          "compact", "no-ascii"])
def test_repr_and_json_text_match_python(seed, args, kwargs):
    values = random_values(seed)
    records = run(args, [encode_input(v) for v in values])
    assert len(records) == 2 * len(values)
    for i, v in enumerate(values):
        assert records[2 * i].decode("utf-8") == repr(v), v
        assert records[2 * i + 1].decode("utf-8") == json.dumps(v, **kwargs), v


@pytest.mark.parametrize("decimals", [0, 1, 2, 3, 7])
def test_number_formats_match_python(decimals):
    rng = random.Random(100 + decimals)
    floats = [x for x in (random_float(rng) for _ in range(3000)) if math.isfinite(x)]
    # Values whose decimal text sits on a tie: only exact binary ties round to even.
    floats += [k / 8 for k in range(-40, 40)] + [k + 0.005 for k in range(20)] + [k / 1000 + 0.0005 for k in range(50)]
    ints = [random_int(rng) for _ in range(500)]
    ints = [n for n in ints if -2**63 <= n < 2**63]
    lines = [json.dumps(x).encode() for x in floats] + [str(n).encode() for n in ints]
    records = run(["--numbers", str(decimals)], lines)
    want = [f"{x:.{decimals}f} {x:,.{decimals}f} {round(x, decimals)!r}" for x in floats]
    want += [f"{n:,}" for n in ints]
    assert [r.decode() for r in records] == want


def test_repr_of_raw_lines_matches_python():
    rng = random.Random(7)
    lines = []
    for _ in range(2000):
        if rng.random() < 0.5:
            text = "".join(c for c in random_text(rng) if c != "\n")
            lines.append(text.encode("utf-8"))
        else:
            lines.append(bytes(b for b in rng.randbytes(rng.randrange(0, 12)) if b != 0x0A))
    records = run(["--raw"], lines)
    assert len(records) == 2 * len(lines)
    for i, line in enumerate(lines):
        text = line.decode("utf-8", "surrogateescape")
        assert records[2 * i] == repr(text).encode("utf-8"), line
        assert records[2 * i + 1] == repr(line).encode("ascii"), line


@pytest.mark.skipif(unicodedata.unidata_version != TABLE_UNICODE_VERSION,
                    reason=f"the printable table follows Unicode {TABLE_UNICODE_VERSION}")
def test_repr_of_every_code_point_matches_python():
    cps = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF and cp != 0x0A]
    chunks = ["".join(map(chr, cps[i:i + 2048])) for i in range(0, len(cps), 2048)]
    records = run(["--raw"], [c.encode("utf-8") for c in chunks])
    for i, chunk in enumerate(chunks):
        assert records[2 * i] == repr(chunk).encode("utf-8"), f"chunk from U+{ord(chunk[0]):04X}"
