"""qcolumnar containers under damage and at their edges: a damaged block,
meta or index is an error with the corrupted-input status, never an answer or
an extraction; tables too wide to store are refused at compress time; an
extraction keeps its header when no row follows it."""
import csv
import io
import lzma
import subprocess

import pytest

from cli_containers import put_varint, streams_of, varint
from conftest import CORPUS, program

WEATHER = CORPUS / "csv" / "vega_seattle-weather.csv"
INTEG_MAGIC = b"\xa1S6\x01"


def with_stream(blob, name, change):
    """The container with stream `name` replaced by change(plain bytes),
    recompressed as before; the trailer is kept."""
    out = bytearray(blob[:5]) + put_varint(len(streams_of(blob)))
    for n, backend, a, b in streams_of(blob):
        payload = blob[a:b]
        if n == name:
            plain = lzma.decompress(payload) if backend == 0 else payload
            plain = change(plain)
            payload = lzma.compress(plain) if backend == 0 else plain
        out += put_varint(len(n)) + n.encode() + bytes([backend]) + put_varint(len(payload)) + payload
    return bytes(out) + blob[-36:]


def flip(data, pos, bit=0):
    return data[:pos] + bytes([data[pos] ^ (1 << bit)]) + data[pos + 1:]


@pytest.fixture(scope="module")
def weather(tmp_path_factory):
    if not WEATHER.exists():
        pytest.skip("shared corpus not present")
    tmp = tmp_path_factory.mktemp("weather")
    out = tmp / "w.vq9"
    r = subprocess.run([program("vq9"), "compress", "qcolumnar", WEATHER, out, "--keep-queryable", "--row-group",
                        "200", "--bloom"], capture_output=True)
    assert r.returncode == 0, r.stderr
    return out, out.read_bytes()


def all_commands(vq9, path, tmp):
    """(command, result, its output) of query, extract, decompress,
    integrity, sql and the querylet program on `path`; the output is stdout
    or the file written, None when there is none."""
    ext, back = tmp / "ext.vq9", tmp / "back.csv"
    for p in (ext, back):
        p.unlink(missing_ok=True)
    q = vq9("query", path, "--where", "precipitation:0.1:", "--limit", "100000")
    e = vq9("query", path, "--eq", "weather:rain", "--extract", ext)
    d = vq9("decompress", path, back)
    i = vq9("integrity", path)
    s = vq9("sql", path, "SELECT * WHERE precipitation >= 0.1")
    ql = subprocess.run([program("querylet"), path, "SELECT * WHERE weather = 'rain'"], capture_output=True)

    def read(p):
        return p.read_bytes() if p.exists() else None

    return [("query", q, q.stdout), ("extract", e, read(ext)), ("decompress", d, read(back)), ("integrity", i, None),
            ("sql", s, s.stdout), ("querylet", ql, ql.stdout)]


def check_refused_or_same(runs, baseline, what):
    """Every run is refused with status 2, or (the queries and extraction,
    which read only the blocks they need) answers exactly as the undamaged
    file."""
    for (cmd, r, out), (_, _, want) in zip(runs, baseline):
        if r.returncode == 0 and cmd in ("query", "extract", "sql", "querylet"):
            assert out == want, (what, cmd)
            continue
        assert r.returncode == 2, (what, cmd, r.stdout[-300:], r.stderr[-300:])
        assert out in (None, b""), (what, cmd)


