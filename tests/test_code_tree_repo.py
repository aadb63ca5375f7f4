"""`repo_tree` against local repositories (file:// through
OMBRIX_GITHUB_WEB_URL) with a recording `git` first on PATH: the clone
arguments, the token's way to git, reuse of a clone and its branch, the
name rules, manifests that point outside the clone, and the clone address
rules."""

import base64
import json
import os
import shutil
import subprocess

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

REAL_GIT = shutil.which("git")
pytestmark = pytest.mark.skipif(REAL_GIT is None, reason="git is not installed")

RECORDER = """#!/bin/bash
{
  printf '%s\\n' "$(python3 -c 'import json,os,sys; print(json.dumps({"argv": sys.argv[1:],
    "env": {k: v for k, v in os.environ.items() if k.startswith("GIT_")},
    "stdin": os.readlink("/proc/self/fd/0"),
    "base_mode": oct(os.stat(os.path.dirname(os.path.dirname(sys.argv[-1]))).st_mode & 0o777)}))' "$@")"
} >> "$GIT_RECORD"
if [ -n "$FAKE_GIT_FAIL" ]; then echo "$FAKE_GIT_FAIL" >&2; exit 128; fi
exec REAL_GIT "$@"
"""


def git(*args, cwd=None):
    subprocess.run([REAL_GIT, *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def remote(tmp_path, monkeypatch):
    """A bare repository org/proj.git with branch main and tag v1 (the tag one
    commit behind), reachable as file://; git records every run."""
    remotes = tmp_path / "remotes"
    work = tmp_path / "work"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "far.py").write_text("def far():\n    pass\n")
    work.mkdir()
    git("init", "-q", "-b", "main", cwd=work)
    (work / "pkg").mkdir()
    (work / "pkg" / "__init__.py").write_text("def first():\n    pass\n")
    git("add", ".", cwd=work)
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one", cwd=work)
    git("tag", "-a", "v1", "-m", "v1", cwd=work)
    (work / "pkg" / "mod.py").write_text("def second():\n    pass\n")
    (work / "pyproject.toml").write_text(
        '[project]\nname = "proj"\n[tool.hatch.build.targets.wheel]\n'
        f'packages = ["pkg", "..", "{outside}", "linked", "../../../outside"]\n'
        f'[tool.pytest.ini_options]\ntestpaths = ["..", "{outside}"]\n')
    os.symlink(outside, work / "linked")
    git("add", ".", cwd=work)
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "two", cwd=work)
    (remotes / "org").mkdir(parents=True)
    git("clone", "-q", "--bare", str(work), str(remotes / "org" / "proj.git"))
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "git").write_text(RECORDER.replace("REAL_GIT", REAL_GIT))
    (bindir / "git").chmod(0o755)
    record = tmp_path / "git.log"
    record.write_text("")
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("PATH", f"{bindir}:{os.environ['PATH']}")
    monkeypatch.setenv("GIT_RECORD", str(record))
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    monkeypatch.setenv("OMBRIX_GITHUB_WEB_URL", f"file://{remotes}")
    monkeypatch.delenv("GITHUB_TOKEN", raising=False)
    monkeypatch.delenv("FAKE_GIT_FAIL", raising=False)

    class Remote:
        base = remotes
        tmp = private_tmp
        outside = tmp_path / "outside"

        @staticmethod
        def runs():
            return [json.loads(line) for line in record.read_text().splitlines()]

    return Remote


def functions(g):
    return {r["n"] for r in g.cypher("MATCH (f:Function) RETURN f.name AS n").to_list()}


def test_clone_into_a_temporary_directory(remote, capfd):
    g = ct.repo_tree("org/proj", verbose=True)
    assert functions(g) == {"first", "second"}
    [run] = remote.runs()
    url = f"file://{remote.base}/org/proj.git"
    assert run["argv"][:5] == ["clone", "--depth", "1", "--", url]
    target = run["argv"][5]
    assert os.path.basename(os.path.dirname(os.path.dirname(target))).startswith(".tmp")
    assert run["base_mode"] == "0o700"
    assert run["env"]["GIT_TERMINAL_PROMPT"] == "0" and run["stdin"] == "/dev/null"
    assert "GIT_CONFIG_COUNT" not in run["env"]
    err = capfd.readouterr().err
    assert f"Cloning {url} ...\n" in err and f"Cloned to {target}\n" in err
    assert os.listdir(remote.tmp) == []
    # The clone held a link out of it: removing the clone left its target.
    assert (remote.outside / "far.py").is_file()


