"""Local-directory workspaces: binding through links, root swaps inside the
sandbox, the local fingerprint and the local replies of repo_management."""

import os
import struct

import pytest

import ombrix._mcp_internal as mcp

SKIP = " [build skipped: HEAD matches last-built SHA]"
MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data, k0=0, k1=0):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & MASK; v[1] = _rotl(v[1], 13) ^ v[0]; v[0] = _rotl(v[0], 32)  # noqa: E702
        v[2] = (v[2] + v[3]) & MASK; v[3] = _rotl(v[3], 16) ^ v[2]  # noqa: E702
        v[0] = (v[0] + v[3]) & MASK; v[3] = _rotl(v[3], 21) ^ v[0]  # noqa: E702
        v[2] = (v[2] + v[1]) & MASK; v[1] = _rotl(v[1], 17) ^ v[2]; v[2] = _rotl(v[2], 32)  # noqa: E702

    full = len(data) // 8 * 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rnd()
        v[0] ^= m
    m = int.from_bytes(data[full:], "little") | ((len(data) & 0xFF) << 56)
    v[3] ^= m
    rnd()
    v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_siphash13_reference_vector():
    # The first vector of the published SipHash-1-3 test set: key 00..0f, empty input.
    k = bytes(range(16))
    assert siphash13(b"", int.from_bytes(k[:8], "little"), int.from_bytes(k[8:], "little")) == \
        0xABAC0158050FC4DC


def expected_fingerprint(root, rel_paths):
    data = b""
    for rel in rel_paths:
        path = os.path.join(root, rel)
        st = os.stat(path)
        data += path.encode() + b"\xff" + struct.pack("<QQ", max(int(st.st_mtime), 0), st.st_size)
    return "local-%016x" % siphash13(data)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "real" / "proj"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("a")
    (root / "b.txt").write_text("bb")
    (root / ".hidden").write_text("h")
    (root / "sub" / "c.txt").write_text("ccc")
    (tmp_path / "link").symlink_to(tmp_path / "real")
    return root


def open_local(path):
    ws = mcp.Workspace.open_local(str(path))
    calls = []
    ws.set_post_activate(lambda p, n: calls.append((p, n)))
    return ws, calls


def test_open_through_a_link_binds_the_resolved_root(tree, tmp_path):
    ws, calls = open_local(tmp_path / "link" / "proj")
    assert ws.kind() == "local"
    assert ws.workspace_dir() == ws.active_repo_path() == str(tree)
    assert ws.active_repo_name() == "local/proj"
    assert (tree / ".mcp-workspace").is_dir() and not (tree / ".mcp-workspace" / "inventory.json").exists()
    assert calls == []


def test_fingerprint_build_skip_and_touch(tree):
    ws, calls = open_local(tree)
    assert ws.repo_management() == f"Cloned 'local/proj' at {tree}."
    assert calls == [(str(tree), "local/proj")]
    assert ws.last_built_sha("local/proj") == expected_fingerprint(str(tree), ["a.txt", "b.txt", "sub/c.txt"])
    assert ws.repo_management(update=True) == f"Activated (already up to date) 'local/proj' at {tree}.{SKIP}"
    st = os.stat(tree / "b.txt")
    os.utime(tree / "b.txt", (st.st_atime, st.st_mtime + 5))
    assert ws.repo_management() == f"Updated 'local/proj' at {tree}."
    assert ws.repo_management(force_rebuild=True) == f"Activated (already up to date) 'local/proj' at {tree}."
    assert len(calls) == 3
    # Hidden files do not count.
    (tree / ".other").write_text("x")
    assert ws.repo_management().endswith(SKIP)


def test_set_root_dir_stays_inside_the_configured_root(tree, tmp_path):
    (tmp_path / "real" / "projx").mkdir()
    (tree / "out").symlink_to(tmp_path / "real" / "projx")
    ws, calls = open_local(tree)
    for path in (tmp_path / "real", tmp_path / "real" / "projx", tree / "out", tree / "sub" / ".." / ".."):
        reply = ws.set_root_dir(str(path))
        assert reply.startswith("Refused: ") and str(path) in reply
        assert ws.active_repo_path() == str(tree)
    assert ws.set_root_dir(str(tree / "nope")) == f"Path does not exist or is not a directory: {tree / 'nope'}"
    assert ws.set_root_dir(str(tmp_path / "link" / "proj" / "sub")) == f"Cloned 'local/sub' at {tree / 'sub'}."
    assert (ws.active_repo_name(), ws.active_repo_path()) == ("local/sub", str(tree / "sub"))
    assert calls == [(str(tree / "sub"), "local/sub")]
    assert (tree / ".mcp-workspace" / "inventory.json").is_file()
    assert ws.workspace_dir() == str(tree)
    # The configured root itself stays reachable after a swap.
    assert ws.set_root_dir(str(tree)) == f"Cloned 'local/proj' at {tree}."


@pytest.mark.parametrize("kwargs, expected", [
    ({"name": "a/b"}, "Local-workspace mode does not accept a repo name. Use `set_root_dir(path)` to switch the "
                      "active root, or pass `update=true` / `force_rebuild=true` to rebuild against the current "
                      "root."),
    ({"name": "a/b", "delete": True, "update": True}, None),
    ({"delete": True}, "Local-workspace mode does not support `delete`. The root is owned by the operator; "
                       "remove it manually."),
])
def test_local_refusals(tree, kwargs, expected):
    ws, calls = open_local(tree)
    reply = ws.repo_management(**kwargs)
    assert reply == (expected or ws.repo_management(name="x"))
    assert calls == [] and not (tree / ".mcp-workspace" / "inventory.json").exists()


@pytest.mark.parametrize("make, error", [
    (lambda p: p / "missing", "local workspace root does not exist or is not a directory: "),
    (lambda p: (p / "file").write_text("x") and p / "file", "local workspace root does not exist or is not a "
                                                             "directory: "),
])
def test_open_local_failures(tmp_path, make, error):
    path = make(tmp_path)
    with pytest.raises(RuntimeError, match="^" + error):
        mcp.Workspace.open_local(str(path))

