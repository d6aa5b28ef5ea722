"""Query pages: the block decoder's wasm build under node, folio's and
`vq9 page`'s command lines, and generated pages driven in headless Chromium
from file:// with the network off, compared with Python's csv over the
source table."""
import base64
import csv
import io
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import BIN_DIR, SOURCE_DIR, program

DECODER = BIN_DIR / "demo" / "wasm"
CHROMIUM = "/usr/bin/chromium"
ARTEFACTS = BIN_DIR / "test-artifacts"

needs_decoder = pytest.mark.skipif(not (DECODER / "blockdec.wasm").exists(),
                                   reason="blockdec.wasm not built (no wasm32 toolchain; see scripts/setup)")


def folio(*args, cwd=None):
    return subprocess.run([program("folio"), *map(str, args)], capture_output=True, cwd=cwd)


def table_rows(n):
    """A table with big integers, decimals, quoted and non-ASCII text."""
    cities = ["Oslo", "Rome", "S\u00e3o Paulo", "Lagos, NG", 'The "Hub"']
    rows = [["id", "amount", "city", "note"]]
    for i in range(n):
        big = 9007199254740993 + i if i % 97 == 0 else i * 3 - 500
        rows.append([str(big), f"{(i * 7) % 1000}.{i % 100:02d}", cities[i % len(cities)], f"row {i} \u2014 x{i % 13}"])
    return rows


def write_csv(path, rows):
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows(rows)
    pathlib.Path(path).write_text(buf.getvalue(), encoding="utf-8")


def embedded_container(page):
    return base64.b64decode(re.search(r'var DATA = b64\("([A-Za-z0-9+/=]*)"\)', page.read_text()).group(1))


@pytest.fixture
def zstd_container(tmp_path, vq9):
    def make(rows, row_group=100, name="t"):
        src = tmp_path / f"{name}.csv"
        write_csv(src, rows)
        out = tmp_path / f"{name}.vq9"
        r = vq9("compress", "qcolumnar", src, out, "--backend", "zstd", "--block-backend", "zstd",
                "--row-group", row_group, "--keep-queryable", "--preset", "1")
        assert r.returncode == 0, r.stderr
        return src, out
    return make


@needs_decoder
def test_wasm_decoder_under_node(tmp_path, zstd_container, vq9):
    rows = table_rows(450)
    src, container = zstd_container(rows)
    r = subprocess.run(["node", SOURCE_DIR / "tests" / "e2e" / "blockdec_dump.js", DECODER, container],
                       capture_output=True, check=True)
    got = json.loads(r.stdout)
    assert got["open"] > 0 and got["ncols"] == 4 and got["total"] == 450
    assert got["types"] == [1, 2, 0, 0]
    cells = [[] for _ in range(4)]
    ints = []
    for g in got["groups"]:
        for c in range(4):
            cells[c] += g["cols"][c]
        ints += g["ints"]["0"]
        values = [int(v) for v in g["ints"]["0"]]
        assert g["zones"]["0"] == [str(min(values)), str(max(values)), "bigint"]
        if g["small"]:
            assert g["small"][:2] == [-2, g["small"][2]]  # one byte short: -2, same need
    assert [list(r) for r in zip(*cells)] == rows[1:]
    assert ints == [r[0] for r in rows[1:]]  # exact above 2**53

    # The xz profile and a damaged container open as nothing, never a trap.
    xz = tmp_path / "xz.vq9"
    assert vq9("compress", "qcolumnar", src, xz, "--keep-queryable", "--preset", "1").returncode == 0
    damaged = tmp_path / "damaged.vq9"
    data = bytearray(container.read_bytes())
    data[-100] ^= 0x10
    damaged.write_bytes(bytes(data))
    for path, error in ((xz, 1), (damaged, 2)):
        r = subprocess.run(["node", SOURCE_DIR / "tests" / "e2e" / "blockdec_dump.js", DECODER, path],
                           capture_output=True, check=True)
        assert json.loads(r.stdout) == {"open": 0, "error": error}


