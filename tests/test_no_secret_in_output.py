"""A known fake token travels every path that takes one (a `.env` file, the
GITHUB_TOKEN it supplies, `repo_tree(token=...)`, a git that echoes its
credentials back) and appears in no captured output: stdout, stderr, exception
texts, the server's diagnostic events, a bug report, the built graph.

The run happens in a child process, so that the variables the `.env` file sets
stay out of the test process and every byte the engine writes is captured.
"""

import base64
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

TOKEN = "ghp_FAKE0robust0token0d41d8cd98f00b204e9800998ecf8427e"
ENV_SECRET = "sk-fake-env-secret-5f4dcc3b5aa765d61d8327deb882cf99"
# the token as git receives it, inside an Authorization header
TOKEN_HEADER = base64.b64encode(f"x-access-token:{TOKEN}".encode()).decode()

# A git that never touches the network: it echoes everything it was given
# (arguments and the GIT_* environment, where the credentials travel) to
# stderr, then fails or makes a one-file checkout in the target directory.
FAKE_GIT = """#!/bin/bash
echo "fatal: git $* with $(env | grep '^GIT_' | tr '\\n' ' ')" >&2
if [ -n "$FAKE_GIT_OK" ]; then
  mkdir -p "${@: -1}" && echo 'def f():\n    pass' > "${@: -1}/a.py"
  exit 0
fi
exit 128
"""

CHILD = textwrap.dedent("""
    import os, sys
    import ombrix
    mcp, ct = ombrix._mcp_internal, ombrix._ombrix_code_tree
    work = sys.argv[1]

    def attempt(label, fn):
        try:
            r = fn()
            print(label, "returned", repr(r))
            return r
        except Exception as e:
            print(label, "raised", type(e).__name__, str(e))

    mcp._capture_events(True)
    attempt("env", lambda: mcp.load_env_walk(os.path.join(work, "project", "sub")))
    import ctypes
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    print("env-loaded", libc.getenv(b"GITHUB_TOKEN") is not None)  # os.environ is a snapshot
    for name in ("FAKE_GIT_FAIL", "FAKE_GIT_OK"):
        if name == "FAKE_GIT_OK":
            os.environ["FAKE_GIT_OK"] = "1"
        # the token from the .env (through GITHUB_TOKEN) and the one given outright
        attempt(name + "-env", lambda: ct.repo_tree("org/proj", clone_to=os.path.join(work, "c1"), verbose=True))
        g = attempt(name + "-arg", lambda: ct.repo_tree("org/proj", clone_to=os.path.join(work, "c2"),
                                                        token=sys.argv[2], verbose=True))
    if g is not None:
        print("graph", g.cypher("MATCH (n) RETURN properties(n) AS p").to_list())
        print("describe", g.describe())
        attempt("bug", lambda: g.bug_report("MATCH (n) RETURN n", "rows", "more rows", "d",
                                            path=os.path.join(work, "bugs.md")))
    attempt("manifest", lambda: mcp.Manifest.load(os.path.join(work, "project", "ombrix.yaml")))
    print("events", mcp._capture_events(False))
""")


@pytest.fixture
def run(tmp_path):
    project = tmp_path / "project"
    (project / "sub").mkdir(parents=True)
    (project / ".env").write_text(f"GITHUB_TOKEN={TOKEN}\nOMBRIX_FAKE_API_KEY={ENV_SECRET}\n")
    (project / ".env").chmod(0o600)
    # a manifest naming the secret variable: its value must not be echoed either
    (project / "ombrix.yaml").write_text("name: p\nenv:\n  key: ${OMBRIX_FAKE_API_KEY}\nbogus: [\n")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "git").write_text(FAKE_GIT)
    (bindir / "git").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "GITHUB_TOKEN" and not k.startswith("GIT_")}
    env.update(PATH=f"{bindir}:{env['PATH']}", OMBRIX_GITHUB_WEB_URL=f"file://{tmp_path}/remotes",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p), HOME=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), TOKEN], env=env, capture_output=True,
                          text=True, timeout=120, cwd=tmp_path)
    return proc, tmp_path


def test_the_run_reached_every_path(run):
    proc, _ = run
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "env-loaded True" in out
    # git got the credentials (and echoed them, masked)
    assert "FAKE_GIT_FAIL-env raised RuntimeError git clone failed: fatal: git " in out
    assert "GIT_CONFIG_VALUE_0=Authorization: Basic ***" in out
    assert "FAKE_GIT_FAIL-arg raised RuntimeError git clone failed: " in out
    assert "FAKE_GIT_OK-arg returned" in out and "graph [" in out
    assert "manifest raised" in out


@pytest.mark.parametrize("secret", [TOKEN, TOKEN_HEADER, ENV_SECRET], ids=["token", "token-header", "env-value"])
def test_no_secret_in_any_output(run, secret):
    proc, work = run
    assert secret not in proc.stdout
    assert secret not in proc.stderr
    written = [p for p in work.rglob("*") if p.is_file() and p.name != ".env"]
    assert [str(p) for p in written if secret in p.read_text(errors="replace")] == []
    assert pathlib.Path(work / "bugs.md").exists()
