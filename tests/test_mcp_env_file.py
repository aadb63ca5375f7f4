"""load_env_walk: the first trusted .env upward supplies environment defaults."""

import ctypes
import os

import pytest

from ombrix import _mcp_internal as mcp

PREFIX = "OMBRIX_ENV_TEST_"


_libc = ctypes.CDLL(None)
_libc.unsetenv.argtypes = [ctypes.c_char_p]


def c_environ():
    """The process environment as C code sees it (os.environ is a snapshot)."""
    env = ctypes.POINTER(ctypes.c_char_p).in_dll(_libc, "environ")
    out, i = {}, 0
    while env[i] is not None:
        k, _, v = env[i].decode().partition("=")
        out[k] = v
        i += 1
    return out


def ours():
    return {k: v for k, v in c_environ().items() if PREFIX in k}


@pytest.fixture
def clean_env(monkeypatch):
    def clear():
        for k in ours():
            _libc.unsetenv(k.encode())
            os.environ.pop(k, None)
    clear()
    yield monkeypatch
    clear()


def write_env(path, text):
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    os.chmod(path, 0o600)
    return path


P = PREFIX
CASES = [
    (f"{P}A=B=C\n", {f"{P}A": "B=C"}),
    (f"{P}Q=' spaced '\n", {f"{P}Q": " spaced "}),
    (f'{P}U="unterminated\n', {f"{P}U": '"unterminated'}),
    (f'{P}D="double"\r\n', {f"{P}D": "double"}),
    (f"export {P}E=x\n", {f"export {P}E": "x"}),
    (f"=value\nno equals here\n# {P}C=comment\n", {}),
    (f"  {P}T  =  trimmed  \n", {f"{P}T": "trimmed"}),
    (f"{P}H=a # not a comment\n", {f"{P}H": "a # not a comment"}),
    (f"{P}EMPTY=\n", {f"{P}EMPTY": ""}),
    (f"{P}TWICE=first\n{P}TWICE=second\n", {f"{P}TWICE": "first"}),
    (f"{P}X=$HOME\n", {f"{P}X": "$HOME"}),
    (f"{P}NUL=a\0b\n{P}OK=1", {f"{P}OK": "1"}),
]


@pytest.mark.parametrize("text, expected", CASES)
def test_assignment_rules(tmp_path, clean_env, text, expected):
    env = write_env(tmp_path / ".env", text)
    assert mcp.load_env_walk(str(tmp_path)) == str(env)
    assert ours() == expected


def test_walks_upward_and_nearer_wins(tmp_path, clean_env):
    deep = tmp_path / "a" / "b" / "c"
    deep.mkdir(parents=True)
    write_env(tmp_path / ".env", f"{P}FAR=1\n")
    assert mcp.load_env_walk(str(deep)) == str(tmp_path / ".env")
    assert ours()[f"{P}FAR"] == "1"
    write_env(tmp_path / "a" / ".env", f"{P}NEAR=1\n")
    assert mcp.load_env_walk(str(deep / "file.txt")) == str(tmp_path / "a" / ".env")


def test_existing_variables_are_kept(tmp_path, clean_env):
    clean_env.setenv(f"{P}SET", "mine")
    clean_env.setenv(f"{P}BLANK", "")
    write_env(tmp_path / ".env", f"{P}SET=theirs\n{P}BLANK=theirs\n")
    mcp.load_env_walk(str(tmp_path))
    assert ours() == {f"{P}SET": "mine", f"{P}BLANK": ""}


def test_a_directory_named_env_is_passed(tmp_path, clean_env):
    (tmp_path / "sub" / ".env").mkdir(parents=True)
    write_env(tmp_path / ".env", f"{P}UP=1\n")
    assert mcp.load_env_walk(str(tmp_path / "sub")) == str(tmp_path / ".env")


def test_invalid_utf8_is_found_but_sets_nothing(tmp_path, clean_env):
    env = write_env(tmp_path / ".env", f"{P}BAD=caf".encode() + b"\xe9\n")
    assert mcp.load_env_walk(str(tmp_path)) == str(env)
    assert ours() == {}


@pytest.mark.parametrize("mode, owner", [(0o666, None), (0o620, None), (0o602, None), (0o600, 4321)])
def test_a_file_others_can_write_is_passed_over(tmp_path, clean_env, mode, owner):
    sub = tmp_path / "sub"
    sub.mkdir()
    write_env(tmp_path / ".env", f"{P}SAFE=1\n")
    unsafe = write_env(sub / ".env", f"{P}UNSAFE=1\nGIT_SSH_COMMAND=evil\n")
    os.chmod(unsafe, mode)
    if owner is not None:
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(unsafe, owner, owner)
    assert mcp.load_env_walk(str(sub)) == str(tmp_path / ".env")
    assert ours() == {f"{P}SAFE": "1"}
    assert c_environ().get("GIT_SSH_COMMAND") != "evil"


def test_relative_start_and_nothing_found(tmp_path, clean_env, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").mkdir()
    # No .env from here up to / (assuming none at the file-system root).
    if not any(os.path.exists(os.path.join(p, ".env")) for p in [str(tmp_path), *map(str, tmp_path.parents)]):
        assert mcp.load_env_walk("x") is None
    write_env(tmp_path / ".env", f"{P}REL=1\n")
    assert mcp.load_env_walk("x") == str(tmp_path / ".env")
    assert mcp.load_env_walk("") == ".env"
