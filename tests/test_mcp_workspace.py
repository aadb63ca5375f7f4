"""Workspaces in GitHub mode: clones from a file:// mirror, the inventory, the
activation replies, the mends around git's exit status, repository names,
the idle sweep and the listing."""

import datetime
import json
import os
import pathlib
import subprocess

import pytest

import ombrix._mcp_internal as mcp

GIT_ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@example.invalid", "GIT_CONFIG_NOSYSTEM": "1"}
KEYS = ["cloned_at", "last_accessed", "access_count", "stale", "last_built_sha"]
SKIP = " [build skipped: HEAD matches last-built SHA]"


def git(*args, cwd=None):
    env = dict(os.environ, **GIT_ENV)
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout.strip()


class Remote:
    """A work repository pushed to a bare mirror at <mirror>/<org>/<repo>.git."""

    def __init__(self, base, name):
        self.work = base / "work" / name
        self.bare = base / "mirror" / f"{name}.git"
        self.work.mkdir(parents=True)
        git("init", "-q", "-b", "main", cwd=self.work)
        self.commit("first")
        self.bare.parent.mkdir(parents=True, exist_ok=True)
        git("clone", "-q", "--bare", str(self.work), str(self.bare))
        git("remote", "add", "origin", str(self.bare), cwd=self.work)

    def commit(self, text):
        (self.work / "file.txt").write_text(text)
        git("add", "file.txt", cwd=self.work)
        git("commit", "-q", "-m", text, cwd=self.work)

    def push_commit(self, text):
        self.commit(text)
        git("push", "-q", "origin", "main", cwd=self.work)

    def head(self):
        return git("rev-parse", "HEAD", cwd=self.work)


@pytest.fixture
def mirror(tmp_path, monkeypatch):
    monkeypatch.setenv("OMBRIX_GITHUB_WEB_URL", "file://" + str(tmp_path / "mirror"))
    return tmp_path


@pytest.fixture
def remote(mirror):
    return Remote(mirror, "org/repo")


def open_ws(path, days=30):
    ws = mcp.Workspace.open(str(path), days)
    calls = []
    ws.set_post_activate(lambda p, n: calls.append((p, n)))
    return ws, calls


def read_inventory(ws_dir):
    return json.loads((pathlib.Path(ws_dir) / "inventory.json").read_text())


def test_fresh_directory_gets_repos_and_an_empty_inventory(tmp_path):
    ws = mcp.Workspace.open(str(tmp_path / "a" / "ws"), 7)
    assert (tmp_path / "a" / "ws" / "repos").is_dir()
    assert (tmp_path / "a" / "ws" / "inventory.json").read_text() == "{}"
    assert (ws.kind(), ws.active_repo_name(), ws.active_repo_path()) == ("github", None, None)
    assert ws.workspace_dir() == str(tmp_path / "a" / "ws")


def test_clone_skip_update_and_force(remote, mirror):
    ws_dir = mirror / "ws"
    ws, calls = open_ws(ws_dir)
    clone = ws_dir / "repos" / "org" / "repo"
    assert ws.repo_management("org/repo") == f"Cloned 'org/repo' at {clone}."
    assert calls == [(str(clone), "org/repo")]
    entry = read_inventory(ws_dir)["org/repo"]
    assert list(entry) == KEYS
    assert entry["last_built_sha"] == remote.head() == git("rev-parse", "HEAD", cwd=clone)
    assert entry["access_count"] == 1 and entry["cloned_at"] == entry["last_accessed"]
    assert (ws.active_repo_name(), ws.active_repo_path()) == ("org/repo", str(clone))

    assert ws.repo_management("org/repo") == f"Activated (already up to date) 'org/repo' at {clone}.{SKIP}"
    assert len(calls) == 1
    remote.push_commit("second")
    assert ws.repo_management(update=True) == f"Updated 'org/repo' at {clone}."
    assert len(calls) == 2 and ws.last_built_sha("org/repo") == remote.head()
    assert ws.repo_management("org/repo", force_rebuild=True) == \
        f"Activated (already up to date) 'org/repo' at {clone}."
    assert len(calls) == 3
    assert read_inventory(ws_dir)["org/repo"]["access_count"] == 4


