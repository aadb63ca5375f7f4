"""Bulk work gives the memory it frees back to the system.

The module's allocator keeps freed pages for a while, which helps queries
that allocate and free in turn; while a load, a save or a rebuild runs, it
gives them back at once, so pool threads that helped a load and then sleep
hold none of it. Outside bulk work the allocator's own setting must come
back (or every later query pays a system call per freed page)."""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest

import ombrix

DECOMMIT_DELAY = 15  # the allocator's option number for its decommit delay


def _allocator():
    try:
        lib = ctypes.CDLL("libmimalloc.so.2")
    except OSError:
        return None
    lib.mi_option_get.restype = ctypes.c_long
    lib.mi_option_get.argtypes = [ctypes.c_int]
    lib.mi_option_set.argtypes = [ctypes.c_int, ctypes.c_long]
    return lib


MI = _allocator()
pytestmark = pytest.mark.skipif(MI is None, reason="the module's allocator library is not installed")


def frame(n, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"id": np.arange(n), "name": [f"n{i}" for i in range(n)],
                         "age": rng.integers(0, 90, n), "score": rng.random(n)})


def edges(n, m, seed=4):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"s": rng.integers(0, n, m), "t": rng.integers(0, n, m), "w": rng.integers(0, 9, m)})


def _add_nodes(g, tmp_path):
    g.add_nodes(frame(40_000), "P", "id", "name")


def _add_connections(g, tmp_path):
    g.add_nodes(frame(2_000), "P", "id", "name")
    g.add_connections(edges(2_000, 70_000), "R", "P", "s", "P", "t")


def _save_and_load(g, tmp_path):
    _add_connections(g, tmp_path)
    g.save(str(tmp_path / "g.obq"))
    assert ombrix.load(str(tmp_path / "g.obq")).graph_info()["edge_count"] == g.graph_info()["edge_count"]


def _failing_load(g, tmp_path):
    with pytest.raises(Exception):
        g.add_nodes(frame(100), "P", "no_such_column")


def _rebuilds(g, tmp_path):
    _add_nodes(g, tmp_path)
    g.disable_columnar()
    g.enable_columnar()
    g.vacuum()


def _overlapping_loads(g, tmp_path):
    graphs = [ombrix.KnowledgeGraph() for _ in range(4)]
    threads = [threading.Thread(target=h.add_nodes, args=(frame(40_000, seed=i), "P", "id", "name"))
               for i, h in enumerate(graphs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [h.graph_info()["node_count"] for h in graphs] == [40_000] * 4


@pytest.mark.parametrize("work", [_add_nodes, _add_connections, _save_and_load, _failing_load, _rebuilds,
                                  _overlapping_loads], ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("setting", [None, 7], ids=["default", "user setting"])
def test_bulk_work_restores_the_allocator_setting(work, setting, tmp_path):
    before = MI.mi_option_get(DECOMMIT_DELAY)
    try:
        if setting is not None:
            MI.mi_option_set(DECOMMIT_DELAY, setting)
        expected = MI.mi_option_get(DECOMMIT_DELAY)
        work(ombrix.KnowledgeGraph(), tmp_path)
        assert MI.mi_option_get(DECOMMIT_DELAY) == expected
    finally:
        MI.mi_option_set(DECOMMIT_DELAY, before)


# Resident bytes a load keeps, in a fresh process. With MIMALLOC_DECOMMIT_DELAY=0
# the allocator gives back every freed page at once: the floor a load can reach.
CHILD = textwrap.dedent("""
    import ctypes, gc, sys
    import numpy as np, pandas as pd, ombrix
    def rss():
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    n = 300_000
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"id": np.arange(n), "name": [f"n{i}" for i in range(n)],
                       "age": rng.integers(0, 90, n), "score": rng.random(n)})
    g = ombrix.KnowledgeGraph()
    before = rss()
    g.add_nodes(df, "P", "id", "name")
    print((rss() - before) / n)
""")


def _retained_per_node(env_extra):
    env = dict(os.environ, **env_extra)
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return float(out.stdout.split()[-1])


def test_a_load_keeps_no_more_than_the_allocator_floor():
    floor = _retained_per_node({"MIMALLOC_DECOMMIT_DELAY": "0"})
    kept = _retained_per_node({})
    # The old behaviour kept 50 to 60 bytes a node above the floor.
    assert kept <= floor + 12, (kept, floor)
