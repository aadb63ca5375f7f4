"""The Wikidata dump cache (ombrix._wikidata_internal) against a dump server
on 127.0.0.1: first download, reuse, cooldown, resume after cuts and
interrupts, and the guarantee that the dump name only ever holds one
complete version of the served file.

Each cache call runs in a child process so that its standard-error lines
(written by the engine to fd 2) can be read, and so that SIGINT can be sent.
"""
import bz2
import hashlib
import inspect
import json
import os
import pathlib
import random
import signal
import stat
import subprocess
import sys
import time

import pytest

import ombrix
from ntriples_dump import make_dump, oracle
from wikidata_dump_server import DEFAULT_LAST_MODIFIED, DumpServer, http_date

W = ombrix._wikidata_internal
DUMP = "latest-truthy.nt.bz2"
PART = DUMP + ".part"
FIRST_TIME = "2025-01-06T21:09:37+00:00"
MODULE_DIR = os.path.dirname(ombrix.__file__)

CHILD = r"""
import json, sys
import ombrix
W = ombrix._wikidata_internal
args = json.loads(sys.argv[1])
try:
    if args.pop("remote", False):
        out = {"ok": W.remote_last_modified()}
    else:
        out = {"ok": list(W.ensure_dump(args.pop("workdir"), **args))}
except KeyboardInterrupt:
    out = {"error": ["KeyboardInterrupt", ""]}
except BaseException as e:
    out = {"error": [type(e).__name__, str(e)]}
print(json.dumps(out), flush=True)
"""


def body_of(n, seed=1):
    return random.Random(seed).randbytes(n)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def child_env(root):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR] + [p for p in sys.path if p])
    env["OMBRIX_WIKIDATA_DUMPS_URL"] = root
    return env


def call(root, workdir, **kw):
    """(result or ("error", type, message), stderr lines) of one child call."""
    args = dict(kw, workdir=str(workdir))
    p = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], env=child_env(root),
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout.strip().splitlines()[-1])
    result = tuple(out["ok"]) if "ok" in out else ("error", *out["error"])
    return result, p.stderr.splitlines()


def remote_time(root):
    p = subprocess.run([sys.executable, "-c", CHILD, json.dumps({"remote": True})], env=child_env(root),
                       capture_output=True, text=True, timeout=60)
    return json.loads(p.stdout)["ok"]


def set_age(path, days, fraction_ns=0):
    t = int((time.time() - days * 86400)) * 10**9 + fraction_ns
    os.utime(path, ns=(t, t))
    return t


def rfc3339(epoch_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(epoch_seconds))


def size_text(n):
    if n < 1 << 20:
        return "%.1f KB" % (n / 1024)
    if n < 1 << 30:
        return "%.1f MB" % (n / (1 << 20))
    return "%.2f GB" % (n / (1 << 30))


def closed_port_root():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


@pytest.fixture
def server():
    s = DumpServer(body_of(1_000_000))
    yield s
    s.close()


@pytest.fixture
def cut_partial(server, tmp_path):
    """A work directory holding the partial file of a download cut at 300000
    bytes (the server's log cleared)."""
    server.faults.append("cut")
    r, lines = call(server.root, tmp_path)
    assert r[0] == "error" and r[1] == "RuntimeError" and r[2].startswith("http error: "), r
    assert (tmp_path / PART).read_bytes() == server.body[:server.cut_at]
    assert not (tmp_path / DUMP).exists()
    server.requests.clear()
    return tmp_path


# ---------------------------------------------------------------- surface

def test_surface():
    # In a fresh interpreter: another test makes a second module object,
    # which enters its own submodule into sys.modules.
    code = "import ombrix, ombrix._wikidata_internal as w; print(w is ombrix._wikidata_internal)"
    out = subprocess.run([sys.executable, "-c", code], env=child_env(""), capture_output=True, text=True).stdout
    assert out.strip() == "True"
    assert W.__all__ == ["ensure_dump", "remote_last_modified"]
    assert W.ensure_dump.__doc__ == ("Ensure the local Wikidata dump exists, downloading or resuming as\n"
                                     "needed. Returns `(dump_path, remote_last_modified_iso)`.\n"
                                     "A dump larger than the download limit (the environment variable\n"
                                     "OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES, 256 GiB by default) raises\n"
                                     "RuntimeError; the dump name only ever holds a complete file.")
    assert W.remote_last_modified.__doc__ == ("The remote dump's `Last-Modified` as an ISO string, or `None` if\n"
                                              "the dump server is unreachable.")
    assert str(inspect.signature(W.ensure_dump)) == "(workdir, *, cooldown_days=31, verbose=True)"
    assert str(inspect.signature(W.remote_last_modified)) == "()"