@needs_decoder
def test_wasm_decoder_reads_free_text_and_times(tmp_path, zstd_container):
    # Sentences over a small vocabulary (the words transform) and sorted ISO
    # times (the clock transform), with odd cells among them.
    vocab = [f"w{k}" for k in range(40)] + ["caf\u00e9", "na\u00efve"]
    rows = [["at", "message"]]
    rng = random.Random(27)
    for i in range(600):
        words = [rng.choice(vocab) for _ in range(3 + i % 6)]
        message = " ".join(words) if i % 50 else ["", " lead  trail ", "w1, w2"][i // 50 % 3]
        at = f"2024-02-29T23:{i // 60 % 60:02d}:{i % 60:02d}.{i * 7 % 1000:03d}Z" if i != 77 else "never"
        rows.append([at, message])
    _, container = zstd_container(rows, row_group=300)
    inspect = subprocess.run([BIN_DIR / "tests" / "tools" / "colgrid_tool", "inspect", container],
                             capture_output=True, check=True, text=True)
    forms = [{b.split("/")[0] for b in json.loads(line)["blocks"]} for line in inspect.stdout.splitlines()]
    assert "clock" in forms[0] and "words" in forms[1], forms  # (the last group holds a single row)
    r = subprocess.run(["node", SOURCE_DIR / "tests" / "e2e" / "blockdec_dump.js", DECODER, container],
                       capture_output=True, check=True)
    got = json.loads(r.stdout)
    # Both columns are text: the first row counts as a data row.
    assert got["open"] > 0 and got["ncols"] == 2 and got["total"] == 601
    cells = [[], []]
    for g in got["groups"]:
        for c in range(2):
            cells[c] += g["cols"][c]
    assert [list(r) for r in zip(*cells)] == rows


def minimal_pdf(pages):
    """A PDF with one text line per page (None: a page without text)."""
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", None,
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for text in pages:
        stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET" if text else ""
        objs.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {len(objs)} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>")
        kids.append(f"{len(objs)} 0 R")
    objs[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
    out += "".join(f"{o:010d} 00000 n \n" for o in offsets).encode()
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return bytes(out)


def minimal_docx(path, body):
    ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("word/document.xml", f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{ns}">'
                                        f"<w:body>{body}</w:body></w:document>")


@needs_decoder
def test_documents_and_bundles_become_tables(tmp_path, vq9):
    (tmp_path / "Annual_Report-2023.PDF").write_bytes(minimal_pdf(["First   page", None, "  Third    page  "]))
    minimal_docx(tmp_path / "memo.docx",
                 "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>World</w:t></w:r></w:p><w:p/>"
                 "<w:tbl><w:tr><w:tc><w:p><w:r><w:t xml:space=\"preserve\"> in  a cell </w:t></w:r></w:p>"
                 "</w:tc></w:tr></w:tbl><x:p xmlns:x=\"urn:other\"><x:t>not word</x:t></x:p>")

    def table_of(page):
        blob = tmp_path / "blob.vq9"
        blob.write_bytes(embedded_container(page))
        out = tmp_path / "blob.tsv"
        assert vq9("decompress", blob, out).returncode == 0
        return out.read_text()

    r = folio("Annual_Report-2023.PDF", "r.html", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith("2 named cols; open it in any browser\n")
    page = (tmp_path / "r.html").read_text()
    assert 'TITLE = "Annual Report 2023"' in page and "every page, in one offline file." in page
    assert "\\u2014" in page and 'NAME = "Annual_Report-2023.PDF.vq9"' in page
    assert table_of(tmp_path / "r.html") == "1\tFirst page\n3\tThird page\n"

    r = vq9("page", "memo.docx", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() .startswith("sprigly-database HTML written: memo.sprigly.html (")
    assert table_of(tmp_path / "memo.sprigly.html") == "1\tHelloWorld\n2\tin a cell\n"

    assert vq9("bundle", "docs.vq9", "Annual_Report-2023.PDF", "memo.docx", cwd=tmp_path).returncode == 0
    r = vq9("page", "docs.vq9", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    page = tmp_path / "docs.sprigly.html"
    assert 'COLS = ["file", "page", "text"]' in page.read_text()
    assert table_of(page) == ("Annual_Report-2023.PDF\t1\tFirst page\nAnnual_Report-2023.PDF\t3\tThird page\n"
                              "memo.docx\t1\tHelloWorld\nmemo.docx\t2\tin a cell\n")

    # Refusals: no text, a log container, an unsupported document.
    (tmp_path / "scan.pdf").write_bytes(minimal_pdf([None]))
    r = vq9("page", "scan.pdf", cwd=tmp_path)
    assert r.returncode == 3
    assert "no searchable text in scan.pdf \u2014 it looks scanned/image-only." in r.stderr.decode()
    (tmp_path / "x.log").write_text("Jan  1 00:00:00 host a[1]: x\n" * 50)
    assert vq9("compress", "log", "x.log", "logs.vq9", cwd=tmp_path).returncode == 0
    r = vq9("page", "logs.vq9", cwd=tmp_path)
    assert r.returncode == 3 and r.stderr.startswith(b"error: logs.vq9 can't be searched")
    assert not (tmp_path / "logs.sprigly.html").exists()
    (tmp_path / "only.csv").write_text("a,b\n1,2\n")
    assert vq9("bundle", "tables.vq9", "only.csv", cwd=tmp_path).returncode == 0
    r = vq9("page", "tables.vq9", cwd=tmp_path)
    assert r.returncode == 3
    assert r.stderr == (b"error: tables.vq9 has no searchable documents (PDF/Word with a text layer). "
                        b"Use 'decompress' to get the original files back.\n")
    (tmp_path / "bad.pdf").write_bytes(b"%PDF-1.4 not really")
    (tmp_path / "bad.docx").write_bytes(b"PK not a zip")
    for name, kind in (("bad.pdf", b"PdfReadError"), ("bad.docx", b"BadZipFile")):
        r = folio(name, "o.html", cwd=tmp_path)
        assert r.returncode == 1 and kind in r.stderr and not (tmp_path / "o.html").exists()
    r = folio("a.csv", "o.html", "extra", cwd=tmp_path)
    assert r.returncode == 2 and b"folio: emit ONE self-contained" in r.stdout
    assert folio("a.csv", "o.html", "--title", cwd=tmp_path).returncode == 1


# ---- in the browser ----------------------------------------------------------

def browser_or_skip():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        pytest.skip("playwright is not installed (scripts/setup)")
    if not os.path.exists(CHROMIUM):
        pytest.skip("Debian's chromium is not installed (scripts/setup)")
    return sync_playwright


def launch(p):
    # playwright starts the browser with a fresh profile folder of its own.
    return p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"])


def open_page(browser, path):
    context = browser.new_context(offline=True, accept_downloads=True, locale="en-US",
                                  viewport={"width": 1200, "height": 900})
    page = context.new_page()
    fetched = []
    page.on("request", lambda req: fetched.append(req.url))
    page.goto(pathlib.Path(path).as_uri())
    page.wait_for_function("document.getElementById('chips').textContent.indexOf('opening') < 0")
    return page, fetched


def count_text(page):
    return page.inner_text("#count")


def export_csv(page):
    with page.expect_download() as d:
        page.click("#csv")
    return d.value.suggested_filename, pathlib.Path(d.value.path()).read_text(encoding="utf-8")


@needs_decoder
def test_page_in_chromium(tmp_path, zstd_container, vq9):
    sync_playwright = browser_or_skip()
    rows = table_rows(1200)
    src = tmp_path / "city_sales.csv"
    write_csv(src, rows)
    assert vq9("page", src, tmp_path / "sales.html", "--title", "Sales <b>&</b>").returncode == 0
    # The same rows in a container of 100-row groups, for zone-map skipping.
    _, grouped = zstd_container(rows, 100, "grouped")
    assert folio(grouped, tmp_path / "grouped.html").returncode == 0

    ARTEFACTS.mkdir(exist_ok=True)
    with sync_playwright() as p:
        browser = launch(p)
        page, fetched = open_page(browser, tmp_path / "sales.html")
        assert page.inner_text("#chips").split("\n") == ["1,200 rows", "4 columns", page.inner_text("#chips").split("\n")[2], "\u2713 verified lossless"]
        assert page.inner_text("#title") == "Sales <b>&</b>"  # shown as text, not markup
        assert count_text(page).startswith("1,200 rows matched \u00b7 scanned 1/1 blocks, 0 skipped")
        assert page.inner_text("#pageinfo") == "1\u201350 of 1,200"
        name, text = export_csv(page)
        assert name == "Sales <b>&</b>.csv" or name.endswith(".csv")
        assert list(csv.reader(io.StringIO(text))) == rows

        # Search (text columns only, any case), then sort by amount descending.
        page.fill("#q", "s\u00e3o")
        page.click("#go")
        want = [r for r in rows[1:] if "s\u00e3o" in (r[2] + r[3]).lower()]
        assert count_text(page).startswith(f"{len(want):,} rows matched")
        page.click("th[data-col='1']")
        page.click("th[data-col='1']")
        _, text = export_csv(page)
        want_sorted = sorted(want, key=lambda r: -float(r[1]))
        assert list(csv.reader(io.StringIO(text)))[1:] == want_sorted
        page.click("#next")
        assert page.inner_text("#pageinfo") == f"51\u2013{min(100, len(want))} of {len(want)}"

        # A text filter with ignore case, and a bad number in an integer filter.
        page.click("#clear")
        page.click("#ftoggle")
        page.select_option(".cond .col", "2")
        page.select_option(".cond .op", "starts")
        page.fill(".cond .va", "THE")
        page.check(".cond .nocase")
        page.click("#go")
        want = [r for r in rows[1:] if r[2].lower().startswith("the")]
        _, text = export_csv(page)
        assert list(csv.reader(io.StringIO(text)))[1:] == want
        page.select_option(".cond .col", "0")
        page.fill(".cond .va", "1.5")
        page.click("#go")
        assert count_text(page) == "A number filter has a non-numeric value."
        page.screenshot(path=str(ARTEFACTS / "page_sales.png"), full_page=True)
        assert all(u.startswith(("file:", "data:", "blob:")) for u in fetched), fetched

        # Zone maps: an integer range inside one 100-row group skips the rest.
        page, fetched = open_page(browser, tmp_path / "grouped.html")
        assert count_text(page).startswith("1,200 rows matched \u00b7 scanned 12/12 blocks, 0 skipped")
        with page.expect_download() as d:
            page.click("#dl")
        assert d.value.suggested_filename == "grouped.vq9"
        assert pathlib.Path(d.value.path()).read_bytes() == grouped.read_bytes()
        page.click("#ftoggle")
        page.select_option(".cond .op", "between")
        page.fill(".cond .va", "100")
        page.fill(".cond .vb", "400")
        page.click("#go")
        want = [r for r in rows[1:] if 100 <= int(r[0]) <= 400]
        groups = [[int(r[0]) for r in rows[1 + g * 100:1 + (g + 1) * 100]] for g in range(12)]
        scanned = sum(1 for v in groups if min(v) <= 400 and max(v) >= 100)
        assert scanned < 12
        assert count_text(page) == f"{len(want)} rows matched \u00b7 scanned {scanned}/12 blocks, {12 - scanned} skipped"
        # Above 2**53, exactly.
        page.select_option(".cond .op", "eq")
        page.fill(".cond .va", "9007199254740993")
        page.click("#go")
        assert count_text(page).startswith("1 rows matched")
        page.fill(".cond .va", "9007199254740992")
        page.click("#go")
        assert count_text(page).startswith("0 rows matched")
        assert page.is_visible("#empty")
        page.screenshot(path=str(ARTEFACTS / "page_grouped.png"), full_page=True)
        assert all(u.startswith(("file:", "data:", "blob:")) for u in fetched), fetched

        # A log container: the error chip only.
        (tmp_path / "x.log").write_text("Jan  1 00:00:00 host a[1]: x\n" * 50)
        assert vq9("compress", "log", tmp_path / "x.log", tmp_path / "x.vq9").returncode == 0
        assert folio(tmp_path / "x.vq9", tmp_path / "log.html").returncode == 0
        page, _ = open_page(browser, tmp_path / "log.html")
        assert page.inner_text("#chips") == "This file is not a queryable VQ-9 archive."
        assert not page.is_visible("#ui")
        browser.close()