def test_a_raising_hook_keeps_the_reply_and_records_no_sha(remote, mirror):
    ws = mcp.Workspace.open(str(mirror / "ws"), 30)

    def hook(path, name):
        raise ValueError("boom")

    ws.set_post_activate(hook)
    mcp._capture_events(True)
    try:
        assert ws.repo_management("org/repo").startswith("Cloned 'org/repo' at ")
        events = mcp._capture_events(False)
    finally:
        mcp._capture_events(False)
    assert ws.last_built_sha("org/repo") is None
    assert [e["fields"]["message"] for e in events if e["target"] == "toolwerk::server::workspace"] == [
        "post-activate hook for org/repo failed: post_activate callback raised: ValueError: boom"]
    # Unchanged code, but the last build failed: the hook runs again.
    assert not ws.repo_management("org/repo").endswith(SKIP)


def test_vanished_remote_is_a_fetch_failure_not_a_success(remote, mirror):
    ws, calls = open_ws(mirror / "ws")
    ws.repo_management("org/repo")
    before = read_inventory(mirror / "ws")
    os.rename(remote.bare, remote.bare.with_name("gone.git"))
    reply = ws.repo_management(update=True)
    assert reply.startswith("update failed: git fetch failed: ") and len(reply) > len("update failed: git fetch failed: ")
    assert ws.repo_management("org/repo").startswith("activate failed: git fetch failed: ")
    assert len(calls) == 1 and read_inventory(mirror / "ws") == before


def test_clone_of_a_missing_repository_changes_nothing(mirror):
    ws, calls = open_ws(mirror / "ws")
    assert ws.repo_management("org/missing").startswith("activate failed: git clone failed: ")
    assert read_inventory(mirror / "ws") == {} and ws.active_repo_name() is None and calls == []


def test_a_workspace_named_like_an_option_clones(remote, mirror, monkeypatch):
    monkeypatch.chdir(mirror)
    ws, calls = open_ws("-ws")
    assert ws.repo_management("org/repo") == "Cloned 'org/repo' at -ws/repos/org/repo."
    assert (mirror / "-ws" / "repos" / "org" / "repo" / "file.txt").read_text() == "first"


def test_one_malformed_entry_leaves_the_others(remote, mirror):
    ws_dir = mirror / "ws"
    ws, _ = open_ws(ws_dir)
    ws.repo_management("org/repo")
    inv = read_inventory(ws_dir)
    inv["bad/entry"] = {"cloned_at": "2025-01-01T00:00:00"}  # no last_accessed
    (ws_dir / "inventory.json").write_text(json.dumps(inv))
    ws.repo_management("org/repo")
    after = read_inventory(ws_dir)
    assert "bad/entry" not in after and after["org/repo"]["last_built_sha"] == remote.head()


def test_a_file_that_is_not_json_is_kept_as_bak(tmp_path):
    ws_dir = tmp_path / "ws"
    ws_dir.mkdir()
    (ws_dir / "inventory.json").write_text("not json {")
    mcp.Workspace.open(str(ws_dir), 1)
    assert (ws_dir / "inventory.json.bak").read_text() == "not json {"
    assert (ws_dir / "inventory.json").read_text() == "{}"


FIRST = "Invalid repo name {}. Expected 'org/repo' (exactly one slash)."
SECOND = "Invalid repo name {}. Letters/digits/dots/hyphens/underscores only."


@pytest.mark.parametrize("name, expected", [
    ("a/b/c", FIRST.format('"a/b/c"')),
    ("/a", FIRST.format('"/a"')),
    ("a/", FIRST.format('"a/"')),
    ("ab", FIRST.format('"ab"')),
    ("a/b c", SECOND.format('"a/b c"')),
    ("a/r\u00e9po", SECOND.format('"a/r\u00e9po"')),
    ("a/b=c", SECOND.format('"a/b=c"')),
    ("a/-c\n", SECOND.format('"a/-c\\n"')),
    ("../..", 'Invalid repo name "../..". '),
    ("org/..", 'Invalid repo name "org/..". '),
    ("./x", 'Invalid repo name "./x". '),
])
def test_refused_names_touch_nothing(mirror, remote, name, expected):
    ws_dir = mirror / "ws"
    ws, calls = open_ws(ws_dir)
    for delete in (False, True):
        reply = ws.repo_management(name, delete=delete)
        assert reply.startswith(expected) if expected.endswith(". ") else reply == expected
    assert read_inventory(ws_dir) == {} and calls == []
    assert list((ws_dir / "repos").iterdir()) == []


