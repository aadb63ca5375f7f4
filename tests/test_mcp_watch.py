"""start_watch and WatchHandle: debounced batches on a background thread."""

import gc
import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from ombrix import _mcp_internal as mcp

# Debounce windows are wall-clock times: these run after the parallel part of the suite.
pytestmark = pytest.mark.serial

DEBOUNCE_MS = 250
TIMEOUT = 10.0


class Recorder:
    def __init__(self, raise_every_time=False):
        self.batches = queue.Queue()
        self.raise_every_time = raise_every_time

    def __call__(self, paths):
        self.batches.put((time.monotonic(), list(paths)))
        if self.raise_every_time:
            raise RuntimeError("callback failure")

    def next(self, timeout=TIMEOUT):
        return self.batches.get(timeout=timeout)

    def quiet_for(self, seconds):
        try:
            self.batches.get(timeout=seconds)
        except queue.Empty:
            return True
        return False


@pytest.fixture
def watched(tmp_path):
    (tmp_path / "deep" / "a" / "b").mkdir(parents=True)
    rec = Recorder()
    handle = mcp.start_watch(str(tmp_path), rec, DEBOUNCE_MS)
    yield tmp_path, rec, handle
    handle.stop()


def test_deep_writes_and_new_directories_come_in_one_batch(watched):
    root, rec, _ = watched
    deep = root / "deep" / "a" / "b" / "c.txt"
    for i in range(5):
        deep.write_text(f"v{i}")
    (root / "new" / "inner").mkdir(parents=True)
    (root / "new" / "inner" / "f.txt").write_text("x")
    last_write = time.monotonic()
    when, paths = rec.next()
    assert when - last_write >= DEBOUNCE_MS / 1000 - 0.005
    assert len(paths) == len(set(paths))
    assert {str(deep), str(root / "new" / "inner" / "f.txt")} <= set(paths)
    # A file in the directory made after the start is watched from then on.
    (root / "new" / "inner" / "later.txt").write_text("y")
    last_write = time.monotonic()
    when, paths = rec.next()
    assert str(root / "new" / "inner" / "later.txt") in paths
    assert when - last_write >= DEBOUNCE_MS / 1000 - 0.005


def test_stop_twice_and_nothing_after(watched):
    root, rec, handle = watched
    (root / "one.txt").write_text("1")
    rec.next()
    assert handle.stop() is None
    assert handle.stop() is None
    (root / "two.txt").write_text("2")
    assert rec.quiet_for(3 * DEBOUNCE_MS / 1000)


def test_a_raising_callback_keeps_receiving(tmp_path):
    rec = Recorder(raise_every_time=True)
    handle = mcp.start_watch(str(tmp_path), rec, 100)
    try:
        for name in ("a.txt", "b.txt"):
            (tmp_path / name).write_text("x")
            _, paths = rec.next()
            assert str(tmp_path / name) in paths
    finally:
        handle.stop()


def test_dropping_the_handle_stops_the_watch(tmp_path):
    rec = Recorder()
    handle = mcp.start_watch(str(tmp_path), rec, 100)
    del handle
    gc.collect()
    (tmp_path / "late.txt").write_text("x")
    assert rec.quiet_for(0.5)


def test_events_and_no_callback(tmp_path):
    mcp._capture_events(True)
    try:
        default = mcp.start_watch(str(tmp_path))
        odd = mcp.start_watch(str(tmp_path), None, 1500)
        quick = mcp.start_watch(str(tmp_path), None, 50)
        (tmp_path / "f.txt").write_text("x")
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            time.sleep(0.05)
            events = mcp._capture_events(True)
            if any(e["message"] == "watch: file change debounced" for e in events):
                break
        else:
            pytest.fail("no debounced batch")
        for h in (default, odd, quick):
            h.stop()
    finally:
        mcp._capture_events(False)
    # The active events were taken by the first poll above; check the batch.
    batch = [e for e in events if e["message"] == "watch: file change debounced"][0]
    assert batch["target"] == "toolwerk::server::watch" and batch["fields"]["root"] == str(tmp_path)
    assert int(batch["fields"]["changed"]) >= 1