@pytest.mark.parametrize("args, kwargs, exc, words", [
    ((pathlib.Path("/tmp/x"),), {}, TypeError, "workdir"),
    (("/tmp/x", 5), {}, TypeError, None),
    (("/tmp/x",), {"cooldown_days": "x"}, TypeError, "cooldown_days"),
    (("/tmp/x",), {"cooldown_days": 1.5}, TypeError, "cooldown_days"),
    (("/tmp/x",), {"verbose": 1}, TypeError, "verbose"),
    (("/tmp/x",), {"cooldown_days": 2**70}, OverflowError, "cooldown_days"),
    (("/tmp/x",), {"cooldown_days": -1}, ValueError, "argument 'cooldown_days' must be >= 0, got -1"),
    (("/tmp/x",), {"colldown_days": 3}, TypeError, "colldown_days"),
    ((), {}, TypeError, "workdir"),
])
def test_bad_arguments_fail_before_any_work(args, kwargs, exc, words, monkeypatch):
    monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", closed_port_root())
    with pytest.raises(exc) as e:
        W.ensure_dump(*args, **kwargs)
    if words:
        assert words in str(e.value)
    assert not os.path.exists("/tmp/x/" + DUMP)


def test_remote_last_modified_takes_no_arguments():
    with pytest.raises(TypeError):
        W.remote_last_modified(1)


def test_workdir_below_a_file_is_an_io_error(tmp_path, monkeypatch):
    monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", closed_port_root())
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError) as e:
        W.ensure_dump(str(tmp_path / "file" / "work"))
    assert str(e.value).startswith("io error: Not a directory")


@pytest.mark.parametrize("setting", ["http://dumps.example.org", "ftp://127.0.0.1", "file:///tmp"])
def test_unsafe_server_setting_is_refused(setting, tmp_path, monkeypatch):
    monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", setting)
    with pytest.raises(RuntimeError) as e:
        W.ensure_dump(str(tmp_path / "w"), verbose=False)
    assert str(e.value).startswith("http error: OMBRIX_WIKIDATA_DUMPS_URL: ")
    assert W.remote_last_modified() is None


# ---------------------------------------------------------------- first call and reuse

def test_first_call_downloads_then_reuses(server, tmp_path):
    work = tmp_path / "a" / "b"
    r, lines = call(server.root, work)
    assert r == (str(work / DUMP), FIRST_TIME)
    assert sha((work / DUMP).read_bytes()) == sha(server.body)
    assert server.requests == [("HEAD", None, None), ("GET", None, None)]
    assert sorted(os.listdir(work)) == [DUMP]
    for d in (tmp_path / "a", work):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert lines == ["  Downloading 976.6 KB ...", "  Download complete: 976.6 KB"]

    server.requests.clear()
    r, lines = call(server.root, work)
    assert r == (str(work / DUMP), FIRST_TIME)
    assert server.requests == [("HEAD", None, None)]
    assert lines == ["  Local dump present, age 0.0d", "  Local dump matches latest remote."]
    assert remote_time(server.root) == FIRST_TIME


@pytest.mark.parametrize("size, fault, label", [
    (500, None, "0.5 KB"),
    (1_048_575, None, "1024.0 KB"),
    (1_048_576, None, "1.0 MB"),
    (200_000, "chunked", "?"),
])
def test_size_texts_and_unknown_length(size, fault, label, tmp_path):
    s = DumpServer(body_of(size, seed=size))
    try:
        if fault:
            s.faults.append(fault)
        r, lines = call(s.root, tmp_path)
        assert (tmp_path / DUMP).read_bytes() == s.body
        assert lines == ["  Downloading %s ..." % label, "  Download complete: %s" % size_text(size)]
    finally:
        s.close()


