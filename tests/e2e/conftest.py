import hashlib
import json
import os
import pathlib
import subprocess

import pytest

BIN_DIR = pathlib.Path(os.environ.get("VQ9_BIN_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = pathlib.Path(os.environ.get("VQ9_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The public test corpus: $VQ9_CORPUS (ctest sets it from the CMake setting
# of that name), else ../shared/corpus beside the tree.
CORPUS = pathlib.Path(os.environ.get("VQ9_CORPUS") or SOURCE_DIR.parent / "shared" / "corpus")


def program(name):
    for cand in (BIN_DIR / name, BIN_DIR / "tests" / "tools" / name):
        if cand.exists():
            return str(cand)
    raise FileNotFoundError(name)


def chained_records(text):
    """The records of a tiering ledger's text (JSON lines, blank lines
    skipped), each line's "chain" checked against the one before: SHA-256 of
    the previous chain (empty at first) followed by the record's JSON with
    sorted keys."""
    prev, recs = "", []
    for line in text.splitlines():
        if not line.strip():
            continue
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        recs.append(rec)
    return recs


@pytest.fixture
def vq9():
    exe = program("vq9")

    def run(*args, input=None, check=False, cwd=None):
        return subprocess.run([exe, *map(str, args)], input=input, capture_output=True, check=check, cwd=cwd)

    return run


@pytest.fixture
def corpus():
    if not CORPUS.is_dir():
        pytest.skip("shared corpus not present")
    return CORPUS