def stamp(delta):
    return (datetime.datetime.now(datetime.timezone.utc) - delta).strftime("%Y-%m-%dT%H:%M:%S")


def entry(last, count=0, stale=False):
    return {"cloned_at": last, "last_accessed": last, "access_count": count, "stale": stale}


def test_sweep_and_listing(tmp_path):
    ws_dir = tmp_path / "ws"
    for name in ("a/b", "c/d", "e/f", "g/h"):
        (ws_dir / "repos" / name).mkdir(parents=True)
    inv = {"a/b": entry(stamp(datetime.timedelta(days=10)), 2),
           "e/f": entry(stamp(datetime.timedelta(hours=30)), 1),
           "g/h": entry("garbage-that-does-not-parse", 5),
           "x/y": entry(stamp(datetime.timedelta(minutes=5)), 0, stale=True)}
    ws_dir.mkdir(exist_ok=True)
    (ws_dir / "inventory.json").write_text(json.dumps(inv))
    ws = mcp.Workspace.open(str(ws_dir), 7)
    # c/d was found on disk with its directory's time; x/y has no clone.
    assert read_inventory(ws_dir)["c/d"]["access_count"] == 0
    reply = ws.repo_management()
    assert reply == (
        "[Swept 2 idle repo(s) (>7d): a/b, g/h]\n\n"
        "2 live repo(s):\n"
        "  c/d  (0 accesses, last just now)\n"
        "  e/f  (1 access, last 1d ago)\n\n"
        "3 stale repo(s):\n"
        "  a/b  [STALE \u2014 re-fetch with repo_management('a/b')]  (2 accesses, last 10d ago)\n"
        "  g/h  [STALE \u2014 re-fetch with repo_management('g/h')]  (5 accesses, last unknown)\n"
        "  x/y  [STALE \u2014 re-fetch with repo_management('x/y')]  (0 accesses, last just now)")
    assert not (ws_dir / "repos" / "a").exists() and not (ws_dir / "repos" / "g").exists()
    assert (ws_dir / "repos" / "e" / "f").is_dir()
    assert not ws.repo_management().startswith("[Swept")


def test_delete_prunes_and_clears_the_active_repo(remote, mirror):
    Remote(mirror, "org/other")
    ws_dir = mirror / "ws"
    ws, _ = open_ws(ws_dir)
    ws.repo_management("org/other")
    ws.repo_management("org/repo")
    assert ws.repo_management("org/other", delete=True) == "Deleted repo."
    assert (ws_dir / "repos" / "org").is_dir()
    assert ws.repo_management("org/repo", delete=True) == "Deleted repo. Active repo cleared."
    assert not (ws_dir / "repos" / "org").exists()
    assert (ws.active_repo_name(), ws.active_repo_path()) == (None, None)
    assert all(e["stale"] for e in read_inventory(ws_dir).values())
    assert ws.repo_management("org/repo", delete=True) == "Nothing to delete \u2014 'org/repo' not found."
    assert ws.repo_management(update=True) == "No active repository. Call repo_management('org/repo') first."
    # A stale entry is cloned afresh.
    assert ws.repo_management("org/repo").startswith("Cloned ")
    assert read_inventory(ws_dir)["org/repo"]["stale"] is False


def test_listing_of_an_empty_workspace_and_local_only_call(tmp_path):
    ws = mcp.Workspace.open(str(tmp_path / "ws"), 3)
    assert ws.repo_management() == "No repos cloned yet. Call repo_management('org/repo') to clone one."
    assert ws.repo_management(delete=True) == ws.repo_management()
    assert ws.set_root_dir(str(tmp_path)) == "set_root_dir is only valid in local-workspace mode."


def test_workspace_dir_that_is_a_file_fails_to_open(tmp_path):
    (tmp_path / "f").write_text("x")
    with pytest.raises(RuntimeError, match=f"^failed to create workspace dir {tmp_path / 'f'}$"):
        mcp.Workspace.open(str(tmp_path / "f"), 1)


@pytest.mark.parametrize("days, error", [(-1, OverflowError), (2 ** 32, OverflowError), (None, TypeError),
                                         ("7", TypeError)])