@pytest.mark.parametrize("case", ["no_last_modified", "unreachable"])
def test_remote_without_time_uses_local_copy(case, server, tmp_path):
    call(server.root, tmp_path)
    root = server.root
    if case == "no_last_modified":
        server.last_modified = None
    else:
        root = closed_port_root()
    server.requests.clear()
    r, lines = call(root, tmp_path)
    assert r == (str(tmp_path / DUMP), None)
    assert lines == ["  Local dump present, age 0.0d", "  Remote unreachable \u2014 using local copy."]
    assert server.gets() == []
    assert remote_time(root) is None


@pytest.mark.parametrize("header, want", [
    ("  Mon, 06 Jan 2025 21:09:37 GMT  ", FIRST_TIME),
    ("Tue, 06 Jan 2025 21:09:37 GMT", None),        # weekday disagrees with the date
    ("Monday, 06-Jan-25 21:09:37 GMT", None),       # another date form
    ("Mon, 06 Jan 2025 21:09:37 GMT+1", None),
    ("Mon, 31 Feb 2025 21:09:37 GMT", None),
    ("Mon, 06 Jan 2025 24:09:37 GMT", None),
    ("Sat, 29 Feb 2020 23:59:59 GMT", "2020-02-29T23:59:59+00:00"),
])
def test_last_modified_forms(header, want, monkeypatch):
    s = DumpServer(b"x", last_modified=header)
    try:
        monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", s.root)
        assert W.remote_last_modified() == want
    finally:
        s.close()


def test_remote_last_modified_never_fails(server, monkeypatch):
    server.faults.append(500)  # a GET fault: the HEAD below still succeeds
    monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", server.root + "/nowhere")
    assert W.remote_last_modified() is None  # 404 for the HEAD
    monkeypatch.setenv("OMBRIX_WIKIDATA_DUMPS_URL", closed_port_root())
    assert W.remote_last_modified() is None


# ---------------------------------------------------------------- resume

def test_cut_connection_resumes_with_range_and_if_range(server, cut_partial):
    r, lines = call(server.root, cut_partial)
    assert r == (str(cut_partial / DUMP), FIRST_TIME)
    assert server.gets() == [("GET", "bytes=300000-", DEFAULT_LAST_MODIFIED)]
    assert lines[0] == "  Resuming 976.6 KB ..."
    assert sha((cut_partial / DUMP).read_bytes()) == sha(server.body)
    assert not (cut_partial / PART).exists()


def test_server_ignoring_range_restarts_the_file(server, cut_partial):
    server.faults.append("ignore_range")
    r, lines = call(server.root, cut_partial)
    assert r[1] == FIRST_TIME
    assert server.gets() == [("GET", "bytes=300000-", DEFAULT_LAST_MODIFIED)]
    assert lines[0] == "  Downloading 976.6 KB ..."
    assert (cut_partial / DUMP).read_bytes() == server.body


def test_stale_partial_is_discarded(server, cut_partial):
    set_age(cut_partial / PART, 40)
    r, lines = call(server.root, cut_partial)
    assert lines[:2] == ["  Stale partial download \u2014 discarding.", "  Downloading 976.6 KB ..."]
    assert server.gets() == [("GET", None, None)]
    assert (cut_partial / DUMP).read_bytes() == server.body


def test_partial_of_an_older_version_is_not_resumed(server, cut_partial):
    # The partial file was written 9 days ago; the server now holds a dump
    # published yesterday, of which the partial cannot be a part.
    set_age(cut_partial / PART, 9)
    new = body_of(1_000_000, seed=2)
    server.body, server.last_modified = new, http_date(time.time() - 86400)
    r, lines = call(server.root, cut_partial)
    assert server.gets() == [("GET", None, None)]
    assert lines[0] == "  Downloading 976.6 KB ..."
    assert sha((cut_partial / DUMP).read_bytes()) == sha(new)


def test_dump_changing_between_head_and_get_sends_the_whole_new_file(server, cut_partial):
    new = body_of(900_000, seed=3)
    server.swap_on_get = (new, "Tue, 07 Jan 2025 10:00:00 GMT")
    r, lines = call(server.root, cut_partial)
    # If-Range carried the time the HEAD saw, so the server sent all of it.
    assert server.gets() == [("GET", "bytes=300000-", DEFAULT_LAST_MODIFIED)]
    assert lines[0] == "  Downloading 878.9 KB ..."
    assert (cut_partial / DUMP).read_bytes() == new