@pytest.mark.parametrize("failure", ["clone", "save"])
def test_temporary_directory_removed_on_failure(remote, monkeypatch, tmp_path, failure):
    if failure == "clone":
        monkeypatch.setenv("FAKE_GIT_FAIL", "fatal: nope")
    with pytest.raises(RuntimeError):
        ct.repo_tree("org/proj", save_to=str(tmp_path / "missing" / "g.obq"))
    assert len(remote.runs()) == 1 and os.listdir(remote.tmp) == []


def test_reuse_and_branch(remote, tmp_path, capfd):
    base = tmp_path / "clones"
    ct.repo_tree("org/proj", clone_to=str(base), branch="main")
    assert remote.runs()[0]["argv"][3] == "--branch=main"
    capfd.readouterr()
    again = ct.repo_tree("org/proj", clone_to=base, branch="main", verbose=True)
    assert f"Using existing clone at {base}/org/proj\n" in capfd.readouterr().err
    assert len(remote.runs()) == 1 and functions(again) == {"first", "second"}
    with pytest.raises(RuntimeError, match="on main, not on the requested branch dev"):
        ct.repo_tree("org/proj", clone_to=str(base), branch="dev")
    assert len(remote.runs()) == 1


def test_reused_tag_clone(remote, tmp_path):
    base = tmp_path / "clones"
    assert functions(ct.repo_tree("org/proj", clone_to=str(base), branch="v1")) == {"first"}
    assert functions(ct.repo_tree("org/proj", clone_to=str(base), branch="v1")) == {"first"}
    with pytest.raises(RuntimeError, match="is on v1, not on the requested branch main"):
        ct.repo_tree("org/proj", clone_to=str(base), branch="main")
    assert len(remote.runs()) == 1


@pytest.mark.parametrize("layout", ["linked worktree", "separate git dir, relative gitfile"])
def test_reused_clone_whose_git_is_a_gitfile(remote, tmp_path, layout):
    """.git is a file naming the real git directory (a worktree or a
    submodule): the branch check follows it, as git does."""
    base = tmp_path / "clones"
    target = base / "org" / "proj"
    target.parent.mkdir(parents=True)
    url = f"file://{remote.base}/org/proj.git"
    if layout == "linked worktree":
        main = tmp_path / "main-clone"
        git("clone", "-q", url, str(main))
        git("worktree", "add", "-q", "-b", "side", str(target), cwd=main)
        branch, other = "side", "main"
    else:
        store = tmp_path / "store" / "proj.git"
        store.parent.mkdir()
        git("clone", "-q", "--separate-git-dir", str(store), url, str(target))
        (target / ".git").write_text("gitdir: " + os.path.relpath(store, target) + "\n")
        branch, other = "main", "side"
    assert (target / ".git").is_file()
    assert functions(ct.repo_tree("org/proj", clone_to=str(base), branch=branch)) == {"first", "second"}
    with pytest.raises(RuntimeError, match=f"is on {branch}, not on the requested branch {other}"):
        ct.repo_tree("org/proj", clone_to=str(base), branch=other)
    if layout == "linked worktree":
        # A detached worktree at the tag: its name is read from the shared refs.
        detached = tmp_path / "tags" / "org" / "proj"
        git("worktree", "add", "-q", "--detach", str(detached), "v1", cwd=tmp_path / "main-clone")
        assert functions(ct.repo_tree("org/proj", clone_to=str(tmp_path / "tags"), branch="v1")) == {"first"}
    assert remote.runs() == []


@pytest.mark.parametrize("given, env, used", [
    ("s3cret", None, "s3cret"),
    (None, "from-env", "from-env"),
    ("explicit", "from-env", "explicit"),
    ("", None, None),
    (None, "", None),
])
def test_token_reaches_git_through_its_environment(remote, tmp_path, monkeypatch, given, env, used):
    if env is not None:
        monkeypatch.setenv("GITHUB_TOKEN", env)
    base = tmp_path / "clones"
    ct.repo_tree("org/proj", clone_to=str(base), token=given)
    [run] = remote.runs()
    assert all(used is None or used not in a for a in run["argv"])
    config = (base / "org" / "proj" / ".git" / "config").read_text()
    assert "x-access-token" not in config and (used is None or used not in config)
    if used is None:
        assert "GIT_CONFIG_COUNT" not in run["env"]
    else:
        assert run["env"]["GIT_CONFIG_COUNT"] == "1"
        assert run["env"]["GIT_CONFIG_KEY_0"] == "http.extraHeader"
        header = base64.b64encode(f"x-access-token:{used}".encode()).decode()
        assert run["env"]["GIT_CONFIG_VALUE_0"] == f"Authorization: Basic {header}"


