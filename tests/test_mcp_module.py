"""The _mcp_internal submodule: registration, signatures, argument rules."""

import sys

import pytest

import ombrix
import ombrix._mcp_internal as mcp


def test_dotted_import_is_the_parent_attribute():
    assert mcp is ombrix._mcp_internal
    assert sys.modules["ombrix._mcp_internal"] is mcp
    assert mcp.__doc__ is None


def test_registration_order_and_private_hooks():
    assert mcp.__all__ == ["read_source", "grep", "list_source", "ping", "git_api", "has_github_token",
                           "start_watch", "load_env_walk",
                           "GithubIssues", "Manifest", "Workspace", "WatchHandle", "Skill", "SkillRegistry"]
    assert "_capture_events" not in mcp.__all__ and callable(mcp._capture_events)


@pytest.mark.parametrize("name, signature", [
    ("read_source", "(file_path, source_roots, *, start_line=None, end_line=None, grep=None, "
                    "grep_context=None, max_matches=None, max_chars=None)"),
    ("grep", "(pattern, source_roots, *, glob=None, context=0, max_results=None, case_insensitive=False)"),
    ("list_source", "(source_roots, *, path=..., depth=1, glob=None, dirs_only=False)"),
    ("ping", "(message=None)"),
    ("start_watch", "(dir, callback=None, debounce_ms=500)"),
    ("load_env_walk", "(start_path)"),
    ("git_api", "(repo, path, *, truncate_at=80000)"),
    ("has_github_token", "()"),
])
def test_text_signatures(name, signature):
    fn = getattr(mcp, name)
    assert fn.__text_signature__ == signature
    assert fn.__module__ == "_mcp_internal"
    assert fn.__doc__.strip()


@pytest.mark.parametrize("cls, member, signature", [
    ("WatchHandle", "stop", "($self)"),
    ("Manifest", "load", "(path)"),
    ("Manifest", "as_dict", "($self)"),
    ("Manifest", "find_sibling", "(graph_path)"),
    ("Manifest", "find_workspace", "(workspace_dir)"),
    ("SkillRegistry", "from_manifest", "(manifest_path, *, include_bundled=True)"),
    ("SkillRegistry", "skills", "($self)"),
    ("Workspace", "open", "(workspace_dir, stale_after_days)"),
    ("Workspace", "open_local", "(root)"),
    ("Workspace", "set_post_activate", "($self, callable)"),
    ("Workspace", "repo_management", "($self, name=None, delete=False, update=False, force_rebuild=False)"),
    ("Workspace", "set_root_dir", "($self, path)"),
    ("Workspace", "last_built_sha", "($self, name)"),
])
def test_class_signatures_and_no_constructor(cls, member, signature):
    assert getattr(getattr(mcp, cls), member).__text_signature__ == signature
    with pytest.raises(TypeError):
        getattr(mcp, cls)()


@pytest.mark.parametrize("args, expected", [((), "pong"), ((None,), "pong"), (("abc",), "abc")])
def test_ping(args, expected):
    assert mcp.ping(*args) == expected


def test_ping_refuses_a_non_string():
    with pytest.raises(TypeError, match="argument 'message'"):
        mcp.ping(1)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: mcp.read_source("a", "/tmp"), TypeError, "argument 'source_roots'"),
    (lambda: mcp.grep("a", "/tmp"), TypeError, "argument 'source_roots'"),
    (lambda: mcp.list_source("/tmp"), TypeError, "argument 'source_roots'"),
    (lambda: mcp.grep("a", ["/tmp", 3]), TypeError, "argument 'source_roots'"),
    (lambda: mcp.grep("a", None), TypeError, "argument 'source_roots'"),
    (lambda: mcp.read_source("a", ["/tmp"], start_line=-1), OverflowError, ""),
    (lambda: mcp.read_source("a", ["/tmp"], max_chars=2**64), OverflowError, ""),
    (lambda: mcp.grep("a", ["/tmp"], context=None), TypeError, "argument 'context'"),
    (lambda: mcp.grep("a", ["/tmp"], case_insensitive=1), TypeError, "argument 'case_insensitive'"),
    (lambda: mcp.list_source(["/tmp"], path=None), TypeError, "argument 'path'"),
    (lambda: mcp.list_source(["/tmp"], depth=None), TypeError, "argument 'depth'"),
    (lambda: mcp.start_watch("/tmp", None, None), TypeError, "argument 'debounce_ms'"),
    (lambda: mcp.start_watch("/tmp", debounce_ms=-1), OverflowError, ""),
    (lambda: mcp.load_env_walk(None), TypeError, "argument 'start_path'"),
    (lambda: mcp.grep("a", ["/tmp"], 0), TypeError, "grep()"),
    (lambda: mcp.read_source("a", ["/tmp"], bogus=1), TypeError, "bogus"),
])
def test_conversion_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_optional_counts_take_none(tmp_path):
    (tmp_path / "a.txt").write_text("x\n")
    assert mcp.read_source("a.txt", (str(tmp_path),), start_line=None) == "a.txt  (1 lines)\nx"
    assert mcp.grep("x", [str(tmp_path)], max_results=None) == "a.txt:1:x"
