"""The two OSM benchmark programs (cartograph: row-wise, mapfold: columnar) on
real extracts, on the same data as osmium writes it, and on bad arguments."""
import re
import shutil
import subprocess

import pytest

from conftest import program

PROGRAMS = ["cartograph", "mapfold"]
HEADERS = {"cartograph": "=== Cartograph: ", "mapfold": "=== Columnar OSM v2: "}


def run(name, *args, cwd=None):
    return subprocess.run([program(name), *map(str, args)], capture_output=True, text=True, cwd=cwd)


def osm_files(corpus):
    files = sorted((corpus / "osm").glob("*.osm"))
    if not files:
        pytest.skip("no OSM extracts in the corpus")
    return files


@pytest.mark.parametrize("name", PROGRAMS)
def test_corpus_extracts_round_trip(name, corpus):
    # Sliced (third argument) so the suite stays quick in a sanitizer build.
    for path in osm_files(corpus):
        p = run(name, path, 1, 3000)
        assert p.returncode == 0, (path.name, p.stdout, p.stderr)
        assert p.stdout.startswith(f"\n{HEADERS[name]}{path.name} (first 3,000 lines) ===\n")
        assert "\nLOSSLESS (byte-for-byte): True\n" in p.stdout


@pytest.mark.skipif(shutil.which("osmium") is None, reason="osmium-tool not installed")
@pytest.mark.parametrize("name", PROGRAMS)
def test_osmium_output_is_stored_as_columns(name, corpus, tmp_path):
    # osmium with only version and timestamp writes the layout the codecs store
    # as numbers; nodes, ways and relations must all be structured.
    src = corpus / "osm" / "graphhopper_berlin-siegessaeule.osm"
    if not src.exists():
        pytest.skip("extract missing")
    xml = tmp_path / "c.osm"
    pbf = tmp_path / "c.osm.pbf"
    subprocess.run(["osmium", "cat", src, "-o", xml, "-f", "osm,add_metadata=version+timestamp"], check=True)
    subprocess.run(["osmium", "cat", xml, "-o", pbf], check=True)
    p = run(name, xml, 6, 0, pbf.stat().st_size)
    assert p.returncode == 0, p.stdout + p.stderr
    counts = re.search(r"^Counts: \{'verbatim': (\d+), 'nodes': (\d+), 'ways': (\d+), 'relations': (\d+)\}$",
                       p.stdout, re.M)
    assert counts, p.stdout
    verbatim, nodes, ways, relations = map(int, counts.groups())
    # Declaration, root start and end, bounds.
    assert verbatim <= 4 and nodes > 1000 and ways > 100 and relations > 10
    assert " (full file) ===\n" in p.stdout
    assert re.search(r"^  (VQ-9( v2)? beats PBF|PBF beats VQ-9( v2)?) by \d+\.\d%$", p.stdout, re.M)
    assert "\nLOSSLESS (byte-for-byte): True\n" in p.stdout


@pytest.mark.parametrize("name", PROGRAMS)
def test_odd_file_round_trips(name, tmp_path):
    # Non-canonical numbers, CR LF, entities, a truncated element and no final newline.
    text = ('<?xml version="1.0"?>\r\n<osm>\n'
            '  <node id="007" version="1" timestamp="2020-01-01T00:00:00Z" lat="1.50" lon="2"/>\n'
            '  <node id="8" version="1" timestamp="2020-01-01T00:00:00Z" lat="1.5" lon="2">\n'
            '    <tag k="name" v="A &amp; B &#233;"/>\n  </node>\n'
            '  <way id="9" version="1" timestamp="2020-01-01T00:00:00Z">\n    <nd ref="8"/>')
    path = tmp_path / "odd.osm"
    path.write_bytes(text.encode())
    p = run(name, path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "'nodes': 1" in p.stdout
    assert "\nLOSSLESS (byte-for-byte): True\n" in p.stdout


@pytest.mark.parametrize("name", PROGRAMS)
def test_refusals(name, tmp_path):
    p = run(name, tmp_path / "missing.osm")
    assert p.returncode == 1 and p.stdout == "" and "No such file" in p.stderr
    # No argument: the default input, relative to the working folder.
    p = run(name, cwd=tmp_path)
    assert p.returncode == 1 and p.stdout == "" and "data_sets/luxembourg.osm" in p.stderr
    (tmp_path / "a.osm").write_text("<osm/>\n")
    p = run(name, tmp_path / "a.osm", "x")
    assert p.returncode == 1 and p.stdout == ""
    p = run(name, tmp_path / "a.osm", 12)
    assert p.returncode == 1 and p.stdout == ""
    (tmp_path / "b.osm").write_bytes(b"<osm>\xff</osm>\n")
    p = run(name, tmp_path / "b.osm")
    assert p.returncode == 1 and p.stdout == ""
