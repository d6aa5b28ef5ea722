def test_version(vq9):
    r = vq9("--version")
    assert r.returncode == 0
    assert r.stdout == b"VQ-9 0.2.3\n"
