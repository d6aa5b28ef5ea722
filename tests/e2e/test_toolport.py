"""toolport, the MCP tool server, driven by the official MCP Python SDK over
standard input and output: the four tools are listed and called against the
real vq9, paths outside the allowed roots and missing files are refused, and
a stand-in vq9 shows how output, errors and the time limit come back."""
import asyncio
import json
import os
import subprocess

import pytest

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402

from conftest import program  # noqa: E402


def session_run(args, cwd, body, env=None):
    """Runs `body(session)` against a fresh toolport; returns its result."""
    params = StdioServerParameters(command=program("toolport"), args=[str(a) for a in args], cwd=str(cwd),
                                   env={**os.environ, **(env or {})})

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await body(session)

    return asyncio.run(asyncio.wait_for(main(), 120))


def text_of(result):
    assert len(result.content) == 1 and result.content[0].type == "text"
    return result.content[0].text


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    (root / "data").mkdir(parents=True)
    with open(root / "data" / "sales.csv", "w") as f:
        f.write("id,region,amount\n")
        for i in range(3000):
            f.write(f"{i},{['north', 'south', 'east', 'west'][i % 4]},{(i * 31) % 1000}\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.csv").write_text("a,b\n1,2\n")
    (root / "data" / "escape").symlink_to(outside)
    return root, outside


def test_tools_listed_and_called(tree):
    root, outside = tree
    vq9 = program("vq9")

    async def body(s):
        listed = (await s.list_tools()).tools
        out = {"tools": listed, "calls": {}}
        calls = out["calls"]
        calls["default_output"] = await s.call_tool("vq9_compress", {"input_path": "data/sales.csv"})
        calls["queryable"] = await s.call_tool(
            "vq9_compress", {"input_path": "data/sales.csv", "output_path": "data/q.vq9", "domain": "json",
                             "queryable": True})
        calls["info"] = await s.call_tool("vq9_info", {"vq9_path": "data/q.vq9"})
        calls["query"] = await s.call_tool("vq9_query", {"vq9_path": "data/q.vq9",
                                                         "sql": "SELECT id, amount WHERE amount >= 990"})
        calls["option_like_sql"] = await s.call_tool("vq9_query", {"vq9_path": "data/q.vq9", "sql": "--help"})
        calls["integrity"] = await s.call_tool("vq9_verify_integrity", {"vq9_path": str(root / "data" / "q.vq9")})
        return out

    got = session_run(["--root", root], root, body)
    tools = got["tools"]
    assert [t.name for t in tools] == ["vq9_compress", "vq9_info", "vq9_query", "vq9_verify_integrity"]
    assert tools[1].description == (
        "Inspect an VQ-9 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
        "    row-groups), and integrity-trailer status. Use this before querying.")
    schema = tools[0].input_schema
    assert schema["required"] == ["input_path"]
    assert {k: (v["type"], v.get("default")) for k, v in schema["properties"].items()} == {
        "input_path": ("string", None), "output_path": ("string", ""), "domain": ("string", "auto"),
        "queryable": ("boolean", False)}
    assert tools[2].input_schema["required"] == ["vq9_path", "sql"]

    calls = got["calls"]
    assert not any(r.is_error for r in calls.values())
    t = text_of(calls["default_output"])
    size = (root / "data" / "sales.vq9").stat().st_size
    assert "LOSSLESS (byte-for-byte): True" in t and t.endswith(f"\noutput: data/sales.vq9 ({size:,} bytes)")
    assert "[auto] selected codec: " in t
    t = text_of(calls["queryable"])
    assert (root / "data" / "q.vq9").is_file() and t.endswith(" bytes)")
    assert "queryable   : yes (qcolumnar)" in text_of(calls["info"])
    # The query's text is exactly what vq9 sql prints: rows, a line feed, the
    # statistics line.
    r = subprocess.run([vq9, "sql", root / "data" / "q.vq9", "SELECT id, amount WHERE amount >= 990"],
                       capture_output=True, text=True)
    assert text_of(calls["query"]) == (r.stdout + "\n" + r.stderr).strip()
    assert "parse error near '--help'" in text_of(calls["option_like_sql"])
    assert "integrity OK" in text_of(calls["integrity"])