def test_damaged_blocks_are_refused_naming_the_block(vq9, weather, tmp_path):
    path, blob = weather
    name, _, start, end = streams_of(blob)[-1]
    assert name == "blocks"
    baseline = all_commands(vq9, path, tmp_path)
    damaged = tmp_path / "d.vq9"
    refused = 0
    sql_refused = 0
    # Spread over the blocks stream: block headers, bodies, checksums and bloom filters.
    for pos in range(start, end, max(1, (end - start) // 5)):
        damaged.write_bytes(flip(blob, pos, pos % 8))
        runs = all_commands(vq9, damaged, tmp_path)
        check_refused_or_same(runs, baseline, pos)
        query = runs[0][1]
        if query.returncode == 2:
            refused += 1
            assert b"column " in query.stderr and b"row group " in query.stderr, query.stderr
        # The SQL front end and querylet refuse a damaged block with the same status.
        sql_refused += sum(r.returncode == 2 for cmd, r, _ in runs if cmd in ("sql", "querylet"))
    assert refused >= 3
    assert sql_refused >= 2


@pytest.mark.parametrize("stream", ["meta", "index"])
def test_damaged_meta_or_index_is_refused_even_with_a_valid_trailer(vq9, weather, tmp_path, stream):
    path, blob = weather
    baseline = all_commands(vq9, path, tmp_path)
    damaged = tmp_path / "d.vq9"
    for at in (0.1, 0.5, 0.9):
        damaged.write_bytes(with_stream(blob, stream, lambda b: flip(b, int(len(b) * at), 3)))
        runs = all_commands(vq9, damaged, tmp_path)
        check_refused_or_same(runs, baseline, at)
        for cmd, r, _ in runs[:2]:
            assert f"{stream} stream is damaged".encode() in r.stderr, (cmd, r.stderr)


def test_undamaged_container_answers(vq9, weather, tmp_path):
    path, _ = weather
    rows = list(csv.reader(WEATHER.read_text().splitlines()))
    want = [",".join(row) for row in rows[1:] if float(row[1]) >= 0.1]
    for cmd, r, _ in all_commands(vq9, path, tmp_path):
        assert r.returncode == 0, (cmd, r.stderr)
        if cmd == "query":
            assert r.stdout.decode().splitlines() == want
    assert (tmp_path / "back.csv").read_bytes() == WEATHER.read_bytes()


def test_too_wide_tables_are_refused_at_compress_time(vq9, tmp_path):
    src = tmp_path / "wide.csv"
    src.write_text("\n".join(",".join(f"{r}_{c}" for c in range(100_000)) for r in range(5)) + "\n")
    out = tmp_path / "wide.vq9"
    r = vq9("compress", "qcolumnar", src, out, "--keep-queryable")
    assert r.returncode == 4, r.stdout
    assert b"at most 16384 columns" in r.stderr
    assert not out.exists()
    # One stray over-wide line in a table is kept verbatim, like any line
    # that does not fit the schema; the rows keep answering.
    src.write_text("a,b\n" + "".join(f"{i},x{i}\n" for i in range(200)) + ",".join(["z"] * 20_000) + "\n")
    assert vq9("compress", "qcolumnar", src, out, "--keep-queryable").returncode == 0
    r = vq9("query", out, "--where", "a:150:", "--select", "b", "--limit", "1000")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [f"x{i}" for i in range(150, 200)]


@pytest.mark.parametrize(
    "args, want",
    [
        (["--eq", "weather:hail"], []),
        (["--eq", "weather:drizzle", "--select", "weather"], ["drizzle"] * 53),
    ],
    ids=["no match", "header as long as every cell"],
)
def test_extraction_keeps_its_header(vq9, weather, tmp_path, args, want):
    path, _ = weather
    ext, back = tmp_path / "e.vq9", tmp_path / "e.csv"
    r = vq9("query", path, *args, "--extract", ext)
    assert r.returncode == 0, r.stderr
    assert vq9("decompress", ext, back).returncode == 0
    got = list(csv.reader(io.StringIO(back.read_bytes().decode(), newline="")))
    header = got[0]
    assert header == (["weather"] if "--select" in args else
                      ["date", "precipitation", "temp_max", "temp_min", "wind", "weather"])
    assert [row[-1] for row in got[1:]] == want
    # The extraction answers by column name and never returns its header.
    r = vq9("query", ext, "--select", "weather", "--limit", "100000")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines() == want
    assert b"columns     : " + str(len(header)).encode() in vq9("info", ext).stdout


def xxh64(data):
    import ctypes
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH64.restype = ctypes.c_uint64
    lib.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]
    return lib.XXH64(data, len(data), 0)


def lying_meta(field, delta):
    """A change of the meta stream that moves one of its counts (1: lines,
    3: structured rows) by `delta` and seals it again."""
    def change(sealed):
        plain = sealed[:-8]
        values, pos = [], 1
        for k in range(6):  # nlines, trailing byte, ncols, rg, n_struct, nrg
            if k == 1:
                values.append((plain[pos], pos, pos + 1))
                pos += 1
                continue
            v, end = varint(plain, pos)
            values.append((v, pos, end))
            pos = end
        v, a, b = values[{1: 0, 3: 4}[field]]
        plain = plain[:a] + put_varint(v + delta) + plain[b:]
        return plain + xxh64(plain).to_bytes(8, "little")
    return change


@pytest.mark.parametrize("field,delta", [(1, 1), (1, -1), (3, -1)], ids=["lines+1", "lines-1", "rows-1"])
def test_resealed_meta_with_lying_counts_is_refused_on_open(vq9, weather, tmp_path, field, delta):
    # The seal holds, but the counts disagree with the rest of the file:
    # query, sql and extraction refuse it as decompress does.
    _, blob = weather
    damaged = tmp_path / "lie.vq9"
    damaged.write_bytes(with_stream(blob, "meta", lying_meta(field, delta)))
    runs = all_commands(vq9, damaged, tmp_path)
    s = vq9("sql", damaged, "SELECT * WHERE precipitation >= 0.1")
    for cmd, r, out in runs + [("sql", s, s.stdout)]:
        assert r.returncode == 2, (cmd, r.returncode, r.stdout[-200:], r.stderr[-300:])
        assert out in (None, b""), cmd