def test_active_event_reports_the_interval(tmp_path):
    mcp._capture_events(True)
    try:
        for ms in (None, 1500):
            h = mcp.start_watch(str(tmp_path)) if ms is None else mcp.start_watch(str(tmp_path), debounce_ms=ms)
            h.stop()
    finally:
        events = mcp._capture_events(False)
    active = [e for e in events if e["message"] == "watch: active"]
    assert [e["fields"] for e in active] == [{"root": str(tmp_path), "debounce_ms": "500"},
                                              {"root": str(tmp_path), "debounce_ms": "1500"}]
    assert {e["level"] for e in active} == {"info"}


@pytest.mark.parametrize("make", [lambda p: p / "missing", lambda p: (p / "file.txt").write_text("x") and p / "file.txt"])
def test_not_a_directory(tmp_path, make):
    target = make(tmp_path)
    with pytest.raises(RuntimeError) as info:
        mcp.start_watch(str(target))
    assert str(info.value) == f"--watch path is not a directory: {target}"


EXIT_SCRIPT = """
import sys, time
import ombrix._mcp_internal as m
root = sys.argv[1]
def slow(paths):
    time.sleep(0.3)
h = m.start_watch(root, slow, 20)
open(root + "/f.txt", "w").write("x")
time.sleep(0.1)   # the callback is now running
open(root + "/g.txt", "w").write("y")
"""


def test_the_process_exits_cleanly_while_a_watch_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                          timeout=30, env=env)
    assert (done.returncode, done.stderr) == (0, "")


OVERFLOW_CHILD = r"""
import json, os, sys, time
from ombrix import _mcp_internal as mcp
root, stop = sys.argv[1], sys.argv[2]
mcp._capture_events(True)
handle = mcp.start_watch(root, lambda paths: print(json.dumps({"batch": list(paths)}), flush=True), 100)
print(json.dumps({"ready": True}), flush=True)
while not os.path.exists(stop):
    time.sleep(0.05)
    for e in mcp._capture_events(True):
        if e["message"] == "watch: error from notify":
            print(json.dumps({"error": e["fields"]["error"]}), flush=True)
handle.stop()
"""


def test_an_overflowing_event_queue_reports_the_root_and_rewatches(tmp_path):
    """The watching process is stopped while more changes happen than the
    kernel queues: after it resumes, the root stands for the lost changes,
    and a directory created meanwhile is watched from then on."""
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    if limit > 100_000:
        pytest.skip(f"max_queued_events is {limit}: too many files to write to overflow it")
    root = tmp_path / "root"
    root.mkdir()
    stop = tmp_path / "stop"
    child = subprocess.Popen([sys.executable, "-c", OVERFLOW_CHILD, str(root), str(stop)],
                             stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in child.stdout],
                                            daemon=True)
    reader.start()

    def until(pred):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                got = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            seen.append(got)
            if pred(got):
                return got
        pytest.fail(f"nothing matching arrived; saw {seen[-5:]}")

    seen = []
    try:
        until(lambda m: "ready" in m)
        os.kill(child.pid, signal.SIGSTOP)
        while open(f"/proc/{child.pid}/stat").read().split(") ")[1][0] != "T":
            time.sleep(0.01)
        (root / "newdir").mkdir()
        for i in range(limit // 2 + 1000):  # a create and a close-write each
            (root / f"f{i}").write_bytes(b"")
        os.kill(child.pid, signal.SIGCONT)
        until(lambda m: m.get("error") == "event queue overflow: some changes were lost")
        until(lambda m: str(root) in m.get("batch", []))
        (root / "newdir" / "later.txt").write_text("x")
        until(lambda m: str(root / "newdir" / "later.txt") in m.get("batch", []))
    finally:
        os.kill(child.pid, signal.SIGCONT)
        stop.write_text("")
        child.wait(timeout=20)