def test_refusals(tree):
    root, outside = tree

    async def body(s):
        cases = {
            "dotdot": ("vq9_info", {"vq9_path": "../outside/secret.csv"}),
            "absolute": ("vq9_verify_integrity", {"vq9_path": str(outside / "secret.csv")}),
            "link": ("vq9_query", {"vq9_path": "data/escape/secret.csv", "sql": "SELECT *"}),
            "inside_dotdot": ("vq9_info", {"vq9_path": "data/../data/../../outside/secret.csv"}),
            "compress_in": ("vq9_compress", {"input_path": "data/escape/secret.csv"}),
            "compress_out": ("vq9_compress", {"input_path": "data/sales.csv",
                                              "output_path": "data/escape/stolen.vq9"}),
            "missing": ("vq9_info", {"vq9_path": "data/nope.vq9"}),
            "folder": ("vq9_verify_integrity", {"vq9_path": "data"}),
            "missing_input": ("vq9_compress", {"input_path": "data/nope.csv"}),
        }
        return {k: await s.call_tool(name, args) for k, (name, args) in cases.items()}

    got = session_run(["--root", root], root, body)
    assert {k: text_of(v) for k, v in got.items()} == {
        "dotdot": "error: path outside the allowed roots: ../outside/secret.csv",
        "absolute": f"error: path outside the allowed roots: {outside / 'secret.csv'}",
        "link": "error: path outside the allowed roots: data/escape/secret.csv",
        "inside_dotdot": "error: path outside the allowed roots: data/../data/../../outside/secret.csv",
        "compress_in": "error: path outside the allowed roots: data/escape/secret.csv",
        "compress_out": "error: path outside the allowed roots: data/escape/stolen.vq9",
        "missing": "error: file not found: data/nope.vq9",
        "folder": "error: file not found: data",
        "missing_input": "error: input not found: data/nope.csv",
    }
    assert sorted(p.name for p in outside.iterdir()) == ["secret.csv"]


FAKE_VQ9 = """#!/bin/sh
# A stand-in for vq9: $1 is the subcommand, $2 the "--" before the words.
case "$1" in
  info) printf 'out line\\n'; printf '  err line\\n\\n' >&2 ;;
  sql) exit 3 ;;
  compress) printf '  \\n' >&2; printf '\\n  compressed  \\n'; exit 2 ;;
  integrity) sleep 30 ;;
esac
"""


def test_child_output_and_time_limit(tmp_path):
    fake = tmp_path / "fake-vq9"
    fake.write_text(FAKE_VQ9)
    fake.chmod(0o755)
    (tmp_path / "f.vq9").write_bytes(b"x")
    (tmp_path / "f.vq9.out").write_bytes(b"older")

    async def body(s):
        return [await s.call_tool("vq9_info", {"vq9_path": "f.vq9"}),
                await s.call_tool("vq9_query", {"vq9_path": "f.vq9", "sql": "SELECT *"}),
                await s.call_tool("vq9_compress", {"input_path": "f.vq9", "output_path": "f.vq9.out"}),
                await s.call_tool("vq9_verify_integrity", {"vq9_path": "f.vq9"})]

    info, query, compress, integrity = session_run(["--timeout", "1"], tmp_path, body, env={"TOOLPORT_VQ9": str(fake)})
    # Standard output, a line feed, standard error as it was; trimmed at the ends.
    assert text_of(info) == "out line\n\n  err line"
    assert text_of(query) == "(exit 3, no output)"
    # A failed compression does not report the older file at the output path.
    assert text_of(compress) == "compressed"
    assert integrity.is_error and "did not finish within 1.0 seconds" in text_of(integrity)


def test_protocol_errors(tmp_path):
    lines = [
        "this is not json",
        json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "t", "version": "0"}}}),
        json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
        json.dumps({"jsonrpc": "2.0", "id": 2, "method": "resources/list"}),
        json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "rm", "arguments": {}}}),
        json.dumps({"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                    "params": {"name": "vq9_info", "arguments": {"vq9_path": 7}}}),
        json.dumps({"jsonrpc": "2.0", "id": 5, "method": "ping"}),
    ]
    r = subprocess.run([program("toolport")], input="\n".join(lines) + "\n", capture_output=True, text=True,
                       cwd=tmp_path, timeout=60)
    assert r.returncode == 0
    # Tool calls answer when they are done, so the order may differ.
    answers = sorted((json.loads(x) for x in r.stdout.splitlines()), key=lambda a: a.get("id") or 0)
    assert [a.get("id") for a in answers] == [None, 1, 2, 3, 4, 5]
    assert answers[0]["error"]["code"] == -32700
    assert answers[1]["result"]["protocolVersion"] == "2025-06-18"
    assert answers[1]["result"]["serverInfo"]["name"] == "vq9"
    assert answers[2]["error"]["code"] == -32601
    assert answers[3]["error"]["code"] == -32602 and answers[4]["error"]["code"] == -32602
    assert answers[5]["result"] == {}