def test_206_at_the_wrong_offset_never_becomes_the_dump(server, cut_partial):
    server.faults.append("wrong_offset")
    r, _ = call(server.root, cut_partial)
    assert r[:2] == ("error", "RuntimeError")
    assert r[2] == ('malformed: unexpected Content-Range "bytes 300007-999999/1000000" '
                    "for a download from byte 300000")
    assert not (cut_partial / DUMP).exists() and not (cut_partial / PART).exists()
    server.requests.clear()
    r, _ = call(server.root, cut_partial)
    assert server.gets() == [("GET", None, None)]
    assert (cut_partial / DUMP).read_bytes() == server.body


def test_206_ending_early_keeps_the_partial_for_the_next_call(server, cut_partial):
    server.faults.append("short_206")
    r, _ = call(server.root, cut_partial)
    assert r == ("error", "RuntimeError", "malformed: incomplete download: 999000 of 1000000 bytes")
    assert not (cut_partial / DUMP).exists()
    assert (cut_partial / PART).read_bytes() == server.body[:999_000]
    server.requests.clear()
    r, lines = call(server.root, cut_partial)
    assert server.gets() == [("GET", "bytes=999000-", DEFAULT_LAST_MODIFIED)]
    assert lines[0] == "  Resuming 976.6 KB ..."
    assert sha((cut_partial / DUMP).read_bytes()) == sha(server.body)


def test_complete_partial_answered_416_becomes_the_dump(server, tmp_path):
    """The partial file already holds the whole dump (the rename was all
    that was missing): the 416 with the server's size ends the download
    instead of asking for the same range on every call."""
    (tmp_path / PART).write_bytes(server.body)
    r, lines = call(server.root, tmp_path)
    assert r == (str(tmp_path / DUMP), FIRST_TIME)
    assert lines == ["  Partial download already complete: 976.6 KB"]
    assert (tmp_path / DUMP).read_bytes() == server.body and not (tmp_path / PART).exists()
    assert [req[1] for req in server.gets()] == [f"bytes={len(server.body)}-"]
    r, _ = call(server.root, tmp_path)
    assert r == (str(tmp_path / DUMP), FIRST_TIME) and len(server.gets()) == 1


def test_refused_range_of_a_partial_of_another_size_removes_it(server, tmp_path):
    """A partial longer than the server's file is no prefix of it: it goes,
    so the next call starts afresh rather than meeting the same 416."""
    (tmp_path / PART).write_bytes(server.body + b"extra")
    r, _ = call(server.root, tmp_path)
    assert r == ("error", "RuntimeError", "malformed: the server refused the range from byte 1000005 "
                 "(Content-Range \"bytes */1000000\"); the partial file was removed")
    assert not (tmp_path / PART).exists() and not (tmp_path / DUMP).exists()
    r, _ = call(server.root, tmp_path)
    assert r == (str(tmp_path / DUMP), FIRST_TIME)
    assert (tmp_path / DUMP).read_bytes() == server.body


@pytest.mark.parametrize("fault", [None, "chunked"])
def test_a_dump_over_the_download_limit_is_refused(server, tmp_path, monkeypatch, fault):
    """Announced or only counted while it arrives (chunked, no length): a
    body over the limit stores nothing under either name."""
    monkeypatch.setenv("OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES", "999999")
    if fault:
        server.faults.append(fault)
    r, _ = call(server.root, tmp_path)
    assert r[:2] == ("error", "RuntimeError")
    assert "limit of 999999 bytes (OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES)" in r[2]
    assert not (tmp_path / DUMP).exists() and not (tmp_path / PART).exists()
    monkeypatch.setenv("OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES", "1000000")
    r, _ = call(server.root, tmp_path)
    assert r == (str(tmp_path / DUMP), FIRST_TIME)
    monkeypatch.setenv("OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES", "12GB")
    r, _ = call(server.root, tmp_path / "other")
    assert r == ("error", "RuntimeError", "http error: OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES: expected a byte count "
                 "greater than 0, got '12GB'")


