"""The example program of the README: its data files are what the generator
writes, and it runs to the end with the answers the data implies."""

import filecmp
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def run_python(*argv):
    # The child imports the same ombrix as this process.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, *map(str, argv)], env=env, capture_output=True, text=True,
                          timeout=120)


def test_committed_data_is_what_the_generator_writes(tmp_path):
    proc = run_python(EXAMPLES / "make_sample_data.py", "--out", tmp_path)
    assert proc.returncode == 0, proc.stderr
    committed = sorted(p.name for p in (EXAMPLES / "data").glob("*.csv"))
    assert committed == sorted(p.name for p in tmp_path.glob("*.csv"))
    _, mismatch, errors = filecmp.cmpfiles(EXAMPLES / "data", tmp_path, committed, shallow=False)
    assert not mismatch and not errors
    assert sum((EXAMPLES / "data" / n).stat().st_size for n in committed) < 100_000


@pytest.fixture(scope="module")
def quickstart_output():
    proc = run_python(EXAMPLES / "quickstart.py")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("expected", [
    # 300 people, 10 companies, 12 cities; 900 KNOWS, 220 WORKS_AT, 300 LIVES_IN
    "shape (nodes, connections): (322, 1420)",
    "loaded: (322, 1420)",
    # WHERE with parameters over a one-hop join (9 rows by a pandas merge of the files)
    "People over 70 in Spain (9 rows)",
    # grouped count and average, ordered, cut to five
    "The five biggest employers (5 rows)",
    "Fjord Health  30     37.4",
    "Whom Kim Eriksen knows through someone else (8 rows)",
    # the fluent part: a filter, and a set operation (pandas on the files: 220, 80, 21)
    "Spanish cities: Madrid, Valencia",
    "Employed people: 220; over 60: 80; employed and over 60: 21",
])
def test_quickstart_prints_the_answers(quickstart_output, expected):
    assert expected in quickstart_output
