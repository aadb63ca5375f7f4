"""Manifest.find_sibling and Manifest.find_workspace."""

import os

import pytest

from ombrix import _mcp_internal as mcp


def touch(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chmod(path, 0o644)
    return path


@pytest.mark.parametrize("graph, manifest", [
    ("g.v1.ombrix", "g.v1_mcp.yaml"),
    ("graph", "graph_mcp.yaml"),
    (".hidden", ".hidden_mcp.yaml"),
    ("trail.", "trail_mcp.yaml"),
])
def test_sibling_names(tmp_path, graph, manifest):
    touch(tmp_path / manifest)
    assert mcp.Manifest.find_sibling(str(tmp_path / graph)) == str(tmp_path / manifest)


def test_sibling_relative_directory_and_missing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    touch(tmp_path / "g_mcp.yaml")
    assert mcp.Manifest.find_sibling("g.ombrix") == "g_mcp.yaml"
    (tmp_path / "d_mcp.yaml").mkdir()
    assert mcp.Manifest.find_sibling("d.ombrix") is None
    assert mcp.Manifest.find_sibling("none.ombrix") is None
    assert mcp.Manifest.find_sibling(".") is None


PARENT_OK = "workspace:\n  applies_to: ['lib-{a,b}', 'repo-*']\n"


def test_direct_workspace_manifest_wins_and_parent_is_not_read(tmp_path):
    touch(tmp_path / "workspace_mcp.yaml", "bad: [")
    direct = touch(tmp_path / "repo-one" / "workspace_mcp.yaml")
    mcp._capture_events(True)
    try:
        assert mcp.Manifest.find_workspace(str(tmp_path / "repo-one")) == str(direct)
    finally:
        assert mcp._capture_events(False) == []


@pytest.mark.parametrize("name, found", [("repo-one", True), ("Repo-one", False), ("other", False),
                                         ("lib-b", True)])
def test_parent_walk_applies_to(tmp_path, name, found):
    parent = touch(tmp_path / "workspace_mcp.yaml", PARENT_OK)
    (tmp_path / name).mkdir()
    mcp._capture_events(True)
    try:
        got = mcp.Manifest.find_workspace(str(tmp_path / name))
    finally:
        events = mcp._capture_events(False)
    assert got == (str(parent) if found else None)
    messages = [e["message"] for e in events]
    if found:
        assert messages == ["manifest discovered via parent-walk fallback (workspace.applies_to matched)"]
        assert events[0]["fields"] == {"workspace_dir": str(tmp_path / name), "manifest": str(parent)}
    else:
        assert events[0]["fields"]["basename"] == name
        assert events[0]["fields"]["patterns"] == '["lib-{a,b}", "repo-*"]'


@pytest.mark.parametrize("text, mode, level, message", [
    ("workspace: {applies_to: [", 0o644, "warning", "parent-walk manifest exists but failed to parse; ignoring"),
    ("workspace: {kind: local}\n", 0o644, "warning", "parent-walk manifest exists but failed to parse; ignoring"),
    ("name: x\n", 0o644, "info", "parent-walk manifest does not declare workspace.applies_to; ignoring "
                                 "(set workspace.applies_to: <pattern> to opt in)"),
    (PARENT_OK, 0o666, "warning", "parent-walk manifest exists but failed to parse; ignoring"),
])
def test_parent_walk_refusals(tmp_path, text, mode, level, message):
    parent = touch(tmp_path / "workspace_mcp.yaml", text)
    os.chmod(parent, mode)
    (tmp_path / "repo-one").mkdir()
    mcp._capture_events(True)
    try:
        assert mcp.Manifest.find_workspace(str(tmp_path / "repo-one")) is None
    finally:
        events = mcp._capture_events(False)
    assert [(e["level"], e["message"], e["target"]) for e in events] == [(level, message, "toolwerk::server::manifest")]
    assert events[0]["fields"]["manifest"] == str(parent)


def test_parent_owned_by_another_user_is_ignored(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    parent = touch(tmp_path / "workspace_mcp.yaml", PARENT_OK)
    os.chown(parent, 4321, 4321)
    (tmp_path / "repo-one").mkdir()
    assert mcp.Manifest.find_workspace(str(tmp_path / "repo-one")) is None


def test_bare_relative_name_and_root(tmp_path, monkeypatch):
    touch(tmp_path / "workspace_mcp.yaml", PARENT_OK)
    (tmp_path / "repo-one").mkdir()
    monkeypatch.chdir(tmp_path)
    assert mcp.Manifest.find_workspace("repo-one") is None
    assert mcp.Manifest.find_workspace("./repo-one") == "./workspace_mcp.yaml"
    if not os.path.exists("/workspace_mcp.yaml"):
        assert mcp.Manifest.find_workspace("/") is None
