"""Every public function and method refuses bad input with its own exception and
message and leaves the graph as it was; none of them crashes the interpreter.

The rows live in bad_input_cases.py; they run in a worker process that is
started again after a crash, so one crashing row fails alone, with its signal.
"""

import json
import os
import pathlib
import select
import signal
import subprocess
import sys

import pytest

import bad_input_cases as table

CASE_TIMEOUT_S = 60


class Worker:
    """One long-lived process that runs rows on request; restarted after it dies."""

    def __init__(self):
        self.proc = None
        self.buf = b""

    def _start(self):
        read_fd, write_fd = os.pipe()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.proc = subprocess.Popen(
            [sys.executable, table.__file__, str(write_fd)],
            stdin=subprocess.PIPE, pass_fds=(write_fd,), env=env,
            stderr=subprocess.PIPE, cwd=pathlib.Path(table.__file__).parent)
        os.close(write_fd)
        self.fd = read_fd
        self.buf = b""
        # stderr is drained only after a death; keep it from filling up meanwhile
        os.set_blocking(self.proc.stderr.fileno(), False)

    def _stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.fd)
        self.proc = None

    def run(self, case_id):
        if self.proc is None or self.proc.poll() is not None:
            self._stop()
            self._start()
        try:
            self.proc.stdin.write((case_id + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        while b"\n" not in self.buf:
            ready, _, _ = select.select([self.fd], [], [], CASE_TIMEOUT_S)
            chunk = os.read(self.fd, 65536) if ready else b""
            if not chunk:
                return {"died": self._death(timed_out=not ready)}
            self.buf += chunk
            self._drain_stderr()
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def _drain_stderr(self):
        try:
            while self.proc.stderr.read(65536):
                pass
        except (BlockingIOError, TypeError):
            pass

    def _death(self, timed_out):
        if timed_out:
            self.proc.kill()
        code = self.proc.wait()
        try:
            err = (self.proc.stderr.read() or b"").decode(errors="replace")[-2000:]
        except BlockingIOError:
            err = ""
        self._stop()
        if timed_out:
            return f"no verdict within {CASE_TIMEOUT_S} s"
        how = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        return f"worker died with {how}\n{err}"


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w._stop()


CASES = table.cases()


def test_case_ids_are_unique():
    ids = [c.id for c in CASES]
    assert len(ids) == len(set(ids))


def test_every_public_callable_has_rows():
    import ombrix

    names = {n for n in ombrix.__all__ if callable(getattr(ombrix, n)) and not isinstance(getattr(ombrix, n), type)}
    for cls in (ombrix.KnowledgeGraph, ombrix.ResultView, ombrix.Transaction):
        prefix = "" if cls is ombrix.KnowledgeGraph else cls.__name__ + "."
        names |= {prefix + n for n, v in vars(cls).items()
                  if callable(v) and (not n.startswith("_") or n in ("__copy__", "__deepcopy__", "__enter__", "__exit__"))}
    names.add("KnowledgeGraph")
    assert sorted(names - set(table.SIGNATURES)) == []


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_bad_input(worker, case):
    if case.needs_non_root and table.IS_ROOT:
        pytest.skip("root bypasses file permissions")
    verdict = worker.run(case.id)
    assert "died" not in verdict, verdict.get("died")
    assert "error" not in verdict, verdict.get("error")
    if case.exc is None:
        assert verdict["exc"] is None, f"raised {verdict['exc']}: {verdict['msg']}"
    else:
        assert verdict["exc"] is not None, "nothing was raised"
        assert (verdict["exc"], case.msg in verdict["msg"]) == (case.exc, True), verdict["msg"]
        assert verdict["left"] == [], "files were left behind"
    if case.check:
        assert verdict["check"], f"check failed: {case.check}"
    if not case.changes:
        assert verdict["changed"] == [], "the graph changed"