def test_partial_behind_a_link_is_never_written(server, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_bytes(b"keep")
    work = tmp_path / "w"
    work.mkdir()
    (work / PART).symlink_to(target)
    r, _ = call(server.root, work)
    assert r[:2] == ("error", "OSError") and r[2].startswith("io error: ")
    assert target.read_bytes() == b"keep"
    assert not (work / DUMP).exists()


def test_sigint_stops_a_slow_download_and_the_next_call_resumes(server, tmp_path):
    server.faults.append("slow")
    p = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps({"workdir": str(tmp_path)})],
                         env=child_env(server.root), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if (tmp_path / PART).exists() and (tmp_path / PART).stat().st_size >= 8192:
                break
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
    assert json.loads(out) == {"error": ["KeyboardInterrupt", ""]}
    assert "  Downloading 976.6 KB ..." in err.splitlines()
    size = (tmp_path / PART).stat().st_size
    assert 0 < size < len(server.body)
    assert (tmp_path / PART).read_bytes() == server.body[:size]
    assert not (tmp_path / DUMP).exists()
    server.requests.clear()
    r, lines = call(server.root, tmp_path)
    assert server.gets() == [("GET", "bytes=%d-" % size, DEFAULT_LAST_MODIFIED)]
    assert lines[0] == "  Resuming 976.6 KB ..."
    assert sha((tmp_path / DUMP).read_bytes()) == sha(server.body)


# ---------------------------------------------------------------- refresh and cooldown

@pytest.fixture
def old_dump(server, tmp_path):
    """A local dump 40 days old; the server then holds yesterday's dump."""
    (tmp_path / DUMP).write_bytes(b"old dump")
    set_age(tmp_path / DUMP, 40)
    server.body = body_of(700_000, seed=5)
    server.published = int(time.time() - 86400)
    server.last_modified = http_date(server.published)
    return tmp_path


def test_failed_refresh_keeps_the_old_dump(server, old_dump):
    (old_dump / PART).write_bytes(b"stale")
    server.faults.append(500)
    r, lines = call(server.root, old_dump)
    assert r == ("error", "RuntimeError", "bad response: 500 for " + server.url)
    assert lines == ["  Local dump present, age 40.0d", "  Newer dump available + cooldown elapsed. Refreshing."]
    assert (old_dump / DUMP).read_bytes() == b"old dump"
    assert not (old_dump / PART).exists()
    r, _ = call(server.root, old_dump)
    assert (old_dump / DUMP).read_bytes() == server.body
    assert os.listdir(old_dump) == [DUMP]


def test_within_cooldown_returns_the_local_time(server, old_dump):
    t = set_age(old_dump / DUMP, 12.04, fraction_ns=123_400_000)
    server.requests.clear()
    r, lines = call(server.root, old_dump)
    want = rfc3339(t // 10**9)[:-6] + ".123400+00:00"
    assert r == (str(old_dump / DUMP), want)
    assert lines == ["  Local dump present, age 12.0d",
                     "  Newer dump available, but local is within cooldown (12.0d < 31d)."]
    assert server.requests == [("HEAD", None, None)]
    assert (old_dump / DUMP).read_bytes() == b"old dump"


def test_cooldown_zero_refreshes_silently(server, old_dump):
    set_age(old_dump / DUMP, 2)
    r, lines = call(server.root, old_dump, cooldown_days=0, verbose=False)
    assert lines == []
    assert r == (str(old_dump / DUMP), rfc3339(server.published))
    assert (old_dump / DUMP).read_bytes() == server.body


def test_missing_dump_404_leaves_nothing(server, tmp_path):
    server.faults.append(404)
    r, _ = call(server.root, tmp_path)
    assert r == ("error", "RuntimeError", "bad response: 404 for " + server.url)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- the loader reads it

def test_downloaded_dump_loads(tmp_path):
    text = make_dump(400, seed=11)
    s = DumpServer(bz2.compress(text.encode()))
    try:
        r, _ = call(s.root, tmp_path / "w", verbose=False)
    finally:
        s.close()
    want = oracle(text, languages=["en"])
    g = ombrix.KnowledgeGraph()
    result = g.load_ntriples(r[0], languages=["en"])
    assert (result["entities"], result["triples_scanned"]) == (want["entities"], want["triples_scanned"])


def test_without_a_remote_time_downloads_and_resumes_without_if_range(server, cut_partial):
    server.last_modified = None
    r, lines = call(server.root, cut_partial)
    assert r == (str(cut_partial / DUMP), None)
    assert server.gets() == [("GET", "bytes=300000-", None)]
    assert (cut_partial / DUMP).read_bytes() == server.body
