#!/usr/bin/env python3
"""Query pages and bundles, measured.

  bench/page_bench.py [--build build] [--rows 1000000] [--work DIR]

Page: a generated table of --rows rows (bench/qcolumnar_gen.py) becomes a
page with `vq9 page`; reports the page size beside the embedded container
plus the decoder, and beside the CSV; opens it in headless Chromium (Debian's,
through playwright, network off) and times the first result after opening
and a selective integer query; decodes every block in the page and with the
native decoder (blockdec_bench) for MB/s of cell text.

Bundles: the files of the shared corpus as one bundle (`vq9 bundle`) beside
`tar | xz -9` and `tar | zstd -19`: size, create and extract seconds.

Prints one JSON document. Never run as a test.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CHROMIUM = "/usr/bin/chromium"


def run(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True, **kw)
    return time.perf_counter() - t0


def program(build, name):
    for cand in (build / "src" / "vq9" / name, build / name):
        if cand.exists():
            return str(cand)
    sys.exit(f"page_bench: {name} not built in {build}")


IN_PAGE_DECODE = """() => {
  const t0 = performance.now();
  let bytes = 0;
  for (let g = 0; g < nrg; g++)
    for (let c = 0; c < ncols; c++)
      for (const s of decodeText(g, c)) bytes += s.length;
  return [bytes, (performance.now() - t0) / 1000];
}"""

RAW_DECODE = """() => {
  const t0 = performance.now();
  let bytes = 0;
  for (let g = 0; g < nrg; g++) {
    const n = M.ccall("vq9q_rows_in_group", "number", ["number", "number"], [q, g]);
    const offs = M._malloc(4 * (n + 1)), need = M._malloc(4);
    for (let c = 0; c < ncols; c++) {
      const k = ["number", "number", "number", "number", "number", "number", "number", "number"];
      let r = M.ccall("vq9q_decode_text", "number", k, [q, g, c, offs, n + 1, 0, 0, need]);
      const size = M.getValue(need, "i32");
      const t = M._malloc(Math.max(size, 1));
      r = M.ccall("vq9q_decode_text", "number", k, [q, g, c, offs, n + 1, t, size, need]);
      M._free(t);
      bytes += size;
    }
    M._free(offs); M._free(need);
  }
  return [bytes, (performance.now() - t0) / 1000];
}"""


def page_bench(build, work, rows):
    vq9 = program(build, "vq9")
    csv_path = work / "events.csv"
    if not csv_path.exists():
        subprocess.run([sys.executable, HERE / "qcolumnar_gen.py", csv_path, "--rows", str(rows)], check=True)
    html = work / "events.html"
    build_s = run([vq9, "page", csv_path, html])
    page_text = html.read_text()
    import base64
    import re
    blob = base64.b64decode(re.search(r'var DATA = b64\("([^"]*)"\)', page_text).group(1))
    container = work / "events.vq9"
    container.write_bytes(blob)
    decoder = build / "demo" / "wasm"
    decoder_bytes = (decoder / "blockdec.wasm").stat().st_size + (decoder / "blockdec.js").stat().st_size
    out = {
        "rows": rows,
        "csv_bytes": csv_path.stat().st_size,
        "container_bytes": len(blob),
        "decoder_bytes": decoder_bytes,
        "page_bytes": html.stat().st_size,
        "page_over_container_plus_decoder": round(html.stat().st_size / (len(blob) + decoder_bytes), 3),
        "page_over_csv": round(html.stat().st_size / csv_path.stat().st_size, 3),
        "page_build_s": round(build_s, 2),
    }
    native = json.loads(subprocess.run([program(build, "blockdec_bench"), container, "3"], check=True,
                                       capture_output=True, text=True).stdout)
    out["native_decode_mb_s"] = native["mb_per_s"]

    from playwright.sync_api import sync_playwright
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"])
        context = browser.new_context(offline=True)
        page = context.new_page()
        t0 = time.perf_counter()
        page.goto(html.as_uri(), timeout=600000)
        page.wait_for_function("document.getElementById('count').textContent.length > 0", timeout=600000)
        out["first_result_s"] = round(time.perf_counter() - t0, 3)
        out["first_result_in_page_s"] = round(page.evaluate("performance.now()") / 1000, 3)
        # A selective query: event_id (column 1) in a narrow range.
        page.click("#ftoggle")
        page.select_option(".cond .col", "1")
        page.select_option(".cond .op", "between")
        lo = page.evaluate("decodeInt(Math.floor(nrg / 2), 1)[0].toString()")
        page.fill(".cond .va", lo)
        page.fill(".cond .vb", str(int(lo) + 1000))
        t0 = time.perf_counter()
        page.click("#go")
        page.wait_for_function("document.getElementById('count').textContent.indexOf('skipped') > 0")
        out["selective_query_s"] = round(time.perf_counter() - t0, 3)
        out["selective_query_count"] = page.inner_text("#count")
        best = None
        for _ in range(3):
            nbytes, secs = page.evaluate(RAW_DECODE)
            best = secs if best is None or secs < best else best
        out["browser_decode_mb_s"] = round(nbytes / best / 1e6, 2)
        out["browser_over_native"] = round(out["browser_decode_mb_s"] / out["native_decode_mb_s"], 3)
        chars, secs = page.evaluate(IN_PAGE_DECODE)
        out["page_decode_to_strings_mb_s"] = round(chars / secs / 1e6, 2)
        browser.close()
    return out


def bundle_bench(build, work, corpus):
    vq9 = program(build, "vq9")
    files = sorted(str(p.relative_to(corpus)) for p in corpus.rglob("*")
                   if p.is_file() and p.name not in ("SHA256SUMS", "SOURCES.md"))
    total = sum((corpus / f).stat().st_size for f in files)
    out = {"files": len(files), "input_bytes": total}
    bundle = work / "corpus.vq9"
    out["bundle_create_s"] = round(run([vq9, "bundle", bundle, *files], cwd=corpus), 2)
    out["bundle_bytes"] = bundle.stat().st_size
    restored = work / "restored"
    shutil.rmtree(restored, ignore_errors=True)
    out["bundle_extract_s"] = round(run([vq9, "decompress", bundle, restored]), 2)
    for name, comp, level, ext in (("xz", "xz", "-9", "txz"), ("zstd", "zstd", "-19", "tzst")):
        arc = work / f"corpus.{ext}"
        t0 = time.perf_counter()
        with open(arc, "wb") as f:
            tar = subprocess.Popen(["tar", "-cf", "-", *files], cwd=corpus, stdout=subprocess.PIPE)
            subprocess.run([comp, level, "-T1", "-c"], stdin=tar.stdout, stdout=f, check=True)
            tar.wait()
        out[f"tar_{name}_create_s"] = round(time.perf_counter() - t0, 2)
        out[f"tar_{name}_bytes"] = arc.stat().st_size
        dst = work / f"untar_{name}"
        shutil.rmtree(dst, ignore_errors=True)
        dst.mkdir()
        t0 = time.perf_counter()
        dec = subprocess.Popen([comp, "-dc", arc], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-xf", "-", "-C", dst], stdin=dec.stdout, check=True)
        dec.wait()
        out[f"tar_{name}_extract_s"] = round(time.perf_counter() - t0, 2)
    out["bundle_over_tar_xz"] = round(out["bundle_bytes"] / out["tar_xz_bytes"], 3)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--work", default=None)
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--skip-page", action="store_true")
    ap.add_argument("--skip-bundle", action="store_true")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="page_bench_"))
    work.mkdir(parents=True, exist_ok=True)
    result = {}
    if not args.skip_page:
        result["page"] = page_bench(build, work, args.rows)
    if not args.skip_bundle:
        if not os.path.isdir(args.corpus):
            sys.exit(f"page_bench: no corpus at {args.corpus} (--corpus DIR, or --skip-bundle)")
        result["bundle"] = bundle_bench(build, work, pathlib.Path(args.corpus))
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