def test_open_refuses_bad_day_counts(tmp_path, days, error):
    with pytest.raises(error):
        mcp.Workspace.open(str(tmp_path / "ws"), days)


def test_python_face_edge_cases(tmp_path):
    ws = mcp.Workspace.open(str(tmp_path / "ws"), 0)
    first = lambda p, n: None  # noqa: E731
    ws.set_post_activate(first)
    with pytest.raises(RuntimeError, match="^post_activate already registered$"):
        ws.set_post_activate(lambda p, n: None)
    for flag in ("delete", "update", "force_rebuild"):
        with pytest.raises(TypeError, match=f"argument '{flag}'"):
            ws.repo_management(**{flag: None})
    with pytest.raises(TypeError):
        mcp.Workspace()
    assert ws.last_built_sha("a/b") is None


def test_overlapping_activations_keep_both_inventory_updates(remote, mirror):
    import threading
    Remote(mirror, "org/other")
    ws, calls = open_ws(mirror / "ws")
    threads = [threading.Thread(target=ws.repo_management, args=(n,)) for n in ("org/repo", "org/other")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    inv = read_inventory(mirror / "ws")
    assert sorted(inv) == ["org/other", "org/repo"] and all(e.get("last_built_sha") for e in inv.values())
    assert sorted(n for _, n in calls) == ["org/other", "org/repo"]


def test_opening_discovers_clones_and_marks_missing_ones_stale(tmp_path):
    ws_dir = tmp_path / "ws"
    (ws_dir / "repos" / "a" / "b").mkdir(parents=True)
    (ws_dir / "repos" / "a" / ".cache").mkdir()
    (ws_dir / "repos" / ".hidden" / "x").mkdir(parents=True)
    (ws_dir / "repos" / "a" / "notes.txt").write_text("n")
    os.utime(ws_dir / "repos" / "a" / "b", (0, 1735787045))  # 2025-01-02T03:04:05
    (ws_dir / "inventory.json").write_text(json.dumps({"gone/repo": entry("2025-01-01T00:00:00", 3)}))
    mcp.Workspace.open(str(ws_dir), 7)
    assert read_inventory(ws_dir) == {
        "a/b": {"cloned_at": "2025-01-02T03:04:05", "last_accessed": "2025-01-02T03:04:05", "access_count": 0,
                "stale": False},
        "gone/repo": dict(entry("2025-01-01T00:00:00", 3), stale=True)}
    # A clone directory that comes back does not clear the flag.
    (ws_dir / "repos" / "gone" / "repo").mkdir(parents=True)
    mcp.Workspace.open(str(ws_dir), 7)
    assert read_inventory(ws_dir)["gone/repo"]["stale"] is True


def test_inventory_text_null_sha_extra_keys_and_repeated_keys(tmp_path):
    ws_dir = tmp_path / "ws"
    ws_dir.mkdir()
    (ws_dir / "inventory.json").write_text(
        '{"a/b": {"cloned_at": "2025-01-02T03:04:05", "last_accessed": "2025-01-03T00:00:00",'
        ' "access_count": 2, "last_built_sha": null, "extra": [1]},'
        ' "c/d": {"cloned_at": "x", "last_accessed": "y", "stale": true, "stale": false}}')
    ws = mcp.Workspace.open(str(ws_dir), 7)
    assert (ws_dir / "inventory.json").read_text() == (
        '{\n  "a/b": {\n    "cloned_at": "2025-01-02T03:04:05",\n    "last_accessed": "2025-01-03T00:00:00",\n'
        '    "access_count": 2,\n    "stale": true\n  }\n}')
    assert ws.last_built_sha("a/b") is None


def days_since_2025_01_03():
    return (datetime.datetime.now(datetime.timezone.utc)
            - datetime.datetime(2025, 1, 3, tzinfo=datetime.timezone.utc)).days


# "{days}" stands for the whole days since the entry's time, counted when the
# test runs (a count taken at import goes stale when the run crosses midnight).
@pytest.mark.parametrize("text, age", [
    ("2025-01-03T00:00:00", "{days}d ago"),
    ("2025-01-03T00:00:00Z", "{days}d ago"),
    ("2025-01-03T00:00:00.123", "{days}d ago"),
    ("2025/01/03 00h00m00", "{days}d ago"),  # separators are not examined
    ("2025-01-03", "unknown"),
    ("1969-12-31T23:59:59", "unknown"),
    ("2025-0x-03T00:00:00", "unknown"),
])
def test_listing_ages_read_the_fixed_fields_only(tmp_path, text, age):
    ws_dir = tmp_path / "ws"
    ws_dir.mkdir()
    (ws_dir / "repos" / "a" / "b").mkdir(parents=True)
    (ws_dir / "inventory.json").write_text(json.dumps({"a/b": entry(text, 1)}))
    ws = mcp.Workspace.open(str(ws_dir), 2 ** 32 - 1)
    before = days_since_2025_01_03()
    got = ws.repo_management()
    expected = {age.format(days=d) for d in {before, days_since_2025_01_03()}}
    assert got in {f"1 live repo(s):\n  a/b  (1 access, last {a})" for a in expected}


@pytest.mark.parametrize("ago, count, detail", [
    (datetime.timedelta(minutes=30), 0, "0 accesses, last just now"),
    (datetime.timedelta(minutes=90), 1, "1 access, last 1h ago"),
    (datetime.timedelta(hours=47), 5, "5 accesses, last 1d ago"),
])
def test_listing_detail_rounds_ages_down(tmp_path, ago, count, detail):
    ws_dir = tmp_path / "ws"
    (ws_dir / "repos" / "a" / "b").mkdir(parents=True)
    (ws_dir / "inventory.json").write_text(json.dumps({"a/b": entry(stamp(ago), count)}))
    ws = mcp.Workspace.open(str(ws_dir), 2 ** 32 - 1)
    assert ws.repo_management() == f"1 live repo(s):\n  a/b  ({detail})"


def test_git_never_waits_for_a_password(tmp_path, monkeypatch):
    import http.server
    import threading

    class AskForLogin(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="r"')
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AskForLogin)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("OMBRIX_GITHUB_WEB_URL", f"http://127.0.0.1:{server.server_address[1]}")
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
        monkeypatch.setenv("GIT_TERMINAL_PROMPT", "1")
        for var in ("GIT_ASKPASS", "SSH_ASKPASS"):
            monkeypatch.delenv(var, raising=False)
        ws, calls = open_ws(tmp_path / "ws")
        assert ws.repo_management("org/private").startswith("activate failed: git clone failed: ")
        assert calls == [] and read_inventory(tmp_path / "ws") == {}
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("how", ["delete", "sweep"])
def test_a_linked_org_directory_never_lets_a_removal_leave_the_workspace(tmp_path, how):
    """repos/evil links to a directory outside the workspace whose layout
    matches a clone: neither a delete nor the idle sweep may empty it, and
    the link itself is left for the operator."""
    outside = tmp_path / "outside"
    (outside / "proj").mkdir(parents=True)
    (outside / "proj" / "precious.txt").write_text("keep")
    ws_dir = tmp_path / "ws"
    (ws_dir / "repos").mkdir(parents=True)
    (ws_dir / "repos" / "evil").symlink_to(outside, target_is_directory=True)
    # A clone that is itself a link: the link goes, its target stays.
    (ws_dir / "repos" / "org").mkdir()
    (ws_dir / "repos" / "org" / "linked").symlink_to(outside / "proj", target_is_directory=True)
    if how == "sweep":
        ws_dir.joinpath("inventory.json").write_text(json.dumps(
            {"evil/proj": entry(stamp(datetime.timedelta(days=40))),
             "org/linked": entry(stamp(datetime.timedelta(days=40)))}))
    ws = mcp.Workspace.open(str(ws_dir), 7)
    if how == "delete":
        assert ws.repo_management("evil/proj", delete=True).startswith("delete failed: refused")
        assert ws.repo_management("org/linked", delete=True) == "Deleted repo."
    else:
        reply = ws.repo_management()
        assert reply.startswith("[Swept 1 idle repo(s) (>7d): org/linked]")
        assert read_inventory(ws_dir)["evil/proj"]["stale"] is False
    assert (outside / "proj" / "precious.txt").read_text() == "keep"
    assert (ws_dir / "repos" / "evil").is_symlink()
    assert not os.path.lexists(ws_dir / "repos" / "org" / "linked")