def test_git_error_masks_the_token(remote, monkeypatch, tmp_path):
    monkeypatch.setenv("FAKE_GIT_FAIL", "  fatal: token s3cret refused (s3cret)\n")
    with pytest.raises(RuntimeError) as e:
        ct.repo_tree("org/proj", clone_to=str(tmp_path / "c"), token="s3cret")
    assert str(e.value) == "git clone failed: fatal: token *** refused (***)"


def test_parent_that_cannot_be_made(remote, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError, match="^mkdir failed: "):
        ct.repo_tree("org/proj", clone_to=str(tmp_path / "file"))
    assert remote.runs() == []


def test_git_that_cannot_start(remote, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(RuntimeError, match="^git command failed: No such file or directory"):
        ct.repo_tree("org/proj", clone_to=str(tmp_path / "c"))


@pytest.mark.parametrize("repo", ["noslash", "a/b/c", "../x", "org/", "/repo", "org/..", "./x", "a b/c",
                                  "org/r\u00e9po", 'q"uote/x'])
def test_names_refused_before_anything_runs(remote, tmp_path, repo):
    base = tmp_path / "clones"
    with pytest.raises(RuntimeError) as e:
        ct.repo_tree(repo, clone_to=str(base))
    quoted = repo.replace("\\", "\\\\").replace('"', '\\"')
    assert str(e.value) == f'repo must be in \'org/repo\' format, got: "{quoted}"'
    assert remote.runs() == [] and not base.exists() and os.listdir(remote.tmp) == []


def test_outside_directory_is_not_reused(remote, tmp_path):
    # A directory the old slash count would have reused: base/../x.
    (tmp_path / "x" / "src").mkdir(parents=True)
    (tmp_path / "x" / "src" / "secret.py").write_text("def secret():\n    pass\n")
    with pytest.raises(RuntimeError, match="format"):
        ct.repo_tree("../x", clone_to=str(tmp_path / "clones"))


def test_cloned_manifest_cannot_reach_outside(remote, tmp_path, capfd):
    g = ct.repo_tree("org/proj", clone_to=str(tmp_path / "clones"), verbose=True)
    assert functions(g) == {"first", "second"}
    paths = {r["p"] for r in g.cypher("MATCH (f:File) RETURN f.path AS p").to_list()}
    assert paths == {"pkg/__init__.py", "pkg/mod.py"}
    assert "Source roots: pkg\n" in capfd.readouterr().err


def test_own_tree_keeps_outside_roots(remote, tmp_path):
    # build of the caller's own tree follows the manifest as written.
    ct.repo_tree("org/proj", clone_to=str(tmp_path / "clones"))
    g = ct.build(str(tmp_path / "clones" / "org" / "proj"))
    assert "far" in functions(g)


@pytest.mark.parametrize("address, ok, url", [
    (None, True, "https://github.com/org/proj.git"),
    ("", True, "https://github.com/org/proj.git"),
    ("https://git.example.org/", True, "https://git.example.org/org/proj.git"),
    ("HTTPS://git.example.org/mirror", True, "HTTPS://git.example.org/mirror/org/proj.git"),
    ("http://127.0.0.1:8080", True, "http://127.0.0.1:8080/org/proj.git"),
    ("http://localhost", True, "http://localhost/org/proj.git"),
    ("http://[::1]:9", True, "http://[::1]:9/org/proj.git"),
    ("http://example.org", False, None),
    ("http://127.0.0.1.example.org", False, None),
    ("ftp://example.org", False, None),
    ("example.org", False, None),
    ("https://", False, None),
    ("https://exa mple.org", False, None),
])
def test_clone_address_rules(remote, monkeypatch, tmp_path, address, ok, url):
    if address is None:
        monkeypatch.delenv("OMBRIX_GITHUB_WEB_URL")
    else:
        monkeypatch.setenv("OMBRIX_GITHUB_WEB_URL", address)
    monkeypatch.setenv("FAKE_GIT_FAIL", "stopped")
    with pytest.raises(RuntimeError) as e:
        ct.repo_tree("org/proj", clone_to=str(tmp_path / "c"))
    if ok:
        assert str(e.value) == "git clone failed: stopped"
        assert remote.runs()[0]["argv"][4] == url
    else:
        assert str(e.value).startswith("OMBRIX_GITHUB_WEB_URL: ") and remote.runs() == []
        assert not (tmp_path / "c").exists()
