"""The benchmark harness's child runner: a child's peak memory is its own,
and a child that dies says how."""

import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import _harness as H  # noqa: E402

needs_reporter = pytest.mark.skipif(not os.access(H.PEAK_REPORTER, os.X_OK),
                                    reason="no GNU time on this machine")


@needs_reporter
def test_child_peak_leaves_out_the_parents_memory():
    held = b"x" * (256 << 20)  # resident in the parent while the child runs
    small = H.run_command([sys.executable, "-c", "pass"])
    large = H.run_command([sys.executable, "-c", "b = b'x' * (128 << 20)"])
    assert len(held) == 256 << 20
    assert small.returncode == 0 and large.returncode == 0
    assert small.peak_mb < 100
    assert 128 < large.peak_mb < 256


@needs_reporter
@pytest.mark.parametrize("script, code, failure", [
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -9, "exit status -9"),
    ("import sys; sys.exit(3)", 3, "exit status 3"),
    ("raise MemoryError", 1, "out of memory under the address-space cap"),
    ("print('{\"s\": 1}')", 0, None),
])
def test_child_exit_and_failure(script, code, failure):
    child = H.run_command([sys.executable, "-c", script])
    assert child.returncode == code
    assert child.failure() == failure
    assert child.peak_mb is not None and child.peak_mb > 0


def test_worker_result_takes_the_last_line_or_says_why():
    ok = H.Child(0, 'noise\n{"a": 1}\n{"b": 2}\n', "", 10.0)
    silent = H.Child(0, "no json here\n", "", 10.0)
    died = H.Child(1, '{"a": 1}\n', "Traceback\nValueError: bad\n", 10.0)
    assert H.worker_result(ok) == ({"b": 2}, None)
    assert H.worker_result(silent) == (None, "no output")
    assert H.worker_result(died) == ({"a": 1}, "ValueError: bad")


def test_own_peak_is_at_least_the_current_size():
    H.settle_memory()
    now = H.rss_mb()
    assert now > 0
    assert H.own_peak_mb() >= now


def test_the_algorithms_bench_names_its_workloads():
    import subprocess
    script = pathlib.Path(__file__).resolve().parent.parent / "bench" / "algorithms_bench.py"
    out = subprocess.run([sys.executable, str(script), "--workloads", "betweenness_centralty"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 2
    assert "unknown workloads: betweenness_centralty; the workloads are shortest_path," in out.stderr
    assert "a method name stands for its workloads (betweenness_centrality, closeness_centrality" in out.stderr
    import algorithms_bench as A
    assert A.METHOD_WORKLOADS["betweenness_centrality"] == ["betweenness_sampled", "betweenness_exact"]
    assert all(w in A.WORKLOADS for names in A.METHOD_WORKLOADS.values() for w in names)
